/*
 * Starts a shell on a new pseudo-terminal, publishes it in the tab map, passes keystrokes, size
 * changes and signals on to it, and describes the open tabs as JSON. spawn_inner builds one set of
 * shared objects; the map entry and the tab's TabLoop both hold them, so an entry can be erased
 * while its loop still works. code_pty_write only queues input and raises an eventfd, and the loop
 * does the terminal I/O. Readers go through session_views, which copies the entries under the map
 * lock, so /proc and the transcripts are read after it is released. install connects the event
 * sinks to the application and release disconnects them.
 */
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

#include <nlohmann/json.hpp>

#include "agent_hooks/shell_snapshot.h"
#include "base/base64.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "terminals/internal/default_shell.h"
#include "terminals/devserver.h"
#include "terminals/working_folder.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace terminals {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr auto kBatchInterval = std::chrono::milliseconds(16);

// Compact JSON on one line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
// library's default would throw, and a throw from here could come out of a tab's thread.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A missing value becomes JSON null, so the key is present in the output either way.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Zero dimensions are raised to 1, so 0 x 80 is set as 1 x 80. Both the start of a tab and later
// resizes come through here.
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

// O_NOCTTY keeps the terminal from becoming this process's own controlling terminal, and O_CLOEXEC
// keeps the master out of programs started later. The size is set before any shell exists, so the
// shell's first query already sees it.
base::Result<OpenedPty> open_pty(std::uint16_t rows, std::uint16_t cols) {
  // Non-blocking: the tab's one loop both reads and writes it.
  platform::process::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return base::fail(base::os_error_text(errno));
  char name[128];
  // ptsname_r returns its error number, so that is reported here and not errno.
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return base::fail(base::os_error_text(e));
  TRY(set_size(master.get(), rows, cols));
  return OpenedPty{std::move(master), name};
}

// The bytes go out as base64 because a read can end in the middle of a UTF-8 character, which JSON
// text could not carry unchanged. Empties `pending`, ready for the next batch.
void emit_output(const EventSink& events, const std::string& id, std::string& pending) {
  ordered_json j;
  j["id"] = id;
  j["data"] = base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
  events.emit("code-pty-output", dump(j));
  pending.clear();
}

// Takes the tab out of the list; its input queue takes no more. Called with the list locked.
void close_tab(PtyState::Tabs& tabs, const std::string& id) {
  // The loop holds its own reference to the queue, so erasing the entry would not close it; the
  // sender is closed first. An id that is already gone is ignored, which lets both the loop's end
  // and a failed start call this.
  if (auto it = tabs.find(id); it != tabs.end()) {
    it->second.input->close_sender();
    tabs.erase(it);
  }
}

// One tab's thread: a poll loop over the master, the shell's pidfd, the hang-up eventfd and the
// input eventfd. It writes queued keystrokes as the master takes them, feeds what it reads into
// the transcript and batches it into output events, and at the shell's end (or a hang-up) ends
// the session, drains what is left and announces the exit.
class TabLoop {
 public:
  // Copies the shared pointers out of the handle, so the loop does not depend on the map entry,
  // which end_tab erases while it still needs the child, the master and the buffer.
  TabLoop(std::shared_ptr<PtyState::Shared> shared, std::shared_ptr<EventSink> events, std::string id,
          const PtyHandle& handle)
      : shared_(std::move(shared)),
        events_(std::move(events)),
        id_(std::move(id)),
        input_(handle.input),
        master_(handle.master),
        buffer_(handle.buffer),
        killer_(handle.killer),
        exited_(handle.exited),
        hang_up_(handle.hang_up),
        input_ready_(handle.input_ready) {}

  // end_tab runs exactly once, after the last turn, whether the shell ended, the tab was hung up
  // or poll failed.
  void run() {
    while (serve_tab()) {}
    end_tab();
  }

 private:
  // One turn of the live tab; false once the shell ended or the tab was hung up.
  bool serve_tab() {
    // The next chunk is taken only when the current one is fully written, which keeps keystrokes
    // in order across partial writes. The deadline is the present moment, so an empty queue does
    // not hold up the turn.
    if (accepting_ && written_ == writing_.size()) {
      writing_.clear();
      written_ = 0;
      if (auto next = input_->recv_until(Clock::now())) writing_ = std::move(*next);
    }
    // POLLOUT is asked for only with bytes left to write; a terminal with room is nearly always
    // writable, and poll would otherwise return at once on each turn.
    const bool to_write = accepting_ && written_ < writing_.size();
    const short master_events = short((reading_ ? POLLIN : 0) | (to_write ? POLLOUT : 0));
    const int pidfd = killer_->with_lock([](platform::process::Child& c) { return c.pidfd(); });
    // poll skips a negative descriptor. After the master has reported its end it would keep
    // signalling a hang-up even with no events requested, and the loop would spin until the shell
    // is gone.
    pollfd p[4] = {{pidfd, POLLIN, 0},
                   {hang_up_->get(), POLLIN, 0},
                   {master_events ? master_->fd() : -1, master_events, 0},
                   {input_ready_->get(), POLLIN, 0}};
    // A signal that interrupts poll just starts another turn; another error ends the tab.
    if (::poll(p, 4, batch_timeout()) < 0) return errno == EINTR;
    if (p[3].revents) {
      // Reading resets the eventfd's counter to zero; left unread, it would wake each following
      // poll at once. One wake-up can stand for several queued chunks, because the top of each
      // turn asks the queue again.
      std::uint64_t count;
      (void)!::read(input_ready_->get(), &count, sizeof count);
    }
    // Hang-up and error count as readable and writable too, so that the read or write itself runs
    // into the condition and records it in reading_ or accepting_.
    if (reading_ && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) read_master();
    if (to_write && (p[2].revents & (POLLOUT | POLLHUP | POLLERR))) write_master();
    emit_due();
    // A pidfd turns readable when its process ends. Output and input of this turn were handled
    // before the check, and end_tab collects the rest.
    return !p[0].revents && !p[1].revents;
  }

  void end_tab() {
    // The flag and the removal happen under one hold of the list lock, and before the reaping
    // below. kill_session and stop_all_processes test the flag under that same lock, so they pass
    // over a tab whose loop is already ending it.
    shared_->with_lock([&](PtyState::Tabs& tabs) {
      exited_->store(true);
      close_tab(tabs, id_);
    });
    input_->close_receiver();
    std::optional<int> code;
    // A tab closes as a terminal window does: its session is hung up, jobs left by the shell
    // included. The shell's id keeps naming its session until then, so it is reaped only here.
    if (auto status = killer_->with_lock(
            [](platform::process::Child& c) { return c.end_session_and_reap(SIGHUP, processes::kStopGrace); })) {
      // A shell ended by a signal is reported the way shells do it, as 128 plus the number:
      // SIGKILL, 9, gives 137. With no status at all the code stays empty and goes out as null.
      if (status->code) code = *status->code;
      if (status->signal) code = 128 + *status->signal;
    }
    // What the session wrote before it ended still reaches the tab, unless something outside
    // the session holds the terminal open.
    const auto until = Clock::now() + std::chrono::seconds(2);
    // reading_ turns false once the master reports its end, which is the usual way out; the
    // deadline covers a terminal that is still held open.
    while (reading_) {
      const auto now = Clock::now();
      if (now >= until) break;
      const int left = int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      int timeout = batch_timeout();
      // With nothing pending batch_timeout says -1, wait forever, so the time left replaces it.
      // With 5 ms due for a batch and 300 ms left, the wait is 5 ms.
      if (timeout < 0 || timeout > left) timeout = left;
      pollfd p{master_->fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) read_master();
      emit_due();
    }
    // The last bytes go out before the exit event, so a listener has the whole output when it
    // learns of the end.
    if (!pending_.empty()) emit_output(*events_, id_, pending_);
    ordered_json j;
    j["id"] = id_;
    j["exitCode"] = code ? ordered_json(*code) : ordered_json(nullptr);
    events_->emit("code-pty-exit", dump(j));
  }

  // Until the pending output is due; forever with none.
  int batch_timeout() const {
    // Rounded up to whole milliseconds: with 0.4 ms left the wait is 1 ms, where rounding down to
    // 0 would make poll return again and again before the batch is due. An overdue batch gives 0.
    if (pending_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(last_emit_ + kBatchInterval - Clock::now()).count();
    return int(std::max<long long>(0, left));
  }

  void emit_due() {
    if (pending_.empty()) return;
    // After a quiet spell the first bytes leave in the turn that read them, since the interval has
    // long passed; only steady output is held back and grouped. Above kEmitAtOnce the interval is
    // not waited for, which bounds how far pending_ grows.
    if (pending_.size() > kEmitAtOnce || Clock::now() - last_emit_ >= kBatchInterval) {
      emit_output(*events_, id_, pending_);
      last_emit_ = Clock::now();
    }
  }

  void read_master() {
    ssize_t n = ::read(master_->fd(), chunk_.data(), chunk_.size());
    // Nothing to read right now is not the end; the next poll decides.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {  // EIO once every slave descriptor is closed
      // No more reads are tried from here on. What is pending leaves now, without waiting for its
      // interval.
      reading_ = false;
      if (!pending_.empty()) emit_output(*events_, id_, pending_);
      return;
    }
    std::string_view bytes(chunk_.data(), std::size_t(n));
    {
      // The transcript lock is held for the feed alone, so a reader taking a snapshot delays the
      // loop only briefly.
      buffer_->with_lock([&](terminals::TerminalBuffer& b) { b.feed(bytes); });
    }
    pending_ += bytes;
  }

  void write_master() {
    ssize_t n = ::write(master_->fd(), writing_.data() + written_, writing_.size() - written_);
    // The terminal may take fewer bytes than offered. If it takes 1000 of 4096, written_ is 1000
    // and the next writable turn goes on from there.
    if (n > 0) {
      written_ += std::size_t(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // The terminal takes no more input: further writes find the tab closed.
      accepting_ = false;
      // Closing the queue makes later try_send calls answer Closed. The loop itself goes on
      // reading output until the shell ends.
      input_->close_receiver();
    }
  }

  std::shared_ptr<PtyState::Shared> shared_;
  std::shared_ptr<EventSink> events_;
  std::string id_;
  std::shared_ptr<Channel<std::string>> input_;
  std::shared_ptr<Master> master_;
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<processes::SharedChild> killer_;
  std::shared_ptr<std::atomic<bool>> exited_;
  std::shared_ptr<platform::process::Fd> hang_up_;
  std::shared_ptr<platform::process::Fd> input_ready_;
  std::string chunk_ = std::string(kReadChunk, '\0');
  std::string pending_;  // read, not yet emitted
  Clock::time_point last_emit_ = Clock::now();
  std::string writing_;  // the input chunk being written, written_ bytes of it done
  std::size_t written_ = 0;
  // False once the master has reported its end; it never turns true again.
  bool reading_ = true;
  // False once a write has failed for good; what is left of writing_ is then not sent.
  bool accepting_ = true;
};

// Reduces a command to the name shown for it: "/usr/bin/python3" gives "python3" and the login
// form "-bash" gives "bash". The trim also takes the newline that ends /proc's comm. The result
// can be empty, which callers treat as no name.
std::string first_program_word(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::string_view word = base::trim_unicode_white_space(valid);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  while (!word.empty() && word.front() == '-') word.remove_prefix(1);
  return std::string(word);
}

// Empty when the entry cannot be read, as when the process ended since its id was looked up.
std::optional<std::string> read_proc(std::int32_t pid, const char* what) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/" + what);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Tab ids as numbers for ordering, because as text "10" sorts before "9". An empty id or one with
// another character than a digit counts as 0.
std::uint64_t numeric_id(const std::string& id) {
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return id.empty() ? 0 : v;
}

}  // namespace

// Failures up to the shell's start come back as an error Result, and the local descriptors close
// themselves. Once the shell runs, a failure has to take it down as well, which is what the try
// block is for.
base::Result<std::string> spawn_inner(PtyState& state, const workspace_access::ZorivuState& access,
                                      std::string_view cwd, std::uint16_t rows, std::uint16_t cols,
                                      const std::optional<std::string>& title) {
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path_in_root(access.scoped(workspace_core::Scope::Code),
                                                                         cwd, workspace_access::Reach::Extended));
  const std::filesystem::path& folder = resolved.path;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd,
                   terminals::open_working_folder(resolved, "Das Arbeitsverzeichnis ist kein Ordner."));
  auto opened = open_pty(rows, cols);
  if (!opened) return base::fail("PTY konnte nicht geöffnet werden: " + opened.error());

  const std::string shell = default_shell();
  platform::process::SpawnOptions options;
  options.program = shell;
  options.cwd = folder;
  // Only the number is passed, so folder_fd has to stay alive until spawn has returned.
  options.cwd_fd = folder_fd.get();
  options.env = platform::process::Environment::inherit();
  options.env.set("TERM", "xterm-256color");
  options.stdin_mode = platform::process::Stdio::tty();
  options.stdout_mode = platform::process::Stdio::tty();
  options.stderr_mode = platform::process::Stdio::tty();
  options.controlling_tty = opened->slave_path;
  // Held open until the shell has it, so the master never sees a hang-up before the start.
  platform::process::Fd slave(::open(opened->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  auto spawned = platform::process::spawn(std::move(options));
  // Closed whether or not the start succeeded. A slave descriptor kept here would hold the
  // terminal open after the shell's end, and the master would never report it.
  slave.reset();
  if (!spawned) return base::fail("Shell konnte nicht gestartet werden: " + spawned.error().text());

  // Read before the child is moved into the shared object on the next line.
  const auto shell_pid = std::uint32_t(spawned->pid());
  auto killer = std::make_shared<processes::SharedChild>(std::move(*spawned));
  auto master = std::make_shared<Master>(std::move(opened->master));
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto buffer = std::make_shared<Buffer>();
  // The atomic counter gives parallel starts different ids. A start that fails after this point
  // leaves a gap in the numbering.
  const std::string id = std::to_string(state.next_id.fetch_add(1));
  auto input = std::make_shared<Channel<std::string>>(kInputQueue);
  auto hang_up = std::make_shared<platform::process::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // errno is saved at once, before later calls can overwrite it. The error is raised only inside
  // the try block, so that its handler ends the shell that is already running.
  const int hang_up_error = *hang_up ? 0 : errno;
  auto input_ready = std::make_shared<platform::process::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int input_ready_error = *input_ready ? 0 : errno;
  auto shared = state.shared;

  std::string title_text;
  if (title) {
    std::string_view t = base::trim_unicode_white_space(*title);
    std::size_t at = 0;
    // Cuts the title to 80 characters, not bytes, so none is split: 80 times "ü" is 160 bytes and
    // stays whole. A step of length 0 jumps to the end, since the loop would otherwise stand
    // still.
    for (std::size_t chars = 0; at < t.size() && chars < 80; ++chars) {
      auto step = base::decode_utf8_step(t, at);
      at += step.length == 0 ? t.size() - at : step.length;
    }
    title_text = std::string(t.substr(0, at));
  }
  // "/bin/zsh" becomes "zsh"; a path without a stem is shown whole.
  std::string shell_name = std::filesystem::path(shell).stem().string();
  if (shell_name.empty()) shell_name = shell;

  try {
    if (!*hang_up) throw std::system_error(hang_up_error, std::generic_category(), "eventfd");
    if (!*input_ready) throw std::system_error(input_ready_error, std::generic_category(), "eventfd");
    // The lock covers both the insertion and the start of the thread. A shell that ends at once
    // makes its loop wait in end_tab for this lock, so the entry is never erased before it was
    // inserted.
    shared->with_lock([&](PtyState::Tabs& tabs) {
      // Positional: the values must follow the order of PtyHandle's fields, and the 0 is
      // last_input, no input yet.
      PtyHandle handle{input,
                       base::utf8_lossy(folder.string()),
                       base::utf8_lossy(shell_name),
                       title_text.empty() ? std::nullopt : std::optional(title_text),
                       shell_pid,
                       master,
                       killer,
                       exited,
                       buffer,
                       0,
                       hang_up,
                       input_ready};
      // The loop copies from the handle, so it has to be built before the handle is moved into the
      // map.
      auto loop = std::make_shared<TabLoop>(shared, state.events, id, handle);
      tabs.insert_or_assign(id, std::move(handle));
      state.loops.start("pty-tab", [loop] { loop->run(); });
    });
  } catch (const std::system_error&) {
    // A tab whose loop cannot run is taken down whole.
    shared->with_lock([&](PtyState::Tabs& tabs) {
      close_tab(tabs, id);
      killer->with_lock([&](platform::process::Child& c) {
        // Without a running loop nobody else would reap this shell. The flag is set once a loop
        // has begun to end the tab, and then the reaping is the loop's.
        if (!exited->load()) c.kill_and_reap();
      });
    });
    // These failures reach the caller as an exception, unlike the ones above, which are returned.
    throw;
  }
  return id;
}

base::Status code_pty_write(PtyState& state, const std::string& id, std::string data) {
  // Checked before the lock is taken; exactly kMaxWriteBytes is still accepted.
  if (data.size() > kMaxWriteBytes) return base::fail("Die Eingabe ist zu groß (maximal 1 MB pro Schreibvorgang).");
  return state.shared->with_lock([&](PtyState::Tabs& tabs) -> base::Status {
    auto it = tabs.find(id);
    if (it == tabs.end()) return base::fail("Terminal nicht gefunden.");
    switch (it->second.input->try_send(std::move(data))) {
      case Channel<std::string>::Offer::Accepted:
        // Numbers rise across all tabs, so the highest last_input marks the tab typed into last,
        // which default_session looks for. Refused input does not count.
        it->second.last_input = state.next_input.fetch_add(1);
        {
          // Signalled after the chunk is queued, so a loop woken by it finds the chunk. Several
          // signals before the loop reads add up in the counter and are cleared together.
          const std::uint64_t one = 1;
          (void)!::write(it->second.input_ready->get(), &one, sizeof one);
        }
        return {};
      case Channel<std::string>::Offer::Full:
        return base::fail("Das Terminal nimmt gerade keine Eingaben an — bitte kurz warten und erneut versuchen.");
      // The terminal stopped taking input or the tab is ending; the caller gets the same answer as
      // for an unknown id.
      case Channel<std::string>::Offer::Closed: break;
    }
    return base::fail("Terminal nicht gefunden.");
  });
}

base::Status code_pty_resize(PtyState& state, const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  return state.shared->with_lock([&](PtyState::Tabs& tabs) -> base::Status {
    auto it = tabs.find(id);
    if (it == tabs.end()) return base::fail("Terminal nicht gefunden.");
    // The kernel tells the terminal's foreground group of a changed size with SIGWINCH, so nothing
    // else has to be sent to the shell.
    if (auto st = it->second.master->with_lock([&](int fd) { return set_size(fd, rows, cols); }); !st)
      return base::fail("Terminalgröße konnte nicht geändert werden: " + st.error());
    return {};
  });
}

// Zero or a failed query gives no group, so callers need not tell an error from an empty
// foreground.
std::optional<std::int32_t> foreground_group(const PtyHandle& handle) {
  pid_t group = handle.master->with_lock([](int fd) { return ::tcgetpgrp(fd); });
  if (group > 0) return std::int32_t(group);
  return std::nullopt;
}

void kill_session(const PtyHandle& handle) {
  if (handle.exited->load()) return;
  // The session holds the foreground group, the shell's own and its jobs'.
  (void)handle.killer->with_lock([](platform::process::Child& c) { return c.signal_session(SIGKILL); });
}

// Only sends the signal; the entry stays until the loop sees the shell's end and removes it. An
// unknown id is ignored.
void code_pty_kill(PtyState& state, const std::string& id) {
  state.shared->with_lock([&](PtyState::Tabs& tabs) {
    if (auto it = tabs.find(id); it != tabs.end()) kill_session(it->second);
  });
}

void stop_all_processes(PtyState& state) {
  state.shared->with_lock([](PtyState::Tabs& tabs) {
    for (auto& [id, handle] : tabs) {
      if (handle.exited->load()) continue;
      // SIGCONT follows SIGHUP because a stopped process does not act on the hang-up until it is
      // continued.
      handle.killer->with_lock([](platform::process::Child& c) {
        (void)c.signal_session(SIGHUP);
        (void)c.signal_session(SIGCONT);
      });
      // Wakes the loop even if the shell ignores SIGHUP; its end_tab then finishes the session
      // within the grace.
      const std::uint64_t one = 1;
      (void)!::write(handle.hang_up->get(), &one, sizeof one);
    }
  });
}

bool wait_idle(PtyState& state, std::chrono::milliseconds limit) { return state.loops.wait_idle(limit); }

// The list lock is free again before the join, which matters because each loop needs it in
// end_tab. The join can take the stop grace plus up to two seconds of draining.
PtyState::~PtyState() {
  stop_all_processes(*this);
  loops.join_all();
}

// The foreground is a process group id, which is also the pid of the group's leader, so it can be
// looked up in /proc. When it equals the shell's own pid, the shell is waiting at its prompt.
std::optional<std::string> running_program(std::optional<std::uint32_t> pid, std::optional<std::int32_t> foreground) {
  if (!foreground) return std::nullopt;
  if (pid && std::int64_t(*pid) == *foreground) return std::nullopt;
  // Arguments in cmdline are separated by NUL bytes, and only the first is used; without a NUL the
  // whole text is taken. A zombie has an empty cmdline, and comm is tried next.
  if (auto cmdline = read_proc(*foreground, "cmdline")) {
    auto word = first_program_word(std::string_view(*cmdline).substr(0, cmdline->find('\0')));
    if (!word.empty()) return word;
  }
  if (auto comm = read_proc(*foreground, "comm")) {
    auto word = first_program_word(*comm);
    if (!word.empty()) return word;
  }
  // The leader can be gone while others of its group still run, so the bare number is the last
  // resort.
  return "Prozess " + std::to_string(*foreground);
}

// The views are copies and share ownership of the buffer, so a transcript stays readable even if
// its tab closes right after the lock is released.
std::vector<SessionView> session_views(PtyState& state) {
  std::vector<SessionView> views;
  state.shared->with_lock([&](const PtyState::Tabs& tabs) {
    for (const auto& [id, h] : tabs) {
      if (h.exited->load()) continue;
      views.push_back({id, h.cwd, h.shell, h.title, h.pid, foreground_group(h), h.buffer, h.last_input});
    }
  });
  // The map sorts ids as text, "1", "10", "2"; this restores the order in which the tabs were
  // opened.
  std::stable_sort(views.begin(), views.end(),
                   [](const SessionView& a, const SessionView& b) { return numeric_id(a.id) < numeric_id(b.id); });
  return views;
}

// Takes the tab with the latest input, and among equals the highest id: with nothing typed
// anywhere that is the newest tab. Null when there are no views. The pointer leads into `views`,
// so that vector must outlive it unchanged.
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
    // The list lock is no longer held here, so each buffer lock is taken alone.
    const std::size_t count = v.buffer->with_lock([](terminals::TerminalBuffer& b) { return b.buffered_line_count(); });
    tabs.push_back(
        {v.id, v.title, v.cwd, v.shell, running_program(v.pid, v.foreground), count, chosen && chosen->id == v.id});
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

// Text is checked before the tabs are looked up, so an overlong `grep` is reported even with no
// terminal open.
base::Result<std::string> read_tab(PtyState& state, const std::optional<std::string>& tab_id,
                                   std::optional<std::uint32_t> lines, const std::optional<std::string>& grep) {
  std::optional<std::string> needle;
  if (grep) {
    // A blank `grep` counts as none. The limit is in Unicode characters, so 256 umlauts pass
    // although they take 512 bytes.
    std::string_view trimmed = base::trim_unicode_white_space(*grep);
    if (!trimmed.empty() && base::utf8_scalar_count(trimmed) > 256)
      return base::fail("`grep` darf höchstens 256 Zeichen lang sein.");
    if (!trimmed.empty()) needle = std::string(trimmed);
  }
  auto views = session_views(state);
  constexpr std::string_view kNoTab = "Im Terminal-Panel ist gerade kein Terminal offen.";
  const SessionView* picked = nullptr;
  std::string wanted = tab_id ? std::string(base::trim_unicode_white_space(*tab_id)) : std::string();
  // A missing or blank id and "0" all mean the default tab. An explicit id never falls back to
  // another tab: the error lists those that are open, as in "1, 3".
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
  // The copy is made under the buffer lock and searched after it is released, so a long search
  // does not stop the tab's loop from feeding output.
  terminals::TerminalSnapshot snapshot =
      picked->buffer->with_lock([](terminals::TerminalBuffer& b) { return b.snapshot(); });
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
  j["maxBufferedLines"] = terminals::kMaxLines;
  j["grep"] = opt(needle);
  // Null when the excerpt carries no match count, which keeps that apart from a count of 0.
  j["matches"] = excerpt.matches ? ordered_json(*excerpt.matches) : ordered_json(nullptr);
  j["truncated"] = excerpt.truncated;
  j["redactedLines"] = excerpt.redacted_lines;
  return dump(j);
}

void install(framework::App& app) {
  auto* tabs = app.state<PtyState>();
  auto* servers = app.state<terminals::DevServerState>();
  // Captures the application by reference, as does the zdotdir function below, so both must be
  // unbound by release before the application is destroyed. Either state may be absent and is then
  // skipped.
  auto emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
  if (tabs) tabs->events->bind(emit);
  if (servers) {
    servers->events->bind(emit);
    servers->zdotdir = [&app] { return agent_hooks::empty_zdotdir(app); };
  }
}

void release(framework::App& app) {
  if (auto* tabs = app.state<PtyState>()) tabs->events->bind(nullptr);
  if (auto* servers = app.state<terminals::DevServerState>()) {
    servers->events->bind(nullptr);
    servers->zdotdir = nullptr;
  }
}

}  // namespace terminals
