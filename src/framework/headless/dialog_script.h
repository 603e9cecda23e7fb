#pragma once
// Answers for native dialogs in the headless back end, taken in order from the JSON
// array in AMBREL_HEADLESS_DIALOGS (a path, true/false, or null for cancel). With none
// left, a dialog is cancelled.
//
// Thread-safety: thread-safe.

#include <nlohmann/json_fwd.hpp>

namespace framework::headless {

// The next scripted answer; null when none is left or the variable does not parse.
nlohmann::json next_dialog_answer();

}  // namespace framework::headless
