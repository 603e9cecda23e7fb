// The threads of one agent session (stdin writer, stdout and stderr readers, output flusher,
// monitor), the two queues between them, and stopping sessions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "agent_cli/internal/session_io.h"
#include "agent_cli/vizari_cli.h"
#include "base/clock.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/pipe_signal.h"
#include "base/utf8.h"
#include "framework/app.h"

namespace agent_cli {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::size_t kQueueLines = 256;
constexpr std::size_t kMaxLine = 16'777'216;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kSkipChunk = 65'536;
constexpr std::size_t kBatchBytes = 1'048'576;
constexpr auto kBatchDelay = 16ms;
constexpr auto kFlusherWait = 2s;
// After the stop fired the readers end at once; the flusher then only drains what it holds.
constexpr auto kDrainWait = 500ms;
constexpr auto kCrashWindow = 30s;

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_stderr(framework::App& app, const std::string& id, std::string data) {
  ordered_json payload = ordered_json::object();
  payload["id"] = id;
  payload["data"] = std::move(data);
  app.emit("vizari-cli-stderr", dump(payload));
}

void remove_session_files(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

// Starts body in the state's thread group; when no thread can start, runs `failed` instead.
void start_or(VizariCliState& state, std::string_view label, std::function<void()> body,
              const std::function<void()>& failed) {
  try {
    state.threads().start(label, std::move(body));
  } catch (const std::system_error& e) {
    base::log("vizari_cli", std::string(label) + " konnte nicht starten: " + e.what());
    failed();
  }
}

}  // namespace

// ---- The stdin queue ---------------------------------------------------------------------------

class StdinQueue {
 public:
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = --senders_ == 0;
    }
    if (!closed) return;
    ready_.notify_all();
    closed_.fire();
  }
  base::Status push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || senders_ == 0) return base::fail("Vizari-CLI-Sitzung nicht gefunden.");
      if (lines_.size() >= kQueueLines) return base::fail("Die Vizari-CLI nimmt gerade keine Eingaben an.");
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return {};
  }
  // The next line; nothing once every sender is gone and no line is left.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || senders_ == 0; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
  }
  // Readable once the last sender is gone: a writer stuck on a full pipe gives up then.
  [[nodiscard]] int closed_fd() const { return closed_.fd(); }

 private:
  std::mutex mutex_;  // guards lines_, senders_ and receiver_gone_
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  SessionStop closed_;
};

StdinSender::StdinSender(std::shared_ptr<StdinQueue> queue) : queue_(std::move(queue)) {
  if (queue_) queue_->add_sender();
}
StdinSender::StdinSender(const StdinSender& o) : queue_(o.queue_) {
  if (queue_) queue_->add_sender();
}
StdinSender& StdinSender::operator=(const StdinSender& o) {
  if (this == &o) return *this;
  if (o.queue_) o.queue_->add_sender();
  release();
  queue_ = o.queue_;
  return *this;
}
StdinSender::StdinSender(StdinSender&& o) noexcept : queue_(std::move(o.queue_)) {}
StdinSender& StdinSender::operator=(StdinSender&& o) noexcept {
  if (this == &o) return *this;
  release();
  queue_ = std::move(o.queue_);
  return *this;
}
StdinSender::~StdinSender() { release(); }
void StdinSender::release() {
  if (queue_) queue_->drop_sender();
  queue_.reset();
}

base::Status queue_line(const StdinSender& sender, std::string line) {
  if (!sender.queue()) return base::fail("Vizari-CLI-Sitzung nicht gefunden.");
  return sender.queue()->push(std::move(line));
}

namespace {

// Writes all bytes to the non-blocking pipe; false on failure, or when the pipe stays full
// after the queue closed (nobody reads the program's input any more).
bool write_line(int fd, std::string_view bytes, int closed_fd) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(std::size_t(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {closed_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0 && (fds[0].revents & POLLOUT) == 0) return false;
  }
  return true;
}

void run_writer(StdinQueue& queue, base::UniqueFd fd) {
  const base::PipeSignalBlock pipe_signal;
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  while (auto line = queue.pop()) {
    line->push_back('\n');
    if (!write_line(fd.get(), *line, queue.closed_fd())) break;
  }
  queue.close_receiver();
  fd.reset();
}

}  // namespace

StdinSender spawn_writer(VizariCliState& state, base::UniqueFd stdin_fd) {
  auto queue = std::make_shared<StdinQueue>();
  StdinSender sender(queue);
  auto fd = std::make_shared<base::UniqueFd>(std::move(stdin_fd));
  start_or(
      state, "vizari_cli writer", [queue, fd] { run_writer(*queue, std::move(*fd)); },
      [&] { queue->close_receiver(); });
  return sender;
}

// ---- The output queue --------------------------------------------------------------------------

namespace {

// The lines of one read: views into the read buffer itself where a line lay in it whole, the
// rest (lines gathered across reads, lines made valid UTF-8) in `extra`. A flood of output so
// costs one buffer per 8 KiB instead of a string per line.
struct LineBlock {
  struct Line {
    bool in_extra;
    std::size_t offset, length;
  };
  std::unique_ptr<char[]> read;
  std::string extra;
  std::vector<Line> lines;
  std::size_t bytes = 0;  // of every line

  [[nodiscard]] std::string_view line(std::size_t i) const {
    const Line& l = lines[i];
    return {(l.in_extra ? extra.data() : read.get()) + l.offset, l.length};
  }
};

using BlockPtr = std::shared_ptr<const LineBlock>;

}  // namespace

class OutputQueue {
 public:
  enum class Got { Lines, Timeout, Closed };

  // Waits while the queue is full; false when the flusher is gone. A block is taken whole, so
  // the queue may hold one block's lines beyond its bound.
  bool send(BlockPtr block) {
    std::unique_lock lock(mutex_);
    if (lines_ >= kQueueLines && !receiver_gone_) {
      sender_waiting_ = true;
      not_full_.wait(lock, [&] { return lines_ < kQueueLines || receiver_gone_; });
      sender_waiting_ = false;
    }
    if (receiver_gone_) return false;
    lines_ += block->lines.size();
    bytes_ += block->bytes;
    blocks_.push_back(std::move(block));
    if (receiver_waiting_ && enough()) ready_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    blocks_.clear();
    lines_ = bytes_ = 0;
    not_full_.notify_all();
  }
  // Moves every waiting block to `out`. Waits without limit for one line, or with a deadline
  // until `want_lines` lines or `want_bytes` bytes wait: a batch that is filling up needs no
  // wake-up for every line.
  Got receive(std::deque<BlockPtr>& out, std::optional<std::chrono::steady_clock::time_point> deadline,
              std::size_t want_lines, std::size_t want_bytes) {
    std::unique_lock lock(mutex_);
    want_lines_ = deadline ? want_lines : 1;
    want_bytes_ = deadline ? want_bytes : 1;
    if (!enough() && !sender_gone_) {
      receiver_waiting_ = true;
      auto ready = [&] { return enough() || sender_gone_; };
      if (deadline)
        ready_.wait_until(lock, *deadline, ready);
      else
        ready_.wait(lock, ready);
      receiver_waiting_ = false;
    }
    if (lines_ == 0) return sender_gone_ ? Got::Closed : Got::Timeout;
    for (auto& block : blocks_) out.push_back(std::move(block));
    blocks_.clear();
    lines_ = bytes_ = 0;
    if (sender_waiting_) not_full_.notify_one();
    return Got::Lines;
  }

 private:
  bool enough() const { return lines_ > 0 && (lines_ >= want_lines_ || bytes_ >= want_bytes_); }

  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_, not_full_;
  std::deque<BlockPtr> blocks_;                  // none empty
  std::size_t lines_ = 0, bytes_ = 0;            // in blocks_
  std::size_t want_lines_ = 1, want_bytes_ = 1;  // what wakes the waiting flusher
  bool sender_gone_ = false, receiver_gone_ = false;
  bool sender_waiting_ = false, receiver_waiting_ = false;  // only then is a notify worth its cost
};

std::shared_ptr<OutputQueue> make_output_queue() { return std::make_shared<OutputQueue>(); }

// ---- Line readers ------------------------------------------------------------------------------

namespace {

// A buffered reader of one pipe that also ends when the session's stop fires. The buffer can be
// handed over with the lines that lie in it once they are all read.
class LineSource {
 public:
  LineSource(int fd, const SessionStop& stop) : fd_(fd), stop_(stop), buffer_(new char[kReadBuffer]) {}

  // The bytes up to and including the next line feed, at most `max`: a view into the buffer
  // when the line lies in it whole (`in_buffer` set), else gathered in `spill`. Empty at the end
  // of the stream (a last line without line feed still counts), on an error or stop. Valid until
  // the next call. `refill` runs before the buffer is read into again and says whether to go on.
  template <class Refill>
  std::string_view read_line(std::string& spill, std::size_t max, bool& in_buffer, Refill&& refill) {
    spill.clear();
    in_buffer = false;
    for (;;) {
      if (pos_ == len_) {
        if (!refill()) {
          failed_ = true;
          return {};
        }
        if (!fill()) return failed_ ? std::string_view() : std::string_view(spill);
      }
      const std::size_t avail = std::min(len_ - pos_, max - spill.size());
      const char* start = buffer_.get() + pos_;
      const void* feed = std::memchr(start, '\n', avail);
      const std::size_t take = feed ? std::size_t(static_cast<const char*>(feed) - start) + 1 : avail;
      pos_ += take;
      if (spill.empty() && (feed || take == max)) {
        in_buffer = true;
        return {start, take};
      }
      spill.append(start, take);
      if (feed || spill.size() == max) return spill;
    }
  }

  // Discards the rest of the current line in chunks of at most 64 KiB; false when the stream
  // ended or failed first.
  template <class Refill>
  bool skip_to_line_end(Refill&& refill) {
    for (;;) {
      if (pos_ == len_ && (!refill() || !fill())) return false;
      const std::size_t avail = std::min(len_ - pos_, kSkipChunk);
      const void* feed = std::memchr(buffer_.get() + pos_, '\n', avail);
      if (feed) {
        pos_ = std::size_t(static_cast<const char*>(feed) - buffer_.get()) + 1;
        return true;
      }
      pos_ += avail;
    }
  }

  [[nodiscard]] const char* buffer() const { return buffer_.get(); }
  // The buffer, for the views into it; reading goes on in a new one.
  std::unique_ptr<char[]> hand_over() {
    auto out = std::exchange(buffer_, std::unique_ptr<char[]>(new char[kReadBuffer]));
    pos_ = len_ = 0;
    return out;
  }

 private:
  bool fill() {
    pos_ = len_ = 0;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      if (fds[1].revents != 0) return fail();
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buffer_.get(), kReadBuffer);
      if (n > 0) {
        len_ = std::size_t(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? fail() : false;
    }
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  int fd_;
  const SessionStop& stop_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
};

// Reads lines until the stream ends. `deliver(line, in_buffer, source)` gets each line without
// its trailing CR/LF, as valid UTF-8 (`in_buffer` when it is a view into the source's buffer)
// and says whether to go on; `refill(source)` runs before the buffer is read into again and at
// the end, and says whether to go on.
template <class Deliver, class Refill>
void read_lines(framework::App& app, const std::string& id, int fd, const SessionStop& stop, Deliver&& deliver,
                Refill&& refill) {
  LineSource source(fd, stop);
  std::string spill, decoded;
  auto before_fill = [&] { return refill(source); };
  for (;;) {
    bool in_buffer = false;
    std::string_view bytes = source.read_line(spill, kMaxLine + 1, in_buffer, before_fill);
    if (bytes.empty()) break;
    if (bytes.size() > kMaxLine) {
      emit_stderr(
          app, id,
          "Eine Ausgabe der Vizari-CLI war größer als " + std::to_string(kMaxLine) + " Bytes und wurde verworfen.");
      const bool whole = bytes.back() == '\n';
      spill = std::string();  // give the 16 MiB back
      if (!whole && !source.skip_to_line_end(before_fill)) break;
      continue;
    }
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
    if (bytes.empty()) continue;
    if (!base::is_valid_utf8(bytes)) {
      decoded = base::utf8_lossy(bytes);
      bytes = decoded;
      in_buffer = false;
    }
    if (!deliver(bytes, in_buffer, source)) return;
  }
  (void)refill(source);
}

// Gathers the stdout lines of one read into a block and sends it before the next read.
class BlockBuilder {
 public:
  explicit BlockBuilder(OutputQueue& queue) : queue_(queue) {}

  void add(std::string_view line, bool in_buffer, const char* buffer) {
    if (!block_) block_ = std::make_shared<LineBlock>();
    if (in_buffer) {
      uses_buffer_ = true;
      block_->lines.push_back({false, std::size_t(line.data() - buffer), line.size()});
    } else {
      block_->lines.push_back({true, block_->extra.size(), line.size()});
      block_->extra.append(line);
    }
    block_->bytes += line.size();
  }
  // False when the flusher is gone.
  bool send(LineSource& source) {
    if (!block_) return true;
    if (uses_buffer_) block_->read = source.hand_over();
    uses_buffer_ = false;
    return queue_.send(std::exchange(block_, nullptr));
  }

 private:
  OutputQueue& queue_;
  std::shared_ptr<LineBlock> block_;
  bool uses_buffer_ = false;
};

}  // namespace

void spawn_line_reader(VizariCliState& state, framework::App& app, std::string id, base::UniqueFd stream,
                       StdoutKind kind) {
  auto stop = state.session_stop(id);
  auto fd = std::make_shared<base::UniqueFd>(std::move(stream));
  auto queue = kind.queue;
  stop->reader_started();
  start_or(
      state, "vizari_cli stdout",
      [&app, id = std::move(id), fd, stop, kind = std::move(kind)] {
        BlockBuilder block(*kind.queue);
        read_lines(
            app, id, fd->get(), *stop,
            [&](std::string_view line, bool in_buffer, LineSource& source) {
              if (kind.pending) observe_cli_line(line, *kind.pending);
              block.add(line, in_buffer, source.buffer());
              return true;
            },
            [&](LineSource& source) { return block.send(source); });
        fd->reset();
        kind.queue->close_sender();
        stop->reader_ended();
      },
      [&] {
        queue->close_sender();
        stop->reader_ended();
      });
}

void spawn_line_reader(VizariCliState& state, framework::App& app, std::string id, base::UniqueFd stream, StderrKind) {
  auto stop = state.session_stop(id);
  auto fd = std::make_shared<base::UniqueFd>(std::move(stream));
  stop->reader_started();
  start_or(
      state, "vizari_cli stderr",
      [&app, id = std::move(id), fd, stop] {
        read_lines(
            app, id, fd->get(), *stop,
            [&](std::string_view line, bool, LineSource&) {
              emit_stderr(app, id, std::string(line));
              return true;
            },
            [](LineSource&) { return true; });
        fd->reset();
        stop->reader_ended();
      },
      [&] { stop->reader_ended(); });
}

// ---- The flusher -------------------------------------------------------------------------------

bool FlusherHandle::wait_finished(std::chrono::milliseconds limit) const { return !done_ || done_->wait_for(limit); }

namespace {

// {"id":…,"lines":[…]}: written directly, the one event of every output line.
void emit_batch(framework::App& app, const std::string& id, std::vector<std::string_view>& batch, std::size_t bytes) {
  std::string payload;
  payload.reserve(bytes + bytes / 8 + batch.size() * 3 + id.size() + 24);
  payload += "{\"id\":";
  base::append_json_string(payload, id);
  payload += ",\"lines\":[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) payload += ',';
    base::append_json_string(payload, batch[i]);
  }
  payload += "]}";
  batch.clear();
  app.emit("vizari-cli-message", std::move(payload));
}

void run_flusher(framework::App& app, const std::string& id, OutputQueue& queue) {
  std::vector<std::string_view> batch;
  std::vector<BlockPtr> held;        // the blocks the batch's lines lie in
  std::size_t bytes = 0, total = 0;  // the count that decides a batch; all bytes it holds
  std::chrono::steady_clock::time_point deadline;
  std::deque<BlockPtr> taken;  // blocks moved out of the queue, in order, not yet batched
  std::size_t next = 0;        // the first line of taken.front() not yet batched
  auto emit = [&] {
    emit_batch(app, id, batch, total);
    held.clear();
    bytes = total = 0;
  };
  for (;;) {
    if (taken.empty()) {
      const auto got = queue.receive(taken, batch.empty() ? std::nullopt : std::optional(deadline),
                                     kQueueLines - batch.size(), kBatchBytes - bytes);
      if (got == OutputQueue::Got::Timeout) {
        emit();
        continue;
      }
      if (got == OutputQueue::Got::Closed) {
        if (!batch.empty()) emit();
        return;
      }
    }
    if (batch.empty()) deadline = std::chrono::steady_clock::now() + kBatchDelay;
    const BlockPtr& block = taken.front();
    if (held.empty() || held.back() != block) held.push_back(block);
    const std::string_view line = block->line(next);
    total += line.size();
    batch.push_back(line);
    if (++next == block->lines.size()) {
      taken.pop_front();
      next = 0;
    }
    if (batch.size() >= kQueueLines) {
      emit();
      continue;
    }
    bytes += line.size();
    if (bytes >= kBatchBytes) emit();
  }
}

}  // namespace

FlusherHandle flush_messages(VizariCliState& state, framework::App& app, std::string id,
                             std::shared_ptr<OutputQueue> queue) {
  auto done = std::make_shared<base::CancelFlag>();
  start_or(
      state, "vizari_cli flusher",
      [&app, id = std::move(id), queue, done] {
        struct Finish {
          OutputQueue& queue;
          base::CancelFlag& done;
          ~Finish() {
            queue.close_receiver();
            done.store(true);
          }
        } finish{*queue, *done};
        run_flusher(app, id, *queue);
      },
      [&] {
        queue->close_receiver();
        done->store(true);
      });
  return FlusherHandle(done);
}

// ---- The monitor -------------------------------------------------------------------------------

namespace {

void run_monitor(MonitorContext& context, SessionStop& stop) {
  using agent_cli::RunOutcome;
  VizariCliState& state = *context.state;
  SessionFlags& flags = *context.flags;

  std::optional<int> code;
  bool ended = false;
  for (;;) {
    auto waited = context.child.wait_exit(std::chrono::hours(1));
    if (!waited) break;
    if (*waited) {
      code = (*waited)->code;
      ended = true;
      break;
    }
  }
  // Set under the registry lock before the reap: kill, evict and stop read it under that lock,
  // so none of them can signal a group whose id was already given back.
  state.sessions.with_lock([&](auto&) { flags.exited.exchange(true); });
  if (ended) (void)context.child.reap();

  const char* reason = flags.evicted ? "evicted" : flags.killed ? "killed" : "exited";
  const auto now = base::clock().steady_now();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - context.started);
  RunOutcome outcome = RunOutcome::Crashed;
  if (ran >= kCrashWindow)
    outcome = RunOutcome::RanLong;
  else if (flags.killed || code == 0)
    outcome = RunOutcome::EndedCleanly;
  if (outcome == RunOutcome::Crashed) {
    base::log("vizari_cli", "Sitzung " + context.id + " nach " + std::to_string(ran.count()) + " ms abgestürzt (Code " +
                                (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ")");
  }
  state.crash_guard.with_lock(
      [&](agent_cli::CrashGuard& guard) { guard.record(context.guard_key, outcome, base::clock().steady_now()); });
  remove_session_files(context.session_files);

  // The handle is dropped outside the lock; dropping it closes the stdin queue.
  std::optional<CliHandle> removed;
  state.sessions.with_lock([&](std::map<std::string, CliHandle>& map) {
    if (auto node = map.extract(context.id)) removed = std::move(node.mapped());
  });
  removed.reset();

  // A process that left the group may still hold the output pipes; after the grace the readers
  // stop on their own side, so no session thread outlives the session for long.
  const auto deadline = std::chrono::steady_clock::now() + kFlusherWait;
  bool flushed = context.flusher.wait_finished(kFlusherWait);
  stop.wait_readers_ended(deadline);
  if (!flushed || stop.readers() > 0) {
    stop.fire();
    if (!flushed) (void)context.flusher.wait_finished(kDrainWait);
  }

  ordered_json payload = ordered_json::object();
  payload["id"] = context.id;
  payload["exitCode"] = code ? ordered_json(*code) : ordered_json(nullptr);
  payload["reason"] = reason;
  context.app->emit("vizari-cli-exit", dump(payload));
  state.forget_session_stop(context.id);
}

}  // namespace

void spawn_monitor(MonitorContext context) {
  VizariCliState& state = *context.state;
  auto stop = state.session_stop(context.id);
  auto shared = std::make_shared<MonitorContext>(std::move(context));
  start_or(
      state, "vizari_cli monitor", [shared, stop] { run_monitor(*shared, *stop); },
      [&] {
        // Without a monitor nothing would ever end the session: end it here.
        kill_unregistered(shared->child);
        state.sessions.with_lock([&](auto& map) { map.erase(shared->id); });
        remove_session_files(shared->session_files);
        stop->fire();
      });
}

// ---- Stopping ----------------------------------------------------------------------------------

void kill_unregistered(platform::process::Child& child) {
  (void)child.signal_group(SIGKILL);
  (void)child.signal_child(SIGKILL);
  (void)child.reap();
}

namespace {

// Under the registry lock: a group whose leader the monitor may have reaped is left alone.
void kill_group(CliHandle& handle) {
  handle.flags->killed = true;
  if (!handle.flags->exited && handle.pgid) ::kill(-*handle.pgid, SIGKILL);
}

void stop_session(VizariCliState& state, std::string_view id, bool evict) {
  state.sessions.with_lock([&](std::map<std::string, CliHandle>& map) {
    auto it = map.find(std::string(id));
    if (it == map.end() || !it->second.flags) return;
    if (evict) it->second.flags->evicted = true;
    kill_group(it->second);
  });
}

}  // namespace

void vizari_cli_kill(VizariCliState& state, std::string_view id) { stop_session(state, id, false); }

void vizari_cli_evict(VizariCliState& state, std::string_view id) { stop_session(state, id, true); }

void kill_every_session(VizariCliState& state) {
  state.sessions.with_lock([](std::map<std::string, CliHandle>& map) {
    for (auto& [id, handle] : map) {
      if (handle.flags) kill_group(handle);
    }
  });
}

void stop_all_processes(VizariCliState& state, const framework::App& app) {
  kill_every_session(state);
  if (auto dir = model_access::located_secret_file_dir(app)) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
  // Each monitor ends within a few seconds of its program.
  (void)state.threads().wait_idle(std::chrono::seconds(5));
}

}  // namespace agent_cli
