// Edge coverage for AFL++ from g++'s own -fsanitize-coverage=trace-pc hook, for machines where
// afl-g++-fast's GCC plugin refuses the installed g++: each call site's return address, hashed,
// marks an edge in AFL++'s map the way its own instrumentation does. Linked only into the fuzz
// build's harnesses.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous;

__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc = (pc ^ (pc >> 12)) & 0xFFFF;
  __afl_area_ptr[pc ^ previous]++;
  previous = pc >> 1;
}
