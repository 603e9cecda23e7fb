#pragma once
// An answer sink for tests that call a command directly: it keeps what the command answered
// and lets the test wait for it. Thread-safe: the answer may come from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"

namespace test_support {

struct RecordedAnswer {
  enum class Kind { kOk, kErr, kBytes };
  Kind kind = Kind::kOk;
  std::string json;                 // the value or error, for kOk and kErr
  std::vector<std::uint8_t> bytes;  // for kBytes

  // "ok <json>", "err <json>" or "bytes", with `separator` after the word.
  std::string text(std::string_view separator = " ") const {
    switch (kind) {
      case Kind::kOk: return "ok" + std::string(separator) + json;
      case Kind::kErr: return "err" + std::string(separator) + json;
      case Kind::kBytes: return "bytes";
    }
    return {};
  }
};

class AnswerRecorder final : public framework::AnswerSink {
 public:
  void ok_json(std::string text) override { add({RecordedAnswer::Kind::kOk, std::move(text), {}}); }
  void ok_bytes(std::vector<std::uint8_t> bytes) override { add({RecordedAnswer::Kind::kBytes, {}, std::move(bytes)}); }
  void err_json(std::string text) override { add({RecordedAnswer::Kind::kErr, std::move(text), {}}); }

  bool answered() const {
    std::lock_guard lock(mutex_);
    return !answers_.empty();
  }
  std::vector<RecordedAnswer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The first answer, waiting up to `timeout` for it.
  std::optional<RecordedAnswer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }

 private:
  void add(RecordedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;  // guards answers_
  std::condition_variable arrived_;
  std::vector<RecordedAnswer> answers_;
};

}  // namespace test_support
