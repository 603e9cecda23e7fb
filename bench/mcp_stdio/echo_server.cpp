// A minimal stdio MCP server for the call benchmark (bench/common/mcp_echo.h answers). One
// JSON-RPC message per line; notifications get no answer.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/common/mcp_echo.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto answer = bench::echo_answer(nlohmann::json::parse(line, nullptr, false));
    if (!answer) continue;
    std::string out = answer->dump();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
