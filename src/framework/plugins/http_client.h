#pragma once
// HTTP transfers on libcurl, all served by one transfer thread (a curl multi loop), so no command
// thread or runtime worker waits on the network. Redirects are followed here, not by curl: every
// hop passes the request's URL check again, and a host "localhost" or "*.localhost" is connected
// to loopback only (pinned resolution, no proxy, and the connected address checked). Proxies come
// from the environment (http_proxy, https_proxy, all_proxy, no_proxy) unless a request names one.
//
// Thread-safety: start, read_body and cancel may be called from any thread. The events of a
// transfer run on the transfer thread, one at a time and in order; they must not block.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct sockaddr;

namespace framework::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Protocols { HttpAndHttps, HttpsOnly };
// What happens at a redirect that max_redirections still allows.
enum class RedirectAction { Follow, Stop };
// ByMethod: GET and HEAD carry no body. Always: the body goes out with any method (HEAD excepted).
enum class BodyMode { ByMethod, Always };
// Refuse: a name that resolves to a loopback, unspecified, link-local or metadata address is not connected
// (unless the connection goes through a proxy, or to the test loopback port).
enum class LocalAddresses { Allow, Refuse };
// The end of the failure text of a connection Refuse did not make.
inline constexpr std::string_view kLocalAddressRefused =
    "the name resolved to a loopback, unspecified or link-local address; refused";

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::vector<std::uint8_t> body;
  // 0: a redirect answer is the response.
  std::uint32_t max_redirections = 20;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // the whole transfer
  // No byte received for this long ends the transfer (whole seconds; a held body does not count).
  std::optional<std::chrono::seconds> stall_limit;
  std::optional<std::string> proxy;     // else the environment's; "" for none
  std::optional<std::string> no_proxy;  // the hosts that bypass `proxy` (curl's list grammar)
  std::optional<std::chrono::seconds> tcp_keepalive;
  // A pooled connection idle this long is not reused.
  std::optional<std::chrono::seconds> max_connection_age;
  // Connection upkeep (HTTP/2 pings). libcurl 7.88 pings only from curl_easy_upkeep, which serves
  // the pool of a lone curl_easy_perform and not the shared loop's, so ours go unpinged; it has no
  // time-out for an unanswered ping either.
  std::optional<std::chrono::milliseconds> upkeep_interval;
  // Once the body is read, each wait for the next bytes (a Hold excepted) ends after this long on
  // base::clock() with "No data from the server for {N} s.".
  std::optional<std::chrono::seconds> chunk_stall;
  BodyMode body_mode = BodyMode::ByMethod;
  LocalAddresses local_addresses = LocalAddresses::Allow;
  // Every connection goes to 127.0.0.1 at this port (URL, Host and TLS name unchanged).
  std::optional<std::uint16_t> connect_to_loopback;
  // Connections to the URL's host and port go to this address (an IP literal; URL, Host and TLS
  // name unchanged), so a name checked before the request cannot resolve elsewhere when it is made;
  // a connection anywhere else is refused. A localhost name goes to loopback as always.
  std::optional<std::string> resolve_to;
  Protocols protocols = Protocols::HttpAndHttps;
  std::optional<std::string> ca_file;  // the CA certificates to trust instead of the system's
  // Any certificate is accepted, for probing servers on this machine that answer with their own.
  bool insecure_tls = false;
  // Decides the first URL and every redirect target; a failure ends the transfer with its text.
  std::function<base::Status(std::string_view url)> check_url;
  // Asked for each redirect target before check_url; Stop makes the redirect answer the response.
  std::function<RedirectAction(std::string_view target)> redirect_policy;
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;  // after redirects
  Headers headers;
  std::optional<std::uint64_t> content_length;
};

// What the receiver of body bytes wants next: more, or a pause until it calls resume_body.
enum class BodyFlow { More, Hold };

struct Events {
  // Exactly once: the final response's head, or why there is none.
  std::function<void(base::Result<ResponseHead>)> on_head;
  // Body bytes, only after read_body; never empty. Hold stops reading from the network (the
  // connection's buffers fill and the server waits) until resume_body is called.
  std::function<BodyFlow(std::vector<std::uint8_t>)> on_data;
  // Once after a head: the body ended (or failed, or was cancelled).
  std::function<void(base::Status)> on_end;
};

// Why no response came, where a caller words it itself.
enum class FailureKind {
  Other,
  TimedOut,      // connecting or the whole transfer took longer than its time-out
  NoConnection,  // refused or unreachable
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  // The kind of the failure the transfer ended with; read after that failure was delivered.
  virtual FailureKind failure_kind() const = 0;
  // Lets the body flow to on_data; until then at most a small buffer is read ahead.
  virtual void read_body() = 0;
  // Ends the Hold that on_data answered last; any thread.
  virtual void resume_body() = 0;
  // Ends the transfer with "request cancelled" (on_head or on_end, whichever is due).
  virtual void cancel() = 0;
};

// Validates the request (method, header names and values) and starts it.
[[nodiscard]] base::Result<std::shared_ptr<Transfer>> start(Request request, Events events);

// A header name is an RFC 9110 token; a value has no CR, LF or NUL.
[[nodiscard]] base::Status check_header(std::string_view name, std::string_view value);
struct Response {
  ResponseHead head;
  std::vector<std::uint8_t> body;
  bool body_cut = false;  // the body passed its limit and the transfer was dropped
};
// The whole response, waited for on the calling thread (the blocking pool, never the main thread or
// a runtime worker). `on_head` and `on_chunk` run on the transfer thread. With `max_body`, a longer
// body is not read on (0: the transfer is dropped right after the head).
[[nodiscard]] base::Result<Response> fetch_blocking(Request request,
                                                    std::function<void(const ResponseHead&)> on_head = {},
                                                    std::function<void(std::size_t)> on_chunk = {},
                                                    std::optional<std::size_t> max_body = std::nullopt);

// Where a transfer failed, for callers that word each failure of their own.
enum class FetchStep {
  Start,   // the request was refused before it went out
  Head,    // no response head came
  Caller,  // `accept` or `sink` failed; the text is theirs
  Body,    // the body broke off
};
struct Failure {
  FailureKind kind = FailureKind::Other;
  FetchStep step = FetchStep::Start;
  std::string text;
};
// What happens to a body longer than the limit: Drop leaves `body` empty, KeepFirst keeps the
// first `max` bytes; either way the transfer ends there and `body_cut` is set.
enum class OverLimit { Drop, KeepFirst };
struct BodyLimit {
  std::size_t max = 0;
  OverLimit over = OverLimit::Drop;
};
// fetch_blocking whose failure tells its kind and where it happened.
[[nodiscard]] std::expected<Response, Failure> fetch_response(Request request,
                                                              std::optional<BodyLimit> limit = std::nullopt);

// A body too large to hold: `accept` sees the final head, then `sink` each piece of the body as it
// arrives, both on the calling thread (the blocking pool), so the sink may write to disk. The
// network waits while the sink is a few MB behind. A failure of either ends the transfer with it.
using Sink = std::function<base::Status(std::span<const std::uint8_t>)>;
[[nodiscard]] base::Result<ResponseHead> fetch_into(Request request,
                                                    std::function<base::Status(const ResponseHead&)> accept, Sink sink);

// fetch_into that says where it failed, for callers that word each failure of their own.
struct FetchFailure {
  FetchStep step = FetchStep::Start;
  std::string text;
};
[[nodiscard]] std::expected<ResponseHead, FetchFailure> fetch_into_steps(
    Request request, std::function<base::Status(const ResponseHead&)> accept, Sink sink);

// The text a transfer ends with when chunk_stall runs out.
std::string stall_text(std::chrono::seconds limit);

// Cancels every transfer and ends the transfer thread; later starts fail. Called on exit.
void shutdown();

// What LocalAddresses::Refuse does not connect to, as base::classify_address judges it: loopback,
// unspecified (all of 0.0.0.0/8), link-local and the cloud instance-metadata addresses (also as
// IPv4-mapped IPv6).
bool is_refused_local_address(const sockaddr* address);
// The reason phrase of a status code ("Not Found"), or "".
std::string_view reason_phrase(long status);

}  // namespace framework::net
