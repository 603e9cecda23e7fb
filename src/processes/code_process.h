#pragma once
// Child-process helpers every family of children uses (environment scrubbing, start-up-file
// variables, kill-and-reap), and the registry of background command runs: runs that outlived
// their foreground wait keep running here, each watched by a monitor thread that reads its
// output, enforces the time limit, performs kills and stops and announces the end with
// "code-command-exit". The registry owns the monitors and joins them. A run ends with its
// whole session: what it left running is stopped before its leader is reaped.
//
// Thread-safety: the helpers touch only what they are given. CodeProcState guards its map with
// one lock; each run's child has its own lock (polling, signalling and reaping happen under it,
// so no signal reaches a reused id); each capture has its own. Order: the registry lock, then a
// child's or a capture's lock; monitors take the registry lock last and alone. Only a run's
// monitor reaps its child; kills and stops are requests the monitor carries out.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "platform/process/spawn.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}
namespace tool_output {
class EntryWriter;
}
namespace processes {
struct DrainedOutput;
}

namespace processes {

// Removes every variable of this process's environment (as it is now) whose ASCII-upper-cased
// name contains TOKEN, SECRET, PASSWORD, PASSWD, APIKEY, API_KEY, PRIVATE_KEY, CREDENTIAL or
// ACCESS_KEY, begins with AWS_, OP_ or GH_, or ends with _KEY, from the command's environment.
// A name that is not UTF-8 stays; what the caller sets afterwards is never looked at.
void remove_sensitive_env(platform::process::SpawnOptions& command);
[[nodiscard]] bool is_sensitive_env_name(std::string_view name);
// Unsets BASH_ENV and ENV, sets ZDOTDIR (the empty start-up folder), so shells read no
// start-up files.
void remove_startup_file_env(platform::process::SpawnOptions& command, const std::filesystem::path& zdotdir);
// SIGKILL to the child's whole session, then reap; failures passed over.
void kill_and_reap(platform::process::Child& child);
// 'text' with every ' as '\'' (invalid UTF-8 replaced).
[[nodiscard]] std::string sh_quote(std::string_view text);

// What a child's session gets between the first signal (SIGTERM; SIGHUP for a terminal) and
// SIGKILL, when its run ends or the program exits.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// A child shared between its run's owner and the monitor, reached only under its own lock.
using SharedChild = base::Guarded<platform::process::Child>;

// What a run carries into the background.
struct BackgroundExtras {
  std::optional<std::filesystem::path> cwd_file;
  std::optional<std::chrono::steady_clock::duration> runtime_limit;
  std::shared_ptr<tool_output::EntryWriter> spill;
};

struct ProcHandle {
  std::string command_line;
  std::string cwd;
  std::shared_ptr<SharedChild> child;
  std::shared_ptr<std::atomic<bool>> kill_requested;  // kill at once
  std::shared_ptr<std::atomic<bool>> stop_requested;  // SIGTERM, then SIGKILL after kStopGrace
  std::shared_ptr<base::WakeFd> wake;                 // set with either request: ends the monitor's wait
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<processes::DrainedOutput> stdout_capture;
  std::shared_ptr<processes::DrainedOutput> stderr_capture;
  workspace_core::Scope scope = workspace_core::Scope::Code;
};

struct BackgroundCommandInfo {
  std::string process_id;
  std::string command_line;
  std::string cwd;
};

struct BackgroundOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
};

// A child's two output pipes and what takes their bytes. No thread of its own reads them: the
// child's waiter polls them together with the child's pidfd.
class RunOutput {
 public:
  using Sink = std::function<void(std::string_view bytes)>;
  RunOutput(platform::process::Fd out, platform::process::Fd err, Sink on_out, Sink on_err);
  // The pipes feed the run's captures.
  RunOutput(platform::process::Fd out, platform::process::Fd err, std::shared_ptr<processes::DrainedOutput> out_capture,
            std::shared_ptr<processes::DrainedOutput> err_capture);

  // One wait of at most timeout_ms (-1: none) for the child's pidfd, a pipe or `wake_fd`; what
  // the pipes hold goes to the sinks, a pipe at its end is closed.
  void wait_once(int pidfd, int timeout_ms, int wake_fd = -1);
  // The waits so far, for telling that a waiter blocks until something happens.
  [[nodiscard]] std::uint64_t waits() const { return waits_.load(); }
  // Reads until both pipes have ended, at most until `until`: what the child's last processes
  // wrote before they ended is kept.
  void drain(std::chrono::steady_clock::time_point until);

 private:
  static void read_ready(platform::process::Fd& fd, const Sink& sink);

  platform::process::Fd out_, err_;
  Sink on_out_, on_err_;
  std::atomic<std::uint64_t> waits_{0};
};

class CodeProcState {
 public:
  CodeProcState() = default;
  CodeProcState(const CodeProcState&) = delete;
  CodeProcState& operator=(const CodeProcState&) = delete;

  // Stops every run and joins its monitor.
  ~CodeProcState();

  // Takes ownership of the run and starts its monitor; the process id text, or an error when
  // the monitor cannot start (the group is killed then, nothing stays registered).
  [[nodiscard]] base::Result<std::string> register_and_monitor(framework::App& app, std::shared_ptr<SharedChild> child,
                                                               std::shared_ptr<processes::DrainedOutput> out,
                                                               std::shared_ptr<processes::DrainedOutput> err,
                                                               std::shared_ptr<RunOutput> pipes,
                                                               std::string command_line, std::string cwd,
                                                               workspace_core::Scope scope, BackgroundExtras extras);

  [[nodiscard]] std::vector<BackgroundCommandInfo> list(workspace_core::Scope scope) const;
  [[nodiscard]] base::Result<BackgroundOutput> output(workspace_core::Scope scope, const std::string& id) const;
  bool kill(workspace_core::Scope scope, const std::string& id);
  // Asks every monitor to end its run's session (SIGTERM, SIGKILL after kStopGrace); they
  // then report "killed" and deregister. Does not wait: wait_idle does.
  void stop_all_processes();
  // Blocks until no monitor runs any more, at most `limit`; true when all ended.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  friend struct MonitorAccess;
  void monitor(framework::App& app, std::string id, ProcHandle handle, RunOutput& pipes, BackgroundExtras extras,
               const std::atomic<bool>& limit_reached);
  void remove(const std::string& id);

  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, ProcHandle> entries_;
  // One monitor per run; last, so it is joined while the registry still stands.
  base::ThreadGroup monitors_;
};

inline constexpr std::string_view kBackgroundGone =
    "Der Hintergrundprozess läuft nicht mehr (bereits beendet oder unbekannt).";

}  // namespace processes
