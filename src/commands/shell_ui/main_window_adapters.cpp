// The adapter of the front end's reveal command.
#include "framework/ipc.h"
#include "ipc/shell_ui.h"
#include "shell_ui/main_window.h"

namespace ipc {

void reveal_main_window(framework::IpcInvocation&& inv) {
  ::reveal_main_window(*inv.app);
  inv.resolver.resolve_null();
}

}  // namespace ipc
