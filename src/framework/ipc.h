#pragma once
// One IPC call as the framework hands it to the application: the command name, the
// payload (the raw JSON argument text, or a raw byte body), the calling window and web
// view, the application handle, and the resolver that answers the call exactly once.
//
// Thread-safety: an invocation is owned by one thread at a time (moved into the task
// that serves it). The resolver may be copied and answered from any thread; only the
// first answer counts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {
class MappedText;
}

namespace framework {

class App;

// Where the calling page came from: only our own origin counts as local.
enum class Origin { Local, Remote };

struct Caller {
  std::string window_label = "main";
  std::string webview_label = "main";
  Origin origin = Origin::Local;
};

// What the back end does with an answer. Implementations must be thread-safe.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void ok_json(std::string json_text) = 0;
  virtual void ok_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void err_json(std::string json_text) = 0;
};

// Answers a call once; later answers are ignored. A resolver dropped without an answer
// (a task lost at shutdown) answers the runtime's cancellation text so no call hangs.
class IpcResolver {
 public:
  IpcResolver() = default;
  explicit IpcResolver(std::shared_ptr<AnswerSink> sink);

  void resolve_json(std::string json_text) const;
  void resolve_null() const { resolve_json("null"); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) const;
  void reject_json(std::string json_text) const;
  // A text error, sent as a JSON string.
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class IpcPayload {
 public:
  IpcPayload() : value_(std::string("{}")) {}
  static IpcPayload json(std::string text) { return IpcPayload(std::move(text)); }
  // Arguments that are a part of a long text `owner` keeps (a long headless line).
  static IpcPayload json(std::shared_ptr<base::MappedText> owner, std::string_view text) {
    return IpcPayload(Mapped{std::move(owner), text});
  }
  static IpcPayload bytes(std::vector<std::uint8_t> body) { return IpcPayload(std::move(body)); }

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  // The raw JSON argument text (only when !is_bytes()).
  std::string_view json_text() const {
    if (const auto* mapped = std::get_if<Mapped>(&value_)) return mapped->text;
    return std::get<std::string>(value_);
  }
  // The one reader of `part` of json_text() is done with it: what memory it can give back
  // goes, and the part is not to be read again.
  void discard_json(std::string_view part) const;
  const std::vector<std::uint8_t>& byte_body() const { return std::get<std::vector<std::uint8_t>>(value_); }

 private:
  struct Mapped {
    std::shared_ptr<base::MappedText> owner;
    std::string_view text;
  };
  explicit IpcPayload(std::string text) : value_(std::move(text)) {}
  explicit IpcPayload(std::vector<std::uint8_t> body) : value_(std::move(body)) {}
  explicit IpcPayload(Mapped mapped) : value_(std::move(mapped)) {}
  std::variant<std::string, std::vector<std::uint8_t>, Mapped> value_;
};

namespace acl {
struct AccessGrant;
}

// What access control resolved for a plugin call (the matched entries and their scopes); travels
// with the call to the plugin command.
struct AccessResult {
  std::shared_ptr<const acl::AccessGrant> grant;
};

struct IpcInvocation {
  std::string name;
  IpcPayload payload;
  Caller caller;
  App* app = nullptr;
  IpcResolver resolver;
  std::optional<AccessResult> access;
};

// `text` as a JSON string (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// The text a call gets when its task threw or was lost.
std::string task_failure_text(std::string_view reason);
std::string task_panicked_text(std::string_view what);
std::string task_cancelled_text();
// The reason a task_failure_text carries ("task panicked: …", "task was cancelled"), for callers
// that tell it with their own prefix; any other text unchanged.
std::string task_failure_reason(std::string_view text);

}  // namespace framework
