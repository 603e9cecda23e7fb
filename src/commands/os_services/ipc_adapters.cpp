// Adapters of the system-query commands.
#include <string>

#include "base/json_arguments.h"
#include "framework/run_blocking.h"
#include "ipc/os_services.h"
#include "os_services/system_queries.h"

namespace ipc {

// The URL is only checked to be a string: the resolution drops it, so the body captures nothing.
framework::Task resolve_system_proxy(framework::IpcInvocation inv, args::ResolveSystemProxy) {
  auto resolved = co_await framework::run_blocking<os_services::ProxyResolution>(
      []() -> base::Result<os_services::ProxyResolution> { return os_services::resolve_system_proxy({}); });
  // A failed body means no proxy as well.
  inv.resolver.resolve_json(os_services::to_json(resolved.value_or(os_services::ProxyResolution{})));
}

void vizari_cli_total_memory(framework::IpcInvocation&& inv) {
  auto bytes = os_services::total_memory_bytes();
  inv.resolver.resolve_json(bytes ? std::to_string(*bytes) : "null");
}

void system_idle_seconds(framework::IpcInvocation&& inv) {
  auto seconds = os_services::system_idle_seconds(platform::idle::system_idle_source());
  if (!seconds) return inv.resolver.reject(seconds.error());
  inv.resolver.resolve_json(base::shortest_decimal(*seconds));
}

}  // namespace ipc
