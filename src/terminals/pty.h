#pragma once
// Terminal tabs: interactive shells on pseudo-terminals in folders of the code scope. Each tab
// has one thread, a poll loop that writes the user's keystrokes from a bounded queue, feeds what
// the shell writes into the transcript and batches it into "code-pty-output" events (at most
// every 16 ms), and when the shell ends announces "code-pty-exit". PtyState owns the loops: its
// destructor hangs up every tab and joins them. The tab list and the redacted transcript read
// for the assistant are here too.
//
// A tab ends with its whole session: when its shell ends, or the tab is killed or hung up, what
// is left in the session is hung up (SIGHUP, SIGKILL after a grace) before the shell is reaped.
//
// Thread-safety: PtyState's map lock is taken first; a tab's master or child lock only inside
// it; a tab's buffer lock alone. Only the tab's loop reaps the shell; signals go out under the
// child mutex, where a reaped shell takes none, so no signal reaches a reused process id.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "platform/process/spawn.h"
#include "processes/code_process.h"
#include "terminals/internal/pty_support.h"
#include "terminals/internal/terminal_buffer.h"

namespace framework {
class App;
}
namespace workspace_access {
class ZorivuState;
}

namespace terminals {

inline constexpr std::size_t kMaxWriteBytes = 1048576;
inline constexpr std::size_t kInputQueue = 512;
inline constexpr std::size_t kOutputQueue = 64;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kEmitAtOnce = 65535;  // pending bytes above this leave at once

// A tab's master side. Its descriptor never changes once made; the loop reads and writes it
// without the lock, size changes and group queries go through with_lock.
class Master {
 public:
  explicit Master(platform::process::Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(fd_.get());
  }

 private:
  std::mutex mutex_;  // orders the ioctls on fd_
  const platform::process::Fd fd_;
};

// A tab's transcript: fed by its loop, read for the assistant.
using Buffer = base::Guarded<terminals::TerminalBuffer>;

struct PtyHandle {
  std::shared_ptr<Channel<std::string>> input;
  std::string cwd;
  std::string shell;
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
  std::shared_ptr<Master> master;
  std::shared_ptr<processes::SharedChild> killer;
  std::shared_ptr<std::atomic<bool>> exited;
  std::shared_ptr<Buffer> buffer;
  std::uint64_t last_input = 0;
  // An eventfd that wakes the loop to end the tab although its shell still runs.
  std::shared_ptr<platform::process::Fd> hang_up;
  // An eventfd that wakes the loop for input queued while it waited.
  std::shared_ptr<platform::process::Fd> input_ready;
};

class PtyState {
 public:
  PtyState() = default;
  ~PtyState();
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;

  using Tabs = std::map<std::string, PtyHandle>;
  // The open tabs, shared with their loops.
  using Shared = base::Guarded<Tabs>;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<EventSink> events = std::make_shared<EventSink>();
  // The next tab id ("1", "2", ...) and the order of inputs among the application's tabs.
  std::atomic<std::uint64_t> next_id{1}, next_input{1};
  // One loop per tab; last, so it is joined while the rest still stands.
  base::ThreadGroup loops;
};

struct SessionView {
  std::string id;
  std::string cwd;
  std::string shell;
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> foreground;
  std::shared_ptr<Buffer> buffer;
  std::uint64_t last_input = 0;
};

struct TerminalTabInfo {
  std::string id;
  std::optional<std::string> title;
  std::string cwd;
  std::string shell;
  std::optional<std::string> running;
  std::size_t buffered_lines = 0;
  bool is_default = false;
};

[[nodiscard]] base::Result<std::string> spawn_inner(PtyState& state, const workspace_access::ZorivuState& access,
                                                    std::string_view cwd, std::uint16_t rows, std::uint16_t cols,
                                                    const std::optional<std::string>& title);
[[nodiscard]] base::Status code_pty_write(PtyState& state, const std::string& id, std::string data);
[[nodiscard]] base::Status code_pty_resize(PtyState& state, const std::string& id, std::uint16_t rows,
                                           std::uint16_t cols);
void code_pty_kill(PtyState& state, const std::string& id);
// SIGKILL to every process of the tab's session. Called with the tab list locked.
void kill_session(const PtyHandle& handle);
// Hangs up every tab: SIGHUP to its session at once (a shell hands it on to its jobs), and the
// tab's loop kills what is left after the grace. Does not wait: wait_idle does.
void stop_all_processes(PtyState& state);
// Blocks until every tab's loop has ended, at most `limit`.
bool wait_idle(PtyState& state, std::chrono::milliseconds limit);

[[nodiscard]] std::optional<std::int32_t> foreground_group(const PtyHandle& handle);
// The program in the terminal's foreground from /proc; nothing when the shell is in front.
[[nodiscard]] std::optional<std::string> running_program(std::optional<std::uint32_t> pid,
                                                         std::optional<std::int32_t> foreground);
[[nodiscard]] std::vector<SessionView> session_views(PtyState& state);
[[nodiscard]] const SessionView* default_session(const std::vector<SessionView>& views);
[[nodiscard]] std::vector<TerminalTabInfo> list_tabs(PtyState& state);
[[nodiscard]] std::string to_json(const std::vector<TerminalTabInfo>& tabs);
// The TerminalReadResult as JSON text.
[[nodiscard]] base::Result<std::string> read_tab(PtyState& state, const std::optional<std::string>& tab_id,
                                                 std::optional<std::uint32_t> lines,
                                                 const std::optional<std::string>& grep);

// Binds the tab and dev-server events to the application.
void install(framework::App& app);
// Unbinds them once the exit path has stopped every tab and server, so a late thread never
// reaches an application that is going away.
void release(framework::App& app);

}  // namespace terminals
