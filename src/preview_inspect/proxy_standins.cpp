// Stand-ins until the front dispatch and the window land.
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_record.h"

namespace inspect_proxy {

void close_window_of(framework::App&, std::uint16_t) {}

void dispatch_connection(ConnectionInputs) {}

}  // namespace inspect_proxy
