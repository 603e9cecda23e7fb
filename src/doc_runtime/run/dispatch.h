#pragma once
// doc_runtime_run's work: checks the request, opens the conversation's session, settles the
// working folder and the time-out, snapshots the outputs, hands the run to the VM or the local
// backend and answers what the program printed and which outputs changed. Keeps no state between
// runs and takes no lock.
//
// Thread-safety: any number of runs at once, each on its own blocking-pool thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doc_runtime/blocking.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/run/internal/run.h"
#include "doc_runtime/sessions/session.h"
#include "framework/app.h"

namespace doc_runtime::run {

// The two backends as the dispatch sees them; `real_backends` calls the VM manager and the local
// sandbox, tests put fakes in their place.
class RunBackends {
 public:
  virtual ~RunBackends() = default;
  [[nodiscard]] virtual DocResult<RunOutput> run_vm(framework::App& app, DocRuntimeState& state,
                                                    const install::InstalledVm& image, RunRequest request) = 0;
  [[nodiscard]] virtual DocResult<RunOutput> run_local(framework::App& app, DocRuntimeState& state,
                                                       const install::InstalledLocal& installed,
                                                       const session::Session& session, RunRequest request) = 0;
};
[[nodiscard]] RunBackends& real_backends();

// The command's arguments, read and typed.
struct RunArgs {
  std::string conversation_id;
  session::RuntimeKind runtime = session::RuntimeKind::Local;
  std::string call_id;
  Program program = Program::Python;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  RunPurpose purpose = RunPurpose::Model;
};

// None or 0: 120 s; else the milliseconds, at most 300 s.
[[nodiscard]] std::chrono::nanoseconds settle_timeout(std::optional<std::uint64_t> timeout_ms);

struct RunResult {
  session::RuntimeKind runtime = session::RuntimeKind::Local;
  RunOutput output;
  std::vector<std::string> changed_outputs;  // model-side paths, byte order, at most 50
  // {"runtime","stdout","stderr","exitCode","timedOut","truncated","durationMs","oomKilled"?,"changedOutputs"?}
  [[nodiscard]] std::string json() const;
};

}  // namespace doc_runtime::run

namespace doc_runtime {
[[nodiscard]] DocResult<run::RunResult> run_inner(framework::App& app, run::RunArgs args,
                                                  run::RunBackends& backends = run::real_backends());
}  // namespace doc_runtime
