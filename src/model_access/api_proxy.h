#pragma once
// The bridge to the product backend: the admission rules both bridge commands share (calling
// window, request id, address, method, header filters), the HTTP client settings per backend
// origin, the registry of running requests with its early cancellations, and the test switch
// that points every HTTPS connection of model access at a loopback server.
//
// Thread-safety: ApiProxyClients and ApiProxyRequests guard their own tables; a cancel action is
// run or destroyed only after the registry's lock is released. Everything else is pure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/plugins/http_client.h"
#include "framework/task.h"
#include "platform/proxies/proxies.h"

namespace model_access {

inline constexpr std::size_t kMaxBody = 104'857'600;
inline constexpr std::uint32_t kMaxRedirections = 9;
// Our pages load from this origin; every bridge call comes from one of them.
inline constexpr std::string_view kPageOrigin = "ambrel://localhost";

inline constexpr std::string_view kWindowRefused = "This window may not make authenticated requests.";
inline constexpr std::string_view kInvalidId = "Invalid request id.";
inline constexpr std::string_view kInvalidUrl = "Invalid request URL.";
inline constexpr std::string_view kNotAllowed = "This address is not an allowed backend origin.";
inline constexpr std::string_view kBadMethod = "Unsupported HTTP method.";
inline constexpr std::string_view kBadHeaderName = "Invalid request header name.";
inline constexpr std::string_view kBodyTooLarge = "The request body is too large.";
inline constexpr std::string_view kResponseTooLarge = "The server response is too large.";
inline constexpr std::string_view kDuplicate = "A request with this id is already running.";
inline constexpr std::string_view kCancelledEarly = "The request was cancelled.";
inline constexpr std::string_view kNotCompleted = "The request did not complete: ";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The caller-window and request-id rules.
[[nodiscard]] base::Status check_window(std::string_view label);
[[nodiscard]] base::Status check_request_id(std::string_view id);
// The host equals the backend domain or is a subdomain of it (host already lower-case).
bool is_under(std::string_view host);
bool is_allowed_api_url(const base::Url& url);
// Parse plus admission, with the two refusal texts.
[[nodiscard]] base::Result<base::Url> admit_url(std::string_view text);
// One of the seven methods, upper-cased.
[[nodiscard]] base::Result<std::string> parse_method(std::string_view text);

enum class Filter { Stream, Authenticated };
// Names lower-cased, the dropped names skipped, values checked; repeats kept in order. The
// authenticated filter drops "authorization" as well.
[[nodiscard]] base::Result<framework::net::Headers> build_headers(const HeaderPairs& pairs, Filter filter);
inline base::Result<framework::net::Headers> build_stream_headers(const HeaderPairs& pairs) {
  return build_headers(pairs, Filter::Stream);
}
inline base::Result<framework::net::Headers> build_request_headers(const HeaderPairs& pairs) {
  return build_headers(pairs, Filter::Authenticated);
}
// Names grouped by first appearance, hop-by-hop and cookie names skipped, values of visible ASCII
// and tab only.
HeaderPairs response_header_pairs(const framework::net::Headers& headers);
// The redirect rule: follow inside the backend domain, stop elsewhere.
framework::net::RedirectAction redirect_policy(std::string_view target);

// The settings every request to one origin is sent with; the proxy is fixed when it is made.
struct Client {
  std::string origin;
  std::string proxy;  // "" for none
  std::string no_proxy;
};
using ClientHandle = std::shared_ptr<const Client>;

class ApiProxyClients {
 public:
  ApiProxyClients();
  std::optional<ClientHandle> get(const std::string& origin) const;
  void insert(const std::string& origin, ClientHandle client);

 private:
  mutable base::Guarded<std::map<std::string, ClientHandle>> table_;  // origin → its client
};

// The client of the URL's origin, made on first use. Loopback hosts get no proxy at all; any
// other origin the system proxy (looked up once, on the blocking pool), else the environment's.
[[nodiscard]] framework::Awaitable<base::Result<ClientHandle>> client_for(ApiProxyClients& clients,
                                                                          const base::Url& url);
// The client for `url` under the system's answer `system` (not cached).
[[nodiscard]] base::Result<ClientHandle> make_client(const base::Url& url, const platform::proxies::Resolution& system);
// The system proxy, where it names one, for a request made outside the bridge's clients (the
// Codex refresh, the usage probe). Blocks: call on the blocking pool.
void use_system_proxy(framework::net::Request& request);
// A request carrying the client's settings (connect 15 s, keep-alive, pool age, upkeep, redirect
// policy, proxy) and the test switch.
[[nodiscard]] base::Result<framework::net::Request> prepare(const Client& client, std::string method,
                                                            const base::Url& url);

using RequestKey = std::pair<std::string, std::string>;  // (window label, request id)
using CancelAction = std::function<void()>;
enum class Outcome { Registered, Duplicate, Cancelled };

class ApiProxyRequests {
 public:
  static constexpr auto kEarlyWindow = std::chrono::seconds(30);
  static constexpr std::size_t kMaxEarly = 256;

  Outcome register_request(const RequestKey& key, CancelAction action);
  void cancel(const RequestKey& key);
  void release(const RequestKey& key);
  bool running(const RequestKey& key) const;

 private:
  struct Tables {
    std::map<RequestKey, CancelAction> running;
    std::map<RequestKey, std::chrono::steady_clock::time_point> early;
  };
  mutable base::Guarded<Tables> tables_;  // the running requests and the early cancellations
};

// registered → nothing; otherwise the refusal text.
std::optional<std::string_view> registered(Outcome outcome);

// Removes its key from the running table when destroyed.
class Registration {
 public:
  Registration() = default;
  Registration(ApiProxyRequests& requests, RequestKey key) : requests_(&requests), key_(std::move(key)) {}
  Registration(Registration&& other) noexcept
      : requests_(std::exchange(other.requests_, nullptr)), key_(std::move(other.key_)) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (requests_) requests_->release(key_);
  }

 private:
  ApiProxyRequests* requests_ = nullptr;
  RequestKey key_;
};

// AMBREL_TEST_LOOPBACK="<port>:<CA file>", read once: every HTTPS connection of model access goes to
// 127.0.0.1:<port> trusting that CA alone. Nothing when unset; a malformed value or a CA file that
// is not a regular file of this user writable by no one else is an error that fails every request.
struct TestLoopback {
  std::uint16_t port = 0;
  std::string ca_file;
};
const base::Result<std::optional<TestLoopback>>& test_loopback();
[[nodiscard]] base::Result<std::optional<TestLoopback>> parse_test_loopback(std::string_view value);
[[nodiscard]] base::Status apply_test_loopback(framework::net::Request& request);

}  // namespace model_access
