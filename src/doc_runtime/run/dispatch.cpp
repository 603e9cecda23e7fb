/*
 * Takes one document run from raw arguments to a result. run_inner validates the call, opens the
 * session, settles the working directory and hands a RunRequest to the VM or local backend.
 * Snapshots of the session's outputs before and after the run give the list of changed files.
 * RunResult::json writes the outcome as compact JSON.
 */
#include "doc_runtime/run/dispatch.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/json_string.h"
#include "doc_runtime/protocol/internal/id.h"
#include "doc_runtime/sessions/file_ops.h"

namespace doc_runtime::run {

namespace fs = std::filesystem;

namespace {

std::unexpected<DocRuntimeError> fail(DocErrorCode code, std::string message) {
  return std::unexpected(DocRuntimeError{code, std::move(message)});
}

}  // namespace

// Absent and 0 both mean the default. The cap is applied while the value is still unsigned, so a
// huge request cannot turn negative in the cast to a signed count.
std::chrono::nanoseconds settle_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms || *timeout_ms == 0) return kDefaultTimeout;
  const auto cap = static_cast<std::uint64_t>(kMaxTimeout.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_ms, cap)));
}

std::string RunResult::json() const {
  std::string out = "{\"runtime\":";
  base::append_json_string(out, session::runtime_name(runtime));
  out += ",\"stdout\":";
  base::append_json_string_lossy(out, output.stdout_text);
  out += ",\"stderr\":";
  base::append_json_string_lossy(out, output.stderr_text);
  out += ",\"exitCode\":";
  out += output.exit_code ? std::to_string(*output.exit_code) : "null";
  out += ",\"timedOut\":";
  out += output.timed_out ? "true" : "false";
  out += ",\"truncated\":";
  out += output.truncated ? "true" : "false";
  out += ",\"durationMs\":" + std::to_string(output.duration_ms);
  // oomKilled and changedOutputs appear only when there is something to report, whereas exitCode
  // is present in every result, as null without a code.
  if (output.oom_killed) out += ",\"oomKilled\":true";
  if (!changed_outputs.empty()) {
    out += ",\"changedOutputs\":[";
    for (std::size_t i = 0; i < changed_outputs.size(); ++i) {
      if (i) out += ',';
      base::append_json_string_lossy(out, changed_outputs[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace doc_runtime::run

namespace doc_runtime {

namespace fs = std::filesystem;
using run::Program;
using session::RuntimeKind;

DocResult<run::RunResult> run_inner(framework::App& app, run::RunArgs a, run::RunBackends& backends) {
  if (!doc_runtime::protocol::is_valid_id(a.call_id))
    return run::fail(DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID.");
  if (a.program == Program::Bash && a.runtime == RuntimeKind::Local)
    return run::fail(DocErrorCode::ProgramNotAllowed,
                     "bash gibt es nur in der Dokument-VM; lokal stehen python und soffice bereit.");
  const auto timeout = run::settle_timeout(a.timeout_ms);
  auto* state = app.state<DocRuntimeState>();
  if (!state) return run::fail(DocErrorCode::IoError, "Die Dokumentumgebung ist nicht bereit.");
  // Consumes the mark of a cancel that came before the run, ahead of opening a session. A cancel
  // arriving after this line is remembered for register_call.
  if (state->cancels.take_pending(a.call_id))
    return run::fail(DocErrorCode::Cancelled, "Die Ausführung wurde abgebrochen.");

  auto opened = session::open(app, a.conversation_id, a.runtime);
  if (!opened) return std::unexpected(opened.error());
  const session::Session& s = *opened;

  run::RunRequest req;
  if (a.runtime == RuntimeKind::Vm) {
    req.host_cwd = s.outputs;
    if (a.cwd) {
      // The guest path is settled through the session's lexical mapping, without the directory
      // check that the local branch makes on the host.
      auto lexical = s.vm_lexical(*a.cwd);
      if (!lexical) return std::unexpected(lexical.error());
      req.guest_cwd = std::move(lexical->text);
    }
  } else if (a.cwd) {
    auto resolved = s.resolve(*a.cwd);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as not being a
    // folder.
    if (!fs::is_directory(resolved->host, ec))
      return run::fail(DocErrorCode::NotFound, fmt::format("Das Arbeitsverzeichnis ist kein Ordner: {}", *a.cwd));
    req.host_cwd = std::move(resolved->host);
  } else {
    req.host_cwd = s.root;
  }

  // Must come before the backend runs, or files the program writes would already be in the
  // baseline and not show up as changed.
  const auto before = files::snapshot_outputs(s);
  req.call_id = a.call_id;
  req.conversation_id = a.conversation_id;
  req.args = std::move(a.args);
  req.program = a.program;
  req.timeout = timeout;
  req.purpose = a.purpose;

  // Called on the spot, so that each branch can return early with its own error. `req` is moved
  // into the backend and must not be read afterwards.
  DocResult<run::RunOutput> output = [&]() -> DocResult<run::RunOutput> {
    if (a.runtime == RuntimeKind::Vm) {
      auto image = install::installed_vm(app);
      if (!image) return run::fail(DocErrorCode::NotInstalled, "Die Dokument-VM ist nicht installiert.");
      return backends.run_vm(app, *state, *image, std::move(req));
    }
    auto installed = install::installed_local(app);
    if (!installed) return run::fail(DocErrorCode::NotInstalled, "Die lokale Dokumentumgebung ist nicht installiert.");
    return backends.run_local(app, *state, *installed, s, std::move(req));
  }();
  // A backend error ends here, without a second snapshot or a list of changed files.
  if (!output) return std::unexpected(output.error());

  run::RunResult result;
  result.runtime = a.runtime;
  result.output = std::move(*output);
  result.changed_outputs = files::changed_outputs(s, before, files::snapshot_outputs(s));
  return result;
}

}  // namespace doc_runtime
