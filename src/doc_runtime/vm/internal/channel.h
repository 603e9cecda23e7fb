#pragma once
// The host's end of the connection to the guest agent of one boot: any thread sends a request
// and waits for its answer with a time-out, while one reader thread ("doc-vm-channel") reads
// every frame, routes answers to their callers by id, keeps the guest's hello and prints its log
// lines. When the connection ends every waiting caller is released at once.
//
// Ownership: the channel owns its reader thread and joins it when it goes (after shutting the
// socket down, so the reader sees the end of the stream). The reader holds only Shared.
//
// Thread-safety: call, wait_hello and close from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/frame.h"
#include "doc_runtime/protocol/internal/guest.h"
#include "doc_runtime/vm/internal/backend.h"

namespace doc_runtime::vm {

// A guest's error as a runtime record: its code mapped, "Fehler in der Dokument-VM: {message}".
[[nodiscard]] DocRuntimeError rpc_error_to_doc(const doc_runtime::protocol::RpcError& error);

namespace channel {

// One caller's reply slot: a one-message queue that may also be closed without a message.
class ReplySlot {
 public:
  using Outcome = std::expected<doc_runtime::protocol::Payload, doc_runtime::protocol::RpcError>;
  void deliver(Outcome outcome);
  void close();
  // The outcome; none when closed without one or when `deadline` passed first (timed_out set).
  std::optional<Outcome> wait_until(std::chrono::steady_clock::time_point deadline, bool& timed_out);

 private:
  std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
  bool closed_ = false;
};

class Shared {
 public:
  // Registers a slot under `id`.
  void add(std::uint64_t id, std::shared_ptr<ReplySlot> slot);
  void remove(std::uint64_t id);
  [[nodiscard]] std::shared_ptr<ReplySlot> take(std::uint64_t id);
  // Sets closed, closes every slot and wakes every hello waiter.
  void end();
  [[nodiscard]] bool closed() const { return closed_.load(); }
  void store_hello(doc_runtime::protocol::guest::HelloEvent hello);
  [[nodiscard]] std::expected<doc_runtime::protocol::guest::HelloEvent, DocRuntimeError> wait_hello(
      std::chrono::milliseconds timeout);

 private:
  std::mutex pending_mutex_;  // guards pending_
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_;
  std::mutex hello_mutex_;  // guards hello_
  std::optional<doc_runtime::protocol::guest::HelloEvent> hello_;
  std::condition_variable hello_signal_;
  std::atomic<bool> closed_{false};
};

// The reader thread's body: frames until one cannot be read, then the channel's end.
void read_loop(int fd, Shared& shared);

class RpcChannel : public GuestChannel {
 public:
  // Takes a connected stream socket; makes the read and write handles and starts the reader.
  [[nodiscard]] static std::expected<std::shared_ptr<RpcChannel>, base::IoError> from_unix_stream(
      base::UniqueFd socket);
  ~RpcChannel() override;
  RpcChannel(const RpcChannel&) = delete;
  RpcChannel& operator=(const RpcChannel&) = delete;

  [[nodiscard]] std::expected<doc_runtime::protocol::Payload, DocRuntimeError> call(
      std::string_view method, const nlohmann::json& params, std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::expected<doc_runtime::protocol::guest::HelloEvent, DocRuntimeError> wait_hello(
      std::chrono::milliseconds timeout);
  // Shuts the socket down both ways; the reader then ends the channel. Errors are ignored.
  void close();
  [[nodiscard]] bool closed() const { return shared_->closed(); }

 private:
  RpcChannel() = default;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  base::UniqueFd closer_;
  std::mutex writer_mutex_;  // guards writer_: one frame at a time
  base::UniqueFd writer_;
  std::atomic<std::uint64_t> next_id_{1};
  std::thread reader_;
};

}  // namespace channel
}  // namespace doc_runtime::vm
