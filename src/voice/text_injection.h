#pragma once
// Pasting dictated text into the app in front: the text goes on the clipboard, Ctrl+V is sent
// through XTest, and 400 ms later the earlier clipboard text comes back, but only while the
// clipboard still holds the dictated text (what the user copied meanwhile stays).
//
// Thread-safety: paste_text runs on the blocking pool; the clipboard is used on the main thread.

#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace voice {

inline constexpr std::chrono::milliseconds kRestoreDelay{400};

// Errors: "Text konnte nicht in die Zwischenablage geschrieben werden: {error}",
// "accessibility_denied" (no XTest: the text stays on the clipboard), the key posting's error.
[[nodiscard]] base::Status paste_text(framework::App& app, const std::string& text, bool restore_clipboard);

}  // namespace voice
