/*
 * Speaks JSON-RPC with one MCP server, either over a child's stdin and stdout or through an HTTP
 * session that answers within the call. On stdio a request gets an id and an entry in the pending
 * table before its line is written; a reader thread parses the server's lines, and
 * dispatch_message passes an answer to the entry with its id. Answer, time-out, failed write and
 * end of output compete for that entry, and whoever takes it from the table finishes it. Blocking
 * requests wait on a slot, asynchronous ones carry a callback and a timer. Without the stdout
 * reader running, stdio requests can only time out or fail.
 */
#include "local_mcp/internal/connection.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/pipe_signal.h"
#include "base/utf8.h"
#include "framework/json_index.h"
#include "framework/timers.h"
#include "local_mcp/internal/http.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/state.h"
#include "processes/code_process.h"

namespace local_mcp {

namespace {

using nlohmann::json;
using std::chrono::steady_clock;

constexpr std::string_view kEnded = "Der MCP-Server wurde beendet, bevor er geantwortet hat.";
constexpr std::string_view kServerError = "Der MCP-Server hat einen Fehler gemeldet.";

// Whole seconds, rounded down: a limit of 90500 ms reads as 90 s.
std::string timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("Der MCP-Server hat nicht innerhalb von {} s geantwortet.",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Invalid UTF-8 in a caller's params is sent replaced rather than failing the serialisation.
std::string serialise_line(const json& message) {
  std::string line;
  line.reserve(128);
  line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  // The newline ends the message. Compact output has no raw line break, as those inside strings
  // are escaped, so one message is exactly one line.
  line.push_back('\n');
  return line;
}

// The ends differ in what the server may have received: after TimedOut or Failed part of the line
// can be out, after NoRoom nothing is.
enum class WriteEnd { Done, TimedOut, Failed, NoRoom };

// Writes all of `bytes` to the non-blocking `fd`, waiting for room until `deadline`; without
// `wait`, NoRoom when the pipe has no room for all of them at once (a write of at most PIPE_BUF
// bytes goes whole or not at all, so nothing has gone out then).
WriteEnd write_until(int fd, std::string_view bytes, steady_clock::time_point deadline, bool wait, int& error) {
  // A line longer than PIPE_BUF could go out in part, so it is refused without trying. Where
  // PIPE_BUF is 4096, a line of 5000 bytes gets NoRoom even with an empty pipe.
  if (!wait && bytes.size() > PIPE_BUF) return WriteEnd::NoRoom;
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the whole
  // process; with the signal held off, the write reports EPIPE instead.
  const base::PipeSignalBlock pipe_signal;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // A long line may take several rounds; `done` marks where the next write continues.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      return WriteEnd::Failed;
    }
    // Without `wait` this is reached with nothing written, because a line this short is not split.
    if (!wait) return WriteEnd::NoRoom;
    // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and not an early time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return WriteEnd::TimedOut;
    pollfd p{fd, POLLOUT, 0};
    // poll takes an int, hence the cap. A capped wait that ends early does no harm: the loop works
    // out the time left again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno != EINTR) {
      error = errno;
      return WriteEnd::Failed;
    }
    // POLLERR (the reader has gone) shows as EPIPE on the next write.
  }
  return WriteEnd::Done;
}

json request_message(std::uint64_t id, std::string_view method, json params) {
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return message;
}

// Has no id, which in JSON-RPC means that no answer follows; nothing is entered in the pending
// table for it.
json notification_message(std::string_view method, json params) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return message;
}

}  // namespace

// One request waiting for its answer; finish hands over the answer, or none when the connection
// ended first. Each is finished at most once: whoever takes it out of the table finishes it.
struct Connection::Pending {
  virtual ~Pending() = default;
  // An empty `item` means the connection ended; an error inside it is one the server, the write or
  // the time limit gave.
  virtual void finish(std::optional<base::Result<json>> item) = 0;
};

// A caller blocked in request().
struct Connection::Waiter final : Pending {
  struct Slot {
    // Separate from `item`, because a connection that ends finishes the waiter without an item and
    // must wake it all the same.
    bool done = false;
    std::optional<base::Result<json>> item;
  };
  base::Guarded<Slot> slot;
  Changes woken;

  void finish(std::optional<base::Result<json>> item) override {
    slot.with_lock([&](Slot& s) {
      s.done = true;
      s.item = std::move(item);
    });
    // Comes after the slot is filled, so a woken waiter finds `done` set.
    woken.notify();
  }
};

// A request_async: its callback, and the timer of its limit.
struct Connection::Callback final : Pending {
  explicit Callback(Answered a) : answered(std::move(a)) {}
  // One left in the table when the connection goes answers as if the server had ended.
  ~Callback() override {
    if (answered) answered(base::fail(std::string(kEnded)));
  }
  void finish(std::optional<base::Result<json>> item) override {
    // The timer is moved out under the lock and cancelled outside it.
    limit.with_lock([](framework::Timer& timer) { return std::move(timer); }).cancel();
    Answered done = std::move(answered);
    // A moved-from function object need not test as empty. Setting it to null keeps the destructor
    // from answering a second time.
    answered = nullptr;
    done(item ? std::move(*item) : base::fail(std::string(kEnded)));
  }
  // Only the one who took it from the table touches `answered`.
  Answered answered;
  // Guarded because send_async stores the timer while another thread may already be finishing this
  // request.
  base::Guarded<framework::Timer> limit;
};

std::shared_ptr<Connection> Connection::over_stdio(platform::process::Child child, platform::process::Fd stdin_fd) {
  std::shared_ptr<Connection> connection(new Connection());
  // Non-blocking, since a plain write to a full pipe would hang past the deadline that write_until
  // has to keep.
  if (const int flags = ::fcntl(stdin_fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(stdin_fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  // Read here because `child` is moved away two statements later.
  connection->pgid_ = child.pid();
  connection->stdin_.emplace(std::move(stdin_fd));
  connection->child_ = std::make_shared<base::Guarded<platform::process::Child>>(std::move(child));
  // The start counts as activity, so idle time runs from now.
  connection->last_activity_.with_lock([](auto& t) { t = base::clock().steady_now(); });
  return connection;
}

std::shared_ptr<Connection> Connection::over_http(std::shared_ptr<HttpSession> session) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->http_ = std::move(session);
  connection->last_activity_.with_lock([](auto& t) { t = base::clock().steady_now(); });
  return connection;
}

Connection::~Connection() = default;

// The bool can be dropped: a write that waits for room does not end in NoRoom.
base::Status Connection::write_line(const json& message, steady_clock::time_point deadline,
                                    std::chrono::milliseconds limit) {
  auto written = write_line(message, deadline, limit, Wait::ForRoom);
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

// True means the whole line is out; false, possible only with Wait::Never, that none of it is.
// `deadline` governs the write, while `limit` only supplies the number for the time-out text.
base::Result<bool> Connection::write_line(const json& message, steady_clock::time_point deadline,
                                          std::chrono::milliseconds limit, Wait wait) {
  if (!stdin_) return base::fail("Dieser MCP-Server hat keinen stdio-Kanal.");
  const std::string line = serialise_line(message);
  int error = 0;
  // The lock is held for the entire line. Two threads writing in turns would otherwise mix their
  // pieces into lines the server cannot parse.
  const WriteEnd end = stdin_->with_lock([&](platform::process::Fd& fd) {
    // A descriptor that is no longer there is reported like a pipe whose reader has gone.
    if (!fd) {
      error = EPIPE;
      return WriteEnd::Failed;
    }
    return write_until(fd.get(), line, deadline, wait == Wait::ForRoom, error);
  });
  switch (end) {
    case WriteEnd::Done: return true;
    case WriteEnd::NoRoom: return false;
    case WriteEnd::Failed:
      return base::fail("Senden an den MCP-Server fehlgeschlagen: " + base::IoError::from_errno(error).text());
    case WriteEnd::TimedOut: break;
  }
  // A server that stopped reading would hold every writer behind this one; it is ended instead.
  set_closed();
  // Part of the line may already be in the pipe, and the next message would be glued to it, so
  // this channel cannot be used further. Once the server's output ends, the stdout reader fails
  // the requests still waiting.
  kill_tree();
  return base::fail(timeout_text(limit));
}

base::Status Connection::write_message(const json& message, steady_clock::time_point deadline) {
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  return write_line(message, deadline, std::max(limit, std::chrono::milliseconds(0)));
}

// Tells the server to drop the request and gives the time-out error for the caller to return. The
// request's own time is used up, so the notice gets kReplyWriteLimit, and a failure to send it
// changes nothing. It can wait for room in the pipe, which is why the timer in send_async runs on
// the blocking pool.
std::unexpected<std::string> Connection::cancel_at_server(std::uint64_t id, std::chrono::milliseconds limit) {
  json cancel = json::object();
  cancel["reason"] = "timeout";
  cancel["requestId"] = id;
  (void)write_line(notification_message("notifications/cancelled", std::move(cancel)),
                   steady_clock::now() + kReplyWriteLimit, kReplyWriteLimit);
  return std::unexpected(timeout_text(limit));
}

base::Result<json> Connection::request(std::string_view method, json params, std::chrono::milliseconds limit) {
  // Ids are unique across threads, which the matching of answers to requests relies on.
  const std::uint64_t id = next_id_.fetch_add(1);
  if (http_) {
    auto answer = http_->request(id, method, params, limit);
    // Only errors that ends_connection recognises close the connection; after others it stays in
    // use.
    if (!answer && ends_connection(answer.error())) set_closed();
    return answer;
  }

  auto waiter = std::make_shared<Waiter>();
  // Entered before the write, because the answer can reach the reader thread before write_line
  // returns, and deliver drops an answer whose id it does not find.
  pending_.with_lock([&](auto& map) { map[id] = waiter; });
  if (auto written = write_line(request_message(id, method, std::move(params)), steady_clock::now() + limit, limit);
      !written) {
    forget(id);
    return std::unexpected(std::move(written).error());
  }

  // The wait has the full limit again, counted from the end of the write.
  const auto deadline = base::clock().steady_now() + limit;
  const bool answered = waiter->woken.wait_until(
      deadline, [&] { return waiter->slot.with_lock([](const Waiter::Slot& s) { return s.done; }); });
  if (!answered) {
    forget(id);
    // An answer that came between the wait's end and the forget still counts.
    if (auto item = waiter->slot.with_lock([](Waiter::Slot& s) { return std::move(s.item); })) return *item;
    return cancel_at_server(id, limit);
  }
  auto item = waiter->slot.with_lock([](Waiter::Slot& s) { return std::move(s.item); });
  // Woken without an item: fail_pending ran because the server's output ended.
  if (!item) return base::fail(std::string(kEnded));
  return std::move(*item);
}

void Connection::request_async(std::string_view method, json params, std::chrono::milliseconds limit,
                               Answered answered) {
  if (http_) {
    // Over HTTP the callback runs on the calling thread, after the request has blocked for its
    // answer.
    answered(request(method, std::move(params), limit));
    return;
  }
  (void)send_async(method, std::move(params), limit, std::move(answered), Wait::ForRoom);
}

std::optional<Connection::Unsent> Connection::request_async_at_once(std::string_view method, json params,
                                                                    std::chrono::milliseconds limit,
                                                                    Answered answered) {
  // An HTTP request has to wait for its answer, so it is handed back untouched.
  if (http_) return Unsent{std::move(params), std::move(answered)};
  return send_async(method, std::move(params), limit, std::move(answered), Wait::Never);
}

// Gives the request back only when Wait::Never found no room and nobody has answered it meanwhile.
// In the other cases nullopt says that `answered` has run or will run.
std::optional<Connection::Unsent> Connection::send_async(std::string_view method, json params,
                                                         std::chrono::milliseconds limit, Answered answered,
                                                         Wait wait) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto callback = std::make_shared<Callback>(std::move(answered));
  pending_.with_lock([&](auto& map) { map[id] = callback; });
  // Set before the request goes out, so that no answer can come before its timer is kept.
  auto timer = framework::timers().after(
      limit, "mcp-request-limit",
      [weak = weak_from_this(), id, limit] {
        auto self = weak.lock();
        if (!self) return;
        // Taking the entry settles the race with an answer arriving now: the loser gets null and
        // does nothing. The cancel notice is sent before the callback hears of the time-out.
        if (auto pending = self->take(id)) pending->finish(base::Result<json>(self->cancel_at_server(id, limit)));
      },
      framework::TimerRuns::OnBlockingPool);
  callback->limit.with_lock([&](framework::Timer& kept) { kept = std::move(timer); });
  json message = request_message(id, method, std::move(params));
  auto written = write_line(message, steady_clock::now() + limit, limit, wait);
  if (!written) {
    // The entry can be gone already, for example when the timer answered while the write was
    // waiting.
    if (auto pending = take(id)) pending->finish(base::Result<json>(std::unexpected(std::move(written).error())));
    return std::nullopt;
  }
  // Two cases end here: the line is out, or it is not but the timer or the connection's end has
  // already answered. Handing the request back in the second case would answer it twice.
  if (*written || !take(id)) return std::nullopt;
  // Nothing went out: the request leaves the table and its timer, unanswered.
  callback->limit.with_lock([](framework::Timer& kept) { return std::move(kept); }).cancel();
  // The params were moved into the message and are taken out again, which spares a copy on the way
  // to the pool.
  Unsent unsent{std::move(message["params"]), std::move(callback->answered)};
  // Ownership of the answer has passed to `unsent`; without this the destructor could answer as
  // well.
  callback->answered = nullptr;
  return unsent;
}

base::Status Connection::notify(std::string_view method, json params) {
  if (http_) {
    auto sent = http_->notify(method, params);
    if (!sent && ends_connection(sent.error())) set_closed();
    return sent;
  }
  // A notification has no limit from its caller, so the write gets the fixed one for replies.
  return write_line(notification_message(method, std::move(params)), steady_clock::now() + kReplyWriteLimit,
                    kReplyWriteLimit);
}

void Connection::touch() {
  last_activity_.with_lock([](auto& t) { t = base::clock().steady_now(); });
}

steady_clock::time_point Connection::last_activity() const {
  return last_activity_.with_lock([](auto& t) { return t; });
}

// Lookup and removal happen under one lock, so two threads cannot both get the same entry. It is
// finished by the caller after the lock is released; a callback can therefore start a new request
// on this connection without a deadlock.
std::shared_ptr<Connection::Pending> Connection::take(std::uint64_t id) {
  return pending_.with_lock([&](auto& map) -> std::shared_ptr<Pending> {
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    auto pending = std::move(it->second);
    map.erase(it);
    return pending;
  });
}

void Connection::forget(std::uint64_t id) {
  // Dropped outside the lock; a request_async's end is its time-out or failure, given by whoever forgot it.
  (void)take(id);
}

bool Connection::deliver(std::uint64_t id, base::Result<json> answer) {
  auto pending = take(id);
  // No entry: an answer that came after its time-out, a repeated one, or an id that was not given
  // out.
  if (!pending) return false;
  pending->finish(std::move(answer));
  return true;
}

void Connection::fail_pending() {
  std::map<std::uint64_t, std::shared_ptr<Pending>> all;
  // The table is emptied in one step and the entries finished outside the lock, as their callbacks
  // may use the connection again. A repeated call finds nothing left to answer.
  pending_.with_lock([&](auto& map) { all.swap(map); });
  for (auto& [id, pending] : all) pending->finish(std::nullopt);
}

// Sends signals and returns. The child still has to be reaped, by poll_exit or shutdown_now.
void Connection::kill_tree() {
  if (http_) {
    http_->close();
    return;
  }
  if (!child_ || reaped_.load()) return;
  child_->with_lock([](platform::process::Child& child) {
    // Both are no-ops once the child is reaped, so a reused id is never signalled.
    (void)child.signal_session(SIGKILL);
    (void)child.signal_child(SIGKILL);
  });
}

// Unlike kill_tree this also reaps the child, and it marks the connection closed before the
// process goes.
void Connection::shutdown_now() {
  set_closed();
  if (!child_) {
    kill_tree();
    return;
  }
  child_->with_lock([](platform::process::Child& child) { processes::kill_and_reap(child); });
  reaped_.store(true);
}

ExitPoll Connection::poll_exit() {
  if (!child_) {
    // Without a process the closed flag stands for the exit, and there is no exit code to report.
    if (!closed_.load()) return {};
    reaped_.store(true);
    return {true, std::nullopt};
  }
  // The lock spans poll and reap, so kill_tree on another thread cannot signal between the two.
  return child_->with_lock([&](platform::process::Child& child) -> ExitPoll {
    auto polled = child.poll_exit();
    // A child that cannot be polled counts as ended without a code; reporting it as running would
    // leave the caller polling on.
    if (!polled) {
      (void)child.try_reap();
      reaped_.store(true);
      return {true, std::nullopt};
    }
    if (!*polled) return {};
    const auto status = child.reap();
    reaped_.store(true);
    // If reaping fails, the code seen by the poll just before is still used.
    if (!status) return {true, (*polled)->code};
    return {true, status->code};
  });
}

// A request the client does not support gets a reply too, with the server's own id, so that the
// server is not left waiting.
json reply_to_server_request(std::string_view method, const json& id) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  if (method == "roots/list") {
    reply["result"] = json{{"roots", json::array()}};
  } else if (method == "ping") {
    reply["result"] = json::object();
  } else {
    // -32601 is JSON-RPC's code for an unknown method.
    reply["error"] = json{{"code", -32601}, {"message", "Not supported by this client: " + std::string(method)}};
  }
  return reply;
}

// Tells three kinds of message apart: `method` with an id is a request from the server, `method`
// without one a notification, and the rest are answers.
void dispatch_message(Connection& connection, const json& message, std::atomic<bool>& tools_changed) {
  if (!message.is_object()) return;
  // Tested before the id is matched. Both sides number their own requests, so a server request
  // with id 5 must not be taken for the answer to the client's request 5.
  if (const auto method = message.find("method"); method != message.end() && method->is_string()) {
    const auto& name = method->get_ref<const std::string&>();
    if (const auto id = message.find("id"); id != message.end()) {
      (void)connection.write_message(reply_to_server_request(name, *id), steady_clock::now() + kReplyWriteLimit);
    } else if (name == "notifications/tools/list_changed") {
      // Only marks the change. This runs on the reader thread, which cannot wait for a new tool
      // list that it would have to read itself.
      tools_changed.exchange(true);
    }
    return;
  }
  const auto id = message.find("id");
  // Requests go out with unsigned ids, so an id such as "5" or -1 belongs to none of them.
  if (id == message.end() || !id->is_number_unsigned()) return;
  const auto number = id->get<std::uint64_t>();
  // An error goes before a result if a message holds both.
  if (const auto error = message.find("error"); error != message.end()) {
    const auto text = error->is_object() ? error->find("message") : error->end();
    // An error that is a bare string, or has no text in `message`, gets the general wording.
    const bool has_text = error->is_object() && text != error->end() && text->is_string();
    (void)connection.deliver(number, base::fail(has_text ? text->get<std::string>() : std::string(kServerError)));
    return;
  }
  // A missing result is delivered as null, so the requester gets its answer now instead of a
  // time-out.
  const auto result = message.find("result");
  (void)connection.deliver(number, result == message.end() ? json(nullptr) : *result);
}

// Returns the bytes taken from the input, newline included, and stores at most `cap` of them. With
// a cap of 10, a line of 25 characters leaves 10 in `line` and returns 26; a count above
// line.size() thus shows a cut. Zero means end of input or exit. `line` must come in empty,
// because its size counts towards the cap.
base::Result<std::size_t> LineReader::read_capped_line(std::string& line, std::size_t cap) {
  std::size_t total = 0;
  for (;;) {
    // One read can bring several lines; what follows the newline stays in the buffer for the next
    // call.
    if (start_ == end_) {
      // Waits without a time limit, so the stop descriptor is what wakes an idle reader at exit.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::IoError::from_errno(errno).text());
      }
      // Looked at before the data, so a server that writes without pause cannot put off the exit
      // once the buffer is used up.
      if (fds[1].revents != 0) return total;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(base::IoError::from_errno(errno).text());
      }
      // A last line without a newline is still returned here; the call after it returns 0.
      if (n == 0) return total;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* begin = buffer_ + start_;
    const char* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    const std::size_t chunk = feed ? static_cast<std::size_t>(feed - begin) + 1 : end_ - start_;
    // With the cap reached nothing more is stored, but the bytes are still consumed. Memory stays
    // bounded, and the next call begins at a new line.
    const std::size_t room = cap > line.size() ? cap - line.size() : 0;
    line.append(begin, std::min(chunk, room));
    start_ += chunk;
    total += chunk;
    if (feed) return total;
  }
}

namespace {

// Starts a thread that hands each line of `fd` (at most `cap` bytes kept, and the bytes it
// took) to on_line until end of input, a read error or the state's exit, then calls at_end.
base::Status start_line_reader(LocalMcpState& state, std::string_view label, platform::process::Fd fd, std::size_t cap,
                               std::function<void(const std::string&, std::size_t)> on_line,
                               std::function<void()> at_end) {
  const int stop_fd = state.exit_flag().fd();
  // The thread body must be copyable; the descriptor is shared with it.
  auto shared_fd = std::make_shared<platform::process::Fd>(std::move(fd));
  try {
    state.threads().start(label, [shared_fd, stop_fd, cap, on_line = std::move(on_line), at_end = std::move(at_end)] {
      // Runs at_end on every way out of the body, an exception from on_line included; otherwise
      // waiting requests would not learn that the output ended.
      struct AtEnd {
        const std::function<void()>& fn;
        ~AtEnd() { fn(); }
      } ending{at_end};
      // On the heap because the reader holds its buffer as a member, which would otherwise take up
      // thread stack.
      auto reader = std::make_unique<LineReader>(shared_fd->get(), stop_fd);
      std::string line;
      for (;;) {
        line.clear();
        const auto read = reader->read_capped_line(line, cap);
        // An empty line still counts its newline and gives 1, so 0 stands for the end alone.
        if (!read || *read == 0) break;
        on_line(line, *read);
      }
    });
  } catch (const std::system_error& e) {
    // No thread has run in this case, so at_end has not been called either; the caller has to
    // clean up by itself.
    return base::fail(e.what());
  }
  return {};
}

}  // namespace

// The thread's functions hold the connection, which therefore lives at least until the output
// ends. At that point the requests still open are failed.
base::Status spawn_stdout_reader(LocalMcpState& state, std::shared_ptr<Connection> connection,
                                 platform::process::Fd out, std::shared_ptr<std::atomic<bool>> tools_changed) {
  auto on_line = [connection, tools_changed](const std::string& line, std::size_t consumed) {
    // A cut line is incomplete JSON and is dropped; if it was an answer, its request runs into its
    // time limit.
    if (consumed > line.size()) return;  // cut by the cap
    // Nothing deeper than the scan allows is parsed, so no later walk over it can run out of stack.
    if (!framework::JsonIndex::scan(line)) return;
    // Parses without exceptions: a line that is not JSON, such as log output on stdout, is skipped
    // and reading goes on.
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) return;
    dispatch_message(*connection, message, *tools_changed);
  };
  return start_line_reader(state, "mcp stdout reader", std::move(out), kStdoutLineCap, std::move(on_line),
                           [connection] { connection->fail_pending(); });
}

base::Status spawn_stderr_reader(LocalMcpState& state, platform::process::Fd err, LineTarget target,
                                 std::shared_ptr<base::CancelFlag> ended) {
  auto on_line = [target = std::move(target)](const std::string& bytes, std::size_t) {
    // Works on complete lines, so a character split between two reads is whole again here. A line
    // cut by the cap is passed on as well, unlike on stdout.
    std::string line = base::utf8_lossy(bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    target(line);
  };
  return start_line_reader(state, "mcp stderr reader", std::move(err), kStderrLineCap, std::move(on_line), [ended] {
    // Set after the last line went to `target`, so whoever sees the flag knows that no more lines
    // follow.
    if (ended) ended->store(true);
  });
}

}  // namespace local_mcp
