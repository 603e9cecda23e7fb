#include "extraction/guard_helper.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "extraction/internal/guard_wire.h"

namespace extraction {
namespace {

namespace wire = guard_wire;

constexpr int kSocket = 0;
// Exit codes the program's side names in its report.
constexpr int kExitBadStart = 2;
constexpr int kExitBadRequest = 3;
constexpr int kExitJobThrew = 70;

[[noreturn]] void die(int code, const char* what) {
  std::fprintf(stderr, "[guard] helper: %s\n", what);
  std::_Exit(code);
}

struct Limits {
  unsigned long long memory = 0;
  unsigned long long cpu = 0;
  unsigned long long warm_up_cpu = 0;  // seconds, set after the warm-ups
};

bool parse_args(int argc, char** argv, Limits& limits) {
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == wire::kServeArgument) {
      serve = true;
    } else if ((a == wire::kMemoryArgument || a == wire::kCpuArgument) && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (errno != 0 || !end || *end != '\0' || v == 0) return false;
      (a == wire::kMemoryArgument ? limits.memory : limits.cpu) = v;
    } else {
      return false;
    }
  }
  return serve && limits.memory != 0 && limits.cpu != 0;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit lim{soft, hard};
  if (::setrlimit(resource, &lim) != 0) die(kExitBadStart, "setrlimit failed");
}

void apply_limits(const Limits& limits) {
  set_limit(RLIMIT_CORE, 0, 0);
  // No file is written here; a stray write fails with EFBIG instead of ending the helper.
  std::signal(SIGXFSZ, SIG_IGN);
  set_limit(RLIMIT_FSIZE, 0, 0);
  // SIGXCPU at the soft limit, SIGKILL a second later; what the warm-ups used is not the jobs'.
  set_limit(RLIMIT_CPU, limits.cpu + limits.warm_up_cpu, limits.cpu + limits.warm_up_cpu + 1);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of address space: its hard_rss_limit_mb (set by the
  // program's side in ASAN_OPTIONS) bounds the memory instead.
#else
  set_limit(RLIMIT_AS, limits.memory, limits.memory);
#endif
}

// Creating sockets, starting programs and tracing end the helper; the socket it was given stays usable.
void apply_filter() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(kExitBadStart, "no_new_privs failed");
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die(kExitBadStart, "seccomp_init failed");
  const int refused[] = {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(execve), SCMP_SYS(execveat),
                         SCMP_SYS(ptrace)};
  for (int sys : refused)
    if (seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, sys, 0) != 0) die(kExitBadStart, "seccomp_rule_add failed");
  if (seccomp_load(ctx) != 0) die(kExitBadStart, "seccomp_load failed");
  seccomp_release(ctx);
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send_all(std::string_view bytes) { return base::send_all(kSocket, bytes) == 0; }

// The next request's frame and its memfd; false at the end of the conversation.
bool receive(std::string& frame, base::UniqueFd& input) {
  std::uint32_t length = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&length, sizeof length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(kSocket, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  if (n != sizeof length || (msg.msg_flags & MSG_CTRUNC)) die(kExitBadRequest, "bad request");
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
    die(kExitBadRequest, "request without its input");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  input.reset(fd);
  if (length > wire::kLargestRequest) die(kExitBadRequest, "request too large");
  frame.assign(length, '\0');
  if (!read_exact(kSocket, frame.data(), length)) die(kExitBadRequest, "request cut short");
  return true;
}

// The input's bytes, mapped read-only; only a sealed memfd is taken.
class MappedInput {
 public:
  explicit MappedInput(int fd) {
    if ((::fcntl(fd, F_GET_SEALS) & wire::kInputSeals) != wire::kInputSeals) die(kExitBadRequest, "unsealed input");
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) die(kExitBadRequest, "input without a size");
    size_ = static_cast<std::size_t>(size);
    if (size_ == 0) return;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) die(kExitBadRequest, "input not mapped");
  }
  ~MappedInput() {
    if (size_ != 0) ::munmap(data_, size_);
  }
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  [[nodiscard]] std::string_view bytes() const {
    return size_ == 0 ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whole CPU seconds this helper has used.
unsigned long long cpu_used() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const long long micros =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return static_cast<unsigned long long>(micros / 1'000'000);
}

// A helper whose jobs have used half their CPU time ends after its reply, so the next job has all of it.
bool spent(const Limits& limits) { return (cpu_used() - limits.warm_up_cpu) * 2 >= limits.cpu; }

}  // namespace

int serve_guard_helper(int argc, char** argv, std::span<const GuardJobEntry> jobs,
                       std::span<const GuardWarmUp> warm_ups) {
  Limits limits;
  if (!parse_args(argc, argv, limits)) die(kExitBadStart, "usage: --serve --memory-bytes N --cpu-seconds N");
  // Before anything starts a thread: recognition runs on the job's own thread only.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  for (GuardWarmUp warm : warm_ups) warm();
  limits.warm_up_cpu = cpu_used();
  apply_limits(limits);
  apply_filter();

  std::string frame;
  base::UniqueFd input;
  while (receive(frame, input)) {
    auto request = guard_wire::decode_request(frame);
    if (!request) die(kExitBadRequest, "bad request");
    const GuardJobEntry* entry = nullptr;
    for (const GuardJobEntry& j : jobs)
      if (j.name == request->job) entry = &j;
    if (!entry) die(kExitBadRequest, "unknown job");
    base::Result<std::string> result;
    {
      MappedInput mapped(input.get());
      input.reset();
      const std::string_view all = mapped.bytes();
      if (request->input_size > all.size()) die(kExitBadRequest, "input shorter than its length");
      const auto input_size = static_cast<std::size_t>(request->input_size);
      try {
        result = entry->run(JobInput{all.substr(0, input_size), all.substr(input_size), request->limits});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[guard] helper: the job threw: %s\n", e.what());
        std::_Exit(kExitJobThrew);
      } catch (...) {
        std::_Exit(kExitJobThrew);
      }
    }
    const std::string& body = result ? *result : result.error();
    wire::ReplyHead head{result ? wire::ReplyKind::Value : wire::ReplyKind::Message, spent(limits), body.size()};
    if (body.size() > wire::kLargestReply) die(kExitBadRequest, "reply too large");
    if (!send_all(wire::encode_reply_head(head)) || !send_all(body)) std::_Exit(0);
    if (head.retire) std::_Exit(0);
  }
  // The program's side closed the socket: nothing is left to do (no destructors, no leak report).
  std::_Exit(0);
}

}  // namespace extraction
