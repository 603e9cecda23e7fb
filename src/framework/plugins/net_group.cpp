/*
 * Registers the http, oauth and updater commands by passing one shared table to each plugin.
 */
#include "framework/plugins/internal/net_group.h"

#include "framework/plugins/internal/shared.h"

namespace framework::plugins::internal {

void register_net_group(CommandTable& table) {
  register_http_plugin(table);
  register_oauth_plugin(table);
  register_updater_plugin(table);
}

}  // namespace framework::plugins::internal
