#pragma once
// The microphone permission. Linux keeps no such decision: the microphone may be used when the
// sound server answers, and asking shows no prompt. The settings are the desktop's sound panel.
//
// Thread-safety: stateless.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace voice {

// "granted" when the server answers within `limit`, else "denied".
[[nodiscard]] std::string status(std::chrono::milliseconds limit);
// Whether the server answers; blocks up to `limit`, for the blocking pool.
[[nodiscard]] bool request_access_blocking(std::chrono::milliseconds limit);
// Starts `gnome-control-center sound`, else `pavucontrol`, without waiting for it; with neither
// on the PATH it fails with kNoSettingsProgram.
[[nodiscard]] base::Status open_microphone_settings();

inline constexpr std::string_view kNoSettingsProgram = "Weder gnome-control-center noch pavucontrol ist installiert.";

}  // namespace voice
