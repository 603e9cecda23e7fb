#pragma once
// Keeping the machine from sleeping while the front end asks for it: a logind sleep inhibitor
// owned by one keep-awake thread (started on first use), switched by requests over a process-
// wide queue, each answered once. On battery it is held only when the caller allows it.
//
// Thread-safety: code_set_keep_awake may be called from any thread and blocks until the
// keep-awake thread replied (each D-Bus call waits at most 2 s).

#include "base/result.h"

namespace os_services {

[[nodiscard]] base::Status code_set_keep_awake(bool enabled, bool allow_on_battery);

}  // namespace os_services
