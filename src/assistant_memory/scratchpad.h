#pragma once
// The assistant's scratchpad folders.
//
// Thread-safety: init is called once during set-up.

#include "framework/app.h"

namespace scratchpad {
// Prepares the scratchpad folder and its sweep; no scratch folders are made in this build yet.
inline void init(framework::App&) {}
}  // namespace scratchpad
