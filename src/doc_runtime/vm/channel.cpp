/*
 * Lets many callers share one stream socket by matching answers to requests by id. A caller
 * registers a ReplySlot in Shared, writes its frame and sleeps on the slot; the reader thread
 * takes the slot out by the answer's id and delivers into it. The reader holds its own reference
 * to Shared, not to the channel. A closed stream, a read error and close() all lead to
 * Shared::end, which releases pending callers and hello waiters.
 */
#include "doc_runtime/vm/internal/channel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace doc_runtime::vm {

namespace p = doc_runtime::protocol;

DocRuntimeError rpc_error_to_doc(const p::RpcError& error) {
  struct Map {
    std::string_view guest;
    DocErrorCode code;
  };
  static constexpr Map kMap[] = {
      {"not_installed", DocErrorCode::NotInstalled},
      {"busy", DocErrorCode::Busy},
      {"session_invalid", DocErrorCode::SessionInvalid},
      {"program_not_allowed", DocErrorCode::ProgramNotAllowed},
      {"timeout", DocErrorCode::Timeout},
      {"cancelled", DocErrorCode::Cancelled},
      {"spawn_failed", DocErrorCode::SpawnFailed},
      {"sandbox_setup_failed", DocErrorCode::SandboxSetupFailed},
      {"vm_start_failed", DocErrorCode::VmStartFailed},
      {"vm_unresponsive", DocErrorCode::VmUnresponsive},
      {"not_running", DocErrorCode::VmUnresponsive},
      {"vm_service_unavailable", DocErrorCode::VmServiceUnavailable},
      {"hyperv_unavailable", DocErrorCode::HypervUnavailable},
      {"protocol_mismatch", DocErrorCode::ProtocolMismatch},
  };
  // A code missing from the table stays IoError, but the guest's message still reaches the caller.
  // Two codes may share a result: "not_running" and "vm_unresponsive" both become VmUnresponsive.
  DocErrorCode code = DocErrorCode::IoError;
  for (const auto& m : kMap)
    if (m.guest == error.code) code = m.code;
  return DocRuntimeError{code, fmt::format("Fehler in der Dokument-VM: {}", error.message)};
}

namespace channel {

void ReplySlot::deliver(Outcome outcome) {
  std::lock_guard lock(mutex_);
  // The first event wins: a second outcome, or one that comes after close, is dropped.
  if (outcome_ || closed_) return;
  outcome_ = std::move(outcome);
  changed_.notify_all();
}

void ReplySlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<ReplySlot::Outcome> ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline,
                                                        bool& timed_out) {
  std::unique_lock lock(mutex_);
  // The predicate form returns the predicate's last value, so timed_out is true only if neither an
  // outcome nor a close had come by the deadline. It also covers a delivery made before the wait
  // began.
  timed_out = !changed_.wait_until(lock, deadline, [&] { return outcome_.has_value() || closed_; });
  // The outcome is looked at before the closed state, so an answer delivered just before the
  // connection ended still reaches its caller.
  if (outcome_) {
    timed_out = false;
    return std::move(*outcome_);
  }
  return std::nullopt;
}

void Shared::add(std::uint64_t id, std::shared_ptr<ReplySlot> slot) {
  std::lock_guard lock(pending_mutex_);
  pending_[id] = std::move(slot);
}

void Shared::remove(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(id);
}

// Lookup and removal happen under one lock, so a slot is handed out once; a repeated answer, or
// one whose caller has given up, finds nothing.
std::shared_ptr<ReplySlot> Shared::take(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

void Shared::end() {
  // The flag must be set before the map is emptied. A call that registers its slot after the swap
  // then sees the flag in its second check and does not wait for an answer that cannot come.
  closed_.store(true);
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    dropped.swap(pending_);
  }
  for (auto& [id, slot] : dropped) slot->close();
  // Taking the lock before notifying keeps the wake-up from falling between a waiter's look at
  // closed_ and its going to sleep, which would leave it waiting until its deadline.
  std::lock_guard lock(hello_mutex_);
  hello_signal_.notify_all();
}

void Shared::store_hello(p::guest::HelloEvent hello) {
  std::lock_guard lock(hello_mutex_);
  hello_ = std::move(hello);
  hello_signal_.notify_all();
}

std::expected<p::guest::HelloEvent, DocRuntimeError> Shared::wait_hello(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(hello_mutex_);
  for (;;) {
    // The hello is copied and stays stored, so later waiters get it too, even after the connection
    // has ended. Testing it before the deadline also means that a hello arriving at the last
    // moment counts.
    if (hello_) return *hello_;
    if (closed_.load())
      return std::unexpected(
          DocRuntimeError{DocErrorCode::VmUnresponsive, "Die VM hat die Verbindung vor der Anmeldung getrennt."});
    if (std::chrono::steady_clock::now() >= deadline) break;
    hello_signal_.wait_until(lock, deadline);
  }
  return std::unexpected(DocRuntimeError{DocErrorCode::VmUnresponsive, "Der Agent in der VM hat sich nicht gemeldet."});
}

void read_loop(int fd, Shared& shared) {
  for (;;) {
    auto message = p::frame::read_frame(fd);
    // No read error is retried: each one ends the channel, and only an ordinary close goes
    // unlogged.
    if (!message) {
      if (message.error().kind != p::frame::FrameError::Kind::Closed)
        base::log_line(fmt::format("doc-vm: channel read failed: {}", message.error().display()));
      break;
    }
    if (auto* response = std::get_if<p::Response>(&*message)) {
      auto slot = shared.take(response->id);
      // The caller has timed out or the id was never issued, so the answer is dropped and reading
      // goes on.
      if (!slot) continue;
      auto outcome = p::response_outcome(*response);
      if (outcome)
        slot->deliver(std::move(*outcome));
      else
        slot->deliver(std::unexpected(std::move(outcome.error())));
      continue;
    }
    if (auto* event = std::get_if<p::Event>(&*message)) {
      if (event->event == "log") {
        auto log = p::decode<p::guest::LogEvent>(event->params);
        if (log)
          base::log_line(fmt::format("doc-vm guest [{}]: {}", p::guest::level_display(log->level), log->message));
      } else if (event->event == "hello") {
        auto hello = p::decode<p::guest::HelloEvent>(event->params);
        if (hello)
          shared.store_hello(std::move(*hello));
        else
          base::log_line(fmt::format("doc-vm: invalid hello: {}", hello.error().display()));
      }
    }
  }
  shared.end();
}

std::expected<std::shared_ptr<RpcChannel>, base::IoError> RpcChannel::from_unix_stream(base::UniqueFd socket) {
  // Reader, writer and closer each own a descriptor for the same socket. Since shutdown acts on
  // the socket and not on one descriptor, calling it on closer_ also wakes a read blocked on the
  // reader's duplicate.
  base::UniqueFd reader(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return std::unexpected(base::IoError::last());
  base::UniqueFd writer(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return std::unexpected(base::IoError::last());
  std::shared_ptr<RpcChannel> channel(new RpcChannel());
  channel->closer_ = std::move(socket);
  channel->writer_ = std::move(writer);
  try {
    channel->reader_ = base::start_thread([shared = channel->shared_, fd = std::move(reader)]() mutable {
      base::guard_os_callback("doc-vm-channel", [&] { read_loop(fd.get(), *shared); });
      // A panic in the loop still releases every caller.
      if (!shared->closed()) shared->end();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(base::IoError::from_errno(e.code().value()));
  }
  pthread_setname_np(channel->reader_.native_handle(), "doc-vm-channel");
  return channel;
}

RpcChannel::~RpcChannel() {
  // Shutting down has to come before the join, because the reader may be blocked in read_frame and
  // returns only when the stream ends.
  close();
  if (reader_.joinable()) reader_.join();
}

void RpcChannel::close() {
  if (closer_) (void)::shutdown(closer_.get(), SHUT_RDWR);
}

std::expected<p::Payload, DocRuntimeError> RpcChannel::call(std::string_view method, const nlohmann::json& params,
                                                            std::chrono::milliseconds timeout) {
  const DocRuntimeError gone{DocErrorCode::VmUnresponsive, "Die Verbindung zur VM ist getrennt."};
  if (shared_->closed()) return std::unexpected(gone);
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  shared_->add(id, slot);
  // The connection may have ended between the first check and add(). If end() had already swapped
  // the map, nobody would close this slot, so it is withdrawn here.
  if (shared_->closed()) {
    shared_->remove(id);
    return std::unexpected(gone);
  }
  p::Request request{id, std::string(method), p::payload(params)};
  std::expected<void, p::frame::FrameError> written;
  {
    std::lock_guard lock(writer_mutex_);
    written = p::frame::write_frame(writer_.get(), p::Message{std::move(request)});
  }
  if (!written) {
    shared_->remove(id);
    return std::unexpected(DocRuntimeError{
        DocErrorCode::VmUnresponsive, fmt::format("Senden an die VM fehlgeschlagen: {}", written.error().display())});
  }
  bool timed_out = false;
  // The time-out starts once the frame is written; waiting for the writer lock and sending are not
  // counted in it.
  auto outcome = slot->wait_until(std::chrono::steady_clock::now() + timeout, timed_out);
  if (outcome) {
    if (*outcome) return std::move(**outcome);
    return std::unexpected(rpc_error_to_doc(outcome->error()));
  }
  if (timed_out) {
    // Removing the slot keeps the map from growing and makes the reader discard a late answer.
    shared_->remove(id);
    return std::unexpected(DocRuntimeError{DocErrorCode::VmUnresponsive,
                                           fmt::format("Die VM hat auf „{}“ nicht rechtzeitig geantwortet.", method)});
  }
  // The slot was closed without an answer. Only Shared::end does that, after emptying the map, so
  // there is nothing to remove.
  return std::unexpected(DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Verbindung zur VM wurde getrennt."});
}

std::expected<p::guest::HelloEvent, DocRuntimeError> RpcChannel::wait_hello(std::chrono::milliseconds timeout) {
  return shared_->wait_hello(timeout);
}

}  // namespace channel
}  // namespace doc_runtime::vm
