#pragma once
// Bringing the main window forward, and the reveal once the front end has painted.
//
// Thread-safety: call on the main thread; the HiddenLaunch flags are atomic.

namespace framework {
class App;
}

// Clears the hidden-launch flag, then shows and focuses "main" when it exists; failures of the
// single window operations are ignored.
void focus_main_window(framework::App& app);
// focus_main_window once the front end has painted, unless the launch is still hidden.
void reveal_if_painted(framework::App& app);
