#include "framework/headless/headless.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "framework/json_index.h"
#include "framework/runtime.h"

namespace framework::headless {
namespace {

// Standard output, one line per message. Lines from the main thread are flushed when
// the loop runs out of work; lines from other threads at once. A line may carry a step that
// runs once it has been written (or dropped because the reader is gone): channel messages free
// their room that way, so a reader that stops reading stalls their producers.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void line(std::string text, bool flush_now, std::function<void()> on_written = {}) {
    std::vector<std::function<void()>> written;
    {
      std::lock_guard lock(mutex_);
      buffer_ += text;
      buffer_ += '\n';
      if (on_written) on_written_.push_back(std::move(on_written));
      if (flush_now || buffer_.size() > (1 << 20)) flush_locked(written);
    }
    for (auto& step : written) step();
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
  void flush_locked(std::vector<std::function<void()>>& written) {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // reader gone: drop what is left
      done += std::size_t(n);
    }
    buffer_.clear();
    written.swap(on_written_);
  }
  int fd_;
  std::mutex mutex_;  // guards buffer_ and on_written_
  std::string buffer_;
  std::vector<std::function<void()>> on_written_;  // the steps of the lines in buffer_
};

class Loop {
 public:
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  // Runs tasks until stop(); `idle` runs whenever the queue is empty.
  void run(const std::function<void()>& idle) {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (queue_.empty()) {
        lock.unlock();
        idle();
        lock.lock();
        cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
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
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  bool closed_ = false;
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
  void when_ready(std::uint32_t id, std::function<void()> resume) override { queues_.when_ready(id, std::move(resume)); }

 private:
  ChannelRoom send(std::uint32_t id, std::string line);
  HeadlessBackend& backend_;
  ChannelQueues queues_;
};

// A window without a screen: a fixed default placement until something sets one.
struct HeadlessWindow {
  WindowPlacement placement{0, 0, 800, 600};
  bool placed = false;
  bool focused = false, maximized = false, minimized = false, fullscreen = false, decorated = true;
  bool made_at_run_time = false;
};

// The one screen the headless program pretends to have.
constexpr ScreenRect kScreen{0, 0, 1920, 1080};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(const Options& options) : output_(options.output_fd) {
    for (auto& label : options.windows) {
      windows_.push_back({label, false});
      details_.emplace_back();
    }
    main_thread_ = std::this_thread::get_id();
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
        case WindowAction::Minimize:
          w.minimized = true;
          break;
        case WindowAction::ToggleMaximize:
          w.maximized = !w.maximized;
          break;
        case WindowAction::StartDragging:
        case WindowAction::ToggleDevtools:
          break;  // nothing to move, no inspector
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

  std::shared_ptr<ChannelSink> channel_sink(std::string_view) override { return channels_; }

  void flush() { output_.flush(); }
  // Lines from other threads go through the main loop, so an answer never overtakes the
  // answers to lines the loop has already taken in.
  // `on_written` runs once the line is written.
  void write(std::string line, std::function<void()> on_written = {}) {
    if (std::this_thread::get_id() == main_thread_) return output_.line(std::move(line), false, std::move(on_written));
    auto shared = std::make_shared<std::string>(std::move(line));
    auto step = std::make_shared<std::function<void()>>(std::move(on_written));
    if (!post_main([this, shared, step] { output_.line(std::move(*shared), false, std::move(*step)); })) {
      output_.line(std::move(*shared), true, std::move(*step));
    }
  }

  void call_started() { outstanding_.fetch_add(1); }
  void call_finished() {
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
    loop_.run([&] { output_.flush(); });
    output_.flush();
    if (reader_.joinable()) reader_.detach();  // blocked in read(2) when exit came early
    app_ = nullptr;
    return exit_code_;
  }

 private:
  void start_reader(int fd) {
    reader_ = std::thread([this, fd] {
      base::guard_os_callback("stdin-reader", [&] {
        // The pieces of a line still open. A long line is kept as pieces and joined once, each
        // piece freed as it is copied, so it is never searched twice and never held twice.
        std::vector<std::string> pieces;
        std::size_t piece_bytes = 0;
        auto take_line = [&](std::string_view last_part) {
          std::string line;
          line.reserve(piece_bytes + last_part.size());
          for (auto& p : pieces) {
            line += p;
            std::string().swap(p);
          }
          line += last_part;
          pieces.clear();
          piece_bytes = 0;
          return line;
        };
        std::vector<char> buf(1 << 16);
        while (true) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::string_view data(buf.data(), std::size_t(n));
          std::vector<std::string> lines;
          for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
            lines.push_back(take_line(data.substr(0, nl)));
          }
          if (!data.empty()) {
            pieces.emplace_back(data);
            piece_bytes += data.size();
          }
          if (!lines.empty() && !post_main([this, lines = std::move(lines)]() mutable {
                for (auto& l : lines) handle_line(l);
              }))
            return;
        }
        if (!pieces.empty()) {
          (void)post_main([this, last = take_line({})]() mutable { handle_line(last); });
        }
      });
      (void)post_main([this] {
        input_ended_ = true;
        maybe_finish();
      });
    });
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

  void invalid(std::string_view id, std::string_view reason) {
    write("{\"id\":" + std::string(id.empty() ? "null" : id) + ",\"err\":" +
          json_string("invalid request: " + std::string(reason)) + "}");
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

  // Takes the line's text: a call's arguments are cut out of it in place, not copied.
  void handle_line(std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    std::string error;
    auto index = JsonIndex::scan(line, &error);
    if (!index) return invalid({}, error);
    if (!index->is_object()) return invalid({}, "expected a JSON object");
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
      return;
    }
    for (bool show : {true, false}) {
      if (auto label = string_member(*index, show ? "show" : "hide", bad)) {
        if (auto st = set_visible(*label, show); !st) return invalid(id, st.error());
        return;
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
      auto text = nlohmann::json::parse(*bytes, nullptr, false);
      std::optional<std::vector<std::uint8_t>> body;
      if (text.is_string()) body = base::base64_decode(text.get<std::string>());
      if (!body) return invalid(id, "`bytes` must be Base64 text");
      inv.payload = IpcPayload::bytes(std::move(*body));
    } else if (args) {
      // The index points into the line: nothing below reads it any more.
      const auto offset = std::size_t(args->data() - line.data());
      const auto length = args->size();
      line.resize(offset + length);
      line.erase(0, offset);
      inv.payload = IpcPayload::json(std::move(line));
    }
    call_started();
    inv.resolver = IpcResolver(std::make_shared<CallAnswer>(*this, std::move(id)));
    route_invocation(std::move(inv), handler_);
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
  std::thread::id main_thread_;
  std::thread reader_;
  App* app_ = nullptr;
  IpcHandler handler_;
  std::shared_ptr<ChannelOutput> channels_;
  std::atomic<int> outstanding_{0};
  std::atomic<bool> input_ended_{false};
  int exit_code_ = 0;
};

CallAnswer::CallAnswer(HeadlessBackend& backend, std::string id) : backend_(backend), id_(std::move(id)) {}
void CallAnswer::ok_json(std::string json_text) { finish("{\"id\":" + id_ + ",\"ok\":" + json_text + "}"); }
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
  runtime().shutdown();
  backend.flush();
  return code;
}

}  // namespace framework::headless
