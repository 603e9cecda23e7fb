/*
 * Starts local development servers as child processes, relays their output as events and keeps it
 * readable in a bounded log. Each server gets a reader and a flusher thread per stream plus one
 * monitor thread: the reader cuts the pipe into lines, stores them in the shared log ring and
 * queues them, and the flusher sends them on in batches. The monitor owns the end of a server: it
 * kills or reaps the process, removes it from the registry and reports the exit after the last log
 * lines. Stopping a server only raises a flag that its monitor waits on. Where both locks are
 * needed, the registry lock is taken before a child's lock.
 */
#include "terminals/devserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "processes/command_resolver.h"
#include "processes/code_process.h"
#include "terminals/working_folder.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace terminals {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr auto kBatchDelay = std::chrono::milliseconds(50);
constexpr std::size_t kBatchLines = 256;
constexpr std::size_t kPieceQueue = 1024;

// The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on it.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// What a reader hands to its flusher: either a line of text, or a bare marker that settles the
// line before it.
struct LogPiece {
  bool line_end = false;  // the line feed after a carriage return
  std::string text;
  bool replaceable = false;
};

// What both stream readers of one server share.
struct ServerShared {
  std::string id;
  std::shared_ptr<terminals::EventSink> events;
  // Held by pointer because spawn_dev_server also hands the ring and the URL to its caller, who
  // may keep them after the threads have ended.
  std::shared_ptr<base::Guarded<LogRing>> logs = std::make_shared<base::Guarded<LogRing>>();
  std::shared_ptr<base::Guarded<std::optional<std::string>>> url =
      std::make_shared<base::Guarded<std::optional<std::string>>>();
  // Both readers test this without a lock; the one that flips it gets to store and announce the
  // URL.
  std::atomic<bool> url_found{false};
  // Counts the running flushers, so the monitor can hold back the exit report until the log events
  // are out.
  base::RunningCount flushers;
};

void emit_status(const ServerShared& s, std::string_view status, std::optional<int> exit_code,
                 const std::optional<std::string>& url) {
  ordered_json j;
  j["id"] = s.id;
  j["status"] = status;
  j["exitCode"] = exit_code ? ordered_json(*exit_code) : ordered_json(nullptr);
  j["detectedUrl"] = url ? ordered_json(*url) : ordered_json(nullptr);
  s.events->emit("code-dev-status", dump(j));
}

void emit_logs(const ServerShared& s, std::string_view stream, std::vector<std::string>& batch) {
  ordered_json j;
  j["id"] = s.id;
  j["stream"] = stream;
  j["lines"] = batch;
  s.events->emit("code-dev-log", dump(j));
  // Leaves the caller's vector empty and ready for the next batch.
  batch.clear();
}

// Collects lines until the batch is full or its time is up, and blocks without a limit while the
// batch is empty. Progress output collapses inside a batch: after "10%" and "20%", both ended by a
// carriage return, only "20%" is sent. A closed channel sends what is left and ends the loop.
void flush_logs(const std::shared_ptr<ServerShared>& s, std::string_view stream,
                const std::shared_ptr<terminals::Channel<LogPiece>>& pieces) {
  std::vector<std::string> batch;
  Clock::time_point deadline{};
  bool previous_replaceable = false;
  auto emit = [&] {
    emit_logs(*s, stream, batch);
    // A line already sent can't be taken back, so the next one must not try to replace it.
    previous_replaceable = false;
  };
  while (true) {
    auto piece = batch.empty() ? pieces->recv() : pieces->recv_until(deadline);
    if (!piece) {
      if (pieces->closed()) {
        if (!batch.empty()) emit();
        return;
      }
      // Only the deadline leads here: the channel is open and the batch holds at least one line.
      emit();
      continue;
    }
    if (piece->line_end) {
      previous_replaceable = false;
      continue;
    }
    // Set by the first line of a batch and not moved by later ones, so steady output still goes
    // out about every 50 ms.
    if (batch.empty()) deadline = Clock::now() + kBatchDelay;
    if (previous_replaceable && !batch.empty()) batch.pop_back();
    batch.push_back(std::move(piece->text));
    if (batch.size() >= kBatchLines) {
      emit();
      continue;
    }
    previous_replaceable = piece->replaceable;
  }
}

// One raw line; false when the flusher is gone.
bool handle_raw_line(ServerShared& s, std::string_view stream, std::string_view raw,
                     terminals::Channel<LogPiece>& pieces) {
  std::string text = base::utf8_lossy(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Stripped before the URL search, since colour codes inside an address, such as around the port,
  // would break the match.
  std::string clean = strip_ansi(text);
  if (!clean.empty()) {
    const bool replaceable = raw.back() == '\r';
    s.logs->with_lock([&](LogRing& logs) { logs.push(stream, clean, replaceable); });
    // Has to run before the next statement moves the text away.
    std::optional<std::string> url = s.url_found.load() ? std::nullopt : extract_url(clean);
    if (!pieces.send(LogPiece{false, std::move(clean), replaceable})) return false;
    bool expected = false;
    // Both streams may find an address at the same moment; the exchange lets one of them win, so a
    // server reports a single URL.
    if (url && s.url_found.compare_exchange_strong(expected, true)) {
      s.url->with_lock([&](std::optional<std::string>& found) { found = *url; });
      emit_status(s, "url", std::nullopt, url);
    }
    return true;
  }
  // A line feed arriving alone closes the line before it: "done\r" followed by "\n" is an ordinary
  // finished line, and later output must not overwrite it. Other lines without visible text, such
  // as pure colour codes, are dropped.
  if (raw == "\n") {
    s.logs->with_lock([&](LogRing& logs) { logs.settle_last(stream); });
    return pieces.send(LogPiece{true, {}, false});
  }
  return true;
}

void read_stream(platform::process::Fd fd, const std::shared_ptr<ServerShared>& s, std::string_view stream,
                 const std::shared_ptr<terminals::Channel<LogPiece>>& pieces, int closing) {
  LineCutter cutter;
  char buf[8192];
  bool open = true;
  while (open) {
    // The registry going away ends the reader although something still holds the pipe.
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {closing, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;  // the unfinished line is dropped
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the unfinished line is dropped
    if (n == 0) {
      // At end of file the last line may lack its line break; it is still delivered.
      cutter.finish([&](std::string_view raw) { open = handle_raw_line(*s, stream, raw, *pieces); });
      break;
    }
    cutter.feed(std::string_view(buf, std::size_t(n)), [&](std::string_view raw) {
      // One read can hold many lines; once the flusher is gone the remaining ones are skipped and
      // the outer loop ends.
      if (open) open = handle_raw_line(*s, stream, raw, *pieces);
    });
  }
}

void start_stream(DevServerState& state, platform::process::Fd fd, const std::shared_ptr<ServerShared>& s,
                  std::string_view stream) {
  auto pieces = std::make_shared<terminals::Channel<LogPiece>>(kPieceQueue);
  // Counted before the thread exists, so the monitor can't see zero while a flusher is still
  // starting.
  s->flushers.started();
  try {
    state.threads.start("dev-server-flusher", [s, stream, pieces] {
      base::guard_os_callback("dev-server-flusher", [&] { flush_logs(s, stream, pieces); });
      // Makes later sends fail, which is how the reader learns that nobody takes its lines any
      // more.
      pieces->close_receiver();
      s->flushers.ended();
    });
  } catch (...) {
    s->flushers.ended();
    throw;
  }
  try {
    auto reader = std::make_shared<platform::process::Fd>(std::move(fd));
    state.threads.start("dev-server-reader", [reader, s, stream, pieces, registry = state.shared] {
      base::guard_os_callback("dev-server-reader",
                              [&] { read_stream(std::move(*reader), s, stream, pieces, registry->closing.get()); });
      pieces->close_sender();
    });
  } catch (...) {
    pieces->close_sender();  // lets the flusher end
    throw;
  }
}

// Runs until the server has exited or been stopped, then cleans up in a fixed order: registry
// entry, remaining log events, exit cell, status event. A stopped server reports no exit code,
// because the code is only filled in when the process ended by itself.
void monitor(const std::shared_ptr<DevServerState::Shared>& registry, const std::shared_ptr<ServerShared>& s,
             DevHandle handle, const std::shared_ptr<ExitCell>& exit) {
  std::optional<int> code;
  while (true) {
    if (handle.stop->load()) {
      handle.child->with_lock([&](platform::process::Child& child) {
        child.kill_and_reap();
        // Set under the child's lock together with the reap, so stop_all_processes, which checks
        // it under the same lock, doesn't signal a process id that may already belong to another
        // process.
        handle.exited->store(true);
      });
      break;
    }
    // Three outcomes: a failed poll ends the loop without a code, a running process keeps it
    // going, and an exit stores the code before the rest of the session is ended.
    const bool ended = handle.child->with_lock([&](platform::process::Child& child) {
      auto polled = child.poll_exit();
      if (!polled) return true;  // no exit code; the handle reaps when the last owner lets go
      if (!*polled) return false;
      code = (*polled)->code;
      // What the server left running ends with it, before the reap frees the session's id.
      (void)child.end_session_and_reap(SIGTERM, processes::kStopGrace);
      handle.exited->store(true);
      return true;
    });
    if (ended) break;
    // The exit or a stop request ends the wait.
    pollfd p[2] = {{handle.child->with_lock([](platform::process::Child& child) { return child.pidfd(); }), POLLIN, 0},
                   {handle.stop->fd(), POLLIN, 0}};
    (void)::poll(p, 2, handle.stop->poll_limit(-1));
  }
  // The child's lock is released by now. Taking the registry lock while holding it could deadlock
  // with stop_all_processes, which locks in the opposite order.
  registry->servers.with_lock([&](DevServerState::Servers& servers) { servers.erase(s->id); });
  (void)s->flushers.wait_none(Clock::now() + std::chrono::seconds(2));
  // Comes after the flushers have finished or two seconds have passed; a process that left the
  // session may hold a pipe open, and the exit report must not wait for it forever.
  exit->set_once(code);
  emit_status(*s, "exited", code, std::nullopt);
}

const RE2& local_url() {
  // \s and \d as a Unicode-aware engine reads them; leaked so a late reader never sees it gone.
  static const RE2* re = [] {
    auto* r = new RE2(
        R"(((?i)https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\])(?::\p{Nd}+)?(?:/[^\t-\r\x{85}\p{Z}'")\]]*)?))");
    if (!r->ok()) {
      base::log("devserver", "static loopback URL pattern");
      std::abort();
    }
    return r;
  }();
  return *re;
}

}  // namespace

// Overwrites the newest line when it is replaceable and from the same stream. The total stays
// unchanged then, because the line keeps its position; a line from the other stream in between
// makes the next one a new entry.
void LogRing::push(std::string_view stream, std::string text, bool replaceable) {
  if (!lines_.empty() && lines_.back().replaceable && lines_.back().stream == stream) {
    lines_.back().text = std::move(text);
    lines_.back().replaceable = replaceable;
    return;
  }
  if (lines_.size() >= kMaxLogLines) lines_.pop_front();
  // The stored view points at a literal rather than at the caller's argument, so it can't dangle.
  lines_.push_back(
      {std::move(text), stream == "stdout" ? std::string_view("stdout") : std::string_view("stderr"), replaceable});
  // Counts evicted lines too, which makes total_ minus the ring's size the position of the oldest
  // line kept.
  ++total_;
}

void LogRing::settle_last(std::string_view stream) {
  if (!lines_.empty() && lines_.back().stream == stream) lines_.back().replaceable = false;
}

// Walks from the newest line back, so the limit applies to the last n matches, and then restores
// the time order. A filter that is blank after trimming matches every line; otherwise case is
// ignored.
std::vector<LogLine> LogRing::tail(std::size_t n, std::optional<std::string_view> filter) const {
  std::string needle = filter ? base::unicode_lower(base::trim_unicode_white_space(*filter)) : "";
  std::vector<LogLine> out;
  for (auto it = lines_.rbegin(); it != lines_.rend() && out.size() < n; ++it) {
    if (needle.empty() || base::unicode_lower(it->text).find(needle) != std::string::npos) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Returns the newest lines after the cursor, at most max. With 10 lines counted, 4 kept, cursor 3
// and max 2, start is 6, count 2, first 8 and dropped 5: skipped lines count as dropped whether
// they were evicted or cut by max.
LogSlice LogRing::since(std::uint64_t cursor, std::size_t max) const {
  const std::uint64_t oldest = total_ - lines_.size();
  const std::uint64_t start = std::clamp(cursor, oldest, total_);
  const std::uint64_t count = std::min<std::uint64_t>(total_ - start, max);
  LogSlice slice;
  slice.lines.assign(lines_.end() - std::ptrdiff_t(count), lines_.end());
  slice.first = total_ - count;
  // A last line that may still be replaced stays ahead of the cursor, so the next call reads it
  // again in its newer form.
  slice.next = total_ - (count > 0 && lines_.back().replaceable ? 1 : 0);
  slice.dropped = slice.first > cursor ? slice.first - cursor : 0;
  return slice;
}

// Finds where the pending bytes can be cut without splitting a UTF-8 character. For "ab" followed
// by E2 82, the first two bytes of a three-byte character, it returns 2. It gives the full size
// when the split character is all there is, so a cut of non-empty input always makes progress.
std::size_t LineCutter::boundary_before_end() const {
  const std::size_t size = pending_.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(pending_[size - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const bool incomplete = length > back && base::decode_utf8_step(pending_, size - back).length == 0;
    return incomplete && size - back > 0 ? size - back : size;
  }
  return size;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] == '[') {
      // Skips parameters up to the final byte, which the loop's own increment then passes:
      // "\x1b[32mok\x1b[0m" becomes "ok".
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j;
    } else if (text[i + 1] == ']') {
      auto bel = text.find('\x07', i + 2);
      i = bel == std::string_view::npos ? text.size() : bel;
    }
  }
  return out;
}

std::optional<std::string> extract_url(std::string_view text) {
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), local_url(), &match)) return std::nullopt;
  std::string_view found(match.data(), match.size());
  while (!found.empty() && std::string_view(":;,.").find(found.back()) != std::string_view::npos)
    found.remove_suffix(1);
  return std::string(found);
}

std::vector<DevServerInfo> code_dev_status(DevServerState& state) {
  std::vector<DevServerInfo> out;
  state.shared->servers.with_lock([&](const DevServerState::Servers& servers) {
    for (const auto& [id, h] : servers) out.push_back({id, h.cwd, h.command});
  });
  return out;
}

bool request_stop(DevServerState& state, const std::string& id) { return request_stop(*state.shared, id); }

// True means the request was noted, not that the process has ended; the entry stays listed until
// the monitor removes it.
bool request_stop(DevServerState::Shared& shared, const std::string& id) {
  return shared.servers.with_lock([&](DevServerState::Servers& servers) {
    auto it = servers.find(id);
    if (it == servers.end()) return false;
    it->second.stop->store(true);
    return true;
  });
}

base::Status code_dev_stop(DevServerState& state, const std::string& id) {
  if (!request_stop(state, id)) return base::fail(std::string(kNotRunning));
  return {};
}

// The order matters: kill the servers, wake the readers, then join. Without the wake-up, a reader
// whose pipe is still held by some surviving process would block the join forever.
DevServerState::~DevServerState() {
  stop_all_processes(*this);
  // The readers only poll this descriptor and never read it, so one write stays visible to all of
  // them.
  const std::uint64_t one = 1;
  (void)!::write(shared->closing.get(), &one, sizeof one);
  threads.join_all();
}

// Kills directly instead of waiting for the monitors, but leaves the entries in place; each
// monitor removes its own once the registry lock is free.
void stop_all_processes(DevServerState& state) {
  state.shared->servers.with_lock([](DevServerState::Servers& servers) {
    for (auto& [id, h] : servers) {
      h.stop->store(true);
      h.child->with_lock([&](platform::process::Child& child) {
        if (!h.exited->load()) {
          child.kill_and_reap();
          h.exited->store(true);
        }
      });
    }
  });
}

base::Status check_command(std::string_view command, const std::vector<std::string>& args) {
  if (command.empty()) return base::fail("Kein Befehl angegeben.");
  if (command.find_first_of("/\\") != std::string_view::npos)
    return base::fail("Der Befehl darf kein Pfad sein — nur ein erlaubter Befehlsname.");
  if (std::find(std::begin(kAllowList), std::end(kAllowList), command) == std::end(kAllowList)) {
    std::string allowed;
    for (auto name : kAllowList) allowed += (allowed.empty() ? "" : ", ") + std::string(name);
    return base::fail("Befehl '" + std::string(command) + "' ist nicht erlaubt. Erlaubt: " + allowed);
  }
  for (const auto& a : args) {
    // Program arguments are passed as C strings, so a NUL would silently cut one short.
    if (a.find('\0') != std::string::npos) return base::fail("Ein Argument enthält ein ungültiges Zeichen (NUL).");
  }
  return {};
}

base::Result<DevServerInfo> start_inner(DevServerState& state, const workspace_access::ZorivuState& access,
                                        const std::string& cwd, const std::string& command,
                                        const std::vector<std::string>& args) {
  TRY(check_command(command, args));
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path_in_root(access.scoped(workspace_core::Scope::Code),
                                                                         cwd, workspace_access::Reach::Extended));
  std::error_code ec;
  if (!std::filesystem::is_directory(resolved.path, ec)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd,
                   terminals::open_working_folder(resolved, "Das Arbeitsverzeichnis ist kein Ordner."));
  // The labels keep the caller's spelling for status lists, while the resolved path goes to the
  // spawn. The descriptor is only lent: folder_fd must stay open until spawn_dev_server returns.
  DevLaunch launch{processes::resolve_command(command), cwd, command, resolved.path, args, {}, folder_fd.get()};
  ASSIGN_OR_RETURN(auto spawned, spawn_dev_server(state, std::move(launch)));
  return DevServerInfo{spawned.id, cwd, command};
}

base::Result<DevSpawn> spawn_dev_server(DevServerState& state, DevLaunch launch) {
  using platform::process::Stdio;
  platform::process::SpawnOptions options;
  options.program = launch.program;
  options.args = launch.args;
  options.cwd = launch.cwd;
  options.cwd_fd = launch.cwd_fd;
  options.env = platform::process::Environment::inherit();
  options.env.set("NO_COLOR", "1");
  options.env.set("FORCE_COLOR", "0");
  options.env.set("PYTHONUNBUFFERED", "1");
  processes::remove_sensitive_env(options);
  if (state.zdotdir) {
    processes::remove_startup_file_env(options, state.zdotdir());
  } else {
    // Both variables can name a file that a shell runs on startup.
    options.env.unset("BASH_ENV");
    options.env.unset("ENV");
  }
  // Applied last, so the launch's own entries win over the defaults and removals above.
  for (const auto& [name, value] : launch.env) options.env.set(name, value);
  // The server reads end of file at once instead of waiting for input nobody can give.
  options.stdin_mode = Stdio::null();
  options.stdout_mode = Stdio::pipe();
  options.stderr_mode = Stdio::pipe();
  auto spawned = platform::process::spawn(std::move(options));
  if (!spawned)
    return base::fail("Server konnte nicht gestartet werden: " +
                      processes::spawn_error_message(launch.command_label, spawned.error()));
  auto s = std::make_shared<ServerShared>();
  s->id = std::to_string(spawned->pid());
  s->events = state.events;
  auto exit = std::make_shared<ExitCell>();
  // The pipes and the process id are taken before the child moves into its shared, locked holder.
  auto out = spawned->take_stdout();
  auto err = spawned->take_stderr();
  if (!out || !err) {
    spawned->kill_and_reap();
    return base::fail("stdout/stderr konnten nicht erfasst werden.");
  }
  auto child = std::make_shared<processes::SharedChild>(std::move(*spawned));
  DevHandle handle{launch.cwd_label, launch.command_label, child, std::make_shared<base::CancelFlag>(),
                   std::make_shared<std::atomic<bool>>(false)};
  try {
    start_stream(state, std::move(out), s, "stdout");
    start_stream(state, std::move(err), s, "stderr");
    state.shared->servers.with_lock([&](DevServerState::Servers& servers) { servers.insert_or_assign(s->id, handle); });
    emit_status(*s, "started", std::nullopt, std::nullopt);
    // Started after the registration and the "started" event, so a server that ends at once is
    // still removed and reported in the right order.
    state.threads.start("dev-server-monitor",
                        [registry = state.shared, s, handle, exit] { monitor(registry, s, handle, exit); });
  } catch (const std::system_error& e) {
    state.shared->servers.with_lock([&](DevServerState::Servers& servers) { servers.erase(s->id); });
    // Killing the child also closes its pipe ends, which lets a reader that is already running
    // finish.
    child->with_lock([](platform::process::Child& c) { c.kill_and_reap(); });
    return base::fail("Server konnte nicht gestartet werden: " + std::string(e.what()));
  }
  return DevSpawn{s->id, s->logs, exit, s->url};
}

}  // namespace terminals
