#pragma once
// Which developer programs are on the PATH, and where: one program lookup per asked name,
// nothing run.
//
// Thread-safety: stateless; reads PATH and the file system.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace github {

inline constexpr std::size_t kMaxDevTools = 32;

struct DevTool {
  std::string name;
  std::optional<std::string> path;  // lossy UTF-8; absent when not found
};

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
[[nodiscard]] bool is_program_name(std::string_view name);
// The first kMaxDevTools names (bad ones count, get no entry); duplicates are looked up again.
[[nodiscard]] std::vector<DevTool> dev_tools(const std::vector<std::string>& names);
// [{"name","available","path"}, …]
[[nodiscard]] std::string dev_tools_json(const std::vector<DevTool>& tools);

}  // namespace github
