#pragma once
// The network plugins: http (requests for the front end), oauth (the sign-in redirect listener)
// and updater. Each file's top comment names its commands and their camelCase arguments.

namespace framework::plugins::internal {

void register_http_plugin();
void register_oauth_plugin();
void register_updater_plugin();

}  // namespace framework::plugins::internal
