#pragma once
// Shared pieces of the built-in plugins.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/args.h"
#include "framework/ipc.h"

namespace framework::plugins::internal {

using Json = nlohmann::ordered_json;

inline void answer(const IpcResolver& resolver, const base::Result<Json>& result) {
  if (!result) return resolver.reject(result.error());
  resolver.resolve_json(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Registers "plugin:{plugin}|{command}" with a handler that computes an answer.
void add(std::string_view plugin, std::string_view command,
         std::function<base::Result<Json>(IpcInvocation&, const ArgReader&)> body);
// The same, with the body run on the blocking pool (file work).
void add_blocking(std::string_view plugin, std::string_view command,
                  std::function<base::Result<Json>(const IpcInvocation&, const ArgReader&)> body);

// The values of a store file's text: a JSON object within the nesting limit, else why it is
// not (naming `file`).
[[nodiscard]] base::Result<Json> read_store_text(std::string_view text, const std::filesystem::path& file);
// The placements of a window-state file's text: its members that are objects; why not, when the
// text is no JSON object within the nesting limit.
[[nodiscard]] base::Result<Json> read_window_placements(std::string_view text);

void register_app_plugins();      // app, event, os, path, resources
void register_process_plugins();  // process, autostart
void register_store_plugin();     // store
void register_window_plugin();    // window, webview, window-state
void register_menu_group();       // menu, tray, image
void register_net_group();        // http, oauth, updater
void register_desktop_group();    // clipboard-manager, dialog, notification, sentry
void register_opener_plugin();    // opener

}  // namespace framework::plugins::internal
