#include "shell_ui/main_window.h"

#include "app_shell/hidden_launch.h"

void focus_main_window(framework::App& app) {
  if (auto* launch = app.state<HiddenLaunch>()) launch->hidden = false;
  if (!app.window("main")) return;
  (void)app.show_window("main");
  (void)app.focus_window("main");
}

void reveal_if_painted(framework::App& app) {
  auto* launch = app.state<HiddenLaunch>();
  if (launch && launch->painted && !launch->hidden) focus_main_window(app);
}
