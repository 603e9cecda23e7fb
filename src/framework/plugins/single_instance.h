#pragma once
// One running instance per user: the first launch listens on a socket in its private
// runtime folder; a later launch hands its arguments and working folder over and ends.
//
// Thread-safety: `claim_or_hand_over` runs once at start-up on the main thread; the
// listener thread posts each hand-over to the main thread. The application owns the listener:
// its exit stops and joins it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace framework {
class App;
}

namespace framework::plugins {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

enum class InstanceRole { First, HandedOver, Alone };

// Connects to the running instance and hands `argv` over (HandedOver: this launch ends);
// else listens as the first instance (First); Alone when the folder is not safely ours,
// so this launch runs without hand-over.
InstanceRole claim_or_hand_over(const std::filesystem::path& runtime_dir, const std::vector<std::string>& argv);

// Starts delivering hand-overs to `on_launch` on the main thread (First only).
void serve_second_launches(App& app, std::function<void(App&, const SecondLaunch&)> on_launch);

}  // namespace framework::plugins
