/*
 * Turns a StartOptions into a running session and hands the test what it needs to watch it. The
 * script is written to disk and named through the environment, the child starts with three pipes,
 * and each pipe end goes to its own thread. The flags and pending permissions are shared between
 * the threads and the returned Started, so the test sees the same objects as they do. The order
 * matters: the pipes are taken and the handle registered before the child moves into the monitor.
 */
#pragma once
// Starts tests/fake_vizari as a session and wires its threads the way the spawn command does:
// writer, registry entry, output queue, flusher, stdout reader, stderr reader, monitor.
// FAKE_VIZARI_BIN names the program. Call from one thread per state.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_cli/vizari_cli.h"
#include "base/clock.h"
#include "platform/process/spawn.h"

namespace agent_cli_test {

struct StartOptions {
  std::vector<std::string> script;  // fake actions, one JSON object each; empty: echo stdin
  std::filesystem::path dir;        // where the script and the record go
  std::vector<std::filesystem::path> session_files;
  std::string guard_key = "test-key";
  std::optional<std::chrono::steady_clock::time_point> started;  // default base::clock() now
};

struct Started {
  std::string id;
  pid_t pgid = -1;
  std::shared_ptr<agent_cli::SessionFlags> flags;
  agent_cli::SharedPending pending;
  std::filesystem::path record;  // the fake's NDJSON record
};

// The threads keep using state and app after this returns, so both must outlive the session.
// Throws when the program cannot be started.
inline Started start_session(agent_cli::VizariCliState& state, framework::App& app, const StartOptions& options) {
  namespace process = platform::process;
  Started s;
  s.id = state.next_session_id();
  s.record = options.dir / ("record-" + s.id + ".ndjson");
  process::SpawnOptions spawn;
  spawn.program = FAKE_VIZARI_BIN;
  spawn.args = {"--print", "--input-format", "stream-json"};
  spawn.env = process::Environment::inherit();
  spawn.env.set("FAKE_VIZARI_RECORD", s.record.string());
  if (!options.script.empty()) {
    const auto script = options.dir / ("script-" + s.id + ".ndjson");
    // The stream closes at the end of this block, so the script is complete on disk before the
    // child starts.
    std::ofstream out(script);
    for (const auto& action : options.script) out << action << '\n';
    spawn.env.set("FAKE_VIZARI_SCRIPT", script.string());
  } else {
    // The environment is inherited, so a value set outside the test would otherwise replace the
    // echo behaviour.
    spawn.env.unset("FAKE_VIZARI_SCRIPT");
  }
  spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = process::Stdio::pipe();
  auto child = process::spawn(std::move(spawn));
  if (!child) throw std::runtime_error("fake_vizari did not start: " + child.error().text());
  // Read now, because the child is moved away below. The pid serves as the group id, which
  // requires the child to lead its own process group.
  s.pgid = child->pid();
  s.flags = std::make_shared<agent_cli::SessionFlags>();
  s.pending = std::make_shared<base::Guarded<agent_cli::PendingPermissions>>();
  const auto started = options.started.value_or(base::clock().steady_now());

  auto sender = agent_cli::spawn_writer(state, child->take_stdin());
  // Registered before the readers and the monitor start, so none of them begins with an id the map
  // lacks.
  state.sessions.with_lock([&](std::map<std::string, agent_cli::CliHandle>& map) {
    agent_cli::CliHandle handle;
    handle.stdin = std::move(sender);
    handle.roots = {options.dir};
    handle.pgid = s.pgid;
    handle.flags = s.flags;
    handle.pending = s.pending;
    map.emplace(s.id, std::move(handle));
  });
  auto queue = agent_cli::make_output_queue();
  auto flusher = agent_cli::flush_messages(state, app, s.id, queue);
  agent_cli::spawn_line_reader(state, app, s.id, child->take_stdout(), agent_cli::StdoutKind{queue, s.pending});
  agent_cli::spawn_line_reader(state, app, s.id, child->take_stderr(), agent_cli::StderrKind{});
  agent_cli::MonitorContext monitor;
  monitor.app = &app;
  monitor.id = s.id;
  // Moved only after all three pipe ends were taken from it; from here on the monitor owns the
  // child.
  monitor.child = std::move(*child);
  monitor.flags = s.flags;
  monitor.state = &state;
  monitor.flusher = flusher;
  monitor.session_files = options.session_files;
  monitor.guard_key = options.guard_key;
  monitor.started = started;
  agent_cli::spawn_monitor(std::move(monitor));
  return s;
}

}  // namespace agent_cli_test
