// The crash guard's helper for its tests: jobs that answer, fail, crash or say nothing.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extraction/guard.h"

namespace {

// Answers guard jobs from a fixed table: main finds the guard's child argument and hands the
// table, with the argument after it, to guard_child_main.
base::Result<std::string> reverse(std::string_view in) { return std::string(in.rbegin(), in.rend()); }
base::Result<std::string> refuse(std::string_view in) { return base::fail("abgelehnt: " + std::string(in)); }
base::Result<std::string> crash(std::string_view) {
  std::raise(SIGSEGV);
  return std::string();
}
// Ends with a success status but without having returned an answer.
base::Result<std::string> quit(std::string_view) { std::_Exit(0); }

constexpr extract::GuardJobEntry kJobs[] = {
    {"reverse", &reverse}, {"refuse", &refuse}, {"crash", &crash}, {"quit", &quit}};

}  // namespace

int main(int argc, char** argv) {
  // The bound guarantees that argv[i + 1] exists; a flag in last place ends in 2.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == extract::kGuardChildArgument) return extract::guard_child_main(kJobs, argv[i + 1]);
  return 2;
}
