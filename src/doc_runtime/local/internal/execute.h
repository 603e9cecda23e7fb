#pragma once
// The local run loop: one sandboxed program from start to end with its time-out, cancellation,
// capped output, and the watch over its whole process tree (summed memory footprint and number of
// processes, both killing the tree when passed).
//
// Thread-safety: execute() from any thread, several at once; it blocks until the program ended.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doc_runtime/internal/error.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/run/internal/cancel_registry.h"
#include "doc_runtime/run/internal/run.h"

namespace doc_runtime::local {

struct CancelContext {
  run::CancelRegistry* registry = nullptr;
  std::string call_id;
};

// Runs the spec in the sandbox. A time-out and a limit kill are outcomes (timed-out flag; exit
// code 137, out-of-memory flag for the memory case); a cancel before a time-out is the error
// `cancelled`. `helper` names ambrel-doc-sandbox (empty: beside this program).
[[nodiscard]] std::expected<run::RunOutput, DocRuntimeError> execute(const SandboxSpec& spec,
                                                                     std::chrono::nanoseconds timeout,
                                                                     std::optional<CancelContext> cancel,
                                                                     const std::filesystem::path& helper = {});

namespace tree {
// Every process below `root` (not root itself), depth first in discovery order, from
// /proc/<pid>/task/*/children: at most 256 children read per process, 1,024 in all.
[[nodiscard]] std::vector<pid_t> descendants(pid_t root);
// RssAnon + RssShmem + VmSwap of /proc/<pid>/status in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t footprint(pid_t pid);
}  // namespace tree

}  // namespace doc_runtime::local
