// Adapters of the run, cancel, status, VM stop, licence and converter-recheck commands: the
// arguments are read before any work (a bad one is the framework's text), the body runs on the
// blocking pool, and a failure rejects the call with the error record.
#include "doc_runtime/blocking.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/licenses/licenses.h"
#include "doc_runtime/local/local.h"
#include "doc_runtime/run/dispatch.h"
#include "doc_runtime/status/status.h"
#include "doc_runtime/vm/vm_manager.h"
#include "framework/managed_state.h"
#include "ipc/doc_runtime.h"

namespace ipc {

namespace {

using doc_runtime::DocErrorCode;
using doc_runtime::DocResult;
using doc_runtime::DocRuntimeError;
namespace run = doc_runtime::run;

// Takes the arguments by value and moves the strings out, so each member may be used once. The
// runtime, program and purpose words become typed values here, before the run is handed to the
// pool.
run::RunArgs run_args(args::DocRuntimeRun a) {
  return run::RunArgs{
      .conversation_id = std::move(a.conversation_id),
      .runtime = doc_runtime::session::runtime_kind(a.runtime),
      .call_id = std::move(a.call_id),
      .program = *run::program_from_name(a.program),
      .args = std::move(a.args),
      .cwd = std::move(a.cwd),
      .timeout_ms = a.timeout_ms,
      .purpose = *run::purpose_from_name(a.purpose),
  };
}

}  // namespace

framework::Task doc_runtime_run(framework::IpcInvocation inv, args::DocRuntimeRun args) {
  // The conversion runs while the closure is being built, on the coroutine's side; the pool thread
  // receives finished RunArgs and args is spent afterwards.
  std::function<DocResult<std::string>()> body = [app = inv.app,
                                                  a = run_args(std::move(args))]() -> DocResult<std::string> {
    auto result = doc_runtime::run_inner(*app, a);
    if (!result) return std::unexpected(result.error());
    // A run that yields a result is answered with its JSON; the error branch above is for a run
    // that yielded none.
    return result->json();
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_cancel(framework::IpcInvocation inv, args::DocRuntimeCancel args) {
  auto* state = framework::managed_state<doc_runtime::DocRuntimeState>(inv);
  if (!state) co_return;
  std::function<DocResult<std::string>()> body = [state, id = std::move(args.call_id)]() -> DocResult<std::string> {
    // The call id is the link to the run: it has to be the same call_id that was passed to
    // doc_runtime_run. The answer is null in either case, so it does not tell whether a run with
    // that id was found.
    state->cancels.cancel(id);
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_status(framework::IpcInvocation inv) {
  std::function<DocResult<std::string>()> body = [app = inv.app]() -> DocResult<std::string> {
    // Building the status has no error branch; whatever it finds is part of the JSON.
    return doc_runtime::status::build(*app).json();
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_vm_stop(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<doc_runtime::DocRuntimeState>(inv);
  if (!state) co_return;
  std::function<DocResult<std::string>()> body = [app = inv.app, state]() -> DocResult<std::string> {
    // The stop is called on the pool because the answer waits for it to return. The state is
    // captured as a pointer, so it must outlive the body.
    state->vm.stop(*app);
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_licenses(framework::IpcInvocation inv) {
  std::function<DocResult<std::string>()> body = [app = inv.app]() -> DocResult<std::string> {
    return doc_runtime::licenses::build(*app).json();
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_recheck_odafc(framework::IpcInvocation inv) {
  std::function<DocResult<std::string>()> body = [app = inv.app]() -> DocResult<std::string> {
    // The recheck needs the installed record, so a missing installation is refused first with
    // NotInstalled.
    auto installed = doc_runtime::install::installed_local(*app);
    if (!installed)
      return std::unexpected(DocRuntimeError{DocErrorCode::NotInstalled, "Die lokale Umgebung ist nicht installiert."});
    auto ok = doc_runtime::local::recheck_odafc(*app, *installed);
    if (!ok) return std::unexpected(ok.error());
    // The status is emitted after each completed recheck, whether it gave true or false, and
    // before the answer is sent. A recheck that failed with an error emits nothing.
    doc_runtime::status::emit_status(*app);
    return std::string(*ok ? "true" : "false");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
