/*
 * Turns a list of hook handler references into shell commands, runs them side by side and reports
 * what each one did. plan_jobs resolves every reference to a job or a refusal, reading settings
 * files through file_state and plugins through their resolver. partition_hook_jobs then splits off
 * jobs that touch protected locations, run_plan gives each job its own thread in run_job, and
 * outcomes_json writes the results. Positions in the reference list travel along as ref_indices,
 * so an outcome can be matched to its request. A table shared by run name holds the cancel flags,
 * which may be set before the run registers.
 */
#include "agent_hooks/hook_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent_hooks/internal/hook_runs_wait.h"
#include "agent_settings/settings_files.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/json_arguments.h"
#include "base/panic_barrier.h"
#include "base/pipe_signal.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "platform/process/spawn.h"
#include "plugins/plugin_hooks.h"
#include "processes/code_process.h"
#include "workspace_access/protected_command.h"
#include "workspace_access/protected_locations.h"
#include "workspace_core/scope.h"

namespace agent_hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::process::Child;

// Matched exactly and with case by is_hook_event; the order has no meaning.
constexpr std::string_view kEvents[] = {
    "Stop",         "PreToolUse",   "PreCompact",       "PostToolUse",       "SessionStart",
    "SubagentStop", "Notification", "UserPromptSubmit", "PermissionRequest", "PostToolUseFailure",
};

// ---- Reading the request ------------------------------------------------------------------

base::Result<std::string> string_field(const json& object, std::string_view key) {
  // An absent key and a value of the wrong type give different errors; the second comes from the
  // conversion.
  auto it = object.find(key);
  if (it == object.end()) return base::fail(base::missing_field(key));
  return base::to_string(*it);
}

base::Result<std::uint64_t> index_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(base::missing_field(key));
  return base::to_u64(*it);
}

// Takes a plugin reference in two shapes, an object with name and hash or an array of exactly
// those two strings in that order. An absent or null member is no error: it gives an empty
// optional, which makes plan_jobs treat the reference as one into a settings file.
base::Result<std::optional<PluginRef>> plugin_field(const json& object) {
  auto it = object.find("plugin");
  if (it == object.end() || it->is_null()) return std::optional<PluginRef>();
  if (it->is_array()) {
    if (it->size() != 2) return base::fail(base::invalid_type(*it, "struct PluginRef"));
    ASSIGN_OR_RETURN(auto name, base::to_string((*it)[0]));
    ASSIGN_OR_RETURN(auto hash, base::to_string((*it)[1]));
    return std::optional<PluginRef>(PluginRef{std::move(name), std::move(hash)});
  }
  if (!it->is_object()) return base::fail(base::invalid_type(*it, "struct PluginRef"));
  ASSIGN_OR_RETURN(auto name, string_field(*it, "name"));
  ASSIGN_OR_RETURN(auto hash, string_field(*it, "hash"));
  return std::optional<PluginRef>(PluginRef{std::move(name), std::move(hash)});
}

// ---- Planning -----------------------------------------------------------------------------

void merge_job(std::vector<HookJob>& jobs, std::uint64_t index, std::string command, std::string source,
               std::vector<std::pair<std::string, std::string>> env, std::uint32_t timeout) {
  // Handlers with the same command and the same environment run once, with the longest timeout
  // among them. With refs 0 and 2 both asking for "make lint" at 10 and 60 seconds, one job
  // remains with ref_indices {0, 2} and 60 seconds. The source stays that of the first handler.
  // The environments are compared as lists, so a different order of the variables keeps two jobs
  // apart.
  for (auto& job : jobs) {
    if (job.command == command && job.env == env) {
      job.ref_indices.push_back(index);
      job.timeout_secs = std::max(job.timeout_secs, timeout);
      return;
    }
  }
  jobs.push_back(HookJob{std::move(command), std::move(source), std::move(env), {index}, timeout});
}

// ---- Capturing output ---------------------------------------------------------------------

struct Captured {
  base::Guarded<std::pair<std::string, bool>> data;  // bytes held (at most kCaptureBytes), truncated
};

// Applies the second limit, counted in characters, to bytes already limited by read_stream. The
// cut falls between decoded characters, never inside one, and a step of length zero still moves on
// by one byte so that the loop ends. The flag is set when either limit dropped something. It works
// on a copy under the lock, so a reader may still be appending.
std::pair<std::string, bool> take_captured(Captured& captured) {
  return captured.data.with_lock([](const std::pair<std::string, bool>& held) {
    const std::string text = base::utf8_lossy(held.first);
    std::size_t chars = 0, at = 0;
    while (at < text.size() && chars < kCaptureChars) {
      auto step = base::decode_utf8_step(text, at);
      at += step.length == 0 ? 1 : step.length;
      ++chars;
    }
    return std::pair<std::string, bool>(text.substr(0, at), held.second || at < text.size());
  });
}

// Waits for `events` on `fd`; false once `stop` is set.
bool wait_ready(int fd, short events, const base::CancelFlag& stop) {
  // Hang-up and error also count as ready, because poll reports them unasked; the caller's next
  // read or write then learns the real state. The stop flag is looked at again after the wait, so
  // a stream that is constantly ready cannot outrun a stop.
  while (!stop.load()) {
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, stop.poll_limit(-1));
    if (n > 0 && p[0].revents != 0 && !stop.load()) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads to the end so a full pipe never blocks the command, keeping only what fits.
void read_stream(platform::process::Fd fd, Captured& captured, const base::CancelFlag& stop) {
  // Keeps the first kCaptureBytes and throws the rest away while still reading. With 100 bytes of
  // room and a piece of 150, 100 are kept and the stream is marked truncated; a piece that fits
  // exactly leaves the mark alone.
  char buf[8192];
  while (wait_ready(fd.get(), POLLIN, stop)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    captured.data.with_lock([&](std::pair<std::string, bool>& held) {
      const std::size_t room = kCaptureBytes - std::min(kCaptureBytes, held.first.size());
      const auto piece = static_cast<std::size_t>(n);
      if (piece > room) held.second = true;
      held.first.append(buf, std::min(piece, room));
    });
  }
}

void write_payload(platform::process::Fd fd, const std::string& payload, const base::CancelFlag& stop) {
  // A command that exits without reading must give EPIPE here, not end this process.
  const base::PipeSignalBlock pipe_signal;
  // One write may take only part of the payload, so `done` carries the position into the next
  // round. A command that closed its input ends the loop through the failed write, which is not
  // reported as an error of the hook.
  std::size_t done = 0;
  while (done < payload.size() && wait_ready(fd.get(), POLLOUT, stop)) {
    const ssize_t n = ::write(fd.get(), payload.data() + done, payload.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closing is what gives the command its end of input, also after a payload that was cut short; a
  // command that reads to the end would otherwise keep waiting.
  fd.reset();
}

// A pipe that polls as writable may have less room than the payload needs, and a blocking write
// would then sleep without noticing the stop flag. Only this process's end changes, so the command
// still sees ordinary blocking streams.
void set_nonblocking(int fd) {
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Kill the group while the child is unreaped (its id still names the group), then reap.
void kill_group_and_reap(Child& child) {
  (void)child.signal_group(SIGKILL);
  (void)child.signal_child(SIGKILL);
  (void)child.reap();
}

// Measured on the injected clock; a negative difference becomes 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().steady_now() - t0).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- Registry -----------------------------------------------------------------------------

struct RunCancel {
  // Number of live registrations under this name. It is 0 only for an entry made by hooks_cancel
  // before any run claimed it, since start raises it at once and the last registration erases the
  // entry.
  unsigned active = 0;
  std::shared_ptr<base::CancelFlag> cancelled = std::make_shared<base::CancelFlag>();
  std::chrono::steady_clock::time_point since;
};

// Drops cancels that no run came to claim; without this, each cancel for a run that never starts
// would stay in the table. An entry with active runs is kept however old it is. Call it with the
// table's lock held.
void prune_runs(std::unordered_map<std::string, RunCancel>& map) {
  const auto now = base::clock().steady_now();
  std::erase_if(map, [&](const auto& item) {
    return item.second.active == 0 &&
           std::chrono::duration_cast<std::chrono::seconds>(now - item.second.since) > kUnclaimedCancelLifetime;
  });
}

// `since` is set only when the entry is created, so repeated cancels of the same name do not
// prolong its life. The reference is good only under the table's lock, as another thread may erase
// the entry afterwards.
RunCancel& entry_of(std::unordered_map<std::string, RunCancel>& map, const std::string& name) {
  auto [it, inserted] = map.try_emplace(name);
  if (inserted) it->second.since = base::clock().steady_now();
  return it->second;
}

}  // namespace

namespace internal {

// Waits until the child exits, the run is cancelled or the deadline passes, and in each case
// leaves the child reaped or at least tried to. The exit is asked first in every round, so a
// command that has already ended reports its code even if the deadline went by or a cancel arrived
// meanwhile. An exit data with neither code nor flag means that the status could not be obtained.
ExitData wait_for_child(Child& child, std::chrono::steady_clock::time_point deadline, const base::CancelFlag& cancelled,
                        const PollExit& poll, int* waits) {
  for (;;) {
    // This query must report the exit without reaping: the zombie keeps its process id reserved,
    // which is what allows the group to be signalled before reap() below.
    auto exited = poll(child);
    if (exited && *exited) {
      // Whatever the command left running in the background goes with its shell.
      (void)child.signal_group(SIGKILL);
      auto status = child.reap();
      if (!status) {
        kill_group_and_reap(child);
        return {};
      }
      return {status->code, false, false};
    }
    if (!exited) {
      // The pidfd could not answer; the ordinary query can, but it reaps, so the group's id is
      // no longer the child's to signal.
      auto reaped = child.try_reap();
      if (!reaped) {
        kill_group_and_reap(child);
        return {};
      }
      if (*reaped) return {(*reaped)->code, false, false};
    }
    if (cancelled.load() || base::clock().steady_now() >= deadline) {
      // Cancel wins over the deadline when both hold, so exactly one of the two flags is set. The
      // value is taken before the kill, so a cancel that arrives during the reaping does not turn
      // a timeout into a cancel.
      const bool by_cancel = cancelled.load();
      kill_group_and_reap(child);
      return {std::nullopt, !by_cancel, by_cancel};
    }
    // The pidfd turns readable at the exit even when its status question failed; the deadline
    // is on the injected clock, so it is asked again after each wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::clock().steady_now());
    // The time left was rounded up, so 0.4 ms becomes a wait of 1 ms rather than a busy loop of
    // zero waits. The clamp below keeps a deadline that has just passed from becoming a negative
    // timeout, which poll takes as endless.
    pollfd p[2] = {{child.pidfd(), POLLIN, 0}, {cancelled.fd(), POLLIN, 0}};
    // Counts the waits for a caller that wants to know; run_job passes no counter.
    if (waits) ++*waits;
    (void)::poll(p, 2, cancelled.poll_limit(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX))));
  }
}

}  // namespace internal

// ---- Request ------------------------------------------------------------------------------

base::Result<std::vector<HookHandlerRef>> handler_refs_from(const json& value) {
  // One malformed item fails the whole list, so no reference is dropped silently and the positions
  // stay those of the request. Unknown members are ignored. A missing path is accepted, since
  // references to plugins are planned without one.
  if (!value.is_array()) return base::fail(base::invalid_type(value, "a sequence"));
  std::vector<HookHandlerRef> refs;
  refs.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_object()) return base::fail(base::invalid_type(item, "struct HookHandlerRef"));
    HookHandlerRef ref;
    if (auto it = item.find("path"); it != item.end()) {
      ASSIGN_OR_RETURN(ref.path, base::to_string(*it));
    }
    ASSIGN_OR_RETURN(ref.hooks_hash, string_field(item, "hooksHash"));
    ASSIGN_OR_RETURN(ref.event, string_field(item, "event"));
    ASSIGN_OR_RETURN(ref.group_index, index_field(item, "groupIndex"));
    ASSIGN_OR_RETURN(ref.handler_index, index_field(item, "handlerIndex"));
    ASSIGN_OR_RETURN(ref.plugin, plugin_field(item));
    refs.push_back(std::move(ref));
  }
  return refs;
}

bool is_hook_event(std::string_view event) { return std::ranges::find(kEvents, event) != std::end(kEvents); }

// ---- Outcomes -----------------------------------------------------------------------------

HookOutcome HookOutcome::refused_with(std::uint64_t index, std::string source, std::string text) {
  // A refused outcome stands for a handler that gave no result; it names one reference and leaves
  // the command, exit code and output at their defaults.
  HookOutcome o;
  o.ref_indices = {index};
  o.source = std::move(source);
  o.refused = std::move(text);
  return o;
}

std::string outcomes_json(const std::vector<HookOutcome>& outcomes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& o : outcomes) {
    nlohmann::ordered_json item;
    item["refIndices"] = o.ref_indices;
    item["command"] = o.command;
    item["source"] = o.source;
    // Absent values are written as null, so each item has the same members. A null exitCode is
    // what a refused, cancelled, timed-out or never started hook shows.
    item["refused"] = o.refused ? nlohmann::ordered_json(*o.refused) : nlohmann::ordered_json();
    item["exitCode"] = o.exit_code ? nlohmann::ordered_json(*o.exit_code) : nlohmann::ordered_json();
    item["timedOut"] = o.timed_out;
    item["cancelled"] = o.cancelled;
    item["stdout"] = o.stdout_text;
    item["stderr"] = o.stderr_text;
    item["stdoutTruncated"] = o.stdout_truncated;
    item["stderrTruncated"] = o.stderr_truncated;
    item["durationMs"] = o.duration_ms;
    list.push_back(std::move(item));
  }
  // The replacing error handler matters because the default one throws on a string that is not
  // valid UTF-8, and one such string would lose the outcomes of all hooks.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- Planning -----------------------------------------------------------------------------

std::uint32_t timeout_secs(const json* value) {
  // Anything that is not a positive, finite number gives 60 seconds, including a number written as
  // a string. Fractions round up and the result lies between 1 and 600: 0.2 becomes 1, 90.5
  // becomes 91 and 5000 becomes 600. The clamp comes before the cast, as converting a double out
  // of range is undefined.
  if (!value || !value->is_number()) return 60;
  const double secs = value->get<double>();
  if (!std::isfinite(secs) || secs <= 0) return 60;
  const double whole = std::ceil(secs);
  return static_cast<std::uint32_t>(std::clamp(whole, 1.0, 600.0));
}

// Walks event, group, "hooks" list and handler, checking the type and the size before each index,
// because indexing a constant json array past its end is undefined. The indices are positions in
// the hooks as they are now; callers compare the hash first, so the positions still mean what the
// request meant.
base::Result<ResolvedHandler> handler_at(const json& hooks, std::string_view event, std::uint64_t group,
                                         std::uint64_t handler) {
  static constexpr std::string_view kGone = "Diesen Hook gibt es in der Datei nicht mehr.";
  if (!hooks.is_object()) return base::fail(std::string(kGone));
  auto groups = hooks.find(event);
  if (groups == hooks.end() || !groups->is_array() || groups->size() <= group) return base::fail(std::string(kGone));
  const json& g = (*groups)[group];
  if (!g.is_object()) return base::fail(std::string(kGone));
  auto list = g.find("hooks");
  if (list == g.end() || !list->is_array() || list->size() <= handler) return base::fail(std::string(kGone));
  const json& h = (*list)[handler];
  auto type = h.is_object() ? h.find("type") : h.end();
  if (!h.is_object() || type == h.end() || !type->is_string() || type->get_ref<const std::string&>() != "command")
    return base::fail("Nur Hooks vom Typ \"command\" werden ausgeführt.");
  auto command = h.find("command");
  std::string text;
  if (command != h.end() && command->is_string())
    text = std::string(base::trim_unicode_white_space(command->get_ref<const std::string&>()));
  // The command goes to the shell as a program argument, which ends at the first NUL; the text run
  // would then differ from the text in the file. A command of white space only has been trimmed to
  // empty by now.
  if (text.empty() || text.find('\0') != std::string::npos) return base::fail("Der Hook hat keinen Befehl.");
  auto timeout = h.find("timeout");
  return ResolvedHandler{std::move(text), timeout_secs(timeout == h.end() ? nullptr : &*timeout)};
}

// Decides whether one settings file may supply hooks, and stops at the first reason against it.
// The source is filled in as soon as the file is recognised, so later refusals can name it. The
// hooks it returns come from the same text that was hashed, so a change of the file after this
// read does not reach the jobs.
FileState file_state(const std::string& path, const std::string& hash, const std::vector<fs::path>& candidates,
                     const std::optional<fs::path>& home, const HookApprovals& approvals,
                     const hook_policy::HookPolicy& policy) {
  FileState state;
  auto known = settings_file_of(path, candidates, home);
  if (!known) {
    state.refusal = "Das ist keine Einstellungsdatei dieses Ordners.";
    return state;
  }
  state.source = std::string(source_name(known->source));
  auto text = agent_settings::read_fenced(path, known->folder);
  if (!text) {
    state.refusal = text.error();
    return state;
  }
  if (!*text) {
    state.refusal = "Die Datei gibt es nicht mehr.";
    return state;
  }
  auto object = agent_settings::root_object(**text);
  if (!object) {
    state.refusal = object.error();
    return state;
  }
  state.hooks = agent_settings::hooks_from(*object);
  const auto current = agent_settings::hooks_hash_of(state.hooks, path);
  // The organisation's switch and the folder's trust apply to project files only; the user's own
  // file needs just the matching and approved hash.
  if (known->source != SettingsSource::User) {
    if (!policy.allow_project_hooks()) {
      state.refusal = "Die Organisation erlaubt keine Hooks aus Projektdateien.";
      return state;
    }
    // Exact components: on this file system another letter case is another folder.
    if (!policy.is_trusted(known->folder)) {
      state.refusal = "Dem Ordner wird nicht vertraut, seine Hooks laufen deshalb nicht.";
      return state;
    }
  }
  // The hash in the request, the current one and the approved one must all agree. The empty case
  // has to come first: a file without hooks and without an approval would give two empty
  // optionals, and the last comparison would find them equal.
  if (!current) {
    state.refusal = "Die Datei hat keine Hooks mehr.";
  } else if (hash != *current) {
    state.refusal = "Die Hooks haben sich geändert und müssen neu freigegeben werden.";
  } else if (approvals.hash_for(base::utf8_lossy(path)) != current) {
    state.refusal = "Diese Hooks sind nicht freigegeben.";
  }
  return state;
}

// Each reference ends up in exactly one job or one refusal, under its position in `refs`. Files
// and plugins are resolved once per pair of name and hash, so several handlers of one file are
// judged on the same content and share its refusal.
Plan plan_jobs(const std::vector<HookHandlerRef>& refs, const PlanInput& input, const HookApprovals& approvals) {
  // Stands in with the default switches and no added folders when there is no application or it
  // holds no policy.
  const hook_policy::HookPolicy closed;
  const hook_policy::HookPolicy* own = input.app ? input.app->state<hook_policy::HookPolicy>() : nullptr;
  const hook_policy::HookPolicy& policy = own ? *own : closed;
  std::vector<fs::path> candidates;
  // Without this the list stays empty, and only the home's settings file can be recognised.
  if (input.root_is_project) candidates.push_back(input.root);
  std::map<std::pair<std::string, std::string>, FileState> files;
  std::map<std::pair<std::string, std::string>, base::Result<plugins::PluginHooks>> plugin_cache;
  Plan plan;
  for (std::uint64_t i = 0; i < refs.size(); ++i) {
    const HookHandlerRef& ref = refs[i];
    if (ref.event != input.event) {
      // The event is compared before any file is read, so the true source is not known here and
      // the outcome says "project".
      plan.refusals.push_back(HookOutcome::refused_with(i, "project", "Der Hook gehört zu einem anderen Ereignis."));
      continue;
    }
    if (!ref.plugin) {
      auto key = std::make_pair(ref.path, ref.hooks_hash);
      auto it = files.find(key);
      if (it == files.end())
        it = files.emplace(key, file_state(ref.path, ref.hooks_hash, candidates, input.home, approvals, policy)).first;
      const FileState& state = it->second;
      if (state.refusal) {
        plan.refusals.push_back(HookOutcome::refused_with(i, state.source, *state.refusal));
        continue;
      }
      auto handler = handler_at(state.hooks, input.event, ref.group_index, ref.handler_index);
      if (!handler) {
        plan.refusals.push_back(HookOutcome::refused_with(i, state.source, handler.error()));
        continue;
      }
      merge_job(plan.jobs, i, std::move(handler->command), state.source, {}, handler->timeout_secs);
      continue;
    }
    if (!policy.allow_plugin_executables()) {
      plan.refusals.push_back(
          HookOutcome::refused_with(i, "plugin", "Die Organisation erlaubt keine Plugins mit eigenen Befehlen."));
      continue;
    }
    auto key = std::make_pair(ref.plugin->name, ref.plugin->hash);
    auto it = plugin_cache.find(key);
    if (it == plugin_cache.end())
      it = plugin_cache.emplace(key, plugins::resolve_plugin_hooks(*input.app, ref.plugin->name, ref.plugin->hash))
               .first;
    if (!it->second) {
      plan.refusals.push_back(HookOutcome::refused_with(i, "plugin", it->second.error()));
      continue;
    }
    const plugins::PluginHooks& plugin = *it->second;
    auto handler = handler_at(plugin.hooks, input.event, ref.group_index, ref.handler_index);
    if (!handler) {
      plan.refusals.push_back(HookOutcome::refused_with(i, "plugin", handler.error()));
      continue;
    }
    // The plugin's variables are part of the job, so merge_job keeps equal commands of two plugins
    // apart when their variables differ.
    merge_job(plan.jobs, i, plugin.expand(handler->command), "plugin", plugins::plugin_env(plugin.root, plugin.data),
              handler->timeout_secs);
  }
  return plan;
}

Partition partition_hook_jobs(std::vector<HookJob> jobs, const workspace_access::ProtectedLocations* locations,
                              const fs::path& root) {
  Partition out;
  // Without a set of protected locations there is nothing to check against, and every job is
  // runnable.
  if (!locations) {
    out.runnable = std::move(jobs);
    return out;
  }
  auto env = platform::process::Environment::inherit();
  for (auto& job : jobs) {
    // Resolves variables for the check: the job's own come before the inherited ones, the same
    // precedence that run_job gives them. The lambda refers to `job`, so it must be used before
    // the job is moved into a list.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [k, v] : job.env)
        if (k == name) return v;
      return env.get(name);
    };
    const auto words = workspace_access::script_words(job.command, workspace_access::Dialect::Posix);
    if (workspace_access::check_command(*locations, root, words, lookup))
      out.runnable.push_back(std::move(job));
    else
      out.refused.push_back(std::move(job));
  }
  return out;
}

// ---- Running ------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> base_env(const fs::path& root,
                                                          const std::optional<std::string>& file) {
  // Both names carry the same folder. The file's variable is left out when the name is empty or
  // contains a NUL, which an environment string cannot hold.
  const std::string dir = base::utf8_lossy(root.native());
  std::vector<std::pair<std::string, std::string>> env{{"ZORV_PROJECT_DIR", dir}, {"VIZARI_PROJECT_DIR", dir}};
  if (file && !file->empty() && file->find('\0') == std::string::npos) env.emplace_back("ZORV_FILE", *file);
  return env;
}

std::string script_text(const RunContext& context, std::string_view command) {
  std::string s;
  // A non-interactive bash does not expand aliases unless told to. The option and the snapshot
  // stand on lines of their own before the command because bash expands aliases as it reads a
  // line, so one defined on the same line would come too late. The snapshot's output is discarded
  // to keep it out of what the hook is credited with.
  if (context.kind == agent_hooks::ShellKind::Bash) s += "shopt -s expand_aliases 2>/dev/null\n";
  if (context.snapshot)
    s += ". " + processes::sh_quote(base::utf8_lossy(context.snapshot->native())) + " >/dev/null 2>&1\n";
  s += command;
  s += '\n';
  return s;
}

// Runs one job from start to reaped child and gives an outcome in each case it handles itself,
// with failures to start described in stderr_text. The timeout counts from here, so the time for
// starting the shell is part of it.
HookOutcome run_job(const RunContext& context, const HookJob& job) {
  const auto t0 = base::clock().steady_now();
  HookOutcome outcome;
  outcome.ref_indices = job.ref_indices;
  outcome.command = job.command;
  outcome.source = job.source;
  // A run cancelled before this point starts no process at all.
  if (context.cancelled->load()) {
    outcome.cancelled = true;
    return outcome;
  }

  platform::process::SpawnOptions options;
  options.program = context.shell;
  // The -f option keeps zsh from reading the user's startup files.
  if (context.kind == agent_hooks::ShellKind::Zsh) options.args = {"-f"};
  options.args.push_back("-c");
  options.args.push_back(script_text(context, job.command));
  options.cwd = context.root;
  options.env = platform::process::Environment::inherit();
  options.stdin_mode = platform::process::Stdio::pipe();
  options.stdout_mode = platform::process::Stdio::pipe();
  options.stderr_mode = platform::process::Stdio::pipe();
  // Removal comes before the additions, so it cannot strip a variable set for the hook. Later
  // settings win: a job's variable replaces one of the same name from the context, which replaces
  // an inherited one.
  processes::remove_sensitive_env(options);
  processes::remove_startup_file_env(options, context.zdotdir);
  for (const auto& [name, value] : context.base_env) options.env.set(name, value);
  for (const auto& [name, value] : job.env) options.env.set(name, value);

  auto spawned = platform::process::spawn(std::move(options));
  if (!spawned) {
    outcome.stderr_text = "Der Hook konnte nicht gestartet werden: " + spawned.error().text();
    outcome.duration_ms = elapsed_ms(t0);
    return outcome;
  }
  Child child = std::move(*spawned);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  // Each reader holds a write end of this pipe until it ends, so its read end hangs up when
  // both have ended.
  int ends[2] = {-1, -1};
  // Close-on-exec is essential, since other jobs start processes at the same time: a write end
  // inherited by one of them would hold the pipe open after both readers have ended.
  const bool have_done_pipe = ::pipe2(ends, O_CLOEXEC) == 0;
  platform::process::Fd readers_done(ends[0]), out_done(ends[1]);
  // Stays -1 when the pipe could not be made, so the check below on err_done covers a failed pipe
  // and a failed duplicate alike.
  platform::process::Fd err_done(have_done_pipe ? ::fcntl(ends[1], F_DUPFD_CLOEXEC, 0) : -1);
  if (!in || !out || !err || !err_done) {
    in.reset(), out.reset(), err.reset();
    kill_group_and_reap(child);
    outcome.stderr_text = "Der Hook konnte nicht gestartet werden.";
    outcome.duration_ms = elapsed_ms(t0);
    return outcome;
  }
  set_nonblocking(in.get());
  set_nonblocking(out.get());
  set_nonblocking(err.get());

  // The helpers end at the end of their streams or when told to stop; this job joins them all.
  base::CancelFlag stop_helpers;
  // The threads refer to these captures and to the stop flag, so all of them must be declared
  // before `joiner`: destruction runs backwards, and the threads are joined before the objects
  // they use go away.
  Captured captured_out, captured_err;
  std::vector<std::thread> helpers;
  helpers.reserve(3);  // a started thread is never dropped unjoined by a growing vector
  struct Joiner {
    std::vector<std::thread>& threads;
    base::CancelFlag& stop;
    ~Joiner() {
      // The stop must be set before joining, or a helper waiting on a pipe that some process still
      // holds open would never end. The destructor also covers leaving early through an exception.
      stop.store(true);
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{helpers, stop_helpers};
  helpers.push_back(base::start_thread([fd = std::move(in), &context, &stop_helpers]() mutable {
    base::guard_os_callback("hook payload writer",
                            [&] { write_payload(std::move(fd), context.payload, stop_helpers); });
  }));
  auto reader = [&stop_helpers](platform::process::Fd fd, Captured& captured, platform::process::Fd done) {
    return base::start_thread([fd = std::move(fd), &captured, &stop_helpers, done = std::move(done)]() mutable {
      base::guard_os_callback("hook output reader", [&] { read_stream(std::move(fd), captured, stop_helpers); });
      done.reset();
    });
  };
  helpers.push_back(reader(std::move(out), captured_out, std::move(out_done)));
  helpers.push_back(reader(std::move(err), captured_err, std::move(err_done)));

  const auto exit = internal::wait_for_child(child, t0 + std::chrono::seconds(job.timeout_secs), *context.cancelled,
                                             [](Child& c) { return c.poll_exit(); });
  outcome.exit_code = exit.code;
  outcome.timed_out = exit.timed_out;
  outcome.cancelled = exit.cancelled;

  // A process that left the group may still hold a pipe: wait for the readers at most 2 s.
  const auto readers_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // The limit uses the real steady clock, unlike the hook's own deadline, so it runs out even
    // when the injected clock stands still. Only an interrupted poll repeats, with the time left
    // computed afresh; hang-up, timeout and other errors end the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(readers_deadline - std::chrono::steady_clock::now());
    pollfd p{readers_done.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
  }
  stop_helpers.store(true);
  std::tie(outcome.stdout_text, outcome.stdout_truncated) = take_captured(captured_out);
  std::tie(outcome.stderr_text, outcome.stderr_truncated) = take_captured(captured_err);
  outcome.duration_ms = elapsed_ms(t0);
  return outcome;
}

// Runs all jobs at once and waits for all of them; outcomes come in the order of `jobs`, not of
// finishing. Each thread writes only its own slot of a vector that is not resized, so no lock is
// needed.
base::Result<std::vector<HookOutcome>> run_plan(const RunContext& context, const std::vector<HookJob>& jobs) {
  std::vector<std::optional<HookOutcome>> results(jobs.size());
  std::vector<std::thread> threads;
  // Reserving first means that push_back cannot fail to allocate after a thread has started;
  // destroying a joinable thread would end the process.
  threads.reserve(jobs.size());
  std::optional<std::string> start_failure;
  for (std::size_t i = 0; i < jobs.size() && !start_failure; ++i) {
    try {
      threads.push_back(base::start_thread([&context, &jobs, &results, i] {
        // An exception that left the thread's function would end the whole process, so it is
        // turned into an empty slot.
        try {
          results[i] = run_job(context, jobs[i]);
        } catch (...) {
          results[i].reset();  // reported as a crash of this job below
        }
      }));
    } catch (const std::system_error& e) {
      start_failure = e.what();
    }
  }
  // Joined even after a failed start, because the threads already running refer to `results` and
  // to the caller's context and jobs. Their outcomes are then given up for the one error.
  for (auto& t : threads) t.join();
  if (start_failure) return base::fail("Der Vorgang konnte nicht ausgeführt werden: " + *start_failure);
  std::vector<HookOutcome> outcomes;
  outcomes.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (results[i])
      outcomes.push_back(std::move(*results[i]));
    else
      outcomes.push_back(
          HookOutcome::refused_with(jobs[i].ref_indices.front(), jobs[i].source, "Der Hook ist abgestürzt."));
  }
  return outcomes;
}

// ---- Run registry -------------------------------------------------------------------------

struct RunTable {
  base::Guarded<std::unordered_map<std::string, RunCancel>> runs;  // run name → its entry
};

// Shared ownership lets a registration reach the table in its destructor even if the HookRuns
// object has gone first.
HookRuns::HookRuns() : table_(std::make_shared<RunTable>()) {}

RunRegistration::RunRegistration(std::shared_ptr<RunTable> table, std::optional<std::string> name,
                                 std::shared_ptr<base::CancelFlag> flag)
    : table_(std::move(table)), name_(std::move(name)), flag_(std::move(flag)) {}

// A moved-from optional still holds a value, so the name is explicitly emptied; otherwise the old
// object's destructor would count the run down a second time, through a table pointer that is now
// null.
RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : table_(std::move(other.table_)), name_(std::exchange(other.name_, std::nullopt)), flag_(std::move(other.flag_)) {}

// Registers a run and hands it the flag shared by all runs of that name. After hooks_cancel for
// "r1" has left an entry with active 0 and its flag set, start for "r1" makes active 1 and returns
// the set flag, so the jobs end as cancelled before they begin. A run without a name gets a flag
// of its own that the table does not know.
RunRegistration RunRegistration::start(HookRuns& runs, std::optional<std::string> name) {
  if (!name) return RunRegistration(nullptr, std::nullopt, std::make_shared<base::CancelFlag>());
  auto flag = runs.table_->runs.with_lock([&](std::unordered_map<std::string, RunCancel>& map) {
    prune_runs(map);
    RunCancel& entry = entry_of(map, *name);
    ++entry.active;
    return entry.cancelled;
  });
  return RunRegistration(runs.table_, std::move(name), std::move(flag));
}

RunRegistration::~RunRegistration() {
  if (!name_) return;
  table_->runs.with_lock([&](std::unordered_map<std::string, RunCancel>& map) {
    auto it = map.find(*name_);
    if (it == map.end()) return;
    // With two runs under one name, the first to end takes the count from 2 to 1 and the entry
    // stays; the second erases it together with its flag. A later run of that name therefore
    // starts uncancelled.
    const unsigned before = it->second.active;
    if (before > 0) --it->second.active;
    if (before <= 1) map.erase(it);
  });
}

// Reaches all runs registered under the name, and leaves an entry for a run that has yet to
// register. Setting the flag under the lock keeps it ordered with start and the destructor.
void hooks_cancel(HookRuns& runs, const std::string& run_id) {
  runs.table_->runs.with_lock([&](std::unordered_map<std::string, RunCancel>& map) {
    prune_runs(map);
    entry_of(map, run_id).cancelled->store(true);
  });
}

// Nothing means that the name is unknown, while 0 means a cancel is waiting for its run. Asking
// also prunes expired cancels, so it can change the table.
std::optional<unsigned> registered_runs(HookRuns& runs, const std::string& run_id) {
  return runs.table_->runs.with_lock([&](std::unordered_map<std::string, RunCancel>& map) -> std::optional<unsigned> {
    prune_runs(map);
    auto it = map.find(run_id);
    if (it == map.end()) return std::nullopt;
    return it->second.active;
  });
}

}  // namespace agent_hooks
