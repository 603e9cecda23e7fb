#pragma once
// Whether the application was started at login and must stay hidden until something asks
// for the main window, and whether the front end has painted its first screen.
//
// Thread-safety: atomic flags.

#include <atomic>

struct HiddenLaunch {
  std::atomic<bool> hidden{false};
  std::atomic<bool> painted{false};
};
