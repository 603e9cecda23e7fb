#pragma once
// The local MCP client's shared state: the table of per-server runtime entries, the registry
// lock, the organisation's list and the two switches; and the records several facilities share
// (ServerStatus, McpTool, Runtime).
//
// Thread-safety: every member is safe from any thread. The runtime table, the registry lock and
// the organisation list each have their own lock; none is held while another is taken, nor
// across a launch, a kill, a wait, a keyring call, network or file work. Waiting for a change of
// an entry (a start under way, a stop) is a wait on `changes()`, which every change of an
// entry's connection or `starting` wakes, and which a FakeClock's advance wakes too.
//
// Ownership: LocalMcpState owns every thread and timer of the subsystem (stream readers, the
// monitors' timers, restart delays, the auto-start and policy threads); `shutdown()` cancels the
// timers and joins the threads. The exit step calls stop_all_processes first, so every reader
// has seen its end of input by then.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "framework/timers.h"

namespace local_mcp {

class Connection;

// What the front end shows of a server.
struct ServerStatus {
  enum class State { Stopped, Starting, Running, Error, NeedsAuth };
  State state = State::Stopped;
  std::string message;  // Error and NeedsAuth only

  static ServerStatus stopped() { return {}; }
  static ServerStatus starting() { return {State::Starting, {}}; }
  static ServerStatus running() { return {State::Running, {}}; }
  static ServerStatus error(std::string text) { return {State::Error, std::move(text)}; }
  static ServerStatus needs_auth(std::string text) { return {State::NeedsAuth, std::move(text)}; }
  bool operator==(const ServerStatus&) const = default;
};
// {"state":"stopped"|"starting"|"running"} or {"state":"error"|"needs-auth","message":…}.
[[nodiscard]] nlohmann::ordered_json status_json(const ServerStatus& status);

// One tool of a server: listed, cached in the registry ("cachedTools"), shown.
struct McpTool {
  std::string name;
  std::string exposed_name;
  std::string description;
  nlohmann::json input_schema;
  bool read_only = false;
  bool always_load = false;
  bool operator==(const McpTool&) const = default;
};
// The six keys in their order: name, exposedName, description, inputSchema, readOnly, alwaysLoad.
[[nodiscard]] nlohmann::ordered_json tool_json(const McpTool& tool);
// One element of a stored "cachedTools" list: an object (name, exposedName, inputSchema required;
// description, readOnly, alwaysLoad optional; a repeated key refused) or an array of four to six
// values in that order. The error is the reader's text naming the key ("missing field `name`").
// `text` is the element's JSON text as it stands in the file (already scanned).
[[nodiscard]] base::Result<McpTool> tool_from_stored(std::string_view text);

// The entry of one server id.
struct Runtime {
  ServerStatus status;
  std::deque<std::string> stderr_tail;  // newest last, at most kStderrTailLines
  std::optional<std::string> running_hash;
  std::optional<std::string> instructions;
  std::shared_ptr<Connection> connection;
  std::uint64_t restarts = 0;
  bool starting = false;
};
inline constexpr std::size_t kStderrTailLines = 2000;

// The organisation's allow or block list, kept as received.
struct OrgServerList {
  enum class Mode { Allow, Block };
  Mode mode = Mode::Allow;
  std::vector<std::string> servers;
  bool operator==(const OrgServerList&) const = default;
};

// A clock-aware change signal: waiters wake on notify() and on every FakeClock advance, then
// look again at what they wait for with base::clock().
class Changes {
 public:
  Changes();
  ~Changes();
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;
  void notify();
  // Blocks until done() is true (checked first and after each wake) or base::clock() passes
  // `deadline`; whether done() became true.
  bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

 private:
  // Shared with the clock's listener, which an advance already under way may still call after
  // this object is gone.
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t generation = 0;
    void notify();
  };
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::uint64_t listener_ = 0;
};

class LocalMcpState {
 public:
  LocalMcpState();
  ~LocalMcpState();
  LocalMcpState(const LocalMcpState&) = delete;
  LocalMcpState& operator=(const LocalMcpState&) = delete;

  // fn(entry) under the table lock; the entry is made with its defaults when the id has none.
  // Every change of `connection` or `starting` made inside wakes changes(); a look that changes
  // neither wakes nobody, so a waiter may look from inside its wait.
  template <class F>
  decltype(auto) with_runtime(const std::string& id, F&& fn) {
    struct Notify {
      Changes& c;
      bool changed = false;
      ~Notify() {
        if (changed) c.notify();
      }
    } notify{changes_};
    return runtimes_.with_lock([&](auto& table) -> decltype(auto) {
      Runtime& entry = table[id];
      struct Watch {
        const Runtime& entry;
        const Connection* connection;
        bool starting;
        bool& changed;
        ~Watch() { changed = entry.connection.get() != connection || entry.starting != starting; }
      } watch{entry, entry.connection.get(), entry.starting, notify.changed};
      return std::forward<F>(fn)(entry);
    });
  }
  // fn(table) under the table lock, for the few actions on all entries (stop all, switch-off).
  template <class F>
  decltype(auto) with_runtimes(F&& fn) {
    struct Notify {
      Changes& c;
      ~Notify() { c.notify(); }
    } notify{changes_};
    return runtimes_.with_lock(std::forward<F>(fn));
  }
  // Removes the entry (the connection test's temporary one).
  void remove_runtime(const std::string& id);

  // Held across each read-modify-write of the registry file; guards no data.
  std::mutex& config_lock() { return config_lock_; }

  // The organisation's list; fn(optional list) under its lock.
  template <class F>
  decltype(auto) with_org_policy(F&& fn) {
    return org_policy_.with_lock(std::forward<F>(fn));
  }

  std::atomic<bool> allowed{false};
  std::atomic<bool> private_only{true};

  Changes& changes() { return changes_; }
  // Threads of the subsystem (readers, auto-start, policy); start() throws when none can start.
  base::ThreadGroup& threads() { return threads_; }
  // Keeps a timer (a monitor's pass, a restart delay) until it is cancelled at shutdown or by
  // cancel_timer; timers that have fired are dropped as new ones are kept. The id (never 0)
  // lets a repeating timer end itself from inside its callback.
  std::uint64_t keep_timer(framework::Timer timer);
  // Cancels a kept timer; from inside its own callback it only stops later calls.
  void cancel_timer(std::uint64_t id);
  // Exit began: nothing starts any more, a start that completes is shut down at once, and the
  // stream readers stop waiting (they include exit_flag().fd() in their polls).
  void begin_exit() { exit_flag_.store(true); }
  [[nodiscard]] bool exiting() const { return exit_flag_.load(); }
  const base::CancelFlag& exit_flag() const { return exit_flag_; }
  // Cancels every timer and joins every thread; the exit step calls begin_exit(),
  // stop_all_processes, then this.
  void shutdown();

 private:
  base::Guarded<std::map<std::string, Runtime>> runtimes_;
  std::mutex config_lock_;
  base::Guarded<std::optional<OrgServerList>> org_policy_;
  Changes changes_;
  struct KeptTimer {
    std::uint64_t id = 0;
    framework::Timer timer;
  };
  base::Guarded<std::vector<KeptTimer>> timers_;
  std::atomic<std::uint64_t> next_timer_id_{1};
  base::CancelFlag exit_flag_;
  base::ThreadGroup threads_;
};

}  // namespace local_mcp
