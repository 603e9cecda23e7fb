#pragma once
// The Linux installer of verified release packages. A package is a tar archive (plain, gzip or
// zstd) of one version folder's content, entries relative to that folder ("version",
// "bin/ambrel-desktop", …). It is unpacked beneath the install tree into a fresh
// ".<version>.partial-XXXXXX", flushed, checked (its own "version" must equal the offered one
// and be newer than the running one; "bin/ambrel-desktop" must be an executable file), renamed
// to "<version>", and then "previous" and "current" are switched, each by one rename. Nothing in
// the package runs before the switch. Unpacking stops at kMaxUnpackedBytes, and every link must
// resolve beneath the version folder, also through other links.
//
// Thread-safety: one install at a time (AutoUpdateState::installing); tidy at start-up only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace update_and_reporting::package_installer {

// What one version may take unpacked: a release is a few hundred MB; a package that unpacks to
// more is a bomb or a broken build, refused before it fills the disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// Installs into the tree of the running executable's bundle; refuses a managed ("managed") or
// unwritable ("not_writable") one. The package is in memory, or read through `package_fd` (a
// regular file, read from its start).
[[nodiscard]] base::Status install(std::string_view offered_version, std::span<const std::uint8_t> package);
[[nodiscard]] base::Status install(std::string_view offered_version, int package_fd);
// The same into the tree `tree` (the folder holding the version folders and "current"), with
// `max_unpacked` in place of kMaxUnpackedBytes.
[[nodiscard]] base::Status install_into(const std::filesystem::path& tree, std::string_view offered_version,
                                        std::string_view running_version, std::span<const std::uint8_t> package,
                                        std::uint64_t max_unpacked = kMaxUnpackedBytes);
[[nodiscard]] base::Status install_into(const std::filesystem::path& tree, std::string_view offered_version,
                                        std::string_view running_version, int package_fd,
                                        std::uint64_t max_unpacked = kMaxUnpackedBytes);

// Removes leftovers of cut-short installs and versions that neither "current" nor "previous"
// names. Only for a tree this user owns.
void tidy(const std::filesystem::path& tree);

// "<tree>/current/bin/ambrel-desktop" once an install succeeded in this process.
std::optional<std::filesystem::path> installed_program();

}  // namespace update_and_reporting::package_installer
