/*
 * Keeps secrets and start-up files out of child environments, quotes shell text, pumps a child's
 * two pipes and supervises background runs. A run enters through register_and_monitor, which
 * records it in a map, arms its time limit and starts a monitor thread. That thread alternates
 * between checking requests, polling the child and waiting in RunOutput, whose sinks fill the
 * captures. Callers and the timer only set shared flags and then the wake descriptor; the monitor
 * acts on them. At the end it drains the pipes, takes the snapshots, finishes the spill, removes
 * the entry and emits the event, in that order.
 */
#include "processes/code_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/timers.h"
#include "processes/captured_output.h"
#include "tool_output/tool_output.h"

extern char** environ;

namespace processes {

// Case does not matter: "github_token" is matched as GITHUB_TOKEN. The contained words match
// anywhere, so MAX_TOKENS counts too, while the last rule needs the underscore: SSH_KEY matches,
// MONKEY does not.
bool is_sensitive_env_name(std::string_view name) {
  const std::string upper = base::ascii_upper(name);
  static constexpr std::string_view kContains[] = {"TOKEN",   "SECRET",      "PASSWORD",   "PASSWD",    "APIKEY",
                                                   "API_KEY", "PRIVATE_KEY", "CREDENTIAL", "ACCESS_KEY"};
  for (auto part : kContains) {
    if (upper.find(part) != std::string::npos) return true;
  }
  if (upper.starts_with("AWS_") || upper.starts_with("OP_") || upper.starts_with("GH_")) return true;
  return upper.ends_with("_KEY");
}

void remove_sensitive_env(platform::process::SpawnOptions& command) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' is taken whole as the name, since find then gives npos; one that begins
    // with '=' has an empty name and is skipped.
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.empty() || !base::is_valid_utf8(name)) continue;
    if (is_sensitive_env_name(name)) command.env.unset(name);
  }
}

// Each shell has its own hook: bash reads BASH_ENV for scripts, a POSIX sh reads ENV when
// interactive, and zsh looks for the user's files in ZDOTDIR instead of the home folder.
void remove_startup_file_env(platform::process::SpawnOptions& command, const std::filesystem::path& zdotdir) {
  command.env.unset("BASH_ENV");
  command.env.unset("ENV");
  command.env.set("ZDOTDIR", zdotdir.native());
}

void kill_and_reap(platform::process::Child& child) { child.kill_and_reap(); }

std::string sh_quote(std::string_view text) {
  std::string lossy = base::utf8_lossy(text);
  std::string out = "'";
  for (char c : lossy) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
    // and reopens: it's becomes 'it'\''s'. Empty text still gives one word, ''.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

namespace {

// What the monitor learned about the end of the run.
struct Ending {
  // True for a kill, a stop or the time limit. The two fields below then stay empty and are
  // reported as null.
  bool killed = false;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// exitCode and signal are present even when null; outputId and runtimeLimit appear only when they
// apply, so a reader must allow for their absence.
std::string exit_event_json(const std::string& id, const std::string& command_line, const Ending& end,
                            const processes::Snapshot& out, const processes::Snapshot& err,
                            const std::optional<std::string>& output_id, bool runtime_limit) {
  nlohmann::ordered_json j;
  j["processId"] = id;
  j["commandLine"] = command_line;
  j["exitCode"] = end.exit_code ? nlohmann::ordered_json(*end.exit_code) : nlohmann::ordered_json(nullptr);
  j["reason"] = end.killed ? "killed" : "exited";
  j["signal"] = end.signal ? nlohmann::ordered_json(*end.signal) : nlohmann::ordered_json(nullptr);
  j["stdout"] = out.text;
  j["stderr"] = err.text;
  j["truncated"] = out.truncated || err.truncated;
  if (output_id) j["outputId"] = *output_id;
  if (runtime_limit) j["runtimeLimit"] = true;
  return j.dump();
}

}  // namespace

RunOutput::RunOutput(platform::process::Fd out, platform::process::Fd err, Sink on_out, Sink on_err)
    : out_(std::move(out)), err_(std::move(err)), on_out_(std::move(on_out)), on_err_(std::move(on_err)) {}

namespace {
// The sink holds a share of the capture, which therefore lives at least as long as the RunOutput
// that feeds it.
RunOutput::Sink into(std::shared_ptr<processes::DrainedOutput> capture) {
  return [capture = std::move(capture)](std::string_view bytes) { capture->push_bytes(bytes); };
}
}  // namespace

RunOutput::RunOutput(platform::process::Fd out, platform::process::Fd err,
                     std::shared_ptr<processes::DrainedOutput> out_capture,
                     std::shared_ptr<processes::DrainedOutput> err_capture)
    : RunOutput(std::move(out), std::move(err), into(std::move(out_capture)), into(std::move(err_capture))) {}

void RunOutput::read_ready(platform::process::Fd& fd, const Sink& sink) {
  char buf[8192];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  // An interrupted or not yet ready read leaves the pipe open for the next wait. End of file and
  // other errors close it, which takes it out of later polls.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    fd.reset();
    return;
  }
  sink(std::string_view(buf, static_cast<std::size_t>(n)));
}

void RunOutput::wait_once(int pidfd, int timeout_ms, int wake_fd) {
  // poll ignores negative descriptors and leaves their revents at 0, so a closed pipe or an absent
  // pidfd needs no case of its own.
  pollfd p[4] = {{pidfd, POLLIN, 0},
                 {out_ ? out_.get() : -1, POLLIN, 0},
                 {err_ ? err_.get() : -1, POLLIN, 0},
                 {wake_fd, POLLIN, 0}};
  waits_.fetch_add(1);
  if (::poll(p, 4, timeout_ms) <= 0) return;
  // Tests for any event, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
  // and it takes a read to notice the end and close it. Events on the pidfd and the wake
  // descriptor merely end the wait; the caller checks the state itself.
  if (p[1].revents) read_ready(out_, on_out_);
  if (p[2].revents) read_ready(err_, on_err_);
}

void RunOutput::drain(std::chrono::steady_clock::time_point until) {
  while (out_ || err_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Rounded up, so that 0.4 ms left waits 1 ms instead of turning into a zero timeout and a busy
    // loop.
    wait_once(-1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  }
}

CodeProcState::~CodeProcState() {
  // Requests come first, or the join would wait for runs to end by themselves. The registry lock
  // is free again before the join, because each monitor needs it in remove.
  stop_all_processes();
  monitors_.join_all();
}

base::Result<std::string> CodeProcState::register_and_monitor(framework::App& app, std::shared_ptr<SharedChild> child,
                                                              std::shared_ptr<processes::DrainedOutput> out,
                                                              std::shared_ptr<processes::DrainedOutput> err,
                                                              std::shared_ptr<RunOutput> pipes,
                                                              std::string command_line, std::string cwd,
                                                              workspace_core::Scope scope, BackgroundExtras extras) {
  // The id is the pid in decimal, so pid 4711 is listed, read and killed as "4711".
  std::string id = std::to_string(child->with_lock([](platform::process::Child& c) { return c.pid(); }));
  ProcHandle handle{std::move(command_line),
                    std::move(cwd),
                    child,
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<base::WakeFd>(),
                    std::make_shared<std::atomic<bool>>(false),
                    std::move(out),
                    std::move(err),
                    scope};
  {
    // Registered before the monitor starts, so that even a run that ends at once finds its entry
    // to remove. The copied handle shares its flags, wake descriptor and captures with the
    // monitor's copy.
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, handle);
  }
  // The time limit is a timer on the injected clock, set before the id is handed out; what it
  // ended is told by `limit_reached`. The monitor cancels it (dropping the handle) as it ends.
  auto limit_reached = std::make_shared<std::atomic<bool>>(false);
  auto limit = std::make_shared<framework::Timer>();
  try {
    if (extras.runtime_limit) {
      *limit = framework::timers().after(*extras.runtime_limit, "command-runtime-limit",
                                         [kill = handle.kill_requested, wake = handle.wake, limit_reached] {
                                           // If a kill was already requested, exchange returns
                                           // true and limit_reached stays false: the end is then
                                           // not blamed on the time limit.
                                           if (!kill->exchange(true)) limit_reached->store(true);
                                           wake->set();
                                         });
    }
    // The registry joins its monitors before it goes, and the exit path stops them before the
    // application goes, so neither `this` nor `app` is reached after its end.
    monitors_.start("command-monitor", [this, &app, id, handle, pipes, extras, limit, limit_reached] {
      monitor(app, id, handle, *pipes, extras, *limit_reached);
      limit->cancel();
    });
  } catch (...) {
    // Reached when arming the timer or starting the thread throws. The closure took copies, so
    // handle and extras are still whole here for undoing everything.
    limit->cancel();
    remove(id);
    child->with_lock([&](platform::process::Child& c) {
      c.kill_and_reap();
      handle.finished->store(true);
    });
    (void)processes::finish_spill(extras.spill, false);
    if (extras.cwd_file) ::unlink(extras.cwd_file->c_str());
    return base::fail("The background monitor could not be started.");
  }
  return id;
}

void CodeProcState::monitor(framework::App& app, std::string id, ProcHandle h, RunOutput& pipes,
                            BackgroundExtras extras, const std::atomic<bool>& limit_reached) {
  Ending end;
  // Fetched once under the lock, so the waits below can use it without holding the child.
  const int pidfd = h.child->with_lock([](platform::process::Child& c) { return c.pidfd(); });
  for (;;) {
    if (h.kill_requested->load() || h.stop_requested->load()) {
      h.child->with_lock([&](platform::process::Child& c) {
        // Read again under the lock: a kill outranks a stop, even one that arrived just after the
        // check above.
        if (h.kill_requested->load()) {
          c.kill_and_reap();
        } else {
          (void)c.end_session_and_reap(SIGTERM, kStopGrace);
        }
        h.finished->store(true);
      });
      end.killed = true;
      break;
    }
    const bool ended = h.child->with_lock([&](platform::process::Child& c) {
      auto polled = c.poll_exit();
      if (!polled) {
        // It can no longer be watched: end it rather than leave it unaccounted for.
        c.kill_and_reap();
        // Set under the same lock as the reap, so whoever holds the lock and reads false knows the
        // child has not been reaped here.
        h.finished->store(true);
        return true;
      }
      // Still running: the lock is released before the wait, and the next round looks at the
      // requests first.
      if (!*polled) return false;
      end.exit_code = (*polled)->code;
      end.signal = (*polled)->signal;
      if (end.signal && (*end.signal < 1 || *end.signal > 126)) end.signal.reset();
      // What the run left running ends with it, before the reap frees the session's id.
      (void)c.end_session_and_reap(SIGTERM, kStopGrace);
      h.finished->store(true);
      return true;
    });
    if (ended) break;
    // Waits on the pidfd, the pipes and the wake descriptor without the lock: the exit, output,
    // a kill or stop request and the time limit's timer each end the wait.
    pipes.wait_once(pidfd, h.wake->poll_limit(-1), h.wake->fd());
  }
  // Both are needed: the timer can fire just as the run exits by itself, which sets limit_reached
  // while killed stays false.
  const bool timed_out = end.killed && limit_reached.load();

  // Output written just before the end may still sit in the pipes. The two seconds bound the wait
  // for a process that still holds a write end open.
  pipes.drain(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  processes::Snapshot out = h.stdout_capture->snapshot_and_release();
  processes::Snapshot err = h.stderr_capture->snapshot_and_release();
  std::optional<std::string> output_id;
  // Only after the last read, since the sinks may append to the spill until then.
  if (auto kept = processes::finish_spill(extras.spill, true)) output_id = kept->id;
  if (extras.cwd_file) ::unlink(extras.cwd_file->c_str());
  // Removed before the event goes out, and with the lock released, so a listener that calls list
  // no longer sees the run.
  remove(id);
  std::string payload = exit_event_json(id, h.command_line, end, out, err, output_id, timed_out);
  base::guard_os_callback("code-command-exit", [&] { app.emit("code-command-exit", std::move(payload)); });
}

void CodeProcState::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::vector<BackgroundCommandInfo> CodeProcState::list(workspace_core::Scope scope) const {
  std::lock_guard lock(mutex_);
  std::vector<BackgroundCommandInfo> out;
  // The map orders ids as text, so "1000" comes before "999".
  for (const auto& [id, h] : entries_) {
    if (h.scope == scope) out.push_back({id, h.command_line, h.cwd});
  }
  return out;
}

base::Result<BackgroundOutput> CodeProcState::output(workspace_core::Scope scope, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // An unknown id and one of another scope get the same answer.
  if (it == entries_.end() || it->second.scope != scope) return base::fail(std::string(kBackgroundGone));
  auto so = it->second.stdout_capture->snapshot();
  auto se = it->second.stderr_capture->snapshot();
  return BackgroundOutput{std::move(so.text), std::move(se.text), so.truncated || se.truncated};
}

bool CodeProcState::kill(workspace_core::Scope scope, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.scope != scope) return false;
  // The flag goes before the wake, so the woken monitor finds it. True means the request was
  // placed, not that the run has ended.
  it->second.kill_requested->store(true);
  it->second.wake->set();
  return true;
}

void CodeProcState::stop_all_processes() {
  std::lock_guard lock(mutex_);
  for (auto& [id, h] : entries_) {
    // An earlier kill request stays set and still takes precedence.
    h.stop_requested->store(true);
    h.wake->set();
  }
}

// Requests nothing itself: without stop_all_processes before it, this waits for the runs to end on
// their own.
bool CodeProcState::wait_idle(std::chrono::milliseconds limit) { return monitors_.wait_idle(limit); }

}  // namespace processes
