// A guard helper with jobs that misbehave in every way the guard must survive.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extraction/guard_helper.h"

namespace {

using extraction::JobInput;

base::Result<std::string> echo(const JobInput& in) {
  return std::string(in.bytes) + "|" + std::string(in.args) + "|" + std::to_string(in.limits.max_chars);
}
base::Result<std::string> reverse(const JobInput& in) { return std::string(in.bytes.rbegin(), in.bytes.rend()); }
base::Result<std::string> refuse(const JobInput& in) { return base::fail("abgelehnt: " + std::string(in.bytes)); }
base::Result<std::string> segfault(const JobInput&) {
  std::raise(SIGSEGV);
  return std::string("unreachable");
}
// Where the allocation goes, so the compiler cannot leave it out.
char* volatile g_sink = nullptr;

base::Result<std::string> allocate(const JobInput&) {
  // 3 GiB, written, so it counts against any memory limit (an address-space limit makes it throw).
  const std::size_t size = std::size_t{3} << 30;
  g_sink = new char[size];
  std::memset(g_sink, 1, size);
  const char last = g_sink[size - 1];
  delete[] g_sink;
  return std::string(1, last);
}
base::Result<std::string> spin(const JobInput&) {
  volatile unsigned long n = 0;
  while (true) n = n + 1;
}
base::Result<std::string> fork_spin(const JobInput& in) {
  // A child of the helper that would outlive it unless the whole group ends.
  if (::fork() < 0) return base::fail(std::string("no fork"));
  return spin(in);
}
base::Result<std::string> garbage(const JobInput&) {
  // Bytes on the reply channel that are no reply frame.
  (void)!::write(0, "garbage-garbage-garbage", 23);
  std::_Exit(0);
}
base::Result<std::string> open_socket(const JobInput&) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  return std::string(fd >= 0 ? "socket opened" : "socket refused");
}
base::Result<std::string> exec(const JobInput&) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ::execv("/bin/true", argv);
  return std::string("exec refused");
}
base::Result<std::string> write_file(const JobInput& in) {
  // The input names a file to write; a helper may write no file.
  const int fd = ::open(std::string(in.bytes).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(std::string("not opened"));
  const ssize_t n = ::write(fd, "data", 4);
  const int err = errno;
  ::close(fd);
  return n == 4 ? std::string("written") : "refused: " + std::string(std::strerror(err));
}
base::Result<std::string> throws(const JobInput&) { throw std::runtime_error("inside the job"); }
base::Result<std::string> pid(const JobInput&) { return std::to_string(::getpid()); }

constexpr extraction::GuardJobEntry kJobs[] = {
    {"echo", &echo},           {"reverse", &reverse}, {"refuse", &refuse},   {"segfault", &segfault},
    {"allocate", &allocate},   {"spin", &spin},       {"garbage", &garbage}, {"socket", &open_socket},
    {"exec", &exec},           {"throws", &throws},   {"pid", &pid},         {"write", &write_file},
    {"fork-spin", &fork_spin},
};

}  // namespace

int main(int argc, char** argv) { return extraction::serve_guard_helper(argc, argv, kJobs, {}); }
