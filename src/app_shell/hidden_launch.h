#pragma once
// Whether the application was started at login and must stay hidden until something asks
// for the main window, and whether the front end has painted its first screen.
//
// Thread-safety: atomic flags.

#include <atomic>
#include <span>
#include <string_view>

struct HiddenLaunch {
  std::atomic<bool> hidden{false};
  std::atomic<bool> painted{false};
};

namespace app_shell {

// True when an argument after the program path is exactly "--autostart".
bool launched_hidden(std::span<const std::string_view> argv);

}  // namespace app_shell
