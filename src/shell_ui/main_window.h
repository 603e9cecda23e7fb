#pragma once
// Bringing the main window forward: focus_main_window clears the hidden-launch flag, shows,
// un-minimises and focuses "main"; reveal_if_painted does so once the front end has painted
// and the launch is not hidden.
//
// Thread-safety: any thread; window operations go to the main thread.

#include "framework/app.h"

void focus_main_window(framework::App& app);
void reveal_if_painted(framework::App& app);
