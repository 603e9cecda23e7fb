// The audio layer on libpulse's threaded main loop. Every call into libpulse holds the loop's
// lock; callbacks run on the loop thread with it held and wake the waiting caller.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "base/panic_barrier.h"
#include "platform/audio/audio.h"

namespace platform::audio {
namespace {

// Talks to the sound server over a Connection, which pairs a libpulse context with its own loop
// thread. Callers take the loop's lock, start a request and sleep in wait; callbacks on the loop
// thread fill a query struct or an object's fields and signal them awake. PulseHost lists inputs
// and builds PulseStream objects that pass raw bytes on, while PulseSystemAudio records one stream
// per playing program and sums their backlogs on a clock. Connecting must come before other
// requests, and a Connection must be destroyed without holding its lock, since that joins the loop
// thread.
constexpr char kAppName[] = "Ambrel";
constexpr char kAppId[] = "dev.ambrel.desktop";
constexpr char kIconName[] = "dev.ambrel.desktop";
constexpr std::string_view kNoAnswer = "no answer from the audio server";
// A server that neither answers nor hangs up never holds a caller for longer than this; longer
// than a capture start's own bound, so a start names the silence, not a missing device.
constexpr std::chrono::milliseconds kWaitLimit{15'000};

// The desktop's recording indicator names the program from these.
pa_proplist* our_props() {
  pa_proplist* p = pa_proplist_new();
  pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, kAppName);
  pa_proplist_sets(p, PA_PROP_APPLICATION_ID, kAppId);
  pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, kIconName);
  return p;
}

class Connection;

// Scope guard for the loop's lock, meant for calling threads only: libpulse forbids taking it on
// the loop thread, where callbacks hold it already.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server and the loop thread that serves it; the loop thread is stopped
// and joined when the connection goes.
class Connection {
 public:
  // A null loop_ marks a connection that could not start, so callers test loop() before they lock
  // it.
  Connection() : loop_(pa_threaded_mainloop_new()) {
    if (loop_) {
      pa_threaded_mainloop_set_name(loop_, "audio-server");
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
      }
    }
  }
  ~Connection() {
    if (!loop_) return;
    // Called without the lock, because it waits for the loop thread, which needs the lock to
    // finish. After it no callback can run, so the context is taken down without locking.
    pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  void interrupt() {
    if (!loop_) return;
    Lock lock(loop_);
    // Stays set, so waits begun later fail too unless their condition is already met; the signal
    // ends the one in progress.
    interrupted_ = true;
    pa_threaded_mainloop_signal(loop_, 0);
  }

  // With the lock held: connects once; later calls answer the first outcome.
  base::Status connect(std::chrono::milliseconds limit) {
    if (!loop_) return base::fail("the audio library could not start its loop");
    if (!ctx_) {
      pa_proplist* props = our_props();
      ctx_ = pa_context_new_with_proplist(api(), kAppName, props);
      pa_proplist_free(props);
      if (!ctx_) return base::fail("the audio library could not make a connection");
      // Set before connecting so that no state change is missed; on_state only wakes the waiter,
      // which reads the state itself.
      pa_context_set_state_callback(ctx_, &Connection::on_state, this);
      if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return base::fail(error_text());
    }
    TRY(wait([&] { return context_settled(); }, limit));
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return base::fail(error_text());
    return {};
  }

  // With the lock held: waits until `done()`, the connection fails, `limit` passes or an
  // interrupt comes.
  template <class Pred>
  base::Status wait(Pred done, std::chrono::milliseconds limit) {
    // The timer's callback writes here through `timer`; both live on this stack frame, which is
    // why the event is freed before wait returns.
    bool timed_out = false;
    struct Timer {
      bool* flag;
      pa_threaded_mainloop* loop;
    } timer{&timed_out, loop_};
    pa_time_event* ev = nullptr;
    if (ctx_) {
      ev = pa_context_rttime_new(
          ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
            auto* t = static_cast<Timer*>(ud);
            *t->flag = true;
            pa_threaded_mainloop_signal(t->loop, 0);
          },
          &timer);
    }
    // Checked in a loop because any signal on this connection wakes the waiter, not only the one
    // it is after. A context that has failed or terminated also ends the wait; one that is still
    // connecting does not.
    while (!done() && !interrupted_ && !timed_out && !(ctx_ && context_settled() && !context_ready())) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (ev) api()->time_free(ev);
    // Tested first, so a result that came in together with the timeout or interrupt still counts.
    if (done()) return {};
    if (interrupted_ || timed_out) return base::fail(std::string(kNoAnswer));
    return base::fail(error_text());
  }

  // With the lock held: runs `op` to its end.
  base::Status finish(pa_operation* op) {
    if (!op) return base::fail(error_text());
    auto done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kWaitLimit);
    // After a timeout the request may still be answered; cancelling keeps its callback from
    // writing to a query struct on a stack frame that is gone.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  std::string error_text() const {
    if (!ctx_) return "Connection refused";
    return pa_strerror(pa_context_errno(ctx_));
  }

  // Needs the lock, which callbacks have. The waiter cannot go on until the loop thread gives the
  // lock up, so a callback may signal before its last writes.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  bool context_settled() const {
    auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }
  bool context_ready() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  static void on_state(pa_context*, void* ud) { static_cast<Connection*>(ud)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool interrupted_ = false;  // guarded by the loop's lock
};

std::optional<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S24_32LE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

// The inverse of format_of. An unsupported format gives none and makes build_input fail instead of
// recording in another layout.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24: return PA_SAMPLE_S24_32LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

struct SourceRow {
  std::string id;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
};

// Filled by on_source on the loop thread while the caller waits in finish; `conn` is the
// connection whose waiter is woken.
struct SourceQuery {
  Connection* conn;
  std::vector<SourceRow> rows;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* ud) {
  auto* q = static_cast<SourceQuery*>(ud);
  // libpulse calls this once per source with eol 0, then once more with a positive eol at the end
  // of the list or a negative one on error.
  if (eol < 0) q->failed = true;
  if (eol == 0 && info) {
    SourceRow row;
    row.id = info->name ? info->name : "";
    if (info->description) row.description = info->description;
    // A source that monitors an output names that sink; a real input has PA_INVALID_INDEX here.
    row.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    row.spec = info->sample_spec;
    q->rows.push_back(std::move(row));
  }
  q->conn->signal();
}

struct ServerQuery {
  Connection* conn;
  std::string default_source, default_sink;
  bool done = false;
};

void on_server(pa_context*, const pa_server_info* info, void* ud) {
  auto* q = static_cast<ServerQuery*>(ud);
  if (info) {
    if (info->default_source_name) q->default_source = info->default_source_name;
    if (info->default_sink_name) q->default_sink = info->default_sink_name;
  }
  q->done = true;
  q->conn->signal();
}

// `index` stays empty when the sink was not found, so there is no separate error flag; start reads
// it as no output.
struct SinkQuery {
  Connection* conn;
  std::optional<std::uint32_t> index;
  std::string monitor;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* ud) {
  auto* q = static_cast<SinkQuery*>(ud);
  if (eol == 0 && info) {
    q->index = info->index;
    if (info->monitor_source_name) q->monitor = info->monitor_source_name;
  }
  q->conn->signal();
}

// An input stream of the server, recorded from one source.
class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, pa_stream* s, std::string source, DataCallback on_data,
              ErrorCallback on_error)
      : conn_(std::move(conn)),
        stream_(s),
        source_(std::move(source)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}
  // Callbacks are cleared under the lock, so none is running now and none can reach this object
  // later. The connection is let go after the body, when the lock is free again, because dropping
  // its last reference joins the loop thread.
  ~PulseStream() override {
    Lock lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (connected_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  base::Status play() override {
    Lock lock(conn_->loop());
    // Both callbacks are set before connecting, so the wait below is woken and no early data goes
    // unnoticed.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for 20 ms per delivery, for example 3840 bytes for 48 kHz stereo I16: 960 frames of 4
    // bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, spec));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return base::fail(conn_->error_text());
    connected_ = true;
    auto settled = conn_->wait(
        [&] {
          auto st = pa_stream_get_state(stream_);
          return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        },
        kWaitLimit);
    if (!settled) return settled;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return base::fail(conn_->error_text());
    // From here on a failure goes to on_error_; before this point play returns it itself.
    running_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    auto st = pa_stream_get_state(s);
    // running_ is cleared before the call, so one broken stream is reported once.
    if (self->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->running_ = false;
      std::string text = self->conn_->error_text();
      base::guard_os_callback("audio-stream-error", [&] { self->on_error_(text); });
    }
    self->conn_->signal();
  }
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // Null data with a non-zero `n` is a gap in the recording: it is not delivered but still has
      // to be dropped, or the loop would meet it again and again.
      if (data) {
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), n);
        base::guard_os_callback("audio-stream-data", [&] { self->on_data_(bytes); });
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_;
  std::string source_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool connected_ = false;  // the rest guarded by the loop's lock
  bool running_ = false;
};

// The request methods take the lock themselves, connect on first use and then ask. Streams share
// conn_, so they keep the connection alive after the host is gone.
class PulseHost final : public Host {
 public:
  PulseHost() : conn_(std::make_shared<Connection>()) {}

  base::Result<std::vector<InputDevice>> devices() override {
    if (!conn_->loop()) return base::fail("the audio library could not start its loop");
    Lock lock(conn_->loop());
    TRY(conn_->connect(kWaitLimit));
    SourceQuery q{conn_.get(), {}, false};
    TRY(conn_->finish(pa_context_get_source_info_list(conn_->context(), on_source, &q)));
    if (q.failed) return base::fail(conn_->error_text());
    std::vector<InputDevice> out;
    for (auto& row : q.rows) out.push_back({row.id, row.description, !row.monitor});
    return out;
  }

  std::optional<InputDevice> default_input() override {
    if (!conn_->loop()) return std::nullopt;
    Lock lock(conn_->loop());
    if (!conn_->connect(kWaitLimit)) return std::nullopt;
    ServerQuery server{conn_.get(), {}, {}, false};
    if (!conn_->finish(pa_context_get_server_info(conn_->context(), on_server, &server))) return std::nullopt;
    if (server.default_source.empty()) return std::nullopt;
    auto row = source(server.default_source);
    if (!row) return std::nullopt;
    return InputDevice{row->id, row->description, true};
  }

  base::Result<InputConfig> default_config(const InputDevice& device) override {
    if (!conn_->loop()) return base::fail("the audio library could not start its loop");
    Lock lock(conn_->loop());
    TRY(conn_->connect(kWaitLimit));
    auto row = source(device.id);
    if (!row) return base::fail(row.error());
    InputConfig config;
    config.sample_rate = row->spec.rate;
    config.channels = std::max<std::uint16_t>(1, row->spec.channels);
    // Other layouts the server converts to floats for us.
    config.format = format_of(row->spec.format).value_or(SampleFormat::F32);
    return config;
  }

  base::Result<std::unique_ptr<InputStream>> build_input(const InputDevice& device, const InputConfig& config,
                                                         DataCallback on_data, ErrorCallback on_error) override {
    auto format = pulse_format(config.format);
    if (!format) return base::fail("sample format not supported by the audio server");
    if (!conn_->loop()) return base::fail("the audio library could not start its loop");
    Lock lock(conn_->loop());
    TRY(conn_->connect(kWaitLimit));
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return base::fail("invalid sample specification");
    pa_proplist* props = our_props();
    pa_stream* s = pa_stream_new_with_proplist(conn_->context(), kAppName, &spec, nullptr, props);
    pa_proplist_free(props);
    if (!s) return base::fail(conn_->error_text());
    return std::unique_ptr<InputStream>(
        std::make_unique<PulseStream>(conn_, s, device.id, std::move(on_data), std::move(on_error)));
  }

  void interrupt() override { conn_->interrupt(); }

 private:
  // With the lock held.
  base::Result<SourceRow> source(const std::string& id) {
    SourceQuery q{conn_.get(), {}, false};
    TRY(conn_->finish(pa_context_get_source_info_by_name(conn_->context(), id.c_str(), on_source, &q)));
    if (q.failed || q.rows.empty()) return base::fail(conn_->error_text());
    return q.rows.front();
  }

  std::shared_ptr<Connection> conn_;
};

// ---- system audio ----

constexpr std::size_t kTickFrames = kSystemAudioRate / 1000 * kSystemAudioTick.count();
// A program's audio is taken once this much has come in, so the 20 ms clock does not run dry
// between the server's deliveries; more than kMaxBacked is let go from the front.
constexpr std::size_t kPrimeFrames = 2 * kTickFrames;
// At 48 kHz a tick is 960 frames, so priming waits for 1920 frames (40 ms) and this limit is 9600
// (200 ms).
constexpr std::size_t kMaxBacked = 10 * kTickFrames;

// Captures through one stream per program, tied to that program's playback, rather than from the
// output's whole monitor; that is what lets this process's own sound be left out. Server events
// add and drop inputs, on_read fills each backlog, and tick sums them. All of that happens on the
// loop thread, so start and the destructor take the lock to touch the same fields.
class PulseSystemAudio final : public SystemAudioCapture {
 public:
  explicit PulseSystemAudio(BlockCallback on_block)
      : conn_(std::make_shared<Connection>()), on_block_(std::move(on_block)) {}
  ~PulseSystemAudio() override {
    if (!conn_->loop()) return;
    {
      // This scope ends before conn_.reset(), because the loop thread cannot be joined while its
      // lock is held here.
      Lock lock(conn_->loop());
      if (conn_->context()) pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
      if (tick_) conn_->api()->time_free(tick_);
      tick_ = nullptr;
      for (auto& [index, input] : inputs_) release(input);
      inputs_.clear();
    }
    conn_.reset();  // stops the loop thread
  }

  base::Status start(std::chrono::milliseconds limit) {
    if (!conn_->loop()) return base::fail("the audio library could not start its loop");
    Lock lock(conn_->loop());
    TRY(conn_->connect(limit));
    pa_context* ctx = conn_->context();
    ServerQuery server{conn_.get(), {}, {}, false};
    TRY(conn_->finish(pa_context_get_server_info(ctx, on_server, &server)));
    if (server.default_sink.empty()) return base::fail("no audio output available for capture");
    SinkQuery sink{conn_.get(), std::nullopt, {}};
    TRY(conn_->finish(pa_context_get_sink_info_by_name(ctx, server.default_sink.c_str(), on_sink, &sink)));
    if (!sink.index || sink.monitor.empty()) return base::fail("no audio output available for capture");
    // Set before subscribing and listing, since consider compares each program with sink_ and
    // records from monitor_.
    sink_ = *sink.index;
    sink_name_ = server.default_sink;
    monitor_ = sink.monitor;
    pa_context_set_subscribe_callback(ctx, &PulseSystemAudio::on_event, this);
    // The server's own events say when the default output changes.
    auto* subscribed = pa_context_subscribe(
        ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int, void* ud) { static_cast<Connection*>(ud)->signal(); }, conn_.get());
    TRY(conn_->finish(subscribed));
    // Listed after subscribing, so a program that starts in between is seen by one or both;
    // consider ignores the second sight of it.
    TRY(conn_->finish(pa_context_get_sink_input_info_list(ctx, &PulseSystemAudio::on_input, this)));
    // The clock starts only now, so time spent connecting is not owed as silence.
    start_ = pa_rtclock_now();
    tick_ = pa_context_rttime_new(ctx, start_ + tick_usec(), &PulseSystemAudio::on_tick, this);
    if (!tick_) return base::fail(conn_->error_text());
    return {};
  }

 private:
  // One program's recording. Its address is the user data of the stream's callbacks, so it is held
  // by unique_ptr, which can be moved into inputs_ without moving the Input.
  struct Input {
    PulseSystemAudio* owner = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t channels = 1;
    std::deque<float> backlog;
    // Whether tick draws from the backlog: set at kPrimeFrames, cleared when the backlog runs
    // short.
    bool primed = false;
    bool dead = false;
  };

  static pa_usec_t tick_usec() { return static_cast<pa_usec_t>(kSystemAudioTick.count()) * PA_USEC_PER_MSEC; }

  // Callbacks go first, so that disconnecting cannot report back to an Input about to be freed;
  // nulling the stream makes a second call do nothing. Runs on the loop thread or with the lock
  // held.
  static void release(std::unique_ptr<Input>& input) {
    if (!input->stream) return;
    pa_stream_set_read_callback(input->stream, nullptr, nullptr);
    pa_stream_set_state_callback(input->stream, nullptr, nullptr);
    pa_stream_disconnect(input->stream);
    pa_stream_unref(input->stream);
    input->stream = nullptr;
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t index, void* ud) {
    auto* self = static_cast<PulseSystemAudio*>(ud);
    base::guard_os_callback("system-audio-event", [&] {
      const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
      if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The operation is only unreferenced, not waited for: a wait would block the loop thread
        // that has to deliver the answer.
        if (auto* op = pa_context_get_server_info(ctx, &PulseSystemAudio::on_server_change, self))
          pa_operation_unref(op);
        return;
      }
      if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
      auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
      // New and change events both ask for the program's details, so consider finds out about one
      // that was moved to another output.
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->drop(index);
      } else if (auto* op = pa_context_get_sink_input_info(ctx, index, &PulseSystemAudio::on_input, self)) {
        pa_operation_unref(op);
      }
    });
  }

  // The default output may have changed: the capture moves to the new one.
  static void on_server_change(pa_context* ctx, const pa_server_info* info, void* ud) {
    auto* self = static_cast<PulseSystemAudio*>(ud);
    base::guard_os_callback("system-audio-event", [&] {
      const std::string name = info && info->default_sink_name ? info->default_sink_name : "";
      // Server events also come for other changes; an unchanged default keeps its streams.
      if (name == self->sink_name_) return;
      self->sink_name_ = name;
      self->follow(PA_INVALID_INDEX, {});
      if (name.empty()) return;
      if (auto* op = pa_context_get_sink_info_by_name(ctx, name.c_str(), &PulseSystemAudio::on_new_sink, self))
        pa_operation_unref(op);
    });
  }

  static void on_new_sink(pa_context* ctx, const pa_sink_info* info, int eol, void* ud) {
    auto* self = static_cast<PulseSystemAudio*>(ud);
    if (eol != 0 || !info || !info->monitor_source_name) return;
    base::guard_os_callback("system-audio-event", [&] {
      // An answer for a default that has changed once more is let go; its own answer follows.
      if (self->sink_name_ != (info->name ? info->name : "")) return;
      self->follow(info->index, info->monitor_source_name);
      if (auto* op = pa_context_get_sink_input_info_list(ctx, &PulseSystemAudio::on_input, self))
        pa_operation_unref(op);
    });
  }

  // Lets go of every program of the old output; the clock goes on, silent until the new one's come.
  void follow(std::uint32_t sink, std::string monitor) {
    for (auto& [index, input] : inputs_) release(input);
    inputs_.clear();
    sink_ = sink;
    monitor_ = std::move(monitor);
  }

  static void on_input(pa_context*, const pa_sink_input_info* info, int eol, void* ud) {
    auto* self = static_cast<PulseSystemAudio*>(ud);
    // Wakes start, which waits for the first listing; for later requests nobody waits on it and
    // the signal has no effect.
    self->conn_->signal();
    if (eol != 0 || !info) return;
    base::guard_os_callback("system-audio-input", [&] { self->consider(*info); });
  }

  void drop(std::uint32_t index) {
    auto it = inputs_.find(index);
    if (it == inputs_.end()) return;
    release(it->second);
    inputs_.erase(it);
  }

  void consider(const pa_sink_input_info& info) {
    // Reached by programs on other outputs as well as by one that has just moved away; drop
    // ignores an index it does not hold.
    if (info.sink != sink_) return drop(info.index);
    if (inputs_.contains(info.index)) return;
    const char* pid_text = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid_text) {
      char* end = nullptr;
      long pid = std::strtol(pid_text, &end, 10);
      // Only a plain positive number counts as a pid. A program without one is recorded, as it
      // cannot be matched to this process.
      if (end != pid_text && *end == '\0' && pid > 0 && is_self_or_descendant(static_cast<pid_t>(pid))) return;
    }
    auto input = std::make_unique<Input>();
    input->owner = this;
    input->channels = std::clamp<std::uint32_t>(info.sample_spec.channels, 1, PA_CHANNELS_MAX);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSystemAudioRate, static_cast<std::uint8_t>(input->channels)};
    pa_channel_map map;
    const pa_channel_map* use_map = nullptr;
    if (pa_channel_map_valid(&info.channel_map) && info.channel_map.channels == input->channels) {
      map = info.channel_map;
      use_map = &map;
    }
    pa_proplist* props = our_props();
    input->stream = pa_stream_new_with_proplist(conn_->context(), "Ambrel system audio", &spec, use_map, props);
    pa_proplist_free(props);
    if (!input->stream) return;
    // Narrows the recording to this one program, which has to happen before the stream is
    // connected.
    if (pa_stream_set_monitor_stream(input->stream, info.index) < 0) return release(input);
    pa_stream_set_read_callback(input->stream, &PulseSystemAudio::on_read, input.get());
    pa_stream_set_state_callback(input->stream, &PulseSystemAudio::on_stream_state, input.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(tick_usec() / 2, &spec));
    if (pa_stream_connect_record(input->stream, monitor_.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
      return release(input);
    inputs_.emplace(info.index, std::move(input));
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto st = pa_stream_get_state(s);
    // Taken away at the next tick: a stream is not freed inside its own callback.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) static_cast<Input*>(ud)->dead = true;
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* input = static_cast<Input*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) {
        FloatBuffer buffer{input->channels, {static_cast<const std::uint8_t*>(data), n}};
        auto mono = mix_to_mono(std::span(&buffer, 1));
        for (std::size_t i = 0; i + 4 <= mono.size(); i += 4) {
          float v;
          std::memcpy(&v, mono.data() + i, 4);
          input->backlog.push_back(v);
        }
        while (input->backlog.size() > kMaxBacked) input->backlog.pop_front();
      }
      pa_stream_drop(s);
    }
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* ev, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseSystemAudio*>(ud);
    base::guard_os_callback("system-audio-tick", [&] { self->tick(); });
    ++self->ticks_;
    // Deadlines count from start_, not from now, so a late tick does not push back the ones after
    // it: after the first tick, the next is due at start_ + 40 ms.
    pa_context_rttime_restart(self->conn_->context(), ev, self->start_ + (self->ticks_ + 1) * tick_usec());
  }

  void tick() {
    for (auto it = inputs_.begin(); it != inputs_.end();) {
      if (it->second->dead) {
        release(it->second);
        it = inputs_.erase(it);
      } else {
        ++it;
      }
    }
    // The frames this clock owes since the start, so blocks keep the rate whatever the jitter.
    const pa_usec_t now = pa_rtclock_now();
    // A tick at 20.5 ms owes 984 frames; the next at 40 ms owes 1920 in all and sends the other
    // 936.
    const std::uint64_t owed = (now - start_) * kSystemAudioRate / PA_USEC_PER_SEC;
    if (owed <= sent_) return;
    // After a stall at most 200 ms go out, while sent_ still jumps to the full amount: a 300 ms
    // gap sends 9600 of 14400 frames, and the other 4800 are not made up later.
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(owed - sent_, kMaxBacked));
    sent_ = owed;
    std::vector<float> sum(frames, 0.0f);
    for (auto& [index, input] : inputs_) {
      // Waits for two ticks of audio; after taking 960 of 1920 frames, 960 remain to bridge a late
      // delivery.
      if (!input->primed && input->backlog.size() >= kPrimeFrames) input->primed = true;
      if (!input->primed) continue;
      const std::size_t take = std::min(frames, input->backlog.size());
      // A plain sum, neither averaged nor clamped, so samples may exceed 1.0 when several programs
      // are loud.
      for (std::size_t i = 0; i < take; ++i) sum[i] += input->backlog[i];
      input->backlog.erase(input->backlog.begin(), input->backlog.begin() + static_cast<std::ptrdiff_t>(take));
      // The rest of the block stays silent for this program, which then has to fill up again
      // before it is heard.
      if (take < frames) input->primed = false;
    }
    std::vector<std::uint8_t> block(frames * 4);
    std::memcpy(block.data(), sum.data(), block.size());
    // Runs on the loop thread with the lock held, so a slow receiver holds up the reads and ticks
    // of this capture.
    on_block_(std::move(block));
  }

  std::shared_ptr<Connection> conn_;
  BlockCallback on_block_;
  // The rest is the loop thread's, or touched with the loop's lock held.
  std::uint32_t sink_ = PA_INVALID_INDEX;  // none while the server has no default output
  std::string sink_name_;
  std::string monitor_;
  std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;
  pa_time_event* tick_ = nullptr;
  pa_usec_t start_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<Host> pulse_host() { return std::make_unique<PulseHost>(); }

bool server_answers(std::chrono::milliseconds limit) {
  Connection conn;
  if (!conn.loop()) return false;
  // Declared after `conn`, so the lock is given up before conn's destructor joins the loop thread.
  Lock lock(conn.loop());
  return conn.connect(limit).has_value();
}

base::Result<std::unique_ptr<SystemAudioCapture>> start_system_audio(BlockCallback on_block,
                                                                     std::chrono::milliseconds limit) {
  auto capture = std::make_unique<PulseSystemAudio>(std::move(on_block));
  // On failure the capture is destroyed here; start has released its lock by then, and the
  // destructor takes down whatever part was set up.
  TRY(capture->start(limit));
  return std::unique_ptr<SystemAudioCapture>(std::move(capture));
}

}  // namespace platform::audio
