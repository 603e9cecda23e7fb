#pragma once
// The opener plugin: "plugin:opener|open_url" {url, with?} opens a URL that the call's command
// scope and the plugin-wide scope allow, through the system's default handler (the text decided
// on is the parsed URL's serialisation); "plugin:opener|reveal_item_in_dir" {path} shows an
// absolute path in the file manager, else opens its folder.
//
// Thread-safety: both commands run on the blocking pool.

namespace framework::plugins {
class CommandTable;
}

namespace framework::plugins::internal {
void register_opener_plugin(CommandTable& table);
}
