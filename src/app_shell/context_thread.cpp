/*
 * Runs a callable on a pthread with its own stack size and blocks until it ends. A job record on
 * the caller's stack carries the callable in and any failure text out; it stays valid because the
 * caller joins before returning.
 */
#include "app_shell/internal/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/panic_barrier.h"
#include "base/signal_stack.h"

namespace app_shell {
namespace {

struct Job {
  const std::function<void()>* create;
  std::string failure;
  bool failed = false;
};

void* context_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  // Its own stack size needs pthread_create, so it takes its signal stack itself.
  base::ensure_signal_stack();
  // An exception leaving a thread's start function would terminate the process, so it is turned
  // into text for the joining thread to print.
  try {
    (*job->create)();
  } catch (...) {
    job->failed = true;
    job->failure = base::panic_message(std::current_exception());
  }
  return nullptr;
}

}  // namespace

base::Status run_on_context_thread(const std::function<void()>& create) {
  Job job{&create};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // The join orders the thread's writes before these reads, so the job needs no lock.
  if (job.failed) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return {};
}

}  // namespace app_shell
