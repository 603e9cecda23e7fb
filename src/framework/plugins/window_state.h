#pragma once
// window-state: where each window was, kept in ".window-state.json" in the application's data
// folder (one object per window label: width, height, x, y, maximized, fullscreen, decorated;
// never whether it was visible). The file is read once when the plugin is installed (one that
// does not read is moved aside as ".window-state.json.unreadable") and replaced whole (a private
// temporary renamed over it) when state is saved: at exit and on `save_window_state`. Sizes and positions are logical
// pixels; the position is the frame's.
//   filename → ".window-state.json"
//   save_window_state {flags}: records every open window, then writes the file
//   restore_state {label?, flags}: puts the window back as recorded (absent or empty label: the
//     caller's)
// `flags` is a sum of the StateFlags below; visibility is never restored.
//
// Thread-safety: install and the commands run on the main thread; the recorded state sits
// under a mutex because the file is written on the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/app_data_files.h"

namespace framework::plugins {

inline constexpr std::string_view kWindowStateFile = app_data::kWindowState;

enum StateFlag : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr std::uint32_t kStateAll = 63;

// Registers the commands, reads the file and puts every open window except those of
// `skip_initial` back as it was, then saves at exit. Once, from the setup step.
void install_window_state(App& app, std::vector<std::string> skip_initial);

// Puts a window made later back as recorded; nothing when the plugin is not installed.
void restore_window_state(App& app, std::string_view label);

}  // namespace framework::plugins
