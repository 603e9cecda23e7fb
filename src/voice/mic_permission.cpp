/*
 * Treats a sound server that answers as permission to use the microphone, and opens a sound
 * settings program on request. Both permission functions make the same probe and differ only in
 * how they report it.
 */
#include "voice/mic_permission.h"

#include "platform/audio/audio.h"
#include "platform/process/spawn.h"
#include "processes/command_resolver.h"

namespace voice {

std::string status(std::chrono::milliseconds limit) {
  return platform::audio::server_answers(limit) ? "granted" : "denied";
}

bool request_access_blocking(std::chrono::milliseconds limit) { return platform::audio::server_answers(limit); }

base::Status open_microphone_settings() {
  struct Panel {
    const char* program;
    std::vector<std::string> args;
  };
  // Listed in order of preference. Only a program that isn't found moves the loop on; one that is
  // found but fails to start returns its error without trying the next.
  const Panel panels[] = {{"gnome-control-center", {"sound"}}, {"pavucontrol", {}}};
  for (const auto& panel : panels) {
    auto found = processes::find_executable(panel.program);
    if (!found) continue;
    platform::process::SpawnOptions options;
    options.program = found->string();
    options.args = panel.args;
    options.env = platform::process::Environment::inherit();
    options.stdout_mode = platform::process::Stdio::inherit();
    options.stderr_mode = platform::process::Stdio::inherit();
    options.life = platform::process::ChildLife::Independent;
    auto started = platform::process::spawn_detached(std::move(options));
    if (!started) return base::fail(started.error().text());
    return {};
  }
  return base::fail(std::string(kNoSettingsProgram));
}

}  // namespace voice
