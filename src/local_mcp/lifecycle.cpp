/*
 * Starts, watches, restarts and stops MCP servers, with the runtime entry of each id as the shared
 * record of its state. start_once claims an entry, launches without holding it and then publishes
 * the connection; ensure_running wraps this for callers who may find the server running or being
 * started by someone else. Each started server gets a Monitor, a repeating timer pass that notices
 * the end of the connection, clears the entry and schedules a restart after a crash. stop_server
 * only marks and kills, so whoever needs the entry cleared must follow it with wait_until_stopped.
 * The functions that change the registry do so under config_lock.
 */
#include "local_mcp/lifecycle.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "framework/app.h"
#include "framework/timers.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/http.h"
#include "local_mcp/internal/launch.h"
#include "local_mcp/internal/load.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/policy.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/internal/secrets.h"
#include "local_mcp/tools.h"
#include "mcp_names/plugin_server_names.h"

namespace local_mcp {
namespace {

constexpr std::string_view kStillStarting = "Der MCP-Server startet noch.";
constexpr std::string_view kDeclaredInFile =
    "Dieser Server steht in einer mcp.json. Ändere oder entferne ihn dort, die App liest die Datei neu ein.";

std::string switched_off_text(const ServerConfig& config) {
  return fmt::format("Der lokale MCP-Server „{}“ ist ausgeschaltet.", config.name);
}

std::string not_approved_text(const ServerConfig& config) {
  return fmt::format(
      "Der lokale MCP-Server „{}“ aus einer mcp.json ist noch nicht freigegeben. Gib ihn in den Einstellungen unter "
      "„Integrationen“ (Bereich „Auf diesem Gerät“) frei.",
      config.name);
}

// Declared servers run only with the launch settings the user approved; plugin servers come
// approved with their plugin.
bool awaits_approval(const ServerConfig& config) {
  return config.source.has_value() && config.approval != Approval::Approved;
}

// Another thread holds the claim on the server's start.
struct Busy {};
using StartOutcome = std::variant<base::Result<std::shared_ptr<Connection>>, Busy>;

// One attempt at a start, without waiting for anyone. The checks that need no claim come first, so
// a refused server leaves its runtime entry unchanged. Busy means that the entry already had a
// connection or a start under way; the caller decides whether to wait.
StartOutcome start_once(framework::App& app, LocalMcpState& state, const std::string& id) {
  auto found = find_server(app, id);
  if (!found) return base::fail(std::move(found).error());
  const ServerConfig& config = *found;
  if (!config.enabled) return base::fail(switched_off_text(config));
  if (awaits_approval(config)) return base::fail(not_approved_text(config));
  if (auto refusal = org_refusal_at(state, config.name, config.command, config.url)) return base::fail(*refusal);
  // Taken from the same config that is launched, so the stored tools, the entry and the monitor
  // all refer to the settings this process really started with.
  const std::string hash = launch_hash_of(config);

  enum class Claim { Taken, Busy, Closed };
  // Check and claim happen in one with_runtime call, so two callers cannot both see a free entry.
  // Once starting is set, every path below must clear it again, either through fail_start or at
  // admission; otherwise later callers would wait for a start that never ends.
  const Claim claim = state.with_runtime(id, [&](Runtime& r) {
    if (r.connection || r.starting) return Claim::Busy;
    // Nothing may start once switched off or while the program ends.
    if (!state.allowed.load() || state.exiting()) return Claim::Closed;
    r.starting = true;
    r.status = ServerStatus::starting();
    return Claim::Taken;
  });
  if (claim == Claim::Busy) return Busy{};
  if (claim == Claim::Closed) return base::fail(std::string(kSwitchedOff));

  lifecycle_log(app, config.name, "start");
  // Gives the claim back and sets the status in one step, so nobody sees a finished start that
  // still reads as starting.
  auto fail_start = [&](std::string message, ServerStatus status) -> base::Result<std::shared_ptr<Connection>> {
    state.with_runtime(id, [&](Runtime& r) {
      r.starting = false;
      r.status = std::move(status);
    });
    return base::fail(std::move(message));
  };

  // Comes after the claim because keyring calls block; a caller that lost the claim never gets
  // here.
  auto values = gather_values(config);
  if (!values) return fail_start(values.error(), ServerStatus::error(values.error()));
  const LaunchSpec spec{.id = id,
                        .name = config.name,
                        .command = config.command,
                        .args = config.args,
                        .env = std::move(values->env),
                        .headers = std::move(values->headers),
                        .cwd = config.cwd,
                        .url = config.url};
  auto launched = launch(state, app, spec);
  if (!launched) {
    std::string message = std::move(launched).error();
    lifecycle_log(app, config.name, fmt::format("start failed: {}", message));
    // The only thing that tells a sign-in demand from other failures is how its text begins, so
    // launch must pass that text on without putting anything before it. The status is built before
    // message is moved away.
    const bool sign_in = message.starts_with(sign_in_text());
    ServerStatus status = sign_in ? ServerStatus::needs_auth(message) : ServerStatus::error(message);
    return fail_start(std::move(message), std::move(status));
  }

  (void)store_tools(app, state, id, launched->tools, hash);
  auto connection = launched->connection;
  // The second look at the switch. A launch can take long, and the check made at the claim says
  // nothing about now. Checking and publishing in the same with_runtime call leaves no gap in
  // which a switch-off could miss the new connection.
  const bool admitted = state.with_runtime(id, [&](Runtime& r) {
    r.starting = false;
    // Switched off or exit began while the launch ran: the switch-off already cleared every
    // entry and stopped every process it could see, so this one must end here.
    if (!state.allowed.load() || state.exiting()) {
      r.status = ServerStatus::stopped();
      return false;
    }
    r.status = ServerStatus::running();
    r.connection = connection;
    // ensure_running and running_connection compare this hash with the current declaration to
    // notice a process started from older settings.
    r.running_hash = hash;
    r.instructions = launched->instructions;
    return true;
  });
  if (!admitted) {
    // The connection was never put in the entry, so no other function here can reach it, and it
    // has no monitor to end it.
    connection->shutdown_now();
    return base::fail(std::string(kSwitchedOff));
  }
  lifecycle_log(app, config.name, fmt::format("running, {} tools", launched->tools.size()));
  // Started only once the entry holds the connection: record_end ignores an end whose connection
  // is not the entry's.
  spawn_monitor(app, state, id, config.name, connection, launched->tools_changed, hash);
  return connection;
}

std::shared_ptr<Connection> live_connection(LocalMcpState& state, const std::string& id) {
  return state.with_runtime(id, [](Runtime& r) { return r.connection; });
}

// The monitor of one started server; its timer is the only owner.
struct Monitor {
  // app and state are held by reference and must outlive the timer that owns this object.
  framework::App& app;
  LocalMcpState& state;
  std::string id;
  std::string name;
  std::shared_ptr<Connection> connection;
  // Set by the connection's side when the server reports a changed tool list, and taken back by
  // pass.
  std::shared_ptr<std::atomic<bool>> tools_changed;
  // The hash of the settings this process was started with; a tool list refreshed later is stored
  // under it, even if the declaration has changed since.
  std::string launch_hash;
  // Stays 0 until spawn_monitor has stored the id, which can be after the first pass has begun.
  std::atomic<std::uint64_t> timer_id{0};
  bool ended = false;  // touched only by the passes, which never overlap

  void pass();
  // The end of the process: the restart count to wait for, when a restart is due.
  std::optional<std::uint64_t> record_end(bool intended, const std::optional<int>& code);
  void schedule_restart(std::uint64_t earlier);
  // With the id still 0 there is nothing to cancel yet; the next pass finds ended set and tries
  // again.
  void stop_passes() {
    if (const auto timer = timer_id.load()) state.cancel_timer(timer);
  }
};

// One round of supervision: carry through a requested stop, stop an idle server, refresh a changed
// tool list, then check for the end. The end is handled once, and ended keeps later passes from
// recording it again.
void Monitor::pass() {
  if (ended) {
    // The end was handled before this pass's timer was known.
    stop_passes();
    return;
  }
  // An ending asked for is carried through even when the first kill missed.
  if (connection->closed()) connection->kill_tree();
  if (!connection->closed() && base::clock().steady_now() - connection->last_activity() > kIdleStop) {
    lifecycle_log(app, name, "idle stop");
    // Marking it closed first makes the end count as intended, so an idle stop leads to the
    // stopped status and not to a restart.
    connection->set_closed();
    connection->kill_tree();
  }
  // The exchange clears the flag before the listing, so a change reported while the listing runs
  // is picked up by the next pass. If the listing fails, the stored tools stay as they were.
  if (tools_changed->exchange(false)) {
    if (auto tools = list_tools(*connection, name, state, id)) {
      (void)store_tools(app, state, id, *tools, launch_hash);
    }
  }
  const ExitPoll poll = connection->poll_exit();
  if (!poll.ended) return;

  ended = true;
  // Requests still waiting for an answer get none from an ended server, so they are failed now.
  connection->fail_pending();
  // closed() is what separates a stop someone asked for from a crash, and everything that follows
  // depends on it.
  const bool intended = connection->closed();
  const auto restart = record_end(intended, poll.code);
  const std::string code = poll.code ? fmt::format("Some({})", *poll.code) : std::string("None");
  lifecycle_log(app, name, fmt::format("exit {} intended={}", code, intended));
  if (restart) schedule_restart(*restart);
  stop_passes();
}

// Clears the entry and chooses its final status in one with_runtime call. Returns the number of
// earlier crashes when a restart is due, and none after an intended end, when the entry holds
// another connection, or when the delays are used up.
std::optional<std::uint64_t> Monitor::record_end(bool intended, const std::optional<int>& code) {
  const auto& http = connection->http();
  const bool sign_in = intended && http && http->auth_required();
  return state.with_runtime(id, [&](Runtime& r) -> std::optional<std::uint64_t> {
    // A newer start or a switch-off owns the entry now.
    if (r.connection != connection) return std::nullopt;
    r.connection.reset();
    if (intended) {
      r.status = sign_in ? ServerStatus::needs_auth(std::string(sign_in_text())) : ServerStatus::stopped();
      r.restarts = 0;
      return std::nullopt;
    }
    const std::string value = code ? std::to_string(*code) : std::string("unbekannt");
    r.status = ServerStatus::error(fmt::format("Der Server wurde unerwartet beendet (Code {}).", value));
    // The count before this crash is also the index of the delay: the first crash has earlier 0,
    // leaves restarts at 1 and waits kRestartDelays[0]. Once earlier reaches the number of delays
    // there is no entry left, so the server stays in its error state. A successful restart does
    // not reset the count; stop_server, start_inner and an intended end do.
    const std::uint64_t earlier = r.restarts;
    r.restarts = earlier + 1;
    if (earlier >= std::size(kRestartDelays)) return std::nullopt;
    return earlier;
  });
}

void Monitor::schedule_restart(std::uint64_t earlier) {
  // The closure takes the two references and copies of the strings, not this: the monitor's timer
  // is cancelled right after, and the monitor may be gone when the delay is over.
  framework::App& app_ref = app;
  LocalMcpState& state_ref = state;
  auto restart = [&app = app_ref, &state = state_ref, id = id, name = name, earlier] {
    if (!state.allowed.load()) return;
    // Only a server nobody touched since its crash: not started, stopped or switched off.
    const bool untouched = state.with_runtime(
        id, [](Runtime& r) { return !r.connection && !r.starting && r.status.state == ServerStatus::State::Error; });
    if (!untouched) return;
    lifecycle_log(app, name, fmt::format("restart attempt {}", earlier + 1));
    (void)start_server(app, state, id);
  };
  // Valid as an index because record_end returns only values below the number of delays. The
  // callback runs on the blocking pool since start_server blocks.
  state.keep_timer(framework::timers().after(kRestartDelays[earlier], "local-mcp-restart", std::move(restart),
                                             framework::TimerRuns::OnBlockingPool));
}

}  // namespace

// Tries to start at once. If the entry is taken, ensure_running either returns the connection that
// is there or waits for the start under way.
base::Result<std::shared_ptr<Connection>> start_server(framework::App& app, LocalMcpState& state,
                                                       const std::string& id) {
  auto outcome = start_once(app, state, id);
  if (auto* done = std::get_if<0>(&outcome)) return std::move(*done);
  return ensure_running(app, state, id);
}

// Looks without starting or stopping anything. A null connection is a success that means no usable
// process: none is running, a declared server awaits approval, or its process was started from
// other settings.
base::Result<std::shared_ptr<Connection>> running_connection(framework::App& app, LocalMcpState& state,
                                                             const std::string& id) {
  if (!state.allowed.load()) return base::fail(std::string(kSwitchedOff));
  std::optional<std::string> hash;
  if (is_file_server_id(id)) {
    ASSIGN_OR_RETURN(const ServerConfig config, find_server(app, id));
    if (awaits_approval(config)) return nullptr;
    hash = launch_hash_of(config);
  }
  return state.with_runtime(id, [&](Runtime& r) -> std::shared_ptr<Connection> {
    if (!r.connection || (hash && r.running_hash != *hash)) return nullptr;
    return r.connection;
  });
}

// Returns the live connection or brings one up. Declared servers are read anew first, because
// their files can change at any time; for app-managed ones an existing connection is taken as it
// is.
base::Result<std::shared_ptr<Connection>> ensure_running(framework::App& app, LocalMcpState& state,
                                                         const std::string& id) {
  if (!state.allowed.load()) return base::fail(std::string(kSwitchedOff));
  if (is_file_server_id(id)) {
    ASSIGN_OR_RETURN(const ServerConfig config, find_server(app, id));
    const std::string hash = launch_hash_of(config);
    // Two levels of none: the outer one means no connection, the inner one a connection without a
    // recorded hash. The latter also differs from the current hash and so leads to a new start.
    const auto running = state.with_runtime(id, [](Runtime& r) -> std::optional<std::optional<std::string>> {
      if (!r.connection) return std::nullopt;
      return r.running_hash;
    });
    // Comes after reading the entry but before the hash comparison: a process whose declaration
    // lost its approval is stopped and not replaced.
    if (awaits_approval(config)) {
      stop_server(state, id);
      return base::fail(not_approved_text(config));
    }
    if (running && *running != hash) {
      // The declaration changed since this process started.
      stop_server(state, id);
      // The old connection stays in the entry until its monitor clears it; without this wait the
      // loop below could find it and return it.
      wait_until_stopped(state, id);
    }
  }
  // Set once for the whole loop, so losing the claim several times does not lengthen the wait for
  // other callers' starts. It does not limit a launch this caller performs itself.
  const auto deadline = base::clock().steady_now() + kStartWait;
  for (;;) {
    std::shared_ptr<Connection> connection;
    // Settled means that there is a connection or that nobody is starting. In the second case the
    // other start failed or none was made, and this caller tries itself.
    const bool settled = state.changes().wait_until(deadline, [&] {
      return state.with_runtime(id, [&](Runtime& r) {
        connection = r.connection;
        return connection || !r.starting;
      });
    });
    if (connection) return connection;
    if (!settled) return base::fail(std::string(kStillStarting));
    auto outcome = start_once(app, state, id);
    if (auto* done = std::get_if<0>(&outcome)) return std::move(*done);
    // Another caller claimed the start in between: wait for it like the others.
  }
}

// Returns without waiting for the end. Resetting restarts gives the server its full set of restart
// attempts again.
void stop_server(LocalMcpState& state, const std::string& id) {
  auto connection = state.with_runtime(id, [](Runtime& r) {
    r.restarts = 0;
    return r.connection;
  });
  if (connection) {
    // The monitor sees the end and records it as intended.
    connection->set_closed();
    connection->kill_tree();
    return;
  }
  // Without a connection, the stopped status also cancels a pending restart, whose callback goes
  // ahead only if it finds the error status. While a start holds the claim the status is left to
  // start_once.
  state.with_runtime(id, [](Runtime& r) {
    if (!r.starting) r.status = ServerStatus::stopped();
  });
}

void wait_until_stopped(LocalMcpState& state, const std::string& id) {
  (void)state.changes().wait_until(base::clock().steady_now() + kStopWait,
                                   [&] { return live_connection(state, id) == nullptr; });
}

// The timer's callback holds the only lasting reference to the monitor, so cancelling the timer is
// what lets it go. Passes run on the blocking pool because they may list tools.
void spawn_monitor(framework::App& app, LocalMcpState& state, const std::string& id, const std::string& name,
                   std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> tools_changed,
                   const std::string& launch_hash) {
  auto monitor =
      std::make_shared<Monitor>(app, state, id, name, std::move(connection), std::move(tools_changed), launch_hash);
  auto timer = framework::timers().every(
      kMonitorPeriod, kMonitorPeriod, "local-mcp-monitor", [monitor] { monitor->pass(); },
      framework::TimerRuns::OnBlockingPool);
  monitor->timer_id.store(state.keep_timer(std::move(timer)));
}

// Collects the connections first and ends them afterwards. The entries are not changed here, and
// shared ownership keeps each connection alive even if its entry is cleared meanwhile.
void stop_all_processes(LocalMcpState& state) {
  auto connections = state.with_runtimes([](auto& table) {
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& [id, r] : table) {
      if (r.connection) live.push_back(r.connection);
    }
    return live;
  });
  // Outside the lock: each waits for its process.
  for (auto& connection : connections) connection->shutdown_now();
}

// Takes the servers one after another and waits for each, so the waits add up over the list. A
// name that yields no id is skipped.
void stop_plugin_servers(framework::App& app, std::string_view plugin, const std::vector<std::string>& server_names) {
  auto* state = app.state<LocalMcpState>();
  if (!state) return;
  for (const auto& server : server_names) {
    const auto id = mcp_names::plugin_server_id_for(plugin, server);
    if (!id) continue;
    stop_server(*state, *id);
    wait_until_stopped(*state, *id);
  }
}

// Removes an app-managed server along with its secrets; an id already gone from the registry
// counts as success. The stop comes before config_lock is taken, so the lock covers only the
// registry and keyring work.
base::Status remove_inner(framework::App& app, LocalMcpState& state, const std::string& id) {
  if (is_file_server_id(id)) return base::fail(std::string(kDeclaredInFile));
  stop_server(state, id);
  std::lock_guard lock(state.config_lock());
  ASSIGN_OR_RETURN(const auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig stored, read_config_at(path));
  auto it = std::ranges::find(stored.servers, id, &ServerConfig::id);
  if (it == stored.servers.end()) return {};
  const ServerConfig removed = std::move(*it);
  stored.servers.erase(it);
  // Secrets go before the registry is written. If a deletion fails, the file still lists every key
  // name, and a repeated removal can finish, since missing items count as removed.
  for (const auto& key : removed.env_keys) TRY(secret_delete(id, key));
  for (const auto& name : removed.header_keys) TRY(secret_delete(id, std::string(kHeaderKeyPrefix) + name));
  TRY(write_config_at(path, stored));
  lifecycle_log(app, removed.name, "removed");
  return {};
}

// Reads, changes and writes the registry under one hold of config_lock, so no other change made
// under that lock is lost. An unknown app-managed id is not an error.
base::Status store_auto_start(framework::App& app, LocalMcpState& state, const std::string& id, bool on) {
  std::lock_guard lock(state.config_lock());
  ASSIGN_OR_RETURN(const auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig stored, read_config_at(path));
  bool* auto_start = nullptr;
  if (is_file_server_id(id)) {
    // May append a default record to the copy in memory. If the flag already has the wanted value,
    // the function returns before writing and that record is dropped.
    auto_start = &stored.file_state_mut(id).auto_start;
  } else {
    auto it = std::ranges::find(stored.servers, id, &ServerConfig::id);
    if (it == stored.servers.end()) return {};
    auto_start = &it->auto_start;
  }
  if (*auto_start == on) return {};
  *auto_start = on;
  return write_config_at(path, stored);
}

// Returns at once. One thread loads the list, and each server then gets a thread of its own, so a
// slow start does not hold up the others. A failed load starts nothing.
void start_remembered_servers(framework::App& app, LocalMcpState& state) {
  auto body = [&app, &state] {
    auto loaded = load_all(app);
    if (!loaded) return;
    for (const auto& config : loaded->servers) {
      if (state.exiting()) return;
      if (!config.enabled || !config.auto_start || awaits_approval(config)) continue;
      // start_once checks this again; asking here saves the thread and the log line for a server
      // that would be refused.
      if (org_refusal_at(state, config.name, config.command, config.url)) continue;
      try {
        state.threads().start("local-mcp-auto-start-server", [&app, &state, id = config.id, name = config.name] {
          lifecycle_log(app, name, "auto start");
          (void)ensure_running(app, state, id);
        });
      } catch (const std::system_error&) {
        // No thread for this server: it stays down until started by hand.
      }
    }
  };
  try {
    state.threads().start("local-mcp-auto-start", std::move(body));
  } catch (const std::system_error&) {
    // No thread: the remembered servers stay down until started by hand.
  }
}

// A start the user asked for: the crash count begins at zero, and auto-start is remembered only
// once the server runs, so a failed start leaves the flag as it was. The config is read again
// afterwards so that the returned view shows the flag and tools just stored.
base::Result<std::string> start_inner(framework::App& app, LocalMcpState& state, const std::string& id) {
  state.with_runtime(id, [](Runtime& r) { r.restarts = 0; });
  TRY(ensure_running(app, state, id));
  TRY(store_auto_start(app, state, id, true));
  ASSIGN_OR_RETURN(const ServerConfig config, find_server(app, id));
  return view_of(state, config).dump();
}

// keep_auto_start leaves the registry alone, so the server comes back at the next automatic start
// if it was marked for it.
base::Status stop_inner(framework::App& app, LocalMcpState& state, const std::string& id, bool keep_auto_start) {
  stop_server(state, id);
  if (!keep_auto_start) TRY(store_auto_start(app, state, id, false));
  return {};
}

}  // namespace local_mcp
