#pragma once
// The inspecting reverse proxy.
//
// Thread-safety: guards its own data.

#include <filesystem>
#include <mutex>

namespace inspect_proxy {

struct InspectProxyState {
  std::mutex mutex;
};

// Loads the ports earlier runs marked as tainted; no proxy runs in this build yet.
inline void init_tainted_ports(const std::filesystem::path& /*app_data_dir*/) {}

}  // namespace inspect_proxy
