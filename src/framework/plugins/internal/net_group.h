#pragma once
// The network plugins: http (requests for the front end), oauth (the sign-in redirect listener)
// and updater. Each file's top comment names its commands and their camelCase arguments.

#include "base/result.h"
#include "framework/args.h"
#include "framework/plugins/http_client.h"

namespace framework::plugins {
class CommandTable;
}

namespace framework::plugins::internal {

void register_http_plugin(CommandTable& table);
void register_oauth_plugin(CommandTable& table);
void register_updater_plugin(CommandTable& table);

// The request headers of an http call's optional "headers" argument ({name: value} or
// [[name, value], …]), each checked by net::check_header.
[[nodiscard]] base::Result<net::Headers> read_headers(const ArgReader& args);

}  // namespace framework::plugins::internal
