// The open permission requests of a session and the watcher that fills them from its output.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agent_cli/vizari_cli.h"

namespace agent_cli {

namespace {

// Process-wide: a measuring count for the output benchmark, read across every session.
std::atomic<std::uint64_t> g_parses{0};

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void PendingPermissions::insert(const std::string& request_id, PendingTool tool) {
  auto [it, inserted] = map_.insert_or_assign(request_id, std::move(tool));
  if (inserted) order_.push_back(request_id);
  while (order_.size() > kMaxPending) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<PendingTool> PendingPermissions::take(const std::string& request_id) {
  auto it = map_.find(request_id);
  if (it == map_.end()) return std::nullopt;
  PendingTool tool = std::move(it->second);
  map_.erase(it);
  if (auto at = std::find(order_.begin(), order_.end(), request_id); at != order_.end()) order_.erase(at);
  return tool;
}

std::optional<std::string_view> path_field(std::string_view tool_name) {
  if (tool_name == "Write" || tool_name == "Edit" || tool_name == "MultiEdit") return "file_path";
  if (tool_name == "NotebookEdit") return "notebook_path";
  return std::nullopt;
}

std::optional<std::string_view> read_path_field(std::string_view tool_name) {
  if (tool_name == "Read") return "file_path";
  if (tool_name == "Grep" || tool_name == "Glob") return "path";
  return std::nullopt;
}

std::optional<std::string_view> pattern_field(std::string_view tool_name) {
  if (tool_name == "Grep") return "glob";
  if (tool_name == "Glob") return "pattern";
  return std::nullopt;
}

bool is_command_tool(std::string_view tool_name) { return tool_name == "Bash" || tool_name == "Monitor"; }

void observe_cli_line(std::string_view line, base::Guarded<PendingPermissions>& pending) {
  // Almost every line is neither; a substring search keeps them from costing a parse. memmem,
  // not find: find stops at every quote of the line, the needles' first byte.
  auto holds = [&](std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
  };
  if (!holds("\"can_use_tool\"") && !holds("\"control_cancel_request\"")) return;
  g_parses.fetch_add(1, std::memory_order_relaxed);
  auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return;
  auto request_id = text_member(doc, "request_id");
  if (!request_id) return;
  auto type = text_member(doc, "type");
  if (type == "control_cancel_request") {
    pending.with_lock([&](PendingPermissions& table) { (void)table.take(*request_id); });
    return;
  }
  if (type != "control_request") return;
  auto request = doc.find("request");
  if (request == doc.end() || text_member(*request, "subtype") != "can_use_tool") return;
  auto tool_name = text_member(*request, "tool_name");
  if (!tool_name) return;
  PendingTool tool{*tool_name, std::nullopt, std::nullopt, std::nullopt};
  static const nlohmann::json kNoInput = nlohmann::json::object();
  auto input_it = request->find("input");
  const nlohmann::json& input = input_it != request->end() ? *input_it : kNoInput;
  if (auto field = path_field(*tool_name)) {
    tool.path = text_member(input, *field);
  } else if (auto read_field = read_path_field(*tool_name)) {
    tool.path = text_member(input, *read_field);
  }
  if (is_command_tool(*tool_name)) tool.command = text_member(input, "command");
  if (auto field = pattern_field(*tool_name)) tool.pattern = text_member(input, *field);
  pending.with_lock([&](PendingPermissions& table) { table.insert(*request_id, std::move(tool)); });
}

std::uint64_t observed_line_parses() { return g_parses.load(std::memory_order_relaxed); }

}  // namespace agent_cli
