/*
 * Connects the RunBackends interface to the real VM manager and the local runner; run_inner picks
 * which of the two methods to call.
 */
#include "doc_runtime/local/local.h"
#include "doc_runtime/run/dispatch.h"
#include "doc_runtime/vm/vm_manager.h"

namespace doc_runtime::run {

namespace {

class RealBackends final : public RunBackends {
 public:
  DocResult<RunOutput> run_vm(framework::App& app, DocRuntimeState& state, const install::InstalledVm& image,
                              RunRequest request) override {
    return state.vm.run(app, image, std::move(request));
  }
  DocResult<RunOutput> run_local(framework::App& app, DocRuntimeState& state, const install::InstalledLocal& installed,
                                 const session::Session& session, RunRequest request) override {
    return local::run(app, state, installed, session, std::move(request));
  }
};

}  // namespace

// The function-local static is built once, on first use, even with concurrent callers, and the
// reference stays valid until program exit.
RunBackends& real_backends() {
  static RealBackends backends;
  return backends;
}

}  // namespace doc_runtime::run
