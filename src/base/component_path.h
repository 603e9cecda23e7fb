// Paths compared by their components, the way the workspace rules need them: repeated and
// trailing "/" and inner "." do not count, ".." is kept as a component of its own (never
// resolved), and the last name of a path ending in ".." is missing. std::filesystem differs on
// several of these points (trailing empty element, "." kept, filename of ".." is ".."), so the
// workspace code uses these helpers instead. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/utf8.h"

namespace base {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // "/" for the root, "." and ".." for the others, else the name
};

// Walks the components of a path text in order. A "." is a component only at the start of a
// relative path ("./a"); elsewhere it is skipped.
class ComponentWalker {
 public:
  explicit ComponentWalker(std::string_view path) : path_(path) {}
  std::optional<Component> next();

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

[[nodiscard]] std::vector<Component> path_components(std::string_view path);
// The path text of the first `count` components.
[[nodiscard]] std::filesystem::path components_to_path(const std::vector<Component>& parts, std::size_t count);

[[nodiscard]] bool components_equal(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] std::size_t components_hash(const std::filesystem::path& p);
// Component by component, the bytes within one; a path before every longer one it begins.
[[nodiscard]] bool components_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Sorted by components, each path once (equal components).
void sort_unique_by_components(std::vector<std::filesystem::path>& paths);

struct ComponentHash {
  std::size_t operator()(const std::filesystem::path& p) const { return components_hash(p); }
};
struct ComponentEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return components_equal(a, b);
  }
};

// `path` equals `prefix` or lies inside it, by exact components.
[[nodiscard]] bool has_component_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);
// The part of `path` below `prefix` (empty when equal); nullopt when `prefix` is no prefix.
[[nodiscard]] std::optional<std::filesystem::path> strip_component_prefix(const std::filesystem::path& path,
                                                                          const std::filesystem::path& prefix);

// `base` followed by `part`; an absolute `part` replaces `base`.
[[nodiscard]] std::filesystem::path join_path(const std::filesystem::path& base, std::string_view part);
// Everything but the last component; nullopt for "/" and for an empty path.
[[nodiscard]] std::optional<std::filesystem::path> parent_path(const std::filesystem::path& p);
// The last component when it is a name; nullopt for "/", "", "." and a path ending in "..".
[[nodiscard]] std::optional<std::string> last_name(const std::filesystem::path& p);

// The path with every link, "." and ".." resolved (realpath); the OS error when that fails.
[[nodiscard]] std::expected<std::filesystem::path, IoError> canonicalize(const std::filesystem::path& p);

}  // namespace base
