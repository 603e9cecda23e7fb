#pragma once
// The tail of a background task's output file that the agent program keeps below the temporary
// folders (<base>/vizari-…/…/tasks/<id>.output). Only files of that shape are read, and only their
// last 64 KiB; the file is opened beneath the matched base without following links and must be a
// regular file, so a link or FIFO swapped in after the check is neither followed nor waited on.
//
// Thread-safety: stateless; read_task_output blocks on the file system (the blocking pool).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent_cli {

inline constexpr std::uint64_t kTaskOutputTail = 65536;

struct CliTaskOutput {
  std::string text;  // UTF-8, invalid sequences replaced
  std::uint64_t size = 0;
  bool truncated = false;
};

// Canonical $TMPDIR (when set) and canonical /tmp, in this order; bases that do not resolve are left out.
[[nodiscard]] std::vector<std::filesystem::path> task_output_bases();

// Whether `rest` (the path below a base) has the shape of a task output file.
[[nodiscard]] bool is_task_output_shape(const std::filesystem::path& rest);

[[nodiscard]] base::Result<CliTaskOutput> read_task_output(const std::filesystem::path& path);

// {"text":…,"size":…,"truncated":…}
[[nodiscard]] std::string to_json(const CliTaskOutput& output);

}  // namespace agent_cli
