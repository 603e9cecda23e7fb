#pragma once
// Rearranging a workspace: copying, moving, deleting (into the file-history trash, or for good
// inside scratch folders) and creating folders, and listing one folder. Nothing is ever
// replaced: the final rename of a copy or move refuses an existing target. Every change and
// listing goes through descriptors opened beneath the folder that admitted the path, so a link
// swapped into the path after resolution fails the call instead of reaching outside.
//
// Thread-safety: the bodies touch the file system; run them on a blocking worker.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "file_tools/file_info.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {

inline constexpr std::uint64_t kCopyEntryLimit = 5000;
inline constexpr std::size_t kListLimit = 1000;

// The message of a failed change of this family's own (zorivu::fs_error).
[[nodiscard]] std::string io_error_to_fs_error(base::IoError error);

[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> copy_inner(const workspace_access::ScopedRoots& view,
                                                                  const file_history::Store& history,
                                                                  std::string_view from, std::string_view to);
// The folders are opened beneath the folders that admitted them.
[[nodiscard]] base::Status copy_dir_recursive(const workspace_access::ResolvedPath& source,
                                              const workspace_access::ResolvedPath& target, std::uint64_t& counter,
                                              const workspace_access::ScopedRoots& view);
[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> move_inner(const workspace_access::ScopedRoots& view,
                                                                  const file_history::Store& history,
                                                                  std::string_view from, std::string_view to);
[[nodiscard]] base::Status delete_inner(const workspace_access::ScopedRoots& view, const file_history::Store& history,
                                        std::string_view path);
[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> create_dir_inner(const workspace_access::ScopedRoots& view,
                                                                        std::string_view path);

struct ZorivuDirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
};

struct ZorivuDirListing {
  std::vector<ZorivuDirEntry> entries;
  bool truncated = false;
};

[[nodiscard]] std::string dir_listing_json(const ZorivuDirListing& listing);
[[nodiscard]] base::Result<ZorivuDirListing> list_dir_inner(const workspace_access::ScopedRoots& view,
                                                            std::string_view path);

}  // namespace file_tools
