#include "framework/invoke.h"

#include "base/child_environment.h"
#include "framework/acl/acl.h"
#include "framework/plugins/plugin_registry.h"

namespace framework {

void route_invocation(IpcInvocation&& inv, const IpcHandler& handler) {
  const auto not_allowed = [&] { inv.resolver.reject("Command " + inv.name + " not allowed by ACL"); };
  if (inv.name.starts_with("plugin:")) {
    auto authority = acl::installed();
    if (!authority) return not_allowed();
    auto grant =
        authority->check({inv.name, inv.caller.window_label, inv.caller.webview_label,
                          inv.caller.origin == Origin::Local ? acl::PageOrigin::Local : acl::PageOrigin::Remote});
    if (!grant) return inv.resolver.reject(grant.error());
    inv.access = AccessResult{std::make_shared<const acl::AccessGrant>(std::move(*grant))};
    if (const auto* plugin = inv.app ? plugins::find_command(*inv.app, inv.name) : nullptr) {
      // A plugin command may start a child (the opener, the process plugin): it waits for the
      // login shell's PATH.
      base::await_child_environment();
      return (*plugin)(std::move(inv));
    }
    inv.resolver.reject("Command " + inv.name + " is not implemented yet");
    return;
  }
  // Our own commands are open to our own pages and to no other; the origin is the boundary.
  if (inv.caller.origin != Origin::Local) return not_allowed();
  IpcResolver resolver = inv.resolver;
  std::string name = inv.name;
  if (!handler || !handler(std::move(inv))) resolver.reject("Command " + name + " not found");
}

}  // namespace framework
