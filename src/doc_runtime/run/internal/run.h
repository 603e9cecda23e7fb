#pragma once
// One run of a document program as it travels between the dispatch and a backend: what to run
// (`RunRequest`, consumed by the backend) and what came of it (`RunOutput`, the same record from
// the VM and the local sandbox).
//
// Thread-safety: values only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc_runtime/protocol/internal/guest.h"

namespace doc_runtime::run {

// The program the guest is asked to run, the same three for a local run; "bash" exists only in
// the VM. Named "python" / "soffice" / "bash".
using Program = doc_runtime::protocol::guest::GuestProgram;
using doc_runtime::protocol::guest::program_from_name;
using doc_runtime::protocol::guest::program_name;

// Carried to the backend; neither backend changes its behaviour by it.
enum class RunPurpose : std::uint8_t { Model, Qa };
[[nodiscard]] std::string_view purpose_name(RunPurpose purpose);
[[nodiscard]] std::optional<RunPurpose> purpose_from_name(std::string_view name);

// The longest a run may take, and what it gets when the caller names no time-out.
inline constexpr std::chrono::milliseconds kMaxTimeout{300'000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{120'000};

struct RunRequest {
  std::string call_id;          // checked by the id rule
  std::string conversation_id;  // checked by opening the session
  std::vector<std::string> args;
  // Local: the resolved cwd or the session folder. VM: the session's outputs (not read there).
  std::filesystem::path host_cwd;
  // VM only: cwd after the model-side normalisation; none = the VM's default.
  std::optional<std::string> guest_cwd;
  Program program = Program::Python;
  std::chrono::nanoseconds timeout = kDefaultTimeout;  // never above kMaxTimeout
  RunPurpose purpose = RunPurpose::Model;
};

struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none: the program has none (killed, timed out)
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool truncated = false;  // either stream lost bytes to the cap
  bool oom_killed = false;
};

}  // namespace doc_runtime::run
