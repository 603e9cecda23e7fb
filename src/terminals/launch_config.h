#pragma once
// The workspace launch file ".ambrel/launch.json": JSON with comments and trailing commas,
// naming the dev servers a preview may start. parse_launch_file turns its text into the
// runnable entries and the refused ones (each with a short English reason the model can act
// on); a configuration names one program and its arguments, never a shell line.
//
// Thread-safety: pure; no file access, no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace terminals {

struct LaunchEntry {
  std::string name;
  std::vector<std::string> command;                      // program first; never empty
  std::vector<std::pair<std::string, std::string>> env;  // by name, byte order
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> port;
};

struct InvalidEntry {
  std::optional<std::string> name;
  std::string reason;
};

struct LaunchFile {
  std::vector<LaunchEntry> entries;
  std::vector<InvalidEntry> invalid;
};

// The whole-file errors: "not valid JSON (…)" and "missing the "configurations" array".
[[nodiscard]] base::Result<LaunchFile> parse_launch_file(std::string_view text);

// The two relaxations, undone: comments removed, then trailing commas.
[[nodiscard]] std::string strip_comments(std::string_view text);
[[nodiscard]] std::string strip_trailing_commas(std::string_view text);

// The text form of "command" as words; the refusal reason on failure.
[[nodiscard]] base::Result<std::vector<std::string>> split_command(std::string_view text);

}  // namespace terminals
