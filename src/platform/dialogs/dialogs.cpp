/*
 * Holds the process-wide dialog service and two implementations that show no window. Both call the
 * reply before the method returns, so callers must cope with an answer arriving inside their own
 * call. One slot, guarded by a lock, holds the current service; installing swaps it and lookups
 * copy it out.
 */
#include "platform/dialogs/dialogs.h"

#include <memory>
#include <utility>

#include "base/guarded.h"

namespace platform::dialogs {
namespace {

// Save and open fall to the base class defaults, which cancel too.
class NoDialogs : public DialogService {
 public:
  void pick_folder(const std::optional<std::filesystem::path>&, Reply<base::Result<FolderAnswer>> reply) override {
    reply(FolderAnswer{});
  }
  void ask(const Question&, Reply<bool> reply) override { reply(false); }
};

class ScriptedDialogs : public DialogService {
 public:
  explicit ScriptedDialogs(std::function<ScriptedAnswer()> next) : next_(std::move(next)) {}
  void pick_folder(const std::optional<std::filesystem::path>&, Reply<base::Result<FolderAnswer>> reply) override {
    reply(folder(next_()));
  }
  // Each call uses up one scripted answer even when its kind does not fit, so a Text answer here
  // counts as false and is gone for the next dialog.
  void ask(const Question&, Reply<bool> reply) override {
    auto a = next_();
    reply(a.kind == ScriptedAnswer::Kind::Flag && a.flag);
  }
  void save_file(const SaveRequest&, Reply<base::Result<std::optional<std::string>>> reply) override {
    auto a = next_();
    if (a.kind != ScriptedAnswer::Kind::Text) return reply(std::nullopt);
    reply(std::move(a.text));
  }
  void open_files(const OpenRequest& request, Reply<base::Result<std::vector<std::string>>> reply) override {
    reply(paths(request, next_()));
  }

 private:
  static FolderAnswer folder(ScriptedAnswer a) {
    if (a.kind != ScriptedAnswer::Kind::Text) return FolderAnswer{};
    // A choice that is not a local path comes back as a URL ("smb://host/share").
    bool url = !a.text.starts_with('/') && a.text.find("://") != std::string::npos;
    return FolderAnswer{url ? FolderAnswer::Kind::Url : FolderAnswer::Kind::Path, std::move(a.text)};
  }
  static base::Result<std::vector<std::string>> paths(const OpenRequest& request, ScriptedAnswer a) {
    if (a.kind == ScriptedAnswer::Kind::Text) return std::vector<std::string>{std::move(a.text)};
    // An empty Texts list passes through below and also reads as cancelled.
    if (a.kind != ScriptedAnswer::Kind::Texts) return std::vector<std::string>{};
    // A script that picks several paths where a person could pick one is a broken script.
    if (!request.multiple && a.texts.size() > 1)
      return base::fail("the scripted answer names " + std::to_string(a.texts.size()) +
                        " paths for a dialog that takes one");
    return std::move(a.texts);
  }

  std::function<ScriptedAnswer()> next_;
};

using Installed = base::Guarded<std::shared_ptr<DialogService>>;
Installed& installed_service() {
  static Installed service(std::make_shared<NoDialogs>());
  return service;
}

}  // namespace

void install(std::shared_ptr<DialogService> service) {
  // Null puts the cancelling service back, so installed() never returns null.
  if (!service) service = std::make_shared<NoDialogs>();
  installed_service().with_lock([&](std::shared_ptr<DialogService>& current) { current = std::move(service); });
}

std::shared_ptr<DialogService> installed() {
  // The copied pointer keeps a service alive for its caller even if another is installed
  // meanwhile.
  return installed_service().with_lock([](const std::shared_ptr<DialogService>& current) { return current; });
}

std::shared_ptr<DialogService> scripted_dialogs(std::function<ScriptedAnswer()> next) {
  return std::make_shared<ScriptedDialogs>(std::move(next));
}

}  // namespace platform::dialogs
