#pragma once
// Runs a command line with /bin/sh and captures what it prints: for set-ups through real tools
// and for comparing with what they answer.

#include <stdio.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ShellRun {
  std::string out;  // its standard output
  int status = -1;  // the wait status pclose reports; -1 when it could not start
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) run.out.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

// Its standard output alone; empty when it could not start.
inline std::string shell_output(const std::string& command) { return run_shell(command).out; }

// Whether `tool` is found on the PATH.
inline bool have_tool(std::string_view tool) {
  return !shell_output("command -v " + std::string(tool) + " 2>/dev/null").empty();
}

// The lines of `text` without their line feeds; a last line feed ends the last line.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace test_support
