#pragma once
// The results of the benchmarks' minimal MCP echo servers, whatever carries the messages:
// initialize, tools/list with one tool "echo", and tools/call answering the "message" argument
// as one text item. They do as little as a server can, so that what is timed is the client.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

inline nlohmann::json echo_result(const std::string& method, const nlohmann::json& params) {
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

// The answer to one JSON-RPC message, or none for a notification or what is no request.
inline std::optional<nlohmann::json> echo_answer(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  auto method = message.find("method");
  if (id == message.end() || method == message.end() || !method->is_string()) return std::nullopt;
  static const nlohmann::json kNoParams = nlohmann::json::object();
  auto params = message.find("params");
  return nlohmann::json{
      {"jsonrpc", "2.0"},
      {"id", *id},
      {"result", echo_result(method->get<std::string>(), params != message.end() ? *params : kNoParams)}};
}

}  // namespace bench
