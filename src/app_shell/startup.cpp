#include "app_shell/startup.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "app_shell/dispatch.h"
#include "app_shell/render_path.h"
#include "computer_use/computer_use.h"
#include "framework/headless/headless.h"

namespace app_shell {

framework::IpcHandler setup(framework::App& app) {
  app.states().manage(std::make_shared<computer_use::ComputerUseState>(), "ComputerUseState");
  return [](framework::IpcInvocation&& inv) { return dispatch_ipc_command(std::move(inv)); };
}

int run(int argc, char** argv) {
  render_path::record_decision({"native", std::nullopt});
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") headless = true;
  }
  if (headless) return framework::headless::run_headless({}, setup);
  std::fputs("ambrel-desktop: the desktop (GTK) back end is not available in this build yet; "
             "use --headless\n",
             stderr);
  return 2;
}

}  // namespace app_shell
