/*
 * Runs one child process to its end under a time limit and returns its output, or a classified
 * failure. The calling thread alternates between asking for the exit status and pumping both
 * output pipes into two capped buffers, while an optional writer thread feeds standard input.
 * After the exit or the time limit the pipes are drained for a bounded moment, so the buffers are
 * complete before they are turned into text. The plain variant wraps the classified one and keeps
 * just its message.
 */
#include "git/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "processes/code_process.h"

namespace git {

// Keeps what still fits and notes the loss. With a cap of 10 and 8 bytes held, a push of 5 leaves
// room for 2: two bytes are appended and cut_ is set. Input that fills the cap exactly is not a
// cut.
void CaptureBuffer::push(std::string_view bytes) {
  const std::size_t room = bytes_.size() < cap_ ? cap_ - bytes_.size() : 0;
  if (room < bytes.size()) cut_ = true;
  bytes_.append(bytes.substr(0, room));
}

std::string CaptureBuffer::snapshot() const {
  // The cap may have split a character in the middle, so the bytes are made valid UTF-8 here, at
  // the end, and not on each push, where a character can also be spread over two reads.
  std::string text = base::utf8_lossy(bytes_);
  if (cut_) {
    text += '\n';
    text += kCutMarker;
  }
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;
using platform::process::Child;
using platform::process::Fd;

constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kReaderGrace = std::chrono::seconds(2);
constexpr auto kTermGrace = std::chrono::milliseconds(2000);
constexpr std::size_t kTailScalars = 400;

// Writes the child's input while the run goes on; a child that never reads does not delay the
// run: the writer is told to stop when the run ends, and joined.
class InputWriter {
 public:
  // The thread captures `this`, so the object must stay at its address; that is why copying is
  // deleted and the caller builds it in place with emplace. The pipe is made non-blocking because
  // a blocking write could hang where the stop signal cannot reach it.
  InputWriter(Fd pipe, std::string bytes) {
    auto stop = platform::process::make_pipe();
    if (!stop) return;  // no writer: the child reads end of input
    stop_read_ = std::move(stop->first);
    stop_write_ = std::move(stop->second);
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    thread_ = base::start_thread([this, pipe = std::move(pipe), bytes = std::move(bytes)]() mutable {
      base::guard_os_callback("git-input", [&] { write_all(pipe, bytes); });
    });
  }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  ~InputWriter() {
    if (!thread_.joinable()) return;
    // One byte makes stop_read_ readable and wakes the endless poll in write_all. Without it the
    // join would wait for as long as the child neither reads nor closes its input.
    const char one = 1;
    [[maybe_unused]] auto n = ::write(stop_write_.get(), &one, 1);
    thread_.join();
  }

 private:
  void write_all(Fd& pipe, std::string_view bytes) const {
    while (!bytes.empty()) {
      pollfd p[2] = {{pipe.get(), POLLOUT, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before the pipe, so a run that has ended writes nothing more even if the
      // pipe has room.
      if (p[1].revents) return;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      // A write may take just part of the input: if 4096 of 10000 bytes go through, the next pass
      // offers the remaining 5904.
      ssize_t n = ::write(pipe.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;  // a broken pipe ends the input quietly
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Fd stop_read_, stop_write_;
  std::thread thread_;  // last: joined before the descriptors it polls are closed
};

std::string timeout_text(std::string_view label, const CaptureBuffer& err) {
  const std::string snapshot = err.snapshot();
  const std::string_view trimmed = base::trim_unicode_white_space(snapshot);
  std::string suffix;
  if (!trimmed.empty()) {
    // The tail counts scalars, so it never starts inside a character.
    std::size_t scalars = base::utf8_scalar_count(trimmed);
    // Walks forward from the start, one scalar at a time, until 400 remain. With 450 scalars the
    // first 50 are skipped and `at` is the byte offset of the 51st.
    std::size_t at = 0;
    while (scalars > kTailScalars) {
      at += base::decode_utf8_step(trimmed, at).length;
      --scalars;
    }
    suffix = fmt::format(" Letzte Ausgabe: {}", trimmed.substr(at));
  }
  return fmt::format("Der {}-Befehl hat das Zeitlimit überschritten.{}", label, suffix);
}

}  // namespace

std::expected<GitRun, RunFailure> run_captured_classified(platform::process::SpawnOptions command,
                                                          std::uint64_t time_limit_secs, std::string_view label,
                                                          std::size_t stdout_cap,
                                                          std::optional<std::string> stdin_bytes) {
  using Kind = RunFailure::Kind;
  command.stdout_mode = platform::process::Stdio::pipe();
  command.stderr_mode = platform::process::Stdio::pipe();
  // Without input the child reads from the null device, so a program that asks a question gets end
  // of input and does not wait for an answer.
  command.stdin_mode = stdin_bytes ? platform::process::Stdio::pipe() : platform::process::Stdio::null();
  auto spawned = platform::process::spawn(std::move(command));
  if (!spawned) {
    base::IoError error = spawned.error();
    std::string text = error.os_code == ENOENT
                           ? fmt::format("{} ist nicht installiert oder nicht im PATH gefunden.", label)
                           : fmt::format("{} konnte nicht gestartet werden: {}", label, error.text());
    return std::unexpected(RunFailure{Kind::NotStarted, std::move(text), std::move(error)});
  }
  Child child = *std::move(spawned);
  // Travels with the GitRun alone; a RunFailure has no place for it.
  const std::optional<platform::process::PinFailure> unpinned = child.pin_failure();
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  // The child is already running at this point, so it has to be killed and reaped before the error
  // is returned.
  if (!out || !err) {
    child.kill_and_reap();
    return std::unexpected(RunFailure{Kind::StreamsMissing, "stdout/stderr konnten nicht erfasst werden.", {}});
  }
  // Both buffers are declared before `pipes` because its callbacks hold references to them, and
  // locals are destroyed in reverse order.
  CaptureBuffer out_buf(stdout_cap);
  CaptureBuffer err_buf(kStderrCap);
  processes::RunOutput pipes(
      std::move(out), std::move(err), [&](std::string_view b) { out_buf.push(b); },
      [&](std::string_view b) { err_buf.push(b); });
  // Declared last of the objects that do the work, so each early return below stops and joins the
  // writer before the pipes, buffers and child go away.
  std::optional<InputWriter> writer;
  if (Fd in = child.take_stdin(); in && stdin_bytes) writer.emplace(std::move(in), *std::move(stdin_bytes));

  // Saturated: a limit beyond the clock's range is no limit.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(time_limit_secs, 100ULL * 365 * 24 * 3600));
  const auto deadline = Clock::now() + limit;
  std::optional<platform::process::ExitStatus> status;
  for (;;) {
    // The status is asked before the clock is looked at, so a child that ended right at the
    // deadline still counts as finished, and a limit of 0 still gets one look.
    auto polled = child.poll_exit();
    if (!polled) {
      child.kill_and_reap();
      std::string text = polled.error().text();
      return std::unexpected(RunFailure{Kind::StatusFailed, std::move(text), polled.error()});
    }
    if (*polled) {
      status = **polled;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The wait never reaches past the deadline: with 30 ms left the slice is 30 ms, not 50.
    // Rounding up turns a rest of 0.4 ms into 1 ms; rounding down would give 0 and make the loop
    // spin.
    const auto slice = std::min<Clock::duration>(kPollSlice, deadline - now);
    pipes.wait_once(child.pidfd(), static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
  }
  if (!status) {
    [[maybe_unused]] auto ended = child.end_session_and_reap(SIGTERM, kTermGrace);
    // Drained before the message is built, because timeout_text quotes the end of err_buf and the
    // child may have written its last words while it was being ended.
    pipes.drain(Clock::now() + kReaderGrace);
    return std::unexpected(RunFailure{Kind::TimeLimit, timeout_text(label, err_buf), {}});
  }
  // Output that a process left behind still holds open is read for a bounded moment only.
  pipes.drain(Clock::now() + kReaderGrace);
  [[maybe_unused]] auto reaped = child.reap();
  writer.reset();
  // A nonzero exit code is still a GitRun and not a RunFailure, so callers must look at `code`
  // themselves. The flag covers standard output; a cut in standard error shows just as the marker
  // in its text.
  return GitRun{out_buf.snapshot(), err_buf.snapshot(), status->code, out_buf.cut(), unpinned};
}

base::Result<GitRun> run_captured_limited(platform::process::SpawnOptions command, std::uint64_t time_limit_secs,
                                          std::string_view label, std::size_t stdout_cap,
                                          std::optional<std::string> stdin_bytes) {
  auto run = run_captured_classified(std::move(command), time_limit_secs, label, stdout_cap, std::move(stdin_bytes));
  // The failure's kind and its IoError are dropped here; callers that need them use
  // run_captured_classified.
  if (!run) return base::fail(std::move(run.error().text));
  return *std::move(run);
}

base::Result<base::UniqueFd> open_start_folder(platform::process::SpawnOptions& command) {
  const auto parts = base::path_components(command.cwd.native());
  if (parts.empty() || parts.front().kind != base::ComponentKind::Root) return base::UniqueFd();
  auto opened = base::open_folder_no_links(parts, parts.size());
  if (!opened) return base::fail(std::string("Das Arbeitsverzeichnis ist kein Ordner."));
  // cwd_fd is only the number; ownership goes to the caller with the return value. Moving the
  // owner keeps the descriptor open under the same number, so setting it before the move is fine.
  command.cwd_fd = opened->get();
  return std::move(*opened);
}

}  // namespace git
