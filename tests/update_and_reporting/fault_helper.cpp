// A small program with the crash reporting of the real one: it spools its reports under the
// folder named by its first argument and waits in known functions (wait_in_c), so another
// unwinder can read the same stack first, until a signal comes or a byte on standard input
// makes it write through a bad pointer there. With a second argument ("group", "beside",
// "thread") a worker started that way runs out of stack instead.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/beside.h"
#include "base/thread_group.h"
#include "update_and_reporting/crash_reporter.h"
#include "update_and_reporting/error_reporting.h"

extern "C" {
[[gnu::noinline]] void wait_in_c() {
  std::puts("READY");
  std::fflush(stdout);
  char byte;
  if (::read(0, &byte, 1) == 1) {
    // Read through a volatile, so the compiler cannot see the fault coming and must emit the store.
    volatile std::uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = byte;
  }
  for (;;) ::pause();
}
[[gnu::noinline]] void wait_in_b() {
  wait_in_c();
  asm volatile("");
}
[[gnu::noinline]] void wait_in_a() {
  wait_in_b();
  asm volatile("");
}
}

namespace {

// Never reached; read through a volatile, so the compiler cannot tell the recursion is endless.
volatile int g_depth_limit = 1 << 30;

// Each call keeps a page of its own, so the stack's guard page is reached in a few thousand calls.
[[gnu::noinline]] int recurse(int depth) {
  if (depth > g_depth_limit) return 0;
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  const int below = recurse(depth + 1);
  asm volatile("");  // no tail call
  return below + page[0];
}

int overflow_in(std::string_view how) {
  if (how == "group") {
    base::ThreadGroup group;
    group.start("overflow", [] { (void)recurse(0); });
    group.join_all();
  } else if (how == "beside") {
    base::Beside<int> beside("overflow", [] { return recurse(0); });
    (void)beside.get();
  } else if (how == "thread") {
    auto thread = base::start_thread([] { (void)recurse(0); });
    thread.join();
  }
  return 4;  // the overflow did not end the process
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == update_and_reporting::crash_reporter::kChildArgument)
      return update_and_reporting::crash_reporter::child_main();
  if (argc < 2) return 2;
  update_and_reporting::error_client::Options options;
  options.dsn = "http://key@127.0.0.1:9/sentry-tunnel/1";
  options.release = "fault-helper@1";
  options.spool_parent = argv[1];
  update_and_reporting::error_client::start(options);
  if (!update_and_reporting::error_client::start_crash_dump_child()) return 3;
  if (argc > 2) return overflow_in(argv[2]);
  wait_in_a();
  return 0;
}
