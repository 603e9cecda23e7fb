#pragma once
// A streamable HTTP session with an MCP server: one JSON-RPC message per POST, answered by a
// JSON body or an event stream; requests the server sends inside a stream are answered by POSTs
// of their own. Every call blocks (the blocking pool). Messages and log lines carry no header value.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "local_mcp/internal/files.h"

namespace base {
class ThreadGroup;
}

namespace local_mcp {

class HttpSession {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  // Opens the session (private_only: every address of the host must be on this machine or in
  // a private network); `tools_changed` is set when the server reports a changed tool list. A
  // name is resolved here and the connection pinned to the address admitted. The closing DELETE
  // runs on `threads` (at most 3 s).
  [[nodiscard]] static base::Result<std::shared_ptr<HttpSession>> connect(
      const std::string& url, const files::Pairs& headers, bool private_only,
      std::shared_ptr<std::atomic<bool>> tools_changed, LineSink sink, base::ThreadGroup& threads);

  virtual ~HttpSession() = default;
  // The answer's "result", or the connection's German message.
  [[nodiscard]] virtual base::Result<nlohmann::json> request(std::uint64_t id, std::string_view method,
                                                             const nlohmann::json& params,
                                                             std::chrono::milliseconds limit) = 0;
  [[nodiscard]] virtual base::Status notify(std::string_view method, const nlohmann::json& params) = 0;
  // Ends the session at the server without blocking.
  virtual void close() = 0;
  // The server demanded sign-in.
  [[nodiscard]] virtual bool auth_required() const = 0;
};

// The text a sign-in demand begins with; a launch failure beginning with it makes the status
// needs-auth.
[[nodiscard]] std::string_view sign_in_text();
// The failure of a request whose session the server no longer knows; a tool call meeting it
// starts the server again once.
[[nodiscard]] std::string_view session_expired_text();
// A failure after which the session is over (sign-in demanded, session expired): the connection
// counts as closed.
[[nodiscard]] bool ends_connection(std::string_view message);

}  // namespace local_mcp
