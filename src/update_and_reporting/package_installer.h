#pragma once
// The Linux installer of verified release packages. A package is a tar archive (plain, gzip or
// zstd) of one version folder's content, entries relative to that folder ("version",
// "bin/ambrel-desktop", …). It is unpacked beneath the install tree into a fresh
// ".<version>.partial-XXXXXX", flushed, checked (its own "version" must equal the offered one
// and be newer than the running one; "bin/ambrel-desktop" must be an executable file), renamed
// to "<version>", and then "previous" and "current" are switched, each by one rename. Nothing in
// the package runs before the switch.
//
// Thread-safety: one install at a time (AutoUpdateState::installing); tidy at start-up only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace package_installer {

// Installs into the tree of the running executable's bundle; refuses a managed ("managed") or
// unwritable ("not_writable") one.
[[nodiscard]] base::Status install(std::string_view offered_version, std::span<const std::uint8_t> package);
// The same into the tree `tree` (the folder holding the version folders and "current").
[[nodiscard]] base::Status install_into(const std::filesystem::path& tree, std::string_view offered_version,
                                        std::string_view running_version, std::span<const std::uint8_t> package);

// Removes leftovers of cut-short installs and versions that neither "current" nor "previous"
// names. Only for a tree this user owns.
void tidy(const std::filesystem::path& tree);

// "<tree>/current/bin/ambrel-desktop" once an install succeeded in this process.
std::optional<std::filesystem::path> installed_program();

}  // namespace package_installer
