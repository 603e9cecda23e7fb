#pragma once
// One install of a runtime component from the release store's signed manifest to an active,
// verified version: manifest, same-version shortcut, disk space, resumable downloads, unpacking,
// activation, the local self-test, each phase published as progress and logged. One install per
// component at a time; a cancel is noticed between retries, while downloading and unpacking, and
// once right after unpacking.
//
// A local update whose python check fails does not stay: the previous version is named active
// again (with its self-test record), the new folder goes, and only a version that passed removes
// the older ones and stores its manifest.
//
// Thread-safety: install blocks its calling thread (the blocking pool) to its end.

#include <cstdint>
#include <filesystem>

#include "doc_runtime/blocking.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/manifest.h"

namespace doc_runtime::install {

inline constexpr std::uint64_t kVmDiskMargin = 2ULL << 30;
inline constexpr std::uint64_t kLocalDiskMargin = 500ULL << 20;

[[nodiscard]] DocResult<void> install(framework::App& app, Component component, Channel channel);

// disk_space_insufficient "Zu wenig freier Speicher: {need} MB nötig, {free} MB frei." when the
// folder's file system has less available; a query that fails passes.
[[nodiscard]] DocResult<void> check_disk_space(const std::filesystem::path& folder, std::uint64_t need);
// The same for a known amount of free bytes; both shown as whole mebibytes, truncated.
[[nodiscard]] DocResult<void> check_free_space(std::uint64_t free, std::uint64_t need);

}  // namespace doc_runtime::install
