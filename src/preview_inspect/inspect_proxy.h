#pragma once
// The inspecting reverse proxy.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace inspect_proxy {

struct InspectProxyState {
  std::mutex mutex;
};

}  // namespace inspect_proxy
