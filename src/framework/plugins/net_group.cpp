#include "framework/plugins/net_group.h"

#include "framework/plugins/internal.h"

namespace framework::plugins::internal {

void register_net_group() {
  register_http_plugin();
  register_oauth_plugin();
  register_updater_plugin();
}

}  // namespace framework::plugins::internal
