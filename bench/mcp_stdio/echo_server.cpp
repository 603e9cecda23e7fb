// A minimal stdio MCP server for the call benchmark: initialize, tools/list with one tool
// "echo", and tools/call answering the "message" argument as one text item. One JSON-RPC
// message per line; notifications get no answer. It does as little as a server can, so that
// what the benchmark times is the client.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json result_of(const std::string& method, const nlohmann::json& params) {
  if (method == "initialize") {
    return {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
            {"capabilities", {{"tools", nlohmann::json::object()}}},
            {"serverInfo", {{"name", "bench-echo"}, {"version", "1.0.0"}}}};
  }
  if (method == "tools/list") {
    nlohmann::json schema = {
        {"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}, {"required", {"message"}}};
    return {{"tools", {{{"name", "echo"}, {"description", "Echoes the message."}, {"inputSchema", schema}}}}};
  }
  if (method == "tools/call") {
    std::string text;
    if (auto args = params.find("arguments"); args != params.end() && args->is_object()) {
      if (auto m = args->find("message"); m != args->end() && m->is_string()) text = m->get<std::string>();
    }
    return {{"content", {{{"type", "text"}, {"text", text}}}}};
  }
  return nlohmann::json::object();
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    auto id = message.find("id");
    auto method = message.find("method");
    if (id == message.end() || method == message.end() || !method->is_string()) continue;
    static const nlohmann::json kNoParams = nlohmann::json::object();
    auto params = message.find("params");
    nlohmann::json answer = {
        {"jsonrpc", "2.0"},
        {"id", *id},
        {"result", result_of(method->get<std::string>(), params != message.end() ? *params : kNoParams)}};
    std::string out = answer.dump();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
