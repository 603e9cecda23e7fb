#pragma once
// The parts of a component's stored, signed manifest the rest of the runtime reads. Manifests are
// fetched and verified by the installer, which this build does not have yet: no stored manifest
// verifies, so no source address is known.
//
// Thread-safety: pure functions and reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "doc_runtime/install/install.h"

namespace doc_runtime::install::manifest {

// Not empty; none of "#%:?\"; every "/"-separated component a plain name: no leading "/", no
// "..", not starting with a "." component (empty and later "." components are skipped).
[[nodiscard]] bool is_safe_relative_path(std::string_view text);

// The source page of exactly this installed version, from the stored verified manifest.
[[nodiscard]] std::optional<std::string> stored_sources_url(const std::filesystem::path& root, Component component,
                                                            std::string_view version);

}  // namespace doc_runtime::install::manifest
