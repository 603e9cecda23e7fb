// window: show, hide, set_focus, is_visible {label?} — the window named by `label`, else the
// caller's.
#include "framework/app.h"
#include "framework/plugins/internal.h"

namespace framework::plugins::internal {
namespace {

base::Result<std::string> target_window(const IpcInvocation& inv, const ArgReader& args) {
  ASSIGN_OR_RETURN(auto label, args.opt_string("label"));
  std::string name = (label && !label->empty()) ? *label : inv.caller.window_label;
  if (!inv.app->window(name)) return base::fail("window not found: " + name);
  return name;
}

}  // namespace

void register_window_plugin() {
  add("window", "show", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->show_window(label));
    return nullptr;
  });
  add("window", "hide", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->hide_window(label));
    return nullptr;
  });
  add("window", "set_focus", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    TRY(inv.app->focus_window(label));
    return nullptr;
  });
  add("window", "is_visible", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto label, target_window(inv, args));
    auto w = inv.app->window(label);
    return w && w->visible;
  });
}

}  // namespace framework::plugins::internal
