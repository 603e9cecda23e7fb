#pragma once
// Allow-listed development servers: each runs in a process group of its own with its two
// output streams read line by line into a ring of the newest 1000 lines and into batched
// "code-dev-log" events; the first loopback address it prints is announced once; a monitor
// waits on its pidfd and its stop descriptor, performs stop requests and announces the end.
// The registry owns these threads and joins them when it goes. A server ends with its whole
// session: a stop kills all of it, and what a server left running when it ended by itself is
// stopped before it is reaped. Preview servers share the registry.
//
// Thread-safety: DevServerState's registry lock guards the map only; each server's child has its own
// lock (poll, kill and reap happen under it, so no signal reaches a reused id). Order: the
// registry, then a child. A server's log ring and its address each sit behind their own lock.

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "platform/process/spawn.h"
#include "processes/code_process.h"
#include "terminals/internal/pty_support.h"

namespace framework {
class App;
}
namespace workspace_access {
class ZorivuState;
}

namespace terminals {

inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::size_t kMaxRawLine = 65536;
inline constexpr std::string_view kNotRunning = "Der Dev-Server läuft nicht mehr (bereits beendet oder unbekannt).";
inline constexpr std::string_view kAllowList[] = {"npm", "pnpm",   "yarn",    "bun",   "deno", "node",
                                                  "npx", "python", "python3", "cargo", "go",   "make",
                                                  "php", "ruby",   "bundle",  "rails"};

struct DevHandle {
  std::string cwd;
  std::string command;
  std::shared_ptr<processes::SharedChild> child;
  std::shared_ptr<base::CancelFlag> stop;  // its descriptor wakes the monitor
  std::shared_ptr<std::atomic<bool>> exited;
};

struct DevServerInfo {
  std::string id, cwd, command;
};

struct LogLine {
  std::string text;
  std::string_view stream;  // "stdout" or "stderr"
  bool replaceable = false;
};

struct LogSlice {
  std::vector<LogLine> lines;
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  std::uint64_t dropped = 0;
};

class LogRing {
 public:
  void push(std::string_view stream, std::string text, bool replaceable);
  [[nodiscard]] std::vector<LogLine> tail(std::size_t n, std::optional<std::string_view> filter) const;
  [[nodiscard]] LogSlice since(std::uint64_t cursor, std::size_t max) const;
  // The line feed after a carriage return: that stream's last line is final after all.
  void settle_last(std::string_view stream);
  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] const std::deque<LogLine>& lines() const { return lines_; }

 private:
  std::deque<LogLine> lines_;
  std::uint64_t total_ = 0;
};

// A value written once (the exit code), read by anyone; its descriptor becomes readable once
// it is written, so a wait for the end polls it instead of looking now and then.
class ExitCell {
 public:
  // Keeps the first code given; later ones change nothing.
  void set_once(std::optional<int> code) {
    code_.with_lock([&](auto& held) {
      if (!held) held = code;
    });
    ended_.store(true);
  }
  [[nodiscard]] int fd() const { return ended_.fd(); }
  [[nodiscard]] int poll_limit(int wanted_ms) const { return ended_.poll_limit(wanted_ms); }
  // Nothing before the end; then the exit code, itself nothing after an end by a signal.
  [[nodiscard]] std::optional<std::optional<int>> get() const {
    return code_.with_lock([](const auto& held) { return held; });
  }

 private:
  mutable base::Guarded<std::optional<std::optional<int>>> code_;
  base::CancelFlag ended_;
};

struct DevLaunch {
  std::string program;
  std::string cwd_label;
  std::string command_label;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // The folder opened (see terminals/working_folder.h), which the child changes into instead of
  // `cwd`; borrowed for the spawn only. -1: `cwd` by name, for a folder no one else can swap.
  int cwd_fd = -1;
};

struct DevSpawn {
  std::string id;
  std::shared_ptr<base::Guarded<LogRing>> logs;
  std::shared_ptr<ExitCell> exit;
  std::shared_ptr<base::Guarded<std::optional<std::string>>> url;  // the first loopback address printed
};

class DevServerState {
 public:
  DevServerState() = default;
  // Stops every server, ends the readers and joins every thread.
  ~DevServerState();
  DevServerState(const DevServerState&) = delete;
  DevServerState& operator=(const DevServerState&) = delete;

  using Servers = std::map<std::string, DevHandle>;
  // The running servers, shared with their threads.
  struct Shared {
    base::Guarded<Servers> servers;
    // Readable once the registry goes: the readers end then.
    platform::process::Fd closing{::eventfd(0, EFD_CLOEXEC)};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<terminals::EventSink> events = std::make_shared<terminals::EventSink>();
  // The empty ZDOTDIR given to servers; bound at start-up (without it servers get none).
  std::function<std::filesystem::path()> zdotdir;
  // Each server's monitor, and a reader and a flusher per stream; last, so they are joined
  // while the rest still stands.
  base::ThreadGroup threads;
};

// Registered servers, in map order.
[[nodiscard]] std::vector<DevServerInfo> code_dev_status(DevServerState& state);
[[nodiscard]] base::Status code_dev_stop(DevServerState& state, const std::string& id);
bool request_stop(DevServerState& state, const std::string& id);
// The same on the shared map alone, for an owner that may outlive the state.
bool request_stop(DevServerState::Shared& shared, const std::string& id);
// Stops and reaps every registered server before it returns.
void stop_all_processes(DevServerState& state);

// The checks of the command and its arguments, before the folder is looked at.
[[nodiscard]] base::Status check_command(std::string_view command, const std::vector<std::string>& args);
[[nodiscard]] base::Result<DevServerInfo> start_inner(DevServerState& state,
                                                      const workspace_access::ZorivuState& access,
                                                      const std::string& cwd, const std::string& command,
                                                      const std::vector<std::string>& args);
[[nodiscard]] base::Result<DevSpawn> spawn_dev_server(DevServerState& state, DevLaunch launch);

// Escape sequences removed as a log line shows them.
[[nodiscard]] std::string strip_ansi(std::string_view text);
// The first loopback address, without trailing ":", ";", "," and ".".
[[nodiscard]] std::optional<std::string> extract_url(std::string_view text);

// Cuts a byte stream into raw lines: at a line feed or carriage return (kept), or at
// kMaxRawLine bytes, backing off to the start of a character that would be split there.
class LineCutter {
 public:
  // Feeds bytes; calls `line` for every raw line completed.
  template <class F>
  void feed(std::string_view bytes, F&& line) {
    for (char c : bytes) {
      pending_ += c;
      if (c == '\n' || c == '\r') {
        line(std::string_view(pending_));
        pending_.clear();
      } else if (pending_.size() >= kMaxRawLine) {
        cut(line);
      }
    }
  }
  template <class F>
  void finish(F&& line) {
    if (!pending_.empty()) line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  template <class F>
  void cut(F&& line) {
    const std::size_t keep = boundary_before_end();
    std::string rest = pending_.substr(keep);
    pending_.resize(keep);
    line(std::string_view(pending_));
    pending_ = std::move(rest);
  }
  [[nodiscard]] std::size_t boundary_before_end() const;
  std::string pending_;
};

}  // namespace terminals
