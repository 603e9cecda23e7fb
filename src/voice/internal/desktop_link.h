#pragma once
// The process's one connection to the window manager's view of the desktop and its XTest
// input, opened at first use on the desktop's display and opened again after a failure.
//
// Thread-safety: any thread.

#include <memory>

#include "base/result.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/synthetic_input/synthetic_input.h"

namespace voice {

// Null without a display.
[[nodiscard]] std::shared_ptr<platform::desktop_apps::Desktop> desktop();
// Fails without a display or without XTest.
[[nodiscard]] base::Result<std::shared_ptr<platform::synthetic_input::Input>> input();

}  // namespace voice
