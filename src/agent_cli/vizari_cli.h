#pragma once
// Agent program sessions: the registry of running sessions, one running session's handle, the
// threads that carry a session (stdin writer, stdout and stderr readers, output flusher,
// monitor), the stdin queue the stdin gate feeds, the pending permission requests the stdout
// reader records, and stopping sessions (kill, evict, stop at exit).
//
// Thread-safety: VizariCliState guards each of its parts with its own lock. Lock order: the
// registry lock is held only for a lookup, an insert or a removal, never together with the
// crash guard's lock or a session's pending-permission lock. The monitor of a session is the
// only one that reaps its child and the only one that removes the session from the registry;
// it sets `exited` under the registry lock before it reaps, so kill, evict and stop-all (which
// read `exited` under that lock) never signal a group whose leader was reaped. A process that
// left the group may keep the output pipes open after the program ended: about 2 s after the
// end the monitor stops the session's readers on our side, so every session thread ends and the
// state's destructor (which kills what runs and joins) cannot hang on it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_access/access_env.h"
#include "agent_cli/internal/vizari_cli_crash_guard.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "platform/process/spawn.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}

namespace agent_cli {

// Which product a session serves.
enum class Product { Code, Zorivu };

// ---- Pending permission requests -------------------------------------------------------------

// What the program asked permission for.
struct PendingTool {
  std::string tool_name;
  std::optional<std::string> path;
  std::optional<std::string> command;  // Bash and Monitor only
  std::optional<std::string> pattern;
};

// One session's open permission requests, at most 512 (recording a 513th forgets the oldest).
// Not synchronised: the session keeps it behind its own lock (CliHandle::pending).
class PendingPermissions {
 public:
  static constexpr std::size_t kMaxPending = 512;
  // Stores under the id; a known id keeps its place in the order.
  void insert(const std::string& request_id, PendingTool tool);
  // Removes and gives the record of the id, if any.
  std::optional<PendingTool> take(const std::string& request_id);
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool contains(const std::string& request_id) const { return map_.count(request_id) != 0; }

 private:
  std::map<std::string, PendingTool> map_;
  std::deque<std::string> order_;  // oldest first
};

using SharedPending = std::shared_ptr<base::Guarded<PendingPermissions>>;

// The fields of a tool's input that name what it touches; nothing for other tools.
[[nodiscard]] std::optional<std::string_view> path_field(std::string_view tool_name);       // write tools
[[nodiscard]] std::optional<std::string_view> read_path_field(std::string_view tool_name);  // read tools
[[nodiscard]] std::optional<std::string_view> pattern_field(std::string_view tool_name);
// Bash and Monitor: the tools whose input names a command.
[[nodiscard]] bool is_command_tool(std::string_view tool_name);

// Records a "can_use_tool" control request, forgets a "control_cancel_request"; every other line
// costs a substring search only. Never fails.
void observe_cli_line(std::string_view line, base::Guarded<PendingPermissions>& pending);
// How many lines observe_cli_line has parsed as JSON in this process (for the output benchmark).
[[nodiscard]] std::uint64_t observed_line_parses();

// ---- The stdin queue ---------------------------------------------------------------------------

class StdinQueue;  // 256 lines between the stdin gate and the writer thread

// A sending end of a session's stdin queue. Copies share the queue; when the last sending end is
// gone the queue is closed and the writer closes the program's standard input.
class StdinSender {
 public:
  StdinSender() = default;
  explicit StdinSender(std::shared_ptr<StdinQueue> queue);
  StdinSender(const StdinSender&);
  StdinSender& operator=(const StdinSender&);
  StdinSender(StdinSender&&) noexcept;
  StdinSender& operator=(StdinSender&&) noexcept;
  ~StdinSender();
  [[nodiscard]] const std::shared_ptr<StdinQueue>& queue() const { return queue_; }

 private:
  void release();
  std::shared_ptr<StdinQueue> queue_;
};

// One line into the stdin queue, without waiting. The writer adds the line feed.
// "Die Vizari-CLI nimmt gerade keine Eingaben an." when 256 lines wait;
// "Vizari-CLI-Sitzung nicht gefunden." when the queue is closed.
[[nodiscard]] base::Status queue_line(const StdinSender& sender, std::string line);

// ---- The registry ------------------------------------------------------------------------------

// Flags a session shares with its monitor.
struct SessionFlags {
  std::atomic<bool> exited{false}, killed{false}, evicted{false};
};

// One running session, stored under its id.
struct CliHandle {
  StdinSender stdin;
  std::vector<std::filesystem::path> roots;  // working folder first, then the additional folders
  std::optional<pid_t> pgid;
  std::shared_ptr<SessionFlags> flags;
  SharedPending pending;
  workspace_core::Scope scope = workspace_core::Scope::Code;
  model_access::AccessKind access_kind = model_access::AccessKind::Subscription;
};

class SessionStop;  // ends a session's readers that a leftover process keeps from their end

// The managed state of the agent program sessions.
class VizariCliState {
 public:
  VizariCliState() = default;
  VizariCliState(const VizariCliState&) = delete;
  VizariCliState& operator=(const VizariCliState&) = delete;
  // Kills what still runs and joins every session thread.
  ~VizariCliState();

  base::Guarded<std::map<std::string, CliHandle>> sessions;
  base::Guarded<agent_cli::CrashGuard> crash_guard;
  // Serialises the session-metadata file; guards no data in memory.
  [[nodiscard]] std::unique_lock<std::mutex> lock_store() { return std::unique_lock(store_lock_); }
  // Owner of every session thread (writer, readers, flusher, monitor).
  base::ThreadGroup& threads() { return threads_; }

  // The stop switch the readers and the monitor of session `id` share; made on first use.
  [[nodiscard]] std::shared_ptr<SessionStop> session_stop(const std::string& id);
  void forget_session_stop(const std::string& id);

  // The next session id: "1", "2", ... never repeated within the application's run.
  [[nodiscard]] std::string next_session_id() { return std::to_string(next_session_.fetch_add(1)); }
  // The application's prompt folder is emptied by its first writer; concurrent first writers
  // wait for that one.
  std::once_flag& prompt_folder_emptied() { return prompt_folder_emptied_; }

 private:
  std::atomic<std::uint64_t> next_session_{1};
  std::once_flag prompt_folder_emptied_;
  std::mutex store_lock_;  // guards vizari-cli-sessions.json on disk
  base::Guarded<std::map<std::string, std::shared_ptr<SessionStop>>> stops_;
  base::ThreadGroup threads_;
};

// ---- Session threads ---------------------------------------------------------------------------

class OutputQueue;  // 256 lines between the stdout reader and the flusher (blocking send)

// Creates the stdin queue and starts the writer on the program's standard input.
[[nodiscard]] StdinSender spawn_writer(VizariCliState& state, base::UniqueFd stdin_fd);

// The output queue; the stdout reader gets the only sending end.
[[nodiscard]] std::shared_ptr<OutputQueue> make_output_queue();

// What a line reader does with a line.
struct StdoutKind {
  std::shared_ptr<OutputQueue> queue;
  SharedPending pending;
};
struct StderrKind {};

// Starts a line reader on the read end of the program's standard output (StdoutKind) or
// standard error (StderrKind).
void spawn_line_reader(VizariCliState& state, framework::App& app, std::string id, base::UniqueFd stream,
                       StdoutKind kind);
void spawn_line_reader(VizariCliState& state, framework::App& app, std::string id, base::UniqueFd stream,
                       StderrKind kind);

// A started flusher, joined (with a limit) by the monitor.
class FlusherHandle {
 public:
  FlusherHandle() = default;
  explicit FlusherHandle(std::shared_ptr<base::CancelFlag> done) : done_(std::move(done)) {}
  // Waits until the flusher has ended or `limit` has passed; whether it ended.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<base::CancelFlag> done_;
};

// Starts the flusher that emits "vizari-cli-message" batches from the output queue.
[[nodiscard]] FlusherHandle flush_messages(VizariCliState& state, framework::App& app, std::string id,
                                           std::shared_ptr<OutputQueue> queue);

// Everything the monitor owns.
struct MonitorContext {
  framework::App* app = nullptr;
  std::string id;
  platform::process::Child child;
  std::shared_ptr<SessionFlags> flags;
  VizariCliState* state = nullptr;
  FlusherHandle flusher;
  std::vector<std::filesystem::path> session_files;
  std::string guard_key;
  std::chrono::steady_clock::time_point started;  // base::clock().steady_now()
};

// Starts the monitor; called last, after the session is registered.
void spawn_monitor(MonitorContext context);

// Kills the group of a child that could not be registered, then the child, and reaps it.
void kill_unregistered(platform::process::Child& child);

// Stop one session; both always succeed, also for an unknown id. The exit event follows from
// the monitor with reason "killed" / "evicted".
void vizari_cli_kill(VizariCliState& state, std::string_view id);
void vizari_cli_evict(VizariCliState& state, std::string_view id);

// At exit: SIGKILL to every session's group, the application's credential folder removed, then
// waits (bounded) for the monitors to finish.
void stop_all_processes(VizariCliState& state, const framework::App& app);

// ---- Spawning ------------------------------------------------------------------------------------

// 1 to 200 bytes of A-Z a-z 0-9 . _ : -
[[nodiscard]] bool is_session_key(std::string_view text);
// 36 bytes, hyphens at 8, 13, 18, 23, hex digits of either case elsewhere.
[[nodiscard]] bool is_uuid(std::string_view text);

}  // namespace agent_cli
