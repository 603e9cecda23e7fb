#pragma once
// The curl engine behind http_client.h: one transfer thread running a curl multi loop for every
// transfer of the process, each transfer an easy handle per hop, its redirects followed here and
// its body handed on in chunks as the caller asks for them. The thread starts with the first
// transfer and stops at exit (or stop_engine).
//
// Thread-safety: both functions are safe from any thread; a transfer's events run on the
// transfer thread.

#include <memory>

#include "base/result.h"
#include "framework/plugins/http_client.h"

namespace framework::net::internal {

// Starts a request whose method and header fields are already checked.
[[nodiscard]] base::Result<std::shared_ptr<Transfer>> start_transfer(Request request, Events events);
// Ends the transfer thread; transfers still running fail as cancelled.
void stop_engine();

}  // namespace framework::net::internal
