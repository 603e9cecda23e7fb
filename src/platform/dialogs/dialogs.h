#pragma once
// Native dialogs: the folder chooser, file open and save choosers, and the two-button question. The installed service
// is the one the back end provides (none installed: every dialog is cancelled). A dialog answers through a reply
// callback, so the main loop runs on while it is open; wait_on_main shows a dialog on the main thread while the calling
// worker waits for that reply, so the main thread never waits for a worker or a person.
//
// Thread-safety: install/installed are thread-safe; a service's methods are called on the main
// thread only; wait_on_main must never be called on the main thread.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform::dialogs {

struct FolderAnswer {
  enum class Kind { Cancelled, Path, Url };
  Kind kind = Kind::Cancelled;
  std::string value;  // the path, or the URL of a non-local choice
};

struct Question {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
};

// A file-type filter: its shown name and glob patterns such as "*.xlsx".
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct SaveRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::string suggested_name;
  std::vector<FileFilter> filters;
  std::string parent_label = "main";  // the window the dialog belongs to
};

struct OpenRequest {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool folders = false;  // choose folders instead of files
  std::string parent_label = "main";
};

// How a dialog answers: once, on the main thread, maybe long after the call that showed it
// returned. A reply dropped without an answer means the dialog went away unanswered.
template <class T>
using Reply = std::function<void(T)>;

// Every method shows its dialog and returns at once; the main loop keeps running meanwhile.
class DialogService {
 public:
  virtual ~DialogService() = default;
  // The chosen path; nullopt when cancelled; an error text when the dialog cannot be shown.
  virtual void save_file(const SaveRequest&, Reply<base::Result<std::optional<std::string>>> reply) {
    reply(std::nullopt);
  }
  // The chosen paths; empty when cancelled.
  virtual void open_files(const OpenRequest&, Reply<base::Result<std::vector<std::string>>> reply) {
    reply(std::vector<std::string>{});
  }
  // An error text when the chooser cannot be shown.
  virtual void pick_folder(const std::optional<std::filesystem::path>& start,
                           Reply<base::Result<FolderAnswer>> reply) = 0;
  // True only for the confirm button.
  virtual void ask(const Question& question, Reply<bool> reply) = 0;
};

void install(std::shared_ptr<DialogService> service);
[[nodiscard]] std::shared_ptr<DialogService> installed();

// The GTK dialogs; nullptr without an open display. Call on the main thread.
[[nodiscard]] std::shared_ptr<DialogService> desktop_dialogs();

// One scripted answer: a text (a path, or a URL when it has a scheme), a list of texts, a
// yes/no, or nothing.
struct ScriptedAnswer {
  enum class Kind { Nothing, Text, Texts, Flag };
  Kind kind = Kind::Nothing;
  std::string text;
  std::vector<std::string> texts;
  bool flag = false;
};
// Answers from `next` in order: pick_folder and save_file take a text, open_files a text or a
// list (more than one path only when several may be chosen), ask a true flag; anything else
// cancels.
[[nodiscard]] std::shared_ptr<DialogService> scripted_dialogs(std::function<ScriptedAnswer()> next);

using PostMain = std::function<base::Status(std::function<void()>)>;

// Calls `show` on the main thread through `post` and waits for the reply it hands its dialog;
// the main thread never waits for the dialog. The post error when posting fails; nullopt when
// the reply (or the posted closure) was dropped without an answer.
template <class T>
base::Result<std::optional<T>> wait_on_main(const PostMain& post, std::function<void(Reply<T>)> show) {
  struct Slot {
    std::promise<T> promise;
    bool answered = false;  // main thread only: a dialog answers once
  };
  auto slot = std::make_shared<Slot>();
  auto answer = slot->promise.get_future();
  auto posted = post([slot, show = std::move(show)]() mutable {
    Reply<T> reply = [slot](T value) {
      if (!std::exchange(slot->answered, true)) slot->promise.set_value(std::move(value));
    };
    try {
      show(std::move(reply));
    } catch (...) {
      if (!std::exchange(slot->answered, true)) slot->promise.set_exception(std::current_exception());
    }
  });
  if (!posted) return std::unexpected(posted.error());
  slot.reset();
  try {
    return std::optional<T>(answer.get());
  } catch (const std::future_error&) {
    return std::optional<T>();
  }
}

}  // namespace platform::dialogs
