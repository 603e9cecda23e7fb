// Stand-in until the window lands.
#include "preview_inspect/internal/proxy_record.h"

namespace inspect_proxy {

void close_window_of(framework::App&, std::uint16_t) {}

}  // namespace inspect_proxy
