#pragma once
// Start-up shared by the back ends: error reporting, the framework's plugins, the 31
// managed states, the application context, the setup step and the IPC handler, in a fixed
// order; then the event loop of the chosen back end.
//
// Thread-safety: runs on the main thread.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/records.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/invoke.h"

namespace app_shell {

// True when an argument after the program path is exactly "--autostart".
bool launched_hidden(std::span<const std::string_view> argv);

// Whatever the configuration says, no window may open the web inspector.
void disable_devtools(app_config::Config& config);

// The framework plugins in registration order; "window-state" only outside benchmark mode.
std::vector<std::string> plugin_order(bool benchmark_on);

// Registers the 31 managed states, empty, in their fixed order.
void register_managed_states(framework::StateRegistry& states, bool hidden_launch);
// Registers what the program's own services keep per application beside them, so that two
// applications in one process share none of it.
void register_owned_states(framework::StateRegistry& states);

// What the loop-ready step does: the managed states, the setup step, and the IPC handler.
framework::IpcHandler setup(framework::App& app, bool hidden_launch);

// The desktop back end's loop: framework::gtk::run_gtk in the desktop program; the headless
// core has none and runs only with --headless.
using DesktopLoop = int (*)(framework::gtk::GtkOptions, std::function<framework::IpcHandler(framework::App&)>);

// True when the arguments ask for the headless back end.
bool headless_requested(int argc, char** argv);

// The program's entry: runs the start-up sequence and the chosen back end's loop.
int run(int argc, char** argv, DesktopLoop desktop);

}  // namespace app_shell
