#pragma once
// Writing into a pipe whose reader has gone (a child's standard input): the write must fail
// with EPIPE on the writing thread instead of ending this process, which does not ignore
// SIGPIPE. While a PipeSignalBlock lives,
// SIGPIPE is blocked on its thread; a SIGPIPE left pending is taken before the thread's mask is
// put back, so it never reaches anyone later.
//
// Thread-safety: affects only the thread that made it; make and destroy it on that thread.

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace base {

class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalBlock() {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

}  // namespace base
