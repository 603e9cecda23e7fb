#pragma once
// A helper program a test starts and waits for: its first output line (on standard output, or
// on a pipe whose number replaces "{fd}" in the arguments, as with Xvfb -displayfd) says it is
// ready. Stopped with SIGTERM and reaped when destroyed. Not copyable; one owner.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    bool to_stdout = true;
    for (auto& a : argv) {
      if (auto at = a.find("{fd}"); at != std::string::npos) {
        a.replace(at, 4, std::to_string(fds[1]));
        to_stdout = false;
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the write end reaches the program; the read end closes on exec.
      if (to_stdout)
        ::dup2(fds[1], 1);
      else
        ::fcntl(fds[1], F_SETFD, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ > 0) {
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') line_.push_back(c);
    }
    ::close(fds[0]);
  }
  ~LineChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // The first line without its line feed; empty when the program printed none.
  const std::string& line() const { return line_; }
  bool ready() const { return !line_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace test_support
