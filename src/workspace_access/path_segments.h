#pragma once
// Path texts as the workspace rules compare them: the case fold of one component, the folded
// segments that the git-internal and project-configuration guards read, the last name of a path
// and the lexical normal form. No file-system access.
//
// Thread-safety: pure functions.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace workspace_access {

// Full Unicode lower case of every code point on its own (no context: ß stays ß, É becomes é,
// İ becomes i̇), invalid UTF-8 first replaced by U+FFFD. ASCII takes a fast path.
[[nodiscard]] std::string fold_component(std::string_view component);
// Appends fold_component(component) to `out`.
void append_fold(std::string& out, std::string_view component);

// The case-insensitive component comparison of the protected-location tests.
[[nodiscard]] bool same_component_fold(std::string_view a, std::string_view b);

// ".." drops the last segment; root and "." add nothing; a name is cut before its first ":",
// folded, stripped of trailing "." and " ", and "git~1" reads as ".git".
[[nodiscard]] std::vector<std::string> folded_segments(const std::filesystem::path& path);

// The last name as text (invalid UTF-8 replaced); the whole path when it has none ("/", "a/..").
[[nodiscard]] std::string leaf_name(const std::filesystem::path& path);

// Drops ".", lets ".." remove the preceding name (never above the root), keeps the rest.
[[nodiscard]] std::filesystem::path lexically_normal(const std::filesystem::path& path);

}  // namespace workspace_access
