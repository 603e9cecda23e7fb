#include "platform/dialogs/dialogs.h"

#include <mutex>
#include <utility>

namespace platform::dialogs {
namespace {

class NoDialogs : public DialogService {
 public:
  base::Result<FolderAnswer> pick_folder(const std::optional<std::filesystem::path>&) override {
    return FolderAnswer{};
  }
  bool ask(const Question&) override { return false; }
};

class ScriptedDialogs : public DialogService {
 public:
  explicit ScriptedDialogs(std::function<ScriptedAnswer()> next) : next_(std::move(next)) {}
  base::Result<FolderAnswer> pick_folder(const std::optional<std::filesystem::path>&) override {
    auto a = next_();
    if (a.kind != ScriptedAnswer::Kind::Text) return FolderAnswer{};
    // A choice that is not a local path comes back as a URL ("smb://host/share").
    bool url = !a.text.starts_with('/') && a.text.find("://") != std::string::npos;
    return FolderAnswer{url ? FolderAnswer::Kind::Url : FolderAnswer::Kind::Path, std::move(a.text)};
  }
  bool ask(const Question&) override {
    auto a = next_();
    return a.kind == ScriptedAnswer::Kind::Flag && a.flag;
  }
  base::Result<std::optional<std::string>> save_file(const SaveRequest&) override {
    auto a = next_();
    if (a.kind != ScriptedAnswer::Kind::Text) return std::nullopt;
    return std::move(a.text);
  }
  base::Result<std::vector<std::string>> open_files(const OpenRequest& request) override {
    auto a = next_();
    if (a.kind == ScriptedAnswer::Kind::Text) return std::vector<std::string>{std::move(a.text)};
    if (a.kind != ScriptedAnswer::Kind::Texts) return std::vector<std::string>{};
    // A script that picks several paths where a person could pick one is a broken script.
    if (!request.multiple && a.texts.size() > 1)
      return base::fail("the scripted answer names " + std::to_string(a.texts.size()) +
                        " paths for a dialog that takes one");
    return std::move(a.texts);
  }

 private:
  std::function<ScriptedAnswer()> next_;
};

std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<DialogService>& service_cell() {
  static std::shared_ptr<DialogService> cell = std::make_shared<NoDialogs>();
  return cell;
}

}  // namespace

void install(std::shared_ptr<DialogService> service) {
  std::lock_guard lock(service_mutex());
  service_cell() = service ? std::move(service) : std::make_shared<NoDialogs>();
}

std::shared_ptr<DialogService> installed() {
  std::lock_guard lock(service_mutex());
  return service_cell();
}

std::shared_ptr<DialogService> scripted_dialogs(std::function<ScriptedAnswer()> next) {
  return std::make_shared<ScriptedDialogs>(std::move(next));
}

}  // namespace platform::dialogs
