/*
 * Runs parser jobs in separate helper processes, so that a parser's crash ends a helper and
 * reaches the user as a sentence. run_job puts the input into a sealed memory file, takes a
 * waiting helper or starts one, and converse sends the request and reads a fixed-size head, then
 * the body, against one deadline. A helper that answered goes back to the shared pool unless its
 * reply retires it; one that failed is killed. The pool's generation number tells helpers started
 * under earlier options from current ones. The pool's lock covers only the bookkeeping: starting,
 * talking to and killing helpers happen outside it.
 */
#include "extraction/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "extraction/internal/guard_wire.h"
#include "platform/process/spawn.h"
#include "update_and_reporting/error_reporting.h"

namespace extraction {
namespace {

namespace wire = guard_wire;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHelperName = "ambrel-desktop-extract-helper";
// Warm helpers kept waiting for the next job; more are started while all are busy.
constexpr std::size_t kIdleHelpers = 4;

struct Helper {
  process::Child child;
  base::UniqueFd socket;
  std::uint64_t generation = 0;
};

// Holds only waiting helpers; a busy one belongs to the run_job call using it. Options and
// generation change under the same lock, so a copy of both taken together always matches.
struct Pool {
  GuardOptions options;
  std::uint64_t generation = 0;
  std::vector<Helper> idle;
};

base::Guarded<Pool>& pool() {
  // Lives to the program's end; its helpers are killed with their Child handles.
  static base::Guarded<Pool> p;
  return p;
}

// Beside this program (the desktop programs' folder), else in that folder as seen from a sibling
// of it (tests and benchmarks in the build tree).
std::filesystem::path default_helper() {
  std::error_code ec;
  const auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const auto beside = dir / kHelperName;
  const auto sibling = dir.parent_path() / "libexec" / "ambrel-desktop" / kHelperName;
  // The sibling is chosen only if it exists and the first place is empty. For a program in
  // /build/bin it lies under /build/libexec. If neither exists, the path beside the program is
  // returned and starting it fails.
  return std::filesystem::exists(beside, ec) || !std::filesystem::exists(sibling, ec) ? beside : sibling;
}

base::Result<Helper> start_helper(const GuardOptions& options, std::uint64_t generation) {
  int pair[2];
  // Close-on-exec matters for both ends: another child that inherited our end would keep the
  // connection open after we close it, and the helper would not notice.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return base::fail(base::IoError::last().text());
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);
  process::SpawnOptions spawn;
  spawn.program = (options.helper_program.empty() ? default_helper() : options.helper_program).string();
  spawn.argv0 = std::string(kHelperName);
  spawn.args = {std::string(wire::kServeArgument), std::string(wire::kMemoryArgument),
                std::to_string(options.limits.memory_bytes), std::string(wire::kCpuArgument),
                std::to_string(std::max<long long>(1, options.limits.cpu.count()))};
  spawn.env = process::Environment::inherit();
  // Keeps OpenMP code in the helper to a single thread.
  spawn.env.set("OMP_THREAD_LIMIT", "1");
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a huge address range, so its builds are bounded by resident memory
  // instead. The figure is in MiB (2147483648 bytes give 2048) and at least 1, because 0 would
  // switch the limit off. Options already set are kept, joined with a colon.
  std::string asan = spawn.env.get("ASAN_OPTIONS").value_or("");
  if (!asan.empty()) asan += ':';
  asan += "hard_rss_limit_mb=" + std::to_string(std::max<std::uint64_t>(1, options.limits.memory_bytes >> 20));
  spawn.env.set("ASAN_OPTIONS", asan);
#endif
  // The helper's end of the pair becomes its standard input. Our copy of that end closes when this
  // function returns; if it stayed open, the helper's death would not show as an end of stream.
  spawn.stdin_mode = process::Stdio::from_fd(theirs.get());
  spawn.stdout_mode = process::Stdio::null();
  spawn.stderr_mode = process::Stdio::inherit();
  auto child = process::spawn(std::move(spawn));
  if (!child) return base::fail(child.error().text());
  return Helper{std::move(*child), std::move(ours), generation};
}

// A waiting helper, or a new one.
base::Result<Helper> take_helper() {
  GuardOptions options;
  std::uint64_t generation = 0;
  while (true) {
    std::optional<Helper> found = pool().with_lock([&](Pool& p) -> std::optional<Helper> {
      // Copied under the same lock that looks for a helper. If configure_guard runs before the new
      // helper has started, that helper carries the old generation and give_back will end it.
      options = p.options;
      generation = p.generation;
      if (p.idle.empty()) return std::nullopt;
      Helper h = std::move(p.idle.back());
      p.idle.pop_back();
      return h;
    });
    if (!found) return start_helper(options, generation);
    // One that ended while it waited (killed from outside) is replaced.
    auto exited = found->child.poll_exit();
    // Reused only if the check worked and reported no exit; a failed check discards the helper
    // too. Each round removes one from the list, so the loop reaches a new start at the latest
    // when the list is empty.
    if (exited && !*exited) return std::move(*found);
    found->child.kill_and_reap();
  }
}

// Takes ownership in either case: the helper waits for the next job or is ended.
void give_back(Helper helper) {
  std::optional<Helper> surplus = pool().with_lock([&](Pool& p) -> std::optional<Helper> {
    // Surplus when it was started before the last configure or stop, or when four are already
    // waiting.
    if (helper.generation != p.generation || p.idle.size() >= kIdleHelpers) return std::move(helper);
    p.idle.push_back(std::move(helper));
    return std::nullopt;
  });
  // Closing its socket ends a helper; the handle reaps it (outside the lock).
  if (surplus) surplus->child.kill_and_reap();
}

GuardLimits current_limits() {
  return pool().with_lock([](Pool& p) { return p.options.limits; });
}

base::Status send_request(const Helper& helper, const JobRequest& request, int input) {
  // The size covers the input alone, although the arguments follow it in the same memory file.
  // With 1000 bytes of input and 20 of arguments the file has 1020 bytes and the frame says 1000,
  // which marks where the arguments begin.
  const std::string frame = wire::encode_request({std::string(request.job), request.limits, request.input.size()});
  if (int e = wire::send_request(helper.socket.get(), frame, input); e != 0) return base::fail(base::os_error_text(e));
  return {};
}

// The input's bytes, then the arguments' text.
base::Result<base::UniqueFd> sealed_input(std::string_view bytes, std::string_view args) {
  base::UniqueFd fd(::memfd_create("guard-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(base::IoError::last().text());
  if (int e = base::write_all(fd.get(), bytes); e != 0) return base::fail(base::os_error_text(e));
  if (int e = base::write_all(fd.get(), args); e != 0) return base::fail(base::os_error_text(e));
  // Sealing has to follow the writes, as F_SEAL_WRITE forbids further ones. It fails unless the
  // file was created with MFD_ALLOW_SEALING. From here on neither side can change or resize the
  // contents, nor lift the seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return base::fail(base::IoError::last().text());
  return fd;
}

// Why a helper gave no answer, for the report.
struct Failure {
  std::string what;
};

// Reaps the child as well as describing it, so the helper is finished after this call. It can
// block until the deadline.
std::string describe_end(process::Child& child, Clock::time_point deadline) {
  // The helper closed its socket: give it until the deadline to be gone, then end it.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  (void)child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
  // No grace period. A helper that closed its socket but kept running is killed here, so "signal 9
  // (SIGKILL)" in a report may be our own doing.
  auto status = child.end_session_and_reap(SIGKILL, std::chrono::milliseconds(0));
  if (!status) return "the helper ended (status unknown)";
  if (status->signal) {
    // Gives the name without its prefix, "SEGV" for 11, and null for a number it does not know.
    const char* abbrev = ::sigabbrev_np(*status->signal);
    std::string text =
        "the helper ended by signal " + std::to_string(*status->signal) + " (SIG" + (abbrev ? abbrev : "?") + ")";
    if (*status->signal == SIGXCPU) text += ": CPU time limit";
    if (*status->signal == SIGSYS) text += ": refused system call";
    return text;
  }
  return "the helper ended with exit code " + std::to_string(status->code.value_or(-1)) + " without an answer";
}

enum class Wait { Readable, Gone, TimedOut };

Wait wait_readable(const Helper& helper, Clock::time_point deadline) {
  while (true) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would end the wait early.
    // The remaining time is worked out afresh each round, so interruptions do not extend it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    // The process is watched beside the socket, because a child of the helper could hold the
    // socket open after the helper itself is gone.
    pollfd fds[2] = {{helper.socket.get(), POLLIN, 0}, {helper.child.pidfd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Gone;
    // Looked at before the process, so a reply written just before the helper exited is still
    // read. Hang-up and error also count as readable; recv then tells which it was.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return Wait::Readable;
    if (fds[1].revents) return Wait::Gone;
  }
}

// Reads exactly out.size() bytes before the deadline.
std::optional<Failure> read_reply(Helper& helper, char* out, std::size_t size, Clock::time_point deadline,
                                  std::chrono::milliseconds wall) {
  while (size > 0) {
    switch (wait_readable(helper, deadline)) {
      case Wait::TimedOut:
        return Failure{"the helper passed its wall-clock limit of " + std::to_string(wall.count()) + " ms"};
      case Wait::Gone: return Failure{describe_end(helper.child, deadline)};
      case Wait::Readable: break;
    }
    // Does not block, even if poll woke for nothing; otherwise a silent helper could hold the
    // caller past the deadline. EAGAIN leads back to the wait.
    const ssize_t n = ::recv(helper.socket.get(), out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the helper closed the connection while bytes were still owed, which is a failure
    // like any other error.
    if (n <= 0) return Failure{describe_end(helper.child, deadline)};
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

struct Reply {
  wire::ReplyHead head;
  std::string body;
};

std::variant<Reply, Failure> converse(Helper& helper, const JobRequest& request, int input,
                                      std::chrono::milliseconds wall) {
  // One deadline for the whole exchange, set before sending; a helper that trickles out its reply
  // gains no extra time.
  const Clock::time_point deadline = Clock::now() + wall;
  if (auto sent = send_request(helper, request, input); !sent)
    return Failure{describe_end(helper.child, deadline) + " (" + sent.error() + ")"};
  std::string head_bytes(wire::kReplyHead, '\0');
  if (auto f = read_reply(helper, head_bytes.data(), head_bytes.size(), deadline, wall)) return *f;
  auto head = wire::decode_reply_head(head_bytes);
  if (!head) return Failure{"the helper gave a malformed reply"};
  // Grown as the bytes come, so a length the helper only claims costs nothing.
  Reply reply{*head, {}};
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  while (reply.body.size() < head->length) {
    const std::size_t at = reply.body.size();
    // A claimed length of 2.5 MiB is read as pieces of 1, 1 and 0.5 MiB. A length of 0 skips the
    // loop and leaves an empty body.
    reply.body.resize(at + std::min<std::uint64_t>(kPiece, head->length - at));
    if (auto f = read_reply(helper, reply.body.data() + at, reply.body.size() - at, deadline, wall)) return *f;
  }
  return reply;
}

}  // namespace

// The label is the start of the sentence and brings its own article, as in "Die EPS-Datei".
std::string guard_crash_message(std::string_view label) {
  return std::string(label) + " konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).";
}

// Applies to helpers started from now on. Waiting ones are ended at once; a busy one finishes its
// job under the old limits and is dropped by give_back because its generation no longer matches.
void configure_guard(GuardOptions options) {
  std::vector<Helper> stopped = pool().with_lock([&](Pool& p) {
    p.options = std::move(options);
    ++p.generation;
    return std::exchange(p.idle, {});
  });
  for (Helper& h : stopped) h.child.kill_and_reap();
}

// Stops at the first failed start. Helpers pass through give_back, so beyond four waiting ones any
// further helper is started and ended again.
void start_guard_helpers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto [options, generation] = pool().with_lock([](Pool& p) { return std::pair(p.options, p.generation); });
    auto helper = start_helper(options, generation);
    if (!helper) return;  // the first job reports it
    give_back(std::move(*helper));
  }
}

// Not a final shutdown: the options stay, and the next run_job simply starts a new helper.
void stop_guard_helpers() {
  std::vector<Helper> stopped = pool().with_lock([](Pool& p) {
    ++p.generation;
    return std::exchange(p.idle, {});
  });
  for (Helper& h : stopped) h.child.kill_and_reap();
}

// Returns the reply's body on success. A helper that cannot be started or gives no valid answer is
// reported and yields the crash sentence. An error the job itself answered with is passed on as
// its own message, without a report.
base::Result<std::string> run_job(const JobRequest& request) {
  const std::string sentence =
      request.crash_sentence.empty() ? guard_crash_message(request.label) : request.crash_sentence;
  auto report = [&](const std::string& what) {
    update_and_reporting::panic_report::report_caught(
        request.site, request.label,
        std::make_exception_ptr(std::runtime_error(std::string(request.job) + ": " + what)));
    return base::fail(sentence);
  };
  // Done before a helper is taken, so a failure here costs none. It returns the system's error
  // text, not the crash sentence.
  ASSIGN_OR_RETURN(base::UniqueFd input, sealed_input(request.input, request.args));
  const std::chrono::milliseconds wall = request.wall.value_or(current_limits().wall);
  auto helper = take_helper();
  if (!helper) return report("no helper could be started: " + helper.error());
  auto outcome = converse(*helper, request, input.get(), wall);
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    helper->child.kill_and_reap();  // the whole group, when it is still running
    return report(failure->what);
  }
  Reply& reply = std::get<Reply>(outcome);
  // The helper asked not to be used again. Its answer is still valid and is handled below like any
  // other.
  if (reply.head.retire) {
    helper->socket.reset();
    helper->child.kill_and_reap();
  } else {
    // Goes back even if the job answered with an error: the exchange was completed, so the socket
    // holds no leftover bytes of this reply.
    give_back(std::move(*helper));
  }
  if (reply.head.kind == wire::ReplyKind::Value) return std::move(reply.body);
  return base::fail(std::move(reply.body));
}

// Short form for jobs that need only a label, a name and input; the other request fields keep
// their defaults, and the crash sentence is built from the label.
base::Result<std::string> guard_parse(std::string_view label, std::string_view job, std::string_view input) {
  JobRequest request;
  request.job = job;
  request.input = input;
  request.label = label;
  return run_job(request);
}

}  // namespace extraction
