#include "plugins/walk.h"

namespace plugins {
namespace fs = std::filesystem;

base::Result<std::vector<WalkEntry>> walk(const fs::path&) { return base::fail("unbuilt"); }
base::Status walk_into(const fs::path&, const fs::path&, std::string_view, std::size_t, std::vector<WalkEntry>&,
                       std::uint64_t&) {
  return base::fail("unbuilt");
}
std::string fingerprint_of(const std::vector<WalkEntry>&) { return {}; }
base::Result<std::string> digest_of(const std::vector<WalkEntry>&) { return base::fail("unbuilt"); }
base::Result<std::string> content_sha(const fs::path&) { return base::fail("unbuilt"); }
std::optional<std::string> cached_digest_for_testing(const fs::path&) { return std::nullopt; }

}  // namespace plugins
