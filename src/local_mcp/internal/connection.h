#pragma once
// One running MCP server: the JSON-RPC 2.0 client over the process's standard streams (one
// compact message per line, keys sorted) or over an HTTP session. Requests carry ids from 1 and
// wait for their answers with a time limit, or hand them to a callback; answers may come in any
// order. The stdout reader
// dispatches what the server sends: answers to their callers, its own requests answered, the
// tools-changed notice. Process servers run in a session of their own and end with SIGKILL to it.
//
// Thread-safety: every member is safe from any thread. Locks: standard input (one whole message
// write), pending requests (insert/remove/empty only), the child (one kill, poll or reap), last
// activity, a callback's timer (kept or taken once). None is held with another, while waiting
// for an answer or while a callback runs.
//
// Standard input is non-blocking: a write waits for room at most until its deadline (the
// request's limit; 15 s for replies and notifications). Past it the request fails with the
// time-out text, the connection is closed and its session killed, so a server that stops
// reading holds no caller, reader or monitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/result.h"
#include "base/wake_fd.h"
#include "platform/process/spawn.h"

namespace local_mcp {

class HttpSession;
class LocalMcpState;
struct LineTarget;

inline constexpr std::chrono::seconds kReplyWriteLimit{15};
inline constexpr std::size_t kStdoutLineCap = 8 * 1024 * 1024;
inline constexpr std::size_t kStderrLineCap = 4096;

// What poll_exit found.
struct ExitPoll {
  bool ended = false;
  std::optional<int> code;  // exited normally
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A started process server: the child (its session's leader) and the parent's end of its
  // standard input (made non-blocking here).
  [[nodiscard]] static std::shared_ptr<Connection> over_stdio(platform::process::Child child,
                                                              platform::process::Fd stdin_fd);
  [[nodiscard]] static std::shared_ptr<Connection> over_http(std::shared_ptr<HttpSession> session);
  ~Connection();

  // The answer's "result" (null when absent), or: the error's "message", "Der MCP-Server hat
  // einen Fehler gemeldet.", "Der MCP-Server wurde beendet, bevor er geantwortet hat.", "Der
  // MCP-Server hat nicht innerhalb von {} s geantwortet." (after notifications/cancelled), or
  // the write's failure.
  [[nodiscard]] base::Result<nlohmann::json> request(std::string_view method, nlohmann::json params,
                                                     std::chrono::milliseconds limit);
  // What request would return, handed over once by whichever thread has it: the stdout
  // reader's (the answer, the end of the server), a runtime timer's (the limit, on the blocking
  // pool), or the caller's (an HTTP session, a failed write). No thread waits meanwhile.
  using Answered = std::move_only_function<void(base::Result<nlohmann::json>)>;
  void request_async(std::string_view method, nlohmann::json params, std::chrono::milliseconds limit,
                     Answered answered);
  // A request that could not go out without waiting: what request_async takes, handed back.
  struct Unsent {
    nlohmann::json params;
    Answered answered;
  };
  // request_async for a thread that must not wait: the request goes out only when the server's
  // standard input takes it whole at once, else (and over HTTP) it comes back unsent.
  [[nodiscard]] std::optional<Unsent> request_async_at_once(std::string_view method, nlohmann::json params,
                                                            std::chrono::milliseconds limit, Answered answered);
  [[nodiscard]] base::Status notify(std::string_view method, nlohmann::json params);
  // One complete message as a line, within `deadline` (see above; a real-time deadline, as
  // the wait for room is a poll).
  [[nodiscard]] base::Status write_message(const nlohmann::json& message,
                                           std::chrono::steady_clock::time_point deadline);

  void touch();
  [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const;
  void forget(std::uint64_t id);
  // Hands the answer to the waiting caller of `id`; false when none waits.
  bool deliver(std::uint64_t id, base::Result<nlohmann::json> answer);
  // Every waiting caller wakes with "Der MCP-Server wurde beendet, bevor er geantwortet hat."
  void fail_pending();

  // Ends the server without waiting: HTTP close, or SIGKILL to the session and the child unless reaped.
  void kill_tree();
  // Sets closed, kill_tree, then waits for the child and reaps it.
  void shutdown_now();
  [[nodiscard]] ExitPoll poll_exit();

  void set_closed() { closed_.store(true); }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] bool reaped() const { return reaped_.load(); }
  [[nodiscard]] pid_t pgid() const { return pgid_; }
  [[nodiscard]] const std::shared_ptr<HttpSession>& http() const { return http_; }

  struct Pending;
  struct Waiter;
  struct Callback;

 private:
  Connection() = default;
  // The write of write_message; past the deadline the failure is the time-out text with
  // `limit`'s whole seconds, and the server is ended.
  [[nodiscard]] base::Status write_line(const nlohmann::json& message, std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit);
  enum class Wait { ForRoom, Never };
  // write_line; with Wait::Never false when the line did not go out whole at once (then nothing
  // of it did).
  [[nodiscard]] base::Result<bool> write_line(const nlohmann::json& message,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::milliseconds limit, Wait wait);
  std::optional<Unsent> send_async(std::string_view method, nlohmann::json params, std::chrono::milliseconds limit,
                                   Answered answered, Wait wait);
  // Takes the waiting request of `id` out of the table; null when it was answered already.
  std::shared_ptr<Pending> take(std::uint64_t id);
  // The time-out of a request: notifications/cancelled, then the time-out text.
  std::unexpected<std::string> cancel_at_server(std::uint64_t id, std::chrono::milliseconds limit);

  std::optional<base::Guarded<platform::process::Fd>> stdin_;
  std::shared_ptr<base::Guarded<platform::process::Child>> child_;
  std::shared_ptr<HttpSession> http_;
  base::Guarded<std::map<std::uint64_t, std::shared_ptr<Pending>>> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable base::Guarded<std::chrono::steady_clock::time_point> last_activity_;
  pid_t pgid_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reaped_{false};
};

// The reply to a request the server sent: ping → {}, roots/list → {"roots":[]}, anything else
// the error -32601 "Not supported by this client: <method>". The id comes back as sent.
[[nodiscard]] nlohmann::json reply_to_server_request(std::string_view method, const nlohmann::json& id);
// One JSON value the server sent on standard output.
void dispatch_message(Connection& connection, const nlohmann::json& message, std::atomic<bool>& tools_changed);

// Reads one line of at most `cap` bytes into `line` from a descriptor, through `buffer`;
// the rest of a longer line is read and dropped. The bytes consumed (0: end of input), or the
// read error. `stop` ends a wait with end of input.
class LineReader {
 public:
  LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  [[nodiscard]] base::Result<std::size_t> read_capped_line(std::string& line, std::size_t cap);

 private:
  int fd_;
  int stop_fd_;
  char buffer_[8192];
  std::size_t start_ = 0, end_ = 0;
};

// The two reader threads of a process server, on state.threads(); they end at end of input or
// when the state's exit begins. The failure is the thread start's. `ended` is set when the
// stderr reader has passed on its last line.
[[nodiscard]] base::Status spawn_stdout_reader(LocalMcpState& state, std::shared_ptr<Connection> connection,
                                               platform::process::Fd out,
                                               std::shared_ptr<std::atomic<bool>> tools_changed);
[[nodiscard]] base::Status spawn_stderr_reader(LocalMcpState& state, platform::process::Fd err, LineTarget target,
                                               std::shared_ptr<base::CancelFlag> ended = nullptr);

}  // namespace local_mcp
