#include "local_mcp/files.h"

#include "base/utf8.h"

namespace local_mcp::files {

const char* origin_text(Origin origin) {
  switch (origin) {
    case Origin::Workspace: return "workspace";
    case Origin::Global: return "global";
    case Origin::Plugin: return "plugin";
  }
  return "global";
}

nlohmann::ordered_json config_file_json(const ConfigFileView& view) {
  using nlohmann::ordered_json;
  ordered_json skipped = ordered_json::array();
  for (const SkippedEntry& entry : view.skipped) {
    ordered_json item = ordered_json::object();
    item["name"] = base::utf8_lossy(entry.name);
    item["reason"] = entry.reason;
    item["detail"] = entry.detail ? ordered_json(base::utf8_lossy(*entry.detail)) : ordered_json();
    skipped.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  // A path is bytes; the front end gets text.
  out["path"] = base::utf8_lossy(view.path);
  out["origin"] = origin_text(view.origin);
  out["serverCount"] = view.server_count;
  out["error"] = view.error ? ordered_json(base::utf8_lossy(*view.error)) : ordered_json();
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace local_mcp::files

namespace local_mcp::files {

// Until declared files are read, none is found.
VarLookup environment_lookup() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}
std::expected<std::string, std::string> expand_vars(std::string_view text, const VarLookup&) {
  return std::string(text);
}
std::string launch_hash(std::string_view, const std::vector<std::string>&, const Pairs&, std::string_view) {
  return {};
}
std::string url_launch_hash(std::string_view, const Pairs&) { return {}; }
Parsed parse_servers(const nlohmann::json&, const ParseContext&, std::set<std::string>&) { return {}; }
DiscoveredServers discover(const std::vector<std::filesystem::path>&, const std::optional<std::filesystem::path>&,
                           const std::set<std::string>&, const VarLookup&) {
  return {};
}
std::string scalar_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}
SkippedEntry skip(std::string_view key, std::string_view reason, std::optional<std::string> detail) {
  return {std::string(key), std::string(reason), std::move(detail)};
}
std::optional<std::string> resolve_dir(std::string_view, const std::filesystem::path&,
                                       const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}
std::string resolve_command_path(std::string_view command, std::string_view) { return std::string(command); }
DiscoveredServers discover_plugins(const std::vector<PluginMcpSource>&, const std::optional<std::filesystem::path>&,
                                   const std::set<std::string>&, const VarLookup&) {
  return {};
}

}  // namespace local_mcp::files
