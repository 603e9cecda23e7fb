/*
 * Lets the copies of a resolver share one state, whose atomic flag decides which answer reaches
 * the sink; later answers are dropped silently. When the last copy goes with the flag still unset,
 * the state's destructor sends the cancellation error itself. The task text helpers build and take
 * apart one common error sentence.
 */
#include "framework/ipc.h"

#include "base/json_string.h"
#include "base/mapped_text.h"
#include "base/utf8.h"

namespace framework {

struct IpcResolver::State {
  explicit State(std::shared_ptr<AnswerSink> s) : sink(std::move(s)) {}
  ~State() {
    if (sink && !answered.exchange(true)) {
      sink->err_json(json_string(task_cancelled_text()));
    }
  }
  // The exchange tests and sets in one step, so of two threads answering together just one gets
  // true. Without a sink the flag stays unset.
  bool claim() { return sink && !answered.exchange(true); }
  std::shared_ptr<AnswerSink> sink;
  std::atomic<bool> answered{false};
};

IpcResolver::IpcResolver(std::shared_ptr<AnswerSink> sink) : state_(std::make_shared<State>(std::move(sink))) {}

void IpcResolver::resolve_json(std::string json_text) const {
  if (state_ && state_->claim()) state_->sink->ok_json(std::move(json_text));
}

void IpcResolver::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  if (state_ && state_->claim()) state_->sink->ok_bytes(std::move(bytes));
}

void IpcResolver::reject_json(std::string json_text) const {
  if (state_ && state_->claim()) state_->sink->err_json(std::move(json_text));
}

void IpcResolver::reject(std::string_view text) const {
  if (state_ && state_->claim()) {
    state_->sink->err_json(json_string(text));
  }
}

// A default-built resolver has no state and counts as answered.
bool IpcResolver::answered() const { return !state_ || state_->answered.load(); }

void IpcPayload::discard_json(std::string_view part) const {
  if (const auto* mapped = std::get_if<Mapped>(&value_)) mapped->owner->discard(part);
}

std::string json_string(std::string_view text) {
  std::string out;
  base::append_json_string_lossy(out, text);
  return out;
}

std::string task_failure_text(std::string_view reason) {
  return "Der Vorgang konnte nicht ausgeführt werden: " + std::string(reason);
}

std::string task_panicked_text(std::string_view what) {
  return task_failure_text("task panicked: " + std::string(what));
}

std::string task_cancelled_text() { return task_failure_text("task was cancelled"); }

std::string task_failure_reason(std::string_view text) {
  // Built by the function that writes the prefix, so the two cannot drift apart.
  const std::string prefix = task_failure_text("");
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

}  // namespace framework
