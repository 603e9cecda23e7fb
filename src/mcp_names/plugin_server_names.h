#pragma once
// The names and ids of declared MCP servers that several folders derive without any state: the
// unbounded slug, the id of a server declared in a file, and the runtime name and id of a
// plugin's server. Pure functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mcp_names {

// Lower-cased with full Unicode lower-casing; every character but a-z and 0-9 becomes "-";
// runs of "-" collapse and none leads or trails.
[[nodiscard]] std::string slug_unbounded(std::string_view text);

// "file_" + the first 16 hex digits of SHA-256(path as UTF-8, invalid bytes replaced; 0x00; name).
[[nodiscard]] std::string file_server_id(std::string_view path_bytes, std::string_view name);
[[nodiscard]] std::string file_server_id(const std::filesystem::path& path, std::string_view name);

// "p-<plugin>-<slug>" of at most 24 bytes, shortened with a six-digit hash suffix when longer or
// when the plugin name has a hyphen; none for an empty plugin name or an empty slug.
[[nodiscard]] std::optional<std::string> plugin_server_name(std::string_view plugin, std::string_view server);
// file_server_id("plugin:" + plugin, runtime name).
[[nodiscard]] std::string plugin_server_id(std::string_view plugin, std::string_view runtime_name);
// plugin_server_id over plugin_server_name; none when there is no runtime name.
[[nodiscard]] std::optional<std::string> plugin_server_id_for(std::string_view plugin, std::string_view server);

}  // namespace mcp_names
