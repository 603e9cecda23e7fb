#pragma once
// Opens a conversation's folders to the guest: the guest's programs run as an unprivileged user,
// so the outputs get rwx/rw for others and the uploads and skills r-x/r. The walk goes by folder
// descriptors (no link followed, a link's target never changed) and touches at most 20,000
// entries per call, whatever the session holds.
//
// Thread-safety: no shared state.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/io_error.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::vm {

inline constexpr std::uint64_t kGrantBudget = 20'000;

// The outputs and uploads of `session` and the skills store.
[[nodiscard]] std::expected<void, DocRuntimeError> grant_guest_access(const paths::SessionPaths& session,
                                                                      const std::filesystem::path& skills);

// Adds `dir_bits` to `target` and every folder below it and `file_bits` to every regular file,
// counting each entry against `budget` (the walk stops with success when it is spent).
[[nodiscard]] std::expected<void, base::IoError> grant(const std::filesystem::path& root,
                                                       const std::filesystem::path& target, std::uint32_t dir_bits,
                                                       std::uint32_t file_bits, std::uint64_t& budget);

}  // namespace doc_runtime::vm
