#pragma once
// The front end's authenticated and streamed fetches to the product backend.
//
// Thread-safety: guards its own data.

#include <mutex>

namespace api_proxy {

struct ApiProxyClients {
  std::mutex mutex;
};

struct ApiProxyRequests {
  std::mutex mutex;
};

}  // namespace api_proxy
