#pragma once
// Shared pieces of the built-in plugins.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/args.h"
#include "framework/ipc.h"
#include "framework/plugins/plugin_registry.h"

namespace framework::plugins::internal {

using Json = nlohmann::ordered_json;

inline void answer(const IpcResolver& resolver, const base::Result<Json>& result) {
  if (!result) return resolver.reject(result.error());
  resolver.resolve_json(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Registers "plugin:{plugin}|{command}" with a handler that computes an answer.
void add(CommandTable& table, std::string_view plugin, std::string_view command,
         std::function<base::Result<Json>(IpcInvocation&, const ArgReader&)> body);
// The same, with the body run on the blocking pool (file work).
void add_blocking(CommandTable& table, std::string_view plugin, std::string_view command,
                  std::function<base::Result<Json>(const IpcInvocation&, const ArgReader&)> body);

// The values of a store file's text: a JSON object within the nesting limit, else why it is
// not (naming `file`).
[[nodiscard]] base::Result<Json> read_store_text(std::string_view text, const std::filesystem::path& file);
// The placements of a window-state file's text: its members that are objects; why not, when the
// text is no JSON object within the nesting limit.
[[nodiscard]] base::Result<Json> read_window_placements(std::string_view text);

void register_app_plugins(CommandTable& table);       // app, event, os, path, resources
void register_process_plugins(CommandTable& table);   // process, autostart
void register_store_plugin(CommandTable& table);      // store
void register_window_plugin(CommandTable& table);     // window, webview, window-state
void register_menu_group(CommandTable& table);        // menu, tray, image
void register_net_group(CommandTable& table);         // http, oauth, updater
void register_desktop_group(CommandTable& table);     // clipboard-manager, dialog, notification, sentry
void register_opener_plugin(CommandTable& table);     // opener
void register_deep_link_plugin(CommandTable& table);  // deep-link

}  // namespace framework::plugins::internal
