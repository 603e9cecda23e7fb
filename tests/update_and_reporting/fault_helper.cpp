// A small program with the crash reporting of the real one: it spools its reports under the
// folder named by its first argument and waits in known functions (wait_in_c), so another
// unwinder can read the same stack first, until a signal comes or a byte on standard input
// makes it write through a bad pointer there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == crash_reporter::kChildArgument) return crash_reporter::child_main();
  if (argc < 2) return 2;
  error_client::Options options;
  options.dsn = "http://key@127.0.0.1:9/sentry-tunnel/1";
  options.release = "fault-helper@1";
  options.spool_parent = argv[1];
  error_client::start(options);
  if (!error_client::start_crash_dump_child()) return 3;
  wait_in_a();
  return 0;
}
