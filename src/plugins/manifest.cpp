#include "plugins/manifest.h"

namespace plugins {
namespace fs = std::filesystem;
namespace {
base::Status unbuilt() { return base::fail("Plugins lassen sich in dieser Version noch nicht lesen."); }
}  // namespace


bool is_valid_plugin_name(std::string_view) { return false; }
bool is_valid_version(std::string_view) { return false; }
base::Result<Resolved> resolve(const fs::path&) { return std::unexpected(unbuilt().error()); }
base::Result<Manifest> parse_manifest(const nlohmann::json&) { return std::unexpected(unbuilt().error()); }
base::Result<std::map<std::string, nlohmann::json>> resolve_mcp(const fs::path&, const Manifest&) {
  return std::unexpected(unbuilt().error());
}
base::Result<std::optional<nlohmann::json>> resolve_hooks(const fs::path&, const Manifest&) {
  return std::unexpected(unbuilt().error());
}
base::Result<FoundSkills> resolve_skills(const fs::path&, const Manifest&) { return std::unexpected(unbuilt().error()); }
base::Result<nlohmann::json> read_json_file(const fs::path&) { return std::unexpected(unbuilt().error()); }
base::Result<std::string> normalize_rel(std::string_view) { return std::unexpected(unbuilt().error()); }
base::Result<fs::path> inside_root(const fs::path&, std::string_view) { return std::unexpected(unbuilt().error()); }
base::Result<std::optional<std::string>> string_field(const nlohmann::json&, std::string_view) {
  return std::unexpected(unbuilt().error());
}
base::Result<std::optional<Author>> parse_author(const nlohmann::json*) { return std::unexpected(unbuilt().error()); }
base::Result<std::optional<std::vector<std::string>>> parse_paths(std::string_view, const nlohmann::json*) {
  return std::unexpected(unbuilt().error());
}
base::Result<std::optional<std::vector<Source>>> parse_sources(std::string_view, const nlohmann::json*) {
  return std::unexpected(unbuilt().error());
}
base::Result<std::vector<nlohmann::json>> source_values(const fs::path&, const std::optional<std::vector<Source>>&,
                                                        std::string_view) {
  return std::unexpected(unbuilt().error());
}

}  // namespace plugins
