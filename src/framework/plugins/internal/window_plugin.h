#pragma once
// Pieces the window, webview and window-state plugins share.
//
// Thread-safety: main thread, like the commands that use them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/args.h"
#include "framework/ipc.h"

namespace framework::plugins {
class CommandTable;
}

namespace framework::plugins::internal {

// The window a command acts on: `label` when given and not empty, else the caller's. Fails with
// "window not found: {label}" when no such window is open.
base::Result<std::string> target_window(const IpcInvocation& inv, const ArgReader& args);

// An optional colour argument [red, green, blue, alpha?] (0–255) as 0xRRGGBBAA; null or absent
// is nullopt.
base::Result<std::optional<std::uint32_t>> read_color(const ArgReader& args, std::string_view key);

void register_webview_plugin(CommandTable& table);

}  // namespace framework::plugins::internal
