/*
 * Looks up program names and reports the findings as JSON. dev_tools passes each name through
 * is_program_name before the lookup, and dev_tools_json writes the list in the same order.
 */
#include "github/dev_tools.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "processes/command_resolver.h"

namespace github {

bool is_program_name(std::string_view name) {
  // Together with the character set below, which has no slash, this keeps paths and `..` out of
  // the lookup.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::vector<DevTool> dev_tools(const std::vector<std::string>& names) {
  std::vector<DevTool> tools;
  const std::size_t considered = std::min(names.size(), kMaxDevTools);
  for (std::size_t i = 0; i < considered; ++i) {
    if (!is_program_name(names[i])) continue;
    DevTool tool{names[i], std::nullopt};
    // dump() throws on invalid UTF-8, so the path is converted here; the names are plain ASCII by
    // then.
    if (auto found = processes::find_executable(names[i])) tool.path = base::utf8_lossy(found->string());
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::string dev_tools_json(const std::vector<DevTool>& tools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& tool : tools) {
    nlohmann::ordered_json entry;
    entry["name"] = tool.name;
    entry["available"] = tool.path.has_value();
    // A program that was not found keeps the key with null, so all entries have the same shape.
    entry["path"] = tool.path ? nlohmann::ordered_json(*tool.path) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  return list.dump();
}

}  // namespace github
