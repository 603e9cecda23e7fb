#pragma once
// Paths the user handed over by drag-and-drop (DroppedPaths) or paste (PastedPaths) in this run;
// only these may be read back by path. Nothing is ever removed. A recorded path adds its
// canonical form (when it exists) and its given form; lookups compare by components, first in
// canonical form, then as given.
//
// Thread-safety: each list guards its own set; record and contains canonicalise under the lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/component_path.h"
#include "base/result.h"

class HandOverList {
 public:
  void record(const std::vector<std::string>& paths);
  [[nodiscard]] bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::filesystem::path, base::ComponentHash, base::ComponentEqual> paths_;
};

struct DroppedPaths : HandOverList {};
struct PastedPaths : HandOverList {};

namespace workspace_core {

inline constexpr std::string_view kNotHandedOver =
    "Zugriff verweigert: Pfad wurde nicht per Drag-and-drop oder Einfügen übergeben.";
inline constexpr std::string_view kNoneHandedOver =
    "Keiner der übergebenen Pfade wurde in dieser Sitzung per Drag-and-drop oder Einfügen übergeben.";
inline constexpr std::string_view kNotRegular = "Pfad ist keine reguläre Datei";
inline constexpr std::uint64_t kMaxReadBytes = 104'857'600;

// Dropped first, pasted second; either list may be absent.
[[nodiscard]] bool handed_over(const DroppedPaths* dropped, const PastedPaths* pasted,
                               const std::filesystem::path& path);

// The whole file, refused over kMaxReadBytes before any byte is read, and refused with
// kNotRegular when it is anything but a regular file (a pipe, a device, a socket). The opened
// file must still be a handed-over one (`allowed` on its real path), so a link swapped in after
// the drop is refused with kNotHandedOver.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read_handed_over_file(
    const std::filesystem::path& path, const std::function<bool(const std::filesystem::path&)>& allowed);

}  // namespace workspace_core
