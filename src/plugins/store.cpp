#include "plugins/store.h"

#include "base/home_folder.h"
#include "framework/app.h"

namespace plugins {
namespace fs = std::filesystem;

base::Result<Paths> Paths::of(const framework::App& app) {
  const auto home = base::home_folder();
  const fs::path& data = app.paths().data_dir;
  if (!home || data.empty()) return base::fail("unknown path");
  return at(*home, data);
}
Paths Paths::at(const fs::path& home, const fs::path& app_data) { return {home / ".ambrel" / "plugins", app_data}; }
fs::path Paths::plugin_cache(std::string_view name) const { return root / "cache" / "local" / name; }
fs::path Paths::install_dir(std::string_view name, std::string_view version) const {
  return plugin_cache(name) / version;
}
fs::path Paths::data_dir(std::string_view name) const { return app_data / kDataFolder / name; }
fs::path Paths::installed_file() const { return root / kInstalledFile; }
fs::path Paths::approvals_file() const { return app_data / kApprovalsFile; }

std::string entry_key(std::string_view name) { return std::string(name) + "@local"; }

template <class Record>
base::Result<std::map<std::string, Record>> read_map(const fs::path&) {
  return base::fail("Die Plugin-Ablage lässt sich in dieser Version noch nicht lesen.");
}
template base::Result<InstalledMap> read_map<InstalledEntry>(const fs::path&);
template base::Result<ApprovalMap> read_map<ApprovalRecord>(const fs::path&);

std::string map_text(const InstalledMap&) { return "{}"; }
std::string map_text(const ApprovalMap&) { return "{}"; }
base::Status write_map(const fs::path&, const InstalledMap&) { return base::fail("unbuilt"); }
base::Status write_map(const fs::path&, const ApprovalMap&) { return base::fail("unbuilt"); }
std::uint64_t now_secs() { return 0; }

}  // namespace plugins
