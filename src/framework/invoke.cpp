#include "framework/invoke.h"

namespace framework {

void route_invocation(IpcInvocation&& inv, const IpcHandler& handler) {
  // Plugin commands need a grant; none is granted until access control is in place.
  if (inv.name.starts_with("plugin:") || inv.caller.origin != Origin::Local) {
    inv.resolver.reject("Command " + inv.name + " not allowed by ACL");
    return;
  }
  IpcResolver resolver = inv.resolver;
  std::string name = inv.name;
  if (!handler || !handler(std::move(inv))) resolver.reject("Command " + name + " not found");
}

}  // namespace framework
