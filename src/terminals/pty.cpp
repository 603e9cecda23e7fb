#include "terminals/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_cli/shell_env.h"
#include "base/base64.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "terminals/default_shell.h"
#include "terminals/devserver.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace pty {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr auto kBatchInterval = std::chrono::milliseconds(16);

std::atomic<std::uint64_t> g_pty_counter{1};
std::atomic<std::uint64_t> g_input_counter{1};

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

base::Status set_size(int fd, std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = std::max<std::uint16_t>(rows, 1);
  ws.ws_col = std::max<std::uint16_t>(cols, 1);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::fail(base::os_error_text(errno));
  return {};
}

struct OpenedPty {
  platform::process::Fd master;
  std::string slave_path;
};

base::Result<OpenedPty> open_pty(std::uint16_t rows, std::uint16_t cols) {
  platform::process::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return base::fail(base::os_error_text(errno));
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return base::fail(base::os_error_text(e));
  TRY(set_size(master.get(), rows, cols));
  return OpenedPty{std::move(master), name};
}

void emit_output(const EventSink& events, const std::string& id, std::string& pending) {
  ordered_json j;
  j["id"] = id;
  j["data"] = base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
  events.emit("code-pty-output", dump(j));
  pending.clear();
}

void writer_loop(const std::shared_ptr<Channel<std::string>>& input, const std::shared_ptr<Master>& master) {
  while (auto bytes = input->recv()) {
    if (base::write_all(master->fd.get(), *bytes) != 0) break;
  }
  input->close_receiver();
}

void reader_loop(const std::shared_ptr<Master>& master, const std::shared_ptr<Buffer>& buffer,
                 const std::shared_ptr<Channel<std::string>>& output) {
  std::string chunk(kReadChunk, '\0');
  while (true) {
    ssize_t n = ::read(master->fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every slave descriptor is closed
    std::string_view bytes(chunk.data(), std::size_t(n));
    {
      std::lock_guard lock(buffer->mutex);
      buffer->buffer.feed(bytes);
    }
    if (!output->send(std::string(bytes))) break;
  }
  output->close_sender();
}

void forwarder_loop(const std::shared_ptr<EventSink>& events, const std::string& id,
                    const std::shared_ptr<Channel<std::string>>& output) {
  std::string pending;
  auto last = Clock::now();
  auto take = [&](std::string chunk) {
    pending += chunk;
    if (pending.size() > kEmitAtOnce || Clock::now() - last >= kBatchInterval) {
      emit_output(*events, id, pending);
      last = Clock::now();
    }
  };
  while (auto chunk = output->recv()) {
    take(std::move(*chunk));
    while (!pending.empty()) {
      if (auto next = output->recv_until(last + kBatchInterval)) {
        take(std::move(*next));
      } else if (output->closed()) {
        emit_output(*events, id, pending);
        return;
      } else {
        emit_output(*events, id, pending);
        last = Clock::now();
      }
    }
  }
  if (!pending.empty()) emit_output(*events, id, pending);
}

void monitor_loop(const std::shared_ptr<PtyState::Shared>& shared, const std::shared_ptr<EventSink>& events,
                  const std::string& id, const std::shared_ptr<code_process::SharedChild>& killer,
                  const std::shared_ptr<std::atomic<bool>>& exited,
                  const std::shared_ptr<platform::process::Fd>& hang_up,
                  const std::shared_ptr<std::atomic<bool>>& forwarder_done) {
  // Waits for the shell's end, or for the tab to be hung up, without reaping: the shell's id
  // keeps naming its session until what is left of it has been ended.
  pollfd p[2] = {{killer->child.pidfd(), POLLIN, 0}, {hang_up->get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(shared->mutex);
    exited->store(true);
    if (auto it = shared->tabs.find(id); it != shared->tabs.end()) {
      it->second.input->close_sender();
      shared->tabs.erase(it);
    }
  }
  std::optional<int> code;
  {
    // A tab closes as a terminal window does: its session is hung up, jobs left by the shell
    // included.
    std::lock_guard lock(killer->mutex);
    if (auto status = killer->child.end_session_and_reap(SIGHUP, code_process::kStopGrace)) {
      if (status->code) code = *status->code;
      if (status->signal) code = 128 + *status->signal;
    }
  }
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!forwarder_done->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ordered_json j;
  j["id"] = id;
  j["exitCode"] = code ? ordered_json(*code) : ordered_json(nullptr);
  events->emit("code-pty-exit", dump(j));
}

std::string first_program_word(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::string_view word = terminal_buffer::trim_white_space(valid);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  while (!word.empty() && word.front() == '-') word.remove_prefix(1);
  return std::string(word);
}

std::optional<std::string> read_proc(std::int32_t pid, const char* what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::uint64_t numeric_id(const std::string& id) {
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return id.empty() ? 0 : v;
}

}  // namespace

base::Result<std::string> spawn_inner(PtyState& state, const zorivu::ZorivuState& access, std::string_view cwd,
                                      std::uint16_t rows, std::uint16_t cols, const std::optional<std::string>& title) {
  ASSIGN_OR_RETURN(auto folder, zorivu::resolve_path(access.scoped(zorivu::Scope::Code), cwd, zorivu::Reach::Extended));
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  auto opened = open_pty(rows, cols);
  if (!opened) return base::fail("PTY konnte nicht geöffnet werden: " + opened.error());

  const std::string shell = default_shell();
  platform::process::SpawnOptions options;
  options.program = shell;
  options.cwd = folder;
  options.env = platform::process::Environment::inherit();
  options.env.set("TERM", "xterm-256color");
  options.stdin_mode = platform::process::Stdio::tty();
  options.stdout_mode = platform::process::Stdio::tty();
  options.stderr_mode = platform::process::Stdio::tty();
  options.controlling_tty = opened->slave_path;
  // Held open until the shell has it, so the master never sees a hang-up before the start.
  platform::process::Fd slave(::open(opened->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  auto spawned = platform::process::spawn(std::move(options));
  slave.reset();
  if (!spawned) return base::fail("Shell konnte nicht gestartet werden: " + spawned.error().text());

  auto killer = std::make_shared<code_process::SharedChild>();
  killer->child = std::move(*spawned);
  auto master = std::make_shared<Master>();
  master->fd = std::move(opened->master);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<Buffer>();
  const std::string id = std::to_string(g_pty_counter.fetch_add(1));
  auto input = std::make_shared<Channel<std::string>>(kInputQueue);
  auto output = std::make_shared<Channel<std::string>>(kOutputQueue);
  auto forwarder_done = std::make_shared<std::atomic<bool>>(false);
  platform::process::Fd hang_up_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int hang_up_error = hang_up_fd ? 0 : errno;
  auto hang_up = std::make_shared<platform::process::Fd>(std::move(hang_up_fd));
  auto shared = state.shared;
  auto events = state.events;

  std::string title_text;
  if (title) {
    std::string_view t = terminal_buffer::trim_white_space(*title);
    std::size_t at = 0;
    for (std::size_t chars = 0; at < t.size() && chars < 80; ++chars) {
      auto step = terminal_buffer::decode_utf8_step(t, at);
      at += step.length == 0 ? t.size() - at : step.length;
    }
    title_text = std::string(t.substr(0, at));
  }
  std::string shell_name = std::filesystem::path(shell).stem().string();
  if (shell_name.empty()) shell_name = shell;

  try {
    if (!*hang_up) throw std::system_error(hang_up_error, std::generic_category(), "eventfd");
    {
      std::lock_guard lock(shared->mutex);
      std::thread([input, master] { base::guard_os_callback("pty-writer", [&] { writer_loop(input, master); }); })
          .detach();
      PtyHandle handle{input,  base::utf8_lossy(folder.string()), base::utf8_lossy(shell_name),
                       title_text.empty() ? std::nullopt : std::optional(title_text),
                       std::uint32_t(killer->child.pid()), master, killer, exited, buffer, 0, hang_up};
      shared->tabs.insert_or_assign(id, std::move(handle));
    }
    std::thread([master, buffer, output] {
      base::guard_os_callback("pty-reader", [&] { reader_loop(master, buffer, output); });
    }).detach();
    std::thread([events, id, output, forwarder_done] {
      base::guard_os_callback("pty-forwarder", [&] { forwarder_loop(events, id, output); });
      output->close_receiver();
      forwarder_done->store(true);
    }).detach();
    shared->monitors.fetch_add(1);
    std::thread([shared, events, id, killer, exited, hang_up, forwarder_done] {
      base::guard_os_callback("pty-monitor",
                              [&] { monitor_loop(shared, events, id, killer, exited, hang_up, forwarder_done); });
      shared->monitors.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // A tab whose threads cannot all run is taken down whole.
    std::lock_guard lock(shared->mutex);
    if (auto it = shared->tabs.find(id); it != shared->tabs.end()) {
      it->second.input->close_sender();
      shared->tabs.erase(it);
    }
    std::lock_guard child_lock(killer->mutex);
    if (!exited->load()) killer->child.kill_and_reap();
    throw;
  }
  return id;
}

base::Status code_pty_write(PtyState& state, const std::string& id, std::string data) {
  if (data.size() > kMaxWriteBytes) return base::fail("Die Eingabe ist zu groß (maximal 1 MB pro Schreibvorgang).");
  std::lock_guard lock(state.shared->mutex);
  auto it = state.shared->tabs.find(id);
  if (it == state.shared->tabs.end()) return base::fail("Terminal nicht gefunden.");
  switch (it->second.input->try_send(std::move(data))) {
    case Channel<std::string>::Offer::Accepted:
      it->second.last_input = g_input_counter.fetch_add(1);
      return {};
    case Channel<std::string>::Offer::Full:
      return base::fail("Das Terminal nimmt gerade keine Eingaben an — bitte kurz warten und erneut versuchen.");
    case Channel<std::string>::Offer::Closed:
      break;
  }
  return base::fail("Terminal nicht gefunden.");
}

base::Status code_pty_resize(PtyState& state, const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(state.shared->mutex);
  auto it = state.shared->tabs.find(id);
  if (it == state.shared->tabs.end()) return base::fail("Terminal nicht gefunden.");
  std::lock_guard master_lock(it->second.master->mutex);
  if (auto st = set_size(it->second.master->fd.get(), rows, cols); !st)
    return base::fail("Terminalgröße konnte nicht geändert werden: " + st.error());
  return {};
}

std::optional<std::int32_t> foreground_group(const PtyHandle& handle) {
  std::lock_guard lock(handle.master->mutex);
  pid_t group = ::tcgetpgrp(handle.master->fd.get());
  if (group > 0) return std::int32_t(group);
  return std::nullopt;
}

void kill_session(const PtyHandle& handle) {
  if (handle.exited->load()) return;
  // The session holds the foreground group, the shell's own and its jobs'.
  std::lock_guard lock(handle.killer->mutex);
  (void)handle.killer->child.signal_session(SIGKILL);
}

void code_pty_kill(PtyState& state, const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  if (auto it = state.shared->tabs.find(id); it != state.shared->tabs.end()) kill_session(it->second);
}

void stop_all_processes(PtyState& state) {
  std::lock_guard lock(state.shared->mutex);
  for (auto& [id, handle] : state.shared->tabs) {
    if (handle.exited->load()) continue;
    {
      std::lock_guard child_lock(handle.killer->mutex);
      (void)handle.killer->child.signal_session(SIGHUP);
      (void)handle.killer->child.signal_session(SIGCONT);
    }
    const std::uint64_t one = 1;
    (void)!::write(handle.hang_up->get(), &one, sizeof one);
  }
}

bool wait_idle(PtyState& state, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (state.shared->monitors.load() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> running_program(std::optional<std::uint32_t> pid, std::optional<std::int32_t> foreground) {
  if (!foreground) return std::nullopt;
  if (pid && std::int64_t(*pid) == *foreground) return std::nullopt;
  if (auto cmdline = read_proc(*foreground, "cmdline")) {
    auto word = first_program_word(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
    if (!word.empty()) return word;
  }
  if (auto comm = read_proc(*foreground, "comm")) {
    auto word = first_program_word(*comm);
    if (!word.empty()) return word;
  }
  return "Prozess " + std::to_string(*foreground);
}

std::vector<SessionView> session_views(PtyState& state) {
  std::vector<SessionView> views;
  {
    std::lock_guard lock(state.shared->mutex);
    for (const auto& [id, h] : state.shared->tabs) {
      if (h.exited->load()) continue;
      views.push_back({id, h.cwd, h.shell, h.title, h.pid, foreground_group(h), h.buffer, h.last_input});
    }
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const SessionView& a, const SessionView& b) { return numeric_id(a.id) < numeric_id(b.id); });
  return views;
}

const SessionView* default_session(const std::vector<SessionView>& views) {
  const SessionView* best = nullptr;
  for (const auto& v : views) {
    if (!best || v.last_input > best->last_input ||
        (v.last_input == best->last_input && numeric_id(v.id) >= numeric_id(best->id)))
      best = &v;
  }
  return best;
}

std::vector<TerminalTabInfo> list_tabs(PtyState& state) {
  auto views = session_views(state);
  const SessionView* chosen = default_session(views);
  std::vector<TerminalTabInfo> tabs;
  for (const auto& v : views) {
    std::size_t count;
    {
      std::lock_guard lock(v.buffer->mutex);
      count = v.buffer->buffer.buffered_line_count();
    }
    tabs.push_back({v.id, v.title, v.cwd, v.shell, running_program(v.pid, v.foreground), count,
                    chosen && chosen->id == v.id});
  }
  return tabs;
}

std::string to_json(const std::vector<TerminalTabInfo>& tabs) {
  ordered_json arr = ordered_json::array();
  for (const auto& t : tabs) {
    ordered_json j;
    j["id"] = t.id;
    j["title"] = opt(t.title);
    j["cwd"] = t.cwd;
    j["shell"] = t.shell;
    j["running"] = opt(t.running);
    j["bufferedLines"] = t.buffered_lines;
    j["default"] = t.is_default;
    arr.push_back(std::move(j));
  }
  return dump(arr);
}

base::Result<std::string> read_tab(PtyState& state, const std::optional<std::string>& tab_id,
                                   std::optional<std::uint32_t> lines, const std::optional<std::string>& grep) {
  std::optional<std::string> needle;
  if (grep) {
    std::string_view trimmed = terminal_buffer::trim_white_space(*grep);
    if (!trimmed.empty() && terminal_buffer::scalar_count(trimmed) > 256)
      return base::fail("`grep` darf höchstens 256 Zeichen lang sein.");
    if (!trimmed.empty()) needle = std::string(trimmed);
  }
  auto views = session_views(state);
  constexpr std::string_view kNoTab = "Im Terminal-Panel ist gerade kein Terminal offen.";
  const SessionView* picked = nullptr;
  std::string wanted = tab_id ? std::string(terminal_buffer::trim_white_space(*tab_id)) : std::string();
  if (!wanted.empty() && wanted != "0") {
    if (views.empty()) return base::fail(std::string(kNoTab));
    for (const auto& v : views) {
      if (v.id == wanted) picked = &v;
    }
    if (!picked) {
      std::string open;
      for (const auto& v : views) open += (open.empty() ? "" : ", ") + v.id;
      return base::fail("Terminal " + wanted + " ist nicht offen. Offene Terminals: " + open + ".");
    }
  } else {
    picked = default_session(views);
    if (!picked) return base::fail(std::string(kNoTab));
  }
  const std::uint32_t limit = lines.value_or(200);
  terminal_buffer::TerminalSnapshot snapshot;
  {
    std::lock_guard lock(picked->buffer->mutex);
    snapshot = picked->buffer->buffer.snapshot();
  }
  auto excerpt = snapshot.read(limit, needle);
  ordered_json j;
  j["id"] = picked->id;
  j["title"] = opt(picked->title);
  j["cwd"] = picked->cwd;
  j["running"] = opt(running_program(picked->pid, picked->foreground));
  j["lines"] = excerpt.lines;
  j["firstLine"] = excerpt.first_line;
  j["totalLines"] = excerpt.last_line;
  j["bufferedLines"] = excerpt.buffered_lines;
  j["maxBufferedLines"] = terminal_buffer::kMaxLines;
  j["grep"] = opt(needle);
  j["matches"] = excerpt.matches ? ordered_json(*excerpt.matches) : ordered_json(nullptr);
  j["truncated"] = excerpt.truncated;
  j["redactedLines"] = excerpt.redacted_lines;
  return dump(j);
}

void install(framework::App& app) {
  auto* tabs = app.state<PtyState>();
  auto* servers = app.state<devserver::DevServerState>();
  auto emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
  if (tabs) tabs->events->bind(emit);
  if (servers) {
    servers->events->bind(emit);
    servers->zdotdir = [&app] { return shell_snapshot::empty_zdotdir(app); };
  }
}

void release(framework::App& app) {
  if (auto* tabs = app.state<PtyState>()) tabs->events->bind(nullptr);
  if (auto* servers = app.state<devserver::DevServerState>()) {
    servers->events->bind(nullptr);
    servers->zdotdir = nullptr;
  }
}

}  // namespace pty
