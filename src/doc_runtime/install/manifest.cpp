#include "doc_runtime/install/manifest.h"

namespace doc_runtime::install::manifest {

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.find_first_of("#%:?\\") != std::string_view::npos) return false;
  bool first = true;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    at = end + 1;
  }
  return true;
}

std::optional<std::string> stored_sources_url(const std::filesystem::path& /*root*/, Component /*component*/,
                                              std::string_view /*version*/) {
  // Only the installer verifies stored manifests; without it none counts as verified.
  return std::nullopt;
}

}  // namespace doc_runtime::install::manifest
