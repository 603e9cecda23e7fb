#pragma once
// Whether the application was started at login and must stay hidden until something asks
// for the main window, whether the front end has painted its first screen, and whether main
// has been shown once: the reveals that come by themselves (the first screen, the end of the
// start-up update, the watchdog) are for the first show only, so none brings back a main
// window the user has closed meanwhile.
//
// Thread-safety: atomic flags.

#include <atomic>

struct HiddenLaunch {
  std::atomic<bool> hidden{false};
  std::atomic<bool> painted{false};
  std::atomic<bool> shown{false};
};
