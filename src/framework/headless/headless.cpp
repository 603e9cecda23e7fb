#include "framework/headless/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/mapped_text.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "framework/json_index.h"
#include "framework/runtime.h"
#include "platform/process/spawn.h"

namespace framework::headless {
namespace {

// Standard output, one line per message. Lines from the main thread are flushed when
// the loop runs out of work; lines from other threads at once. A line may carry a step that
// runs once it has been written (or dropped because the reader is gone): channel messages free
// their room that way, so a reader that stops reading stalls their producers.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {
    // A pipe of the default 64 KiB passes a large answer in many wake-ups of its reader; a
    // larger one, where the system allows it, in fewer. Anything but a pipe refuses: left so.
    (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  // Writes `head`, `body` and `tail` as one line: a large body is kept as it came and written
  // beside its frame, so an answer of tens of megabytes is never copied to be framed.
  void line(std::string_view head, std::string body, std::string_view tail, bool flush_now,
            std::function<void()> on_written = {}) {
    std::vector<std::function<void()>> written;
    {
      std::lock_guard lock(mutex_);
      add(head);
      if (body.size() >= kOwnPiece) {
        bytes_ += body.size();
        pieces_.push_back(std::move(body));
        open_back_ = false;
      } else if (pieces_.empty()) {
        // An empty buffer takes a short line itself, as it came.
        bytes_ += body.size();
        pieces_.push_back(std::move(body));
        open_back_ = true;
      } else {
        add(body);
      }
      add(tail);
      add("\n");
      if (on_written) on_written_.push_back(std::move(on_written));
      if (flush_now || bytes_ > (1 << 20)) flush_locked(written);
    }
    for (auto& step : written) step();
  }
  void line(std::string text, bool flush_now, std::function<void()> on_written = {}) {
    line({}, std::move(text), {}, flush_now, std::move(on_written));
  }
  void flush() {
    std::vector<std::function<void()>> written;
    {
      std::lock_guard lock(mutex_);
      flush_locked(written);
    }
    for (auto& step : written) step();
  }

 private:
  // A body at least this large is a piece of its own; smaller text is gathered into one.
  static constexpr std::size_t kOwnPiece = 64 * 1024;

  void add(std::string_view text) {
    if (text.empty()) return;
    if (!open_back_) {
      pieces_.emplace_back();
      open_back_ = true;
    }
    pieces_.back() += text;
    bytes_ += text.size();
  }
  void flush_locked(std::vector<std::function<void()>>& written) {
    std::size_t next = 0, offset = 0;  // the first piece not written whole, and its bytes written
    while (next < pieces_.size()) {
      std::array<iovec, 64> vec;
      std::size_t n_vec = 0;
      for (std::size_t i = next; i < pieces_.size() && n_vec < vec.size(); ++i, ++n_vec) {
        const std::size_t skip = i == next ? offset : 0;
        vec[n_vec] = {pieces_[i].data() + skip, pieces_[i].size() - skip};
      }
      const ssize_t n = ::writev(fd_, vec.data(), int(n_vec));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // reader gone: drop what is left
      std::size_t done = std::size_t(n);
      while (next < pieces_.size() && done >= pieces_[next].size() - offset) {
        done -= pieces_[next].size() - offset;
        offset = 0;
        ++next;
      }
      offset += done;
    }
    pieces_.clear();
    bytes_ = 0;
    open_back_ = false;
    written.swap(on_written_);
  }
  int fd_;
  std::mutex mutex_;  // guards the fields below
  std::vector<std::string> pieces_;
  std::size_t bytes_ = 0;
  bool open_back_ = false;                         // the last piece gathers small text
  std::vector<std::function<void()>> on_written_;  // the steps of the lines in pieces_
};

// True on the thread that runs the loop's tasks right now: the loop's own, or one that runs a
// task in its stead (Loop::run_here_or_post).
thread_local bool t_runs_loop = false;

class Loop {
 public:
  // Runs whenever the queue is empty: after the loop's tasks and after one run in its stead.
  explicit Loop(std::function<void()> idle) : idle_(std::move(idle)) {}
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(task));
    }
    // Woken after the unlock, so the loop's thread does not wake only to wait for the mutex.
    cv_.notify_one();
    return true;
  }
  // Runs `task` on the calling thread when the loop waits with nothing queued: nothing taken in
  // earlier can be overtaken, and the loop runs nothing else meanwhile, so it is as if the loop
  // had run it, without waking the loop's thread. Otherwise `task` is posted. False once ended.
  bool run_here_or_post(std::function<void()> task) {
    bool posted = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (!waiting_ || borrowed_ || !queue_.empty()) {
        queue_.push_back(std::move(task));
        posted = true;
      } else {
        borrowed_ = true;
      }
    }
    if (posted) {
      cv_.notify_one();
      return true;
    }
    t_runs_loop = true;
    base::guard_os_callback("main-loop", [&] { task(); });
    t_runs_loop = false;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      borrowed_ = false;
      wake = !queue_.empty() || stopped_;  // else the loop's thread sleeps on
    }
    // What the task left for the idle step goes now, as the loop would do next; only once the
    // loop is free again, since a reader of the output may answer at once and that answer's
    // line should find the loop free.
    idle_();
    if (wake) cv_.notify_one();
    return true;
  }
  // Runs tasks until stop().
  void run() {
    t_runs_loop = true;
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (queue_.empty()) {
        lock.unlock();
        idle_();
        lock.lock();
        waiting_ = true;
        cv_.wait(lock, [&] { return !borrowed_ && (!queue_.empty() || stopped_); });
        waiting_ = false;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      base::guard_os_callback("main-loop", [&] { task(); });
      lock.lock();
    }
    closed_ = true;
    queue_.clear();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_one();
  }

 private:
  const std::function<void()> idle_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool waiting_ = false;   // the loop's thread sleeps in run()
  bool borrowed_ = false;  // another thread runs a task in its stead
  bool stopped_ = false;
  bool closed_ = false;
};

// Lines read and not yet answered (a line that is no call: not yet handled), and the bytes
// of those not yet handled. The reader waits while either is at its bound, so a writer that
// does not read the answers fills the pipe rather than this program's memory.
class InputBacklog {
 public:
  static constexpr std::size_t kMaxLines = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t(64) << 20;

  // Room for one more line of `bytes` now; a line always fits while no bytes wait.
  bool try_admit(std::size_t bytes) {
    const std::size_t waiting_bytes = bytes_.load();
    if (lines_.load() >= kMaxLines || (waiting_bytes > 0 && waiting_bytes + bytes > kMaxBytes)) return false;
    lines_.fetch_add(1);
    bytes_.fetch_add(bytes);
    return true;
  }
  // Waits until the backlog is down to half its bounds; false once closed.
  bool admit(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    reader_waits_.store(true);
    wake_.wait(lock, [&] { return closed_ || (lines_.load() <= kMaxLines / 2 && bytes_.load() <= kMaxBytes / 2); });
    reader_waits_.store(false);
    if (closed_) return false;
    lines_.fetch_add(1);
    bytes_.fetch_add(bytes);
    return true;
  }
  void release_line() {
    if (lines_.fetch_sub(1) - 1 <= kMaxLines / 2) wake_reader();
  }
  void release_bytes(std::size_t bytes) {
    bytes_.fetch_sub(bytes);
    wake_reader();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }

 private:
  // The counters and reader_waits_ are sequentially consistent: a release either sees the
  // reader waiting or the reader sees the release before it waits.
  void wake_reader() {
    if (!reader_waits_.load()) return;
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  std::atomic<std::size_t> lines_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> reader_waits_{false};
  std::mutex mutex_;  // guards closed_; the reader waits on wake_ under it
  std::condition_variable wake_;
  bool closed_ = false;
};

// One line of input: a short one as a string, a long one in a mapping of its own.
struct InputLine {
  std::string text;
  std::shared_ptr<base::MappedText> mapped;
  std::string_view view() const { return mapped ? mapped->view() : std::string_view(text); }
};

class HeadlessBackend;

class CallAnswer final : public AnswerSink {
 public:
  CallAnswer(HeadlessBackend& backend, std::string id);
  void ok_json(std::string json_text) override;
  void ok_bytes(std::vector<std::uint8_t> bytes) override;
  void err_json(std::string json_text) override;

 private:
  void finish(std::string line);
  HeadlessBackend& backend_;
  std::string id_;
};

// Channel messages are lines on standard output; a line is taken once it has been written.
class ChannelOutput final : public ChannelSink {
 public:
  explicit ChannelOutput(HeadlessBackend& b) : backend_(b) {}
  ChannelRoom send_json(std::uint32_t id, std::string json_text) override;
  ChannelRoom send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) override;
  void when_ready(std::uint32_t id, std::function<void()> resume) override {
    queues_.when_ready(id, std::move(resume));
  }

 private:
  ChannelRoom send(std::uint32_t id, std::string line);
  HeadlessBackend& backend_;
  ChannelQueues queues_;
};

// The channels a window's page was handed: they lead to the shared output while the window
// lasts, and nowhere once it is destroyed.
class PageChannels final : public ChannelSink {
 public:
  PageChannels(std::shared_ptr<ChannelOutput> out, std::shared_ptr<std::atomic<bool>> live)
      : out_(std::move(out)), live_(std::move(live)) {}
  ChannelRoom send_json(std::uint32_t id, std::string json_text) override {
    return *live_ ? out_->send_json(id, std::move(json_text)) : ChannelRoom::Gone;
  }
  ChannelRoom send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) override {
    return *live_ ? out_->send_bytes(id, std::move(bytes)) : ChannelRoom::Gone;
  }
  void when_ready(std::uint32_t id, std::function<void()> resume) override {
    if (!*live_) return resume();
    out_->when_ready(id, std::move(resume));
  }

 private:
  std::shared_ptr<ChannelOutput> out_;
  std::shared_ptr<std::atomic<bool>> live_;
};

// A window without a screen: a fixed default placement until something sets one.
struct HeadlessWindow {
  WindowPlacement placement{0, 0, 800, 600};
  bool placed = false;
  bool focused = false, maximized = false, minimized = false, fullscreen = false, decorated = true;
  bool made_at_run_time = false;
  // Its page: false once the window is destroyed.
  std::shared_ptr<std::atomic<bool>> page = std::make_shared<std::atomic<bool>>(true);
};

// The one screen the headless program pretends to have.
constexpr ScreenRect kScreen{0, 0, 1920, 1080};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(const Options& options) : output_(options.output_fd), loop_([this] { output_.flush(); }) {
    for (auto& label : options.windows) {
      windows_.push_back({label, false});
      details_.emplace_back();
    }
  }

  base::Status post_main(std::function<void()> task) override {
    if (!loop_.post(std::move(task))) return base::fail("the event loop has ended");
    return {};
  }

  void emit(std::string_view target, std::string_view event, std::string payload_json) override {
    (void)target;  // one output stream for every window
    write("{\"event\":" + json_string(event) + ",\"payload\":" + payload_json + "}");
  }

  std::vector<WindowInfo> windows() const override {
    std::lock_guard lock(windows_mutex_);
    return windows_;
  }
  base::Status set_visible(std::string_view label, bool visible, bool focus = false) {
    std::lock_guard lock(windows_mutex_);
    auto i = index_of(label);
    if (!i) return base::fail("window not found: " + std::string(label));
    windows_[*i].visible = visible;
    if (focus) {
      for (auto& d : details_) d.focused = false;
      details_[*i].focused = true;
      details_[*i].minimized = false;
    }
    if (!visible) details_[*i].focused = false;
    return {};
  }
  base::Status show_window(std::string_view label) override { return set_visible(label, true); }
  base::Status hide_window(std::string_view label) override { return set_visible(label, false); }
  base::Status focus_window(std::string_view label) override { return set_visible(label, true, true); }
  base::Status destroy_window(std::string_view label) override {
    TRY(known(label));
    if (app_) app_->deliver_window_closing(label);
    std::lock_guard lock(windows_mutex_);
    auto i = index_of(label);
    if (!i) return base::fail("window not found: " + std::string(label));
    *details_[*i].page = false;
    windows_.erase(windows_.begin() + std::ptrdiff_t(*i));
    details_.erase(details_.begin() + std::ptrdiff_t(*i));
    return {};
  }

  base::Result<WindowDetails> window_details(std::string_view label) const override {
    std::lock_guard lock(windows_mutex_);
    auto i = index_of(label);
    if (!i) return base::fail("window not found: " + std::string(label));
    const HeadlessWindow& w = details_[*i];
    WindowDetails d;
    d.label = windows_[*i].label;
    d.title = d.label;
    const WindowPlacement& p = w.placement;
    d.inner = d.outer = w.maximized || w.fullscreen ? kScreen : ScreenRect{p.x, p.y, p.width, p.height};
    d.normal = p;
    d.normal_position_known = w.placed;
    d.visible = windows_[*i].visible;
    d.focused = w.focused;
    d.maximized = w.maximized;
    d.minimized = w.minimized;
    d.fullscreen = w.fullscreen;
    d.decorated = w.decorated;
    return d;
  }
  std::vector<MonitorDetails> monitors() const override { return {{"headless", kScreen, kScreen, 1}}; }
  base::Result<ScreenRect> cursor_position() const override { return ScreenRect{}; }
  base::Status window_action(std::string_view label, WindowAction action) override {
    if (action == WindowAction::Close && app_) {
      TRY(known(label));
      // As on the desktop, a listener may keep the window.
      bool prevent = false;
      WindowEvent event{WindowEventKind::CloseRequested, label, &prevent};
      app_->deliver_window_event(event);
      if (prevent) return {};
    }
    bool exit = false, destroy = false;
    {
      std::lock_guard lock(windows_mutex_);
      auto i = index_of(label);
      if (!i) return base::fail("window not found: " + std::string(label));
      HeadlessWindow& w = details_[*i];
      switch (action) {
        case WindowAction::Close:
          // As on the desktop: main ends the program, a panel goes away, the others hide.
          if (label == "main") {
            exit = true;
          } else if (w.made_at_run_time) {
            destroy = true;
          } else {
            windows_[*i].visible = false;
          }
          break;
        case WindowAction::Minimize: w.minimized = true; break;
        case WindowAction::ToggleMaximize: w.maximized = !w.maximized; break;
        case WindowAction::StartDragging:
        case WindowAction::ToggleDevtools: break;  // nothing to move, no inspector
      }
    }
    if (exit) request_exit(0);
    if (destroy) return destroy_window(label);
    return {};
  }
  base::Status set_background_color(std::string_view label, std::optional<std::uint32_t>) override {
    return known(label);
  }
  base::Status set_theme(std::optional<std::string>) override { return {}; }
  base::Status set_zoom(std::string_view label, double) override { return known(label); }
  base::Status restore_window(std::string_view label, const WindowRestore& r) override {
    std::lock_guard lock(windows_mutex_);
    auto i = index_of(label);
    if (!i) return base::fail("window not found: " + std::string(label));
    HeadlessWindow& w = details_[*i];
    if (r.size) {
      w.placement.width = r.size->width;
      w.placement.height = r.size->height;
    }
    if (r.position) {
      w.placement.x = r.position->x;
      w.placement.y = r.position->y;
      w.placed = true;
    }
    if (r.maximized) w.maximized = *r.maximized;
    if (r.fullscreen) w.fullscreen = *r.fullscreen;
    if (r.decorated) w.decorated = *r.decorated;
    return {};
  }
  base::Status create_window(const WindowSpec& spec) override {
    // A page of another origin needs a web engine to show it.
    if (spec.external) return Backend::create_window(spec);
    std::lock_guard lock(windows_mutex_);
    if (index_of(spec.label)) return base::fail("a window with the label " + spec.label + " already exists");
    windows_.push_back({spec.label, false});
    HeadlessWindow w;
    w.placement = {0, 0, spec.width, spec.height};
    w.decorated = spec.decorations;
    w.made_at_run_time = true;
    details_.push_back(w);
    return {};
  }

  void request_exit(int code) override {
    (void)post_main([this, code] { run_exit_path(code); });
  }

  // A call may name a window that does not exist (the protocol allows any label): the output
  // stands in for its page, which never goes.
  std::shared_ptr<ChannelSink> channel_sink(std::string_view webview_label) override {
    std::lock_guard lock(windows_mutex_);
    auto i = index_of(webview_label);
    if (!i) return channels_;
    return std::make_shared<PageChannels>(channels_, details_[*i].page);
  }

  void flush() { output_.flush(); }
  // Lines from other threads take their turn in the main loop, so an answer never overtakes
  // the answers to lines the loop has already taken in. Lines of the loop's tasks are written
  // when it runs out of work. `on_written` runs once the line is written.
  void write(std::string line, std::function<void()> on_written = {}) {
    write({}, std::move(line), {}, std::move(on_written));
  }
  // The line `head`, `body`, `tail`, the body not copied to be framed. Head and tail are short
  // and live as long as the backend (or are copied before this returns).
  void write(std::string head, std::string body, std::string_view tail, std::function<void()> on_written = {}) {
    if (t_runs_loop) return output_.line(head, std::move(body), tail, false, std::move(on_written));
    struct Parts {
      std::string head, body;
      std::string_view tail;
      std::function<void()> on_written;
    };
    auto parts = std::make_shared<Parts>(std::move(head), std::move(body), tail, std::move(on_written));
    // Written at once while the loop has nothing before it.
    if (!loop_.run_here_or_post([this, parts] {
          output_.line(parts->head, std::move(parts->body), parts->tail, false, std::move(parts->on_written));
        })) {
      output_.line(parts->head, std::move(parts->body), parts->tail, true, std::move(parts->on_written));
    }
  }

  void call_started() { outstanding_.fetch_add(1); }
  void call_finished() {
    backlog_.release_line();
    if (outstanding_.fetch_sub(1) == 1 && input_ended_.load()) {
      (void)post_main([this] { maybe_finish(); });
    }
  }

  int run(std::function<IpcHandler(App&)> setup, int input_fd) {
    App app(AppPaths::from_environment(), this);
    app_ = &app;
    channels_ = std::make_shared<ChannelOutput>(*this);
    (void)post_main([&] {
      handler_ = setup(app);
      RunEvent ready{RunEventKind::Ready};
      app.deliver_run_event(ready);
      start_reader(input_fd);
    });
    loop_.run();
    output_.flush();
    stop_reader();
    // Command bodies and timers hold the application by reference: they end before it goes.
    runtime().shutdown();
    app_ = nullptr;
    return exit_code_;
  }

 private:
  // A line still open past this size goes on in a mapping of its own.
  static constexpr std::size_t kLongLine = std::size_t(1) << 20;

  void start_reader(int fd) {
    auto wake = platform::process::make_pipe();
    if (!wake) {
      base::log("headless", "cannot read the input: " + wake.error().text());
      input_ended_ = true;
      return maybe_finish();
    }
    wake_read_ = std::move(wake->first);
    wake_write_ = std::move(wake->second);
    reader_ = base::start_thread([this, fd] {
      base::guard_os_callback("stdin-reader", [&] { read_input(fd); });
      (void)post_main([this] {
        input_ended_ = true;
        maybe_finish();
      });
    });
  }

  // The reader may wait for input or for room in the backlog when the program ends early.
  void stop_reader() {
    if (!reader_.joinable()) return;
    backlog_.close();
    const char byte = 0;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {}
    reader_.join();
  }

  // False once the reader is asked to stop.
  bool wait_for_input(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return true;  // read(2) gives the reason
    }
    return fds[1].revents == 0;
  }

  void read_input(int fd) {
    // The start of a line still open; once long, it goes on in a mapping, so that it is never
    // copied into a second buffer and its pages can go back as its arguments are read.
    std::string pending;
    std::shared_ptr<base::MappedText> long_line;
    auto out_of_memory = [] { base::log("headless", "no memory for an input line; reading stops"); };
    auto keep = [&](std::string_view part) {
      if (long_line) return long_line->append(part);
      pending += part;
      if (pending.size() < kLongLine) return true;
      long_line = std::make_shared<base::MappedText>();
      bool ok = long_line->append(pending);
      std::string().swap(pending);
      return ok;
    };
    auto take_line = [&](std::string_view last, InputLine& line) {
      if (long_line) {
        if (!long_line->append(last)) return false;
        line.mapped = std::move(long_line);
      } else if (pending.empty()) {
        line.text.assign(last);
      } else {
        pending += last;
        line.text = std::move(pending);
        pending.clear();
      }
      return true;
    };

    std::vector<InputLine> batch;
    std::size_t batch_bytes = 0;
    auto post_batch = [&] {
      if (batch.empty()) return true;
      const bool lone = batch.size() == 1;
      auto handle = [this, lines = std::move(batch), bytes = batch_bytes]() mutable {
        for (auto& line : lines) {
          if (!handle_line(line)) backlog_.release_line();
        }
        backlog_.release_bytes(bytes);
      };
      batch.clear();
      batch_bytes = 0;
      // A lone line (a caller that waits for each answer) is handled here while the loop waits,
      // without waking it; a stream of lines goes to the loop, so reading goes on meanwhile.
      if (!lone) return post_main(std::move(handle)).has_value();
      // What the call hands on runs here once it is dispatched, as this thread would only wait
      // for the next line.
      DispatchJobs jobs;
      return loop_.run_here_or_post(std::move(handle));
    };
    // False when reading is to stop.
    auto add = [&](InputLine&& line) {
      const std::size_t size = line.view().size();
      if (!backlog_.try_admit(size) && (!post_batch() || !backlog_.admit(size))) return false;
      batch.push_back(std::move(line));
      batch_bytes += size;
      return true;
    };

    std::vector<char> buf(1 << 16);
    while (wait_for_input(fd)) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(buf.data(), std::size_t(n));
      for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
        InputLine line;
        if (!take_line(data.substr(0, nl), line)) return out_of_memory();
        if (!add(std::move(line))) return;
      }
      if (!data.empty() && !keep(data)) return out_of_memory();
      if (!post_batch()) return;
    }
    if (!pending.empty() || long_line) {
      InputLine line;
      if (!take_line({}, line)) return out_of_memory();
      if (!add(std::move(line))) return;
    }
    (void)post_batch();
  }

  void maybe_finish() {
    if (input_ended_ && outstanding_.load() == 0) request_exit(0);
  }

  void run_exit_path(int code) {
    if (!app_->run_exit_path(code)) return;
    exit_code_ = code;
    output_.flush();
    loop_.stop();
  }

  // Answers a line that is no valid request; false, as the line is done with.
  bool invalid(std::string_view id, std::string_view reason) {
    write("{\"id\":" + std::string(id) + ",\"err\":" + json_string("invalid request: " + std::string(reason)) + "}");
    return false;
  }

  // A line with a bad byte, a number beyond a double or a value nested too deeply, whose other
  // members still read: it is answered with its id, and when only its arguments nest too deeply it
  // goes on to the command, which answers the argument error a web view's call would get. Sets
  // `id` when it is valid.
  static std::optional<JsonIndex> read_around(std::string_view line, const JsonScanError& fault, std::string& id) {
    if (fault.kind == JsonScanError::Kind::Syntax) return std::nullopt;
    auto loose = JsonIndex::scan(line, {.max_depth = SIZE_MAX, .check_utf8 = false, .check_range = false});
    if (!loose || !loose->is_object()) return std::nullopt;
    if (auto raw = loose->member("id"); raw && validate_json(*raw)) id = *raw;
    if (fault.kind != JsonScanError::Kind::Depth || fault.member != "args") return std::nullopt;
    for (const auto& [key, value] : loose->members()) {
      if (!base::is_valid_utf8(key) || (key != "args" && !validate_json(value))) return std::nullopt;
    }
    return std::move(*loose);
  }

  static std::optional<std::string> string_member(const JsonIndex& index, std::string_view key, bool& bad) {
    auto raw = index.member(key);
    if (!raw) return std::nullopt;
    auto v = nlohmann::json::parse(*raw, nullptr, false);
    if (!v.is_string()) {
      bad = true;
      return std::nullopt;
    }
    return v.get<std::string>();
  }

  // Takes the line's text: a call's arguments are cut out of it in place, not copied. True when
  // the line became a call, which is done with once answered.
  bool handle_line(InputLine& line) {
    const std::string_view text = line.view();
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return false;
    // One level more than a call body may have: the line wraps the arguments in an object.
    auto index = JsonIndex::scan(text, {.max_depth = kMaxJsonDepth + 1});
    if (!index) {
      std::string id = "null";
      auto around = read_around(text, index.error(), id);
      if (!around) return invalid(id, index.error().reason);
      index = std::move(*around);
    }
    if (!index->is_object()) return invalid("null", "expected a JSON object");
    std::string id(index->member("id").value_or("null"));
    bool bad = false;
    auto window = string_member(*index, "window", bad);
    if (bad) return invalid(id, "`window` must be a string");

    if (auto drop = index->member("drop")) {
      auto paths = nlohmann::json::parse(*drop, nullptr, false);
      std::vector<std::string> list;
      if (!paths.is_array()) return invalid(id, "`drop` must be a list of paths");
      for (auto& p : paths) {
        if (!p.is_string()) return invalid(id, "`drop` must be a list of paths");
        list.push_back(p.get<std::string>());
      }
      app_->deliver_drop(window.value_or("main"), list);
      return false;
    }
    for (bool show : {true, false}) {
      if (auto label = string_member(*index, show ? "show" : "hide", bad)) {
        if (auto st = set_visible(*label, show); !st) return invalid(id, st.error());
        return false;
      }
      if (bad) return invalid(id, show ? "`show` must be a window label" : "`hide` must be a window label");
    }

    auto cmd = string_member(*index, "cmd", bad);
    if (bad) return invalid(id, "`cmd` must be a string");
    if (!cmd) return invalid(id, "missing field `cmd`");

    IpcInvocation inv;
    inv.name = std::move(*cmd);
    inv.app = app_;
    inv.caller.window_label = window.value_or("main");
    inv.caller.webview_label = inv.caller.window_label;
    inv.caller.origin = Origin::Local;
    auto args = index->member("args");
    auto bytes = index->member("bytes");
    if (args && bytes) return invalid(id, "a call has either `args` or `bytes`");
    if (bytes) {
      auto encoded = nlohmann::json::parse(*bytes, nullptr, false);
      std::optional<std::vector<std::uint8_t>> body;
      if (encoded.is_string()) body = base::base64_decode(encoded.get<std::string>());
      if (!body) return invalid(id, "`bytes` must be Base64 text");
      inv.payload = IpcPayload::bytes(std::move(*body));
    } else if (args) {
      // The index points into the line: nothing below reads it any more.
      const auto offset = std::size_t(args->data() - text.data());
      const auto length = args->size();
      if (line.mapped) {
        line.mapped->discard(text.substr(0, offset));
        line.mapped->discard(text.substr(offset + length));
        inv.payload = IpcPayload::json(std::move(line.mapped), *args);
      } else {
        line.text.resize(offset + length);
        line.text.erase(0, offset);
        inv.payload = IpcPayload::json(std::move(line.text));
      }
    }
    call_started();
    inv.resolver = IpcResolver(std::make_shared<CallAnswer>(*this, std::move(id)));
    route_invocation(std::move(inv), handler_);
    return true;
  }

  // Under windows_mutex_.
  std::optional<std::size_t> index_of(std::string_view label) const {
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      if (windows_[i].label == label) return i;
    }
    return std::nullopt;
  }
  base::Status known(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    if (!index_of(label)) return base::fail("window not found: " + std::string(label));
    return {};
  }

  Output output_;
  Loop loop_;
  mutable std::mutex windows_mutex_;
  std::vector<WindowInfo> windows_;
  std::vector<HeadlessWindow> details_;  // beside windows_
  InputBacklog backlog_;
  platform::process::Fd wake_read_, wake_write_;  // stops the reader
  std::thread reader_;
  App* app_ = nullptr;
  IpcHandler handler_;
  std::shared_ptr<ChannelOutput> channels_;
  std::atomic<int> outstanding_{0};
  std::atomic<bool> input_ended_{false};
  int exit_code_ = 0;
};

CallAnswer::CallAnswer(HeadlessBackend& backend, std::string id) : backend_(backend), id_(std::move(id)) {}
void CallAnswer::ok_json(std::string json_text) {
  // The frame is written beside the text: the answer may be tens of megabytes.
  backend_.write("{\"id\":" + id_ + ",\"ok\":", std::move(json_text), "}");
  backend_.call_finished();
}
void CallAnswer::ok_bytes(std::vector<std::uint8_t> bytes) {
  finish("{\"id\":" + id_ + ",\"bytes\":\"" + base::base64_encode(bytes) + "\"}");
}
void CallAnswer::err_json(std::string json_text) { finish("{\"id\":" + id_ + ",\"err\":" + json_text + "}"); }
void CallAnswer::finish(std::string line) {
  backend_.write(std::move(line));
  backend_.call_finished();
}

ChannelRoom ChannelOutput::send_json(std::uint32_t id, std::string json_text) {
  return send(id, "{\"channel\":" + std::to_string(id) + ",\"data\":" + json_text + "}");
}
ChannelRoom ChannelOutput::send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return send(id, "{\"channel\":" + std::to_string(id) + ",\"bytes\":\"" + base::base64_encode(bytes) + "\"}");
}
ChannelRoom ChannelOutput::send(std::uint32_t id, std::string line) {
  auto sent = queues_.add(id, line.size() + 1);
  backend_.write(std::move(line), [this, id, mark = sent.mark] { queues_.taken(id, mark); });
  return sent.room;
}

}  // namespace

int run_headless(const Options& options, std::function<IpcHandler(App&)> setup) {
  ::signal(SIGPIPE, SIG_IGN);
  HeadlessBackend backend(options);
  int code = backend.run(std::move(setup), options.input_fd);
  backend.flush();
  return code;
}

}  // namespace framework::headless
