/*
 * Translates the VM manager's state into the front end's own enum, case by case, so the numeric
 * values of the two enums need not agree.
 */
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/status/status.h"
#include "doc_runtime/vm/vm_manager.h"

namespace doc_runtime::status {

VmStateView vm_state_view(framework::App& app) {
  auto* state = app.state<DocRuntimeState>();
  // Without the app state there is no manager to ask; the default view is Stopped with no failure.
  if (!state) return {};
  const vm::VmStateCopy copy = state->vm.state();
  VmStateView view;
  switch (copy.kind) {
    case vm::VmStateKind::Stopped: view.phase = VmPhase::Stopped; break;
    case vm::VmStateKind::Starting: view.phase = VmPhase::Starting; break;
    case vm::VmStateKind::Running: view.phase = VmPhase::Running; break;
    case vm::VmStateKind::Stopping: view.phase = VmPhase::Stopping; break;
    case vm::VmStateKind::Failed: view.phase = VmPhase::Failed; break;
  }
  view.failure = copy.failure;
  return view;
}

}  // namespace doc_runtime::status
