#pragma once
// The crash guard for parsing untrusted files: the work runs in a helper process (this program
// started again in a hidden mode), so a crash inside a decoding library ends only the helper
// and becomes the German message "{label} konnte nicht verarbeitet werden (beschädigt oder nicht
// unterstützt)." Jobs are plain functions from bytes to bytes, named in a table that the program's
// entry point hands to guard_child_main; the parent sends the input on the helper's stdin and
// reads the answer from its stdout.
//
// Thread-safety: guard_parse may run on any thread (it blocks: call it from a blocking worker).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace extract {

// The hidden mode's argument; the job's name follows it.
inline constexpr std::string_view kGuardChildArgument = "--guard-parse";

// A job's own failure is its message, passed to the caller unchanged.
using GuardJob = base::Result<std::string> (*)(std::string_view input);
struct GuardJobEntry {
  std::string_view name;
  GuardJob run;
};

// Runs `job` on `input` in a helper process of this program (/proc/self/exe).
[[nodiscard]] base::Result<std::string> guard_parse(std::string_view label, std::string_view job,
                                                    std::string_view input);
// The same with the helper's program and its leading arguments given (tests run a helper of
// their own).
[[nodiscard]] base::Result<std::string> guard_parse_with(const std::filesystem::path& program,
                                                         std::vector<std::string> leading_args, std::string_view label,
                                                         std::string_view job, std::string_view input);

// The helper's body: reads all of stdin, runs the job of that name, writes the framed answer to
// stdout; the exit code is 0 whenever an answer was written.
[[nodiscard]] int guard_child_main(std::span<const GuardJobEntry> jobs, std::string_view job);

// The message a crashed job gives.
[[nodiscard]] std::string guard_crash_message(std::string_view label);

}  // namespace extract
