#include "doc_runtime/status/status.h"

namespace doc_runtime::status {

// No VM is started in this build: the machine is always stopped.
VmStateView vm_state_view(framework::App& /*app*/) { return {}; }

}  // namespace doc_runtime::status
