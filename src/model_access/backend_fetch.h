#pragma once
// The two bridge commands' bodies: the authenticated fetch (the whole answer, with the session's
// bearer token) and the streamed fetch (head, binary chunks and an end or error event over a
// channel). Both pass the admission rules of api_proxy first, register their key before anything
// is sent, and end at once, without a closing event, when the key is cancelled.
//
// Thread-safety: the coroutines run on the runtime; the transfer's events run on the HTTP thread and
// hand their outcome back through a one-shot completion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/channel.h"
#include "framework/plugins/http_client.h"
#include "framework/task.h"
#include "model_access/api_proxy.h"

namespace framework {
class App;
}

namespace model_access {

inline constexpr std::uint64_t kMaxTimeoutMs = 600'000;
inline constexpr auto kStreamStall = std::chrono::seconds(120);

struct AuthenticatedRequest {
  std::string url;
  std::string method;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> request_id;
};

struct StreamRequest {
  std::string url;
  std::string method;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::string> body_base64;
  std::string request_id;
};

// The `request` member's JSON text, read by key: unknown keys ignored, a repeated key refused
// ("duplicate field `url`"), a missing one named ("missing field `headers`").
[[nodiscard]] base::Result<AuthenticatedRequest> read_authenticated_request(std::string_view json_text);
[[nodiscard]] base::Result<StreamRequest> read_stream_request(std::string_view json_text);

// Either text or strict standard Base64, at most kMaxBody bytes.
[[nodiscard]] base::Result<std::optional<std::vector<std::uint8_t>>> stream_body(
    const std::optional<std::string>& body, const std::optional<std::string>& body_base64);

// {"status":…,"headers":[…],"bodyBase64":"…"}.
std::string response_json(long status, const HeaderPairs& headers, std::vector<std::uint8_t> body);

// The authenticated fetch; its answer as JSON text, or the error text.
framework::Awaitable<base::Result<std::string>> authenticated_fetch(framework::App& app, std::string caller,
                                                                    AuthenticatedRequest request);
// The streamed fetch; success once its last event was sent.
framework::Awaitable<base::Status> api_stream_fetch(framework::App& app, std::string caller, StreamRequest request,
                                                    framework::Channel channel);
// The cancel command's steps after argument reading.
[[nodiscard]] base::Status authenticated_fetch_cancel(ApiProxyRequests& requests, std::string_view caller,
                                                      std::string_view request_id);

// The streamed exchange itself: registers `key`, then sends the prepared request and forwards the
// answer to the channel. Tests call it with their own server and channel sink.
framework::Awaitable<base::Status> pump_stream(framework::net::Request request, framework::Channel channel,
                                               ApiProxyRequests& requests, RequestKey key);

}  // namespace model_access
