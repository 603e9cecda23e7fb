#include "shell_ui/main_window.h"

#include "app_shell/hidden_launch.h"
#include "framework/app.h"

void focus_main_window(framework::App& app) {
  if (auto* launch = app.state<HiddenLaunch>()) launch->hidden = false;
  if (!app.window("main")) return;
  (void)app.show_window("main");
  // Focusing presents the window, which also un-minimises it.
  (void)app.focus_window("main");
}

void reveal_if_painted(framework::App& app) {
  auto* launch = app.state<HiddenLaunch>();
  if (launch && launch->painted.load() && !launch->hidden.load()) focus_main_window(app);
}
