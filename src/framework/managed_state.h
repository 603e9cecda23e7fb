#pragma once
// The managed state a command needs, looked up by type; a missing one answers the call with
// the framework's error naming the field and the command (start-up makes that impossible).
//
// Thread-safety: as the registry: lookups are safe from any thread.

#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/ipc.h"

namespace framework {

template <class T>
T* managed_state(IpcInvocation& inv, std::string_view field = "state") {
  T* state = inv.app ? inv.app->state<T>() : nullptr;
  if (!state) {
    inv.resolver.reject("state not managed for field `" + std::string(field) + "` on command `" + inv.name +
                        "`. You must call `.manage()` before using this command");
  }
  return state;
}

}  // namespace framework
