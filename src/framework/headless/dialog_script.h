#pragma once
// Answers for native dialogs in the headless back end, taken in order from the JSON
// array in AMBREL_HEADLESS_DIALOGS (a path, true/false, or null for cancel). With none
// left, a dialog is cancelled.
//
// Thread-safety: thread-safe.

#include <nlohmann/json_fwd.hpp>

#include "platform/dialogs/dialogs.h"

namespace framework::headless {

// The next scripted answer; null when none is left or the variable does not parse.
nlohmann::json next_dialog_answer();

// A scripted answer for the dialog service: a string is a text, an array of strings a list,
// true/false a flag; anything else (null, other arrays) cancels.
platform::dialogs::ScriptedAnswer scripted_answer(const nlohmann::json& value);
// scripted_answer(next_dialog_answer()).
platform::dialogs::ScriptedAnswer next_scripted_answer();

}  // namespace framework::headless
