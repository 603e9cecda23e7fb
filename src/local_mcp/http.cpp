// The streamable HTTP transport: one JSON-RPC message per POST, answered by a JSON body or an
// event stream; the session id and the agreed protocol version ride in headers.
#include "local_mcp/internal/http.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/net_address.h"
#include "base/thread_group.h"
#include "base/trim.h"
#include "base/url.h"
#include "base/utf8.h"
#include "framework/json_index.h"
#include "framework/plugins/http_client.h"
#include "local_mcp/internal/addresses.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/logs.h"
#include "web_fetch/web_fetch.h"

namespace local_mcp {

namespace net = framework::net;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kUserAgent = "Ambrel-Desktop/0.1.3";
// Stands in when the answer to initialize names no protocolVersion, so requests after the
// handshake still carry a version header.
constexpr std::string_view kDefaultVersion = "2025-06-18";
constexpr std::string_view kPrivateOnlyText =
    "Deine Organisation unterliegt der beruflichen Schweigepflicht (§ 203 StGB). Server über eine Adresse sind "
    "deshalb nur auf diesem Gerät und in privaten Netzen erlaubt, und diese Adresse liegt nicht dort.";
constexpr std::string_view kPlainHttpText =
    "Über http:// ohne Verschlüsselung verbindet die App nur Server auf diesem Gerät und im lokalen Netz. Verwende "
    "https:// für diese Adresse.";
constexpr std::string_view kNoJson = "Der MCP-Server hat kein gültiges JSON geantwortet.";
constexpr std::string_view kStreamTooBig = "Der Datenstrom des MCP-Servers ist zu groß.";

// A session id longer than this is ignored, and the session then goes on as if the server had sent
// none.
constexpr std::size_t kMaxSessionId = 512;
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
// Bytes of one stream line that are kept. The rest of a longer line is dropped but still counted
// towards kMaxStream.
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
// Checked as each line completes, against the data gathered from the lines before it, so the line
// that crosses the limit is stored first and the next one ends the request.
constexpr std::size_t kMaxEventData = 8 * 1024 * 1024;
// Counts all lines of one answer's stream, events without the wanted answer included, so a stream
// of many small events is bounded too.
constexpr std::size_t kMaxStream = 32 * 1024 * 1024;
constexpr std::size_t kErrorBodyBytes = 4096;
constexpr std::size_t kExcerptChars = 200;
constexpr std::size_t kTypeChars = 80;
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kCloseLimit{3};
// Limit for posts whose answer carries nothing the session needs: notifications, cancellations and
// replies to the server's own requests.
constexpr std::chrono::seconds kSideLimit{15};

struct HttpError {
  // The kinds other than Message get their wording in Session::german(). Keeping them apart until
  // then lets request() react to TimedOut and post() set its flag for AuthRequired.
  enum class Kind { Message, AuthRequired, SessionExpired, TimedOut };
  Kind kind = Kind::Message;
  // Filled only for Message; it may quote the server, so it goes through redact() before it leaves
  // the session.
  std::string text;
};
template <class T>
using HttpResult = std::expected<T, HttpError>;

std::unexpected<HttpError> failure(std::string text) {
  return std::unexpected(HttpError{HttpError::Kind::Message, std::move(text)});
}
std::unexpected<HttpError> error_of(HttpError::Kind kind) { return std::unexpected(HttpError{kind, {}}); }

// Tab and visible ASCII; with `high` also the bytes 128 to 255.
bool plain_field(std::string_view text, bool high = false) {
  // The cast comes first because char may be signed, and bytes from 128 up would then compare as
  // negative numbers.
  return std::ranges::all_of(text, [high](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126) || (high && b >= 128);
  });
}

// The first match wins when a header is repeated. The view points into `head` and must not outlive
// it.
std::optional<std::string_view> header_of(const net::ResponseHead& head, std::string_view name) {
  for (const auto& [n, v] : head.headers)
    if (base::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_timeout_text(std::string_view text) { return base::ascii_lower(text).find("timed out") != std::string::npos; }

// Matches on wording because the fetch error is told apart by its text. post() asks
// is_timeout_text() first, so "Failed to connect: timed out" counts as a timeout, not as an
// unreachable server.
bool is_connect_text(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  for (std::string_view sign : {"failed to connect", "couldn't connect", "could not connect", "could not resolve",
                                "couldn't resolve", "connection refused"})
    if (lower.find(sign) != std::string::npos) return true;
  return false;
}

// The body of a successful answer, fed as it arrives.
class BodyReader {
 public:
  // post() calls head() once, then data() for each chunk, then end(). After a refused head, a
  // status outside 2xx or a failure before the body, end() is not called, so a reader must not
  // count on it for cleanup.
  virtual ~BodyReader() = default;
  // The 2xx head, before any byte of the body.
  virtual HttpResult<void> head(const net::ResponseHead& head) = 0;
  // false: nothing more is wanted (the outcome is known).
  virtual bool data(std::span<const std::uint8_t> bytes) = 0;
  // The body ended (`broken`: with that error) or data() declined more.
  virtual HttpResult<void> end(const std::optional<std::string>& broken) = 0;
};

// read_capped: the whole body up to 8 MiB. `drained`: read to be done with, its outcome ignored.
class CappedBody : public BodyReader {
 public:
  explicit CappedBody(bool drained = false) : drained_(drained) {}
  HttpResult<void> head(const net::ResponseHead&) override { return {}; }
  bool data(std::span<const std::uint8_t> bytes) override {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The chunk that crosses the limit is kept whole. That leaves the size above kMaxBody, which
    // is how end() later tells a body that is too big from one that just ended.
    return bytes_.size() <= kMaxBody;
  }
  HttpResult<void> end(const std::optional<std::string>& broken) override {
    // For a drained body the status alone decides: one that breaks off or is too big still counts
    // as delivered.
    if (drained_) return {};
    if (bytes_.size() > kMaxBody) return failure("Die Antwort des MCP-Servers ist zu groß.");
    if (broken) {
      if (is_timeout_text(*broken)) return error_of(HttpError::Kind::TimedOut);
      return failure("Die Antwort des MCP-Servers ist abgebrochen: " + *broken);
    }
    return {};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  bool drained_;
  std::string bytes_;
};

// One server's session over separate POSTs. request() goes through exchange(), which lets post()
// feed an AnswerReader; notify() and the side messages use post() with a drained CappedBody. The
// answer to initialize fills session_id_ and protocol_version_, which add_session_headers() puts
// on what is sent afterwards, so initialize has to be the first request. Failures stay HttpError
// inside and become user text in german().
class Session final : public HttpSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::string url, std::string host, net::Headers headers, bool no_proxy, std::optional<std::string> pin,
          std::shared_ptr<std::atomic<bool>> tools_changed, LineSink sink, base::ThreadGroup& threads)
      : url_(std::move(url)),
        host_(std::move(host)),
        headers_(std::move(headers)),
        no_proxy_(no_proxy),
        pin_(std::move(pin)),
        tools_changed_(std::move(tools_changed)),
        sink_(std::move(sink)),
        threads_(threads) {
    // Every configured header value counts as secret, since nothing marks which of them holds a
    // token.
    for (const auto& [name, value] : headers_) secrets_.push_back(value);
  }

  base::Result<json> request(std::uint64_t id, std::string_view method, const json& params,
                             milliseconds limit) override {
    auto answer = exchange(id, method, params, limit);
    // Only a timeout is followed by a cancellation, as the server may still be working on the
    // request. That post has its own 15 s limit, so a call with a limit of 60 s can take about 75
    // s to return.
    if (!answer && answer.error().kind == HttpError::Kind::TimedOut) {
      json cancel = json::object();
      cancel["reason"] = "timeout";
      cancel["requestId"] = id;
      post_and_drain(notification("notifications/cancelled", cancel), kSideLimit);
    }
    if (!answer) return base::fail(german(answer.error(), limit));
    return std::move(*answer);
  }

  base::Status notify(std::string_view method, const json& params) override {
    CappedBody drained(true);
    if (auto sent = post(notification(method, params), kSideLimit, drained); !sent)
      return base::fail(german(sent.error(), kSideLimit));
    return {};
  }

  void close() override {
    // The exchange lets one caller through, so repeated or simultaneous calls send at most one
    // DELETE.
    if (closed_.exchange(true)) return;
    net::Request request = base_request("DELETE", kCloseLimit);
    // Without a session id there is nothing on the server to end, and no request is sent.
    if (!add_session_headers(request)) return;
    try {
      // The lambda owns the request and does not capture the session, so the session may be
      // destroyed while the DELETE is still running.
      threads_.start("mcp http close", [request = std::move(request)]() mutable {
        (void)net::fetch_blocking(std::move(request), {}, {}, 0);
      });
    } catch (const std::system_error&) {
      // Without a thread the server's session times out on its own.
    }
  }

  bool auth_required() const override { return auth_required_.load(); }

 private:
  // The failure as the connection words it; no header value shows in it.
  std::string german(const HttpError& error, milliseconds limit) const {
    // The two fixed texts are returned without redaction because ends_connection() compares them
    // exactly; replacing a part that happens to equal a header value would break that match.
    switch (error.kind) {
      case HttpError::Kind::AuthRequired: return std::string(sign_in_text());
      case HttpError::Kind::SessionExpired: return std::string(session_expired_text());
      case HttpError::Kind::TimedOut:
        // Whole seconds, rounded down: a limit of 2500 ms reads as 2 s.
        return fmt::format("Der MCP-Server hat nicht innerhalb von {} s geantwortet.",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      case HttpError::Kind::Message: break;
    }
    return redact(error.text, secrets_);
  }

  void log(std::string_view line) const {
    if (sink_) sink_(redact(line, secrets_));
  }

  static json notification(std::string_view method, const json& params) {
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    return message;
  }

  net::Request base_request(std::string method, milliseconds limit) const {
    net::Request request;
    request.method = std::move(method);
    request.url = url_;
    // Redirects are not followed, so the configured headers go only to the configured address. A
    // 3xx status reaches accept() in post(), which names the target to the user instead.
    request.max_redirections = 0;
    request.connect_timeout = kConnectLimit;
    request.timeout = limit;
    request.body_mode = net::BodyMode::Always;
    if (no_proxy_) request.proxy = "";
    // Set when connect() admitted the host by its resolved address; the connection then keeps to
    // that address even if the name resolves differently later.
    request.resolve_to = pin_;
    request.headers.emplace_back("User-Agent", std::string(kUserAgent));
    request.headers.insert(request.headers.end(), headers_.begin(), headers_.end());
    return request;
  }

  // Every request after the handshake names the session and the agreed protocol version; the
  // session id, when there is one.
  std::optional<std::string> add_session_headers(net::Request& request) {
    // Each value is copied out under its own lock, so no lock is held while the request runs.
    const auto id = session_id_.with_lock([](const auto& v) { return v; });
    const auto version = protocol_version_.with_lock([](const auto& v) { return v; });
    if (id) request.headers.emplace_back("mcp-session-id", *id);
    if (version) request.headers.emplace_back("mcp-protocol-version", *version);
    return id;
  }

  void post_and_drain(const json& message, milliseconds limit) {
    CappedBody drained(true);
    (void)post(message, limit, drained);
  }

  // One POST; a 2xx body goes to `reader`, whose outcome is the result.
  HttpResult<void> post(const json& message, milliseconds limit, BodyReader& reader) {
    net::Request request = base_request("POST", limit);
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.headers.emplace_back("Content-Type", "application/json");
    const auto id = add_session_headers(request);
    // Invalid UTF-8 in the message is replaced with U+FFFD; the default error handler would throw
    // here.
    const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    request.body.assign(body.begin(), body.end());

    enum class Mode { Reader, ErrorBody };
    Mode mode = Mode::Reader;
    long status = 0;
    std::optional<HttpError> refused;
    std::string error_body;
    bool declined = false;
    auto accept = [&](const net::ResponseHead& head) -> base::Status {
      status = head.status;
      if (status == 401 || status == 403) {
        // Set here and not cleared again in this class, so auth_required() stays true even if a
        // later request succeeds.
        auth_required_.store(true);
        log(fmt::format("HTTP {}: Anmeldung verlangt", status));
        refused = HttpError{HttpError::Kind::AuthRequired, {}};
      } else if (status == 404 && id) {
        log("HTTP 404: Sitzung abgelaufen");
        // A 404 means a lost session only if this request named one. Without an id it falls
        // through to the error body and is reported as a plain HTTP 404.
        refused = HttpError{HttpError::Kind::SessionExpired, {}};
      } else if (status >= 300 && status <= 399) {
        std::string_view location = header_of(head, "Location").value_or("");
        // A target with control or non-ASCII bytes is shown as empty. What passes is pure ASCII,
        // so the cut to 200 bytes below cannot split a character.
        if (!plain_field(location)) location = {};
        refused = HttpError{HttpError::Kind::Message,
                            fmt::format("Der MCP-Server leitet weiter ({}). Trage die Zieladresse direkt ein.",
                                        location.substr(0, kExcerptChars))};
      } else if (status >= 200 && status <= 299) {
        if (auto taken = reader.head(head); !taken) refused = std::move(taken.error());
      } else {
        // The remaining statuses, such as 500, are let through so that the start of their body can
        // explain the failure.
        mode = Mode::ErrorBody;
      }
      if (refused) return base::fail("refused");
      return {};
    };
    auto sink = [&](std::span<const std::uint8_t> bytes) -> base::Status {
      if (mode == Mode::ErrorBody) {
        // error_body never grows past kErrorBodyBytes, so the subtraction cannot wrap: with 4000
        // bytes held and a chunk of 1000, 96 are taken and reading stops.
        const std::size_t take = std::min(bytes.size(), kErrorBodyBytes - error_body.size());
        error_body.append(reinterpret_cast<const char*>(bytes.data()), take);
        if (error_body.size() < kErrorBodyBytes) return {};
      } else if (reader.data(bytes)) {
        return {};
      }
      // Marks that this side stopped the fetch. The error returned next would otherwise look like
      // a broken connection.
      declined = true;
      return base::fail("enough");
    };
    auto got = net::fetch_into_steps(std::move(request), accept, sink);
    // Comes before the look at `got`, because a refusal in accept() makes the fetch fail as well
    // and its text "refused" is not meant for the user.
    if (refused) return std::unexpected(std::move(*refused));
    // Only failures before the body are worded here. Once the body has begun, the reader decides,
    // since it may already hold the answer.
    if (!got && (got.error().step == net::FetchStep::Start || got.error().step == net::FetchStep::Head)) {
      const std::string& why = got.error().text;
      if (is_timeout_text(why)) return error_of(HttpError::Kind::TimedOut);
      if (is_connect_text(why)) return failure(fmt::format("Der MCP-Server unter {} ist nicht erreichbar.", host_));
      return failure("Die Anfrage an den MCP-Server ist fehlgeschlagen: " + why);
    }
    const bool broken = !got && !declined;
    // Even a broken error body gives the status message, with whatever text had arrived.
    if (mode == Mode::ErrorBody) return failure(status_message(status, error_body));
    return reader.end(broken ? std::optional<std::string>(got.error().text) : std::nullopt);
  }

  std::string status_message(long status, std::string_view body) const {
    std::string detail;
    // The body was cut at a byte limit, possibly inside a character, hence the lossy conversion.
    // `rest` and `line` are views into this string.
    const std::string text = base::utf8_lossy(body);
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string_view trimmed = base::trim_unicode_white_space(line);
      if (trimmed.empty()) continue;
      // Only the first line with visible text is quoted, cut by characters, not bytes. Status 502
      // with the body "\r\n  Bad gateway\r\n" ends in "HTTP 502. Bad gateway".
      detail = " " + std::string(base::utf8_first_scalars(trimmed, kExcerptChars));
      break;
    }
    std::string text_out = fmt::format("Der MCP-Server antwortet mit HTTP {}.{}", status, detail);
    log(text_out);
    return text_out;
  }

  // The answer with `id` among what the server sent; its requests are answered and its
  // notifications taken in on the way.
  std::optional<json> take_answer(const json& message, std::uint64_t id) {
    std::optional<json> answer;
    auto take = [&](const json& item) {
      if (!item.is_object()) return;
      const auto method = item.find("method");
      if (method == item.end()) {
        const auto got = item.find("id");
        // Ids are sent as unsigned numbers, so the string "7" does not answer request 7. Anything
        // with a method is never taken as an answer, even if its id is the same.
        if (got != item.end() && got->is_number_unsigned() && got->get<std::uint64_t>() == id) answer = item;
        return;
      }
      if (!method->is_string()) return;
      const std::string& name = method->get_ref<const std::string&>();
      if (const auto asked = item.find("id"); asked != item.end()) {
        // A method together with an id is a request from the server. The reply is a POST of its
        // own, made before reading goes on, so it can hold up the current stream for up to
        // kSideLimit.
        post_and_drain(reply_to_server_request(name, *asked), kSideLimit);
      } else if (name == "notifications/tools/list_changed" && tools_changed_) {
        tools_changed_->store(true);
      }
    };
    if (message.is_array()) {
      // The whole batch is gone through even after the answer is found, so requests and
      // notifications behind it are not lost.
      for (const auto& item : message) take(item);
    } else {
      take(message);
    }
    return answer;
  }

  // The answer's outcome: its error, or its result.
  HttpResult<json> outcome(const json& answer, std::string_view method) {
    if (const auto error = answer.find("error"); error != answer.end()) {
      if (error->is_object()) {
        if (const auto text = error->find("message"); text != error->end() && text->is_string())
          return failure(text->get<std::string>());
      }
      return failure("Der MCP-Server hat einen Fehler gemeldet.");
    }
    // A missing result becomes null, not a failure.
    json result = answer.value("result", json());
    if (method == "initialize") {
      std::string version(kDefaultVersion);
      if (result.is_object()) {
        if (const auto v = result.find("protocolVersion"); v != result.end() && v->is_string())
          version = v->get<std::string>();
      }
      // Stored before the result is handed back, so the message that follows the handshake already
      // carries the version header.
      protocol_version_.with_lock([&](auto& held) { held = std::move(version); });
    }
    return result;
  }

  // JSON text within the nesting limit, or none.
  static std::optional<json> parse_limited(std::string_view text) {
    // The scan runs first, so text beyond the limit never reaches the parser. Parsing runs without
    // exceptions, and both kinds of failure come back as none.
    if (!framework::JsonIndex::scan(text)) return std::nullopt;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // Takes the answer to one request from a JSON body or an event stream, chosen by Content-Type in
  // head(). result_ holds the outcome, which may itself be an error the server reported. It is set
  // whenever end() succeeds, and take() relies on that.
  class AnswerReader : public BodyReader {
   public:
    AnswerReader(Session& session, std::uint64_t id, std::string_view method,
                 std::chrono::steady_clock::time_point deadline)
        : session_(session), id_(id), method_(method), deadline_(deadline) {}

    HttpResult<void> head(const net::ResponseHead& head) override {
      if (method_ == "initialize") {
        // Taken from the head, before the answer is read, so replies posted while the initialize
        // stream is still open already name the session. An empty, overlong or non-ASCII id is
        // ignored.
        const auto given = header_of(head, "mcp-session-id");
        if (given && !given->empty() && given->size() <= kMaxSessionId && plain_field(*given))
          session_.session_id_.with_lock([&](auto& held) { held = std::string(*given); });
      }
      std::string_view type = header_of(head, "Content-Type").value_or("");
      if (!plain_field(type)) type = {};
      const std::string lower = base::ascii_lower(type);
      if (lower.starts_with("text/event-stream")) {
        stream_ = true;
        return {};
      }
      if (lower.starts_with("application/json")) return {};
      return failure(fmt::format("Der MCP-Server antwortet mit einem unerwarteten Inhaltstyp ({}).",
                                 std::string_view(lower).substr(0, kTypeChars)));
    }

    bool data(std::span<const std::uint8_t> bytes) override {
      if (!stream_) return json_.data(bytes);
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::size_t at = 0;
      while (at < text.size() && !result_) {
        const auto end = text.find('\n', at);
        // Chunks need not end at line ends. With "da" and then "ta: x\n\n", the first piece waits
        // in line_, the second completes "data: x\n", and the last "\n" is the blank line that
        // closes the event.
        const std::string_view piece = text.substr(at, end == std::string_view::npos ? end : end - at + 1);
        at += piece.size();
        if (line_.size() < kMaxLine) line_.append(piece.substr(0, kMaxLine - line_.size()));
        line_bytes_ += piece.size();
        if (end == std::string_view::npos) break;
        on_line();
      }
      // False once the outcome is known. post() then stops the fetch, so a server that keeps the
      // stream open does not delay the caller.
      return !result_;
    }

    HttpResult<void> end(const std::optional<std::string>& broken) override {
      if (!stream_) {
        if (auto read = json_.end(broken); !read) return read;
        const auto parsed = parse_limited(json_.bytes());
        if (!parsed) return failure(std::string(kNoJson));
        auto answer = session_.take_answer(*parsed, id_);
        if (!answer) return failure("Der MCP-Server hat ohne Antwort auf die Anfrage geantwortet.");
        // An error reported by the server is stored in result_ and end() still succeeds; the
        // caller sees the error through take().
        result_ = session_.outcome(*answer, method_);
        return {};
      }
      if (result_) return {};
      if (broken) {
        // The fetch runs under the same limit, so a stream cut at or after the deadline counts as
        // a timeout whatever the error text says.
        if (base::clock().steady_now() >= deadline_ || is_timeout_text(*broken))
          return error_of(HttpError::Kind::TimedOut);
        return failure("Der Datenstrom des MCP-Servers ist abgebrochen: " + *broken);
      }
      // A last line without its line feed still counts.
      if (line_bytes_ > 0) on_line();
      if (result_) return {};
      return failure("Der MCP-Server hat den Datenstrom ohne Antwort beendet.");
    }

    // Valid only after post() succeeded with this reader, and only once, because the result is
    // moved out.
    HttpResult<json> take() { return std::move(*result_); }

   private:
    // One whole line of the stream is in line_ (its first 8 MiB).
    void on_line() {
      stream_bytes_ += line_bytes_;
      line_bytes_ = 0;
      std::string line = std::move(line_);
      // A moved-from string has unspecified content, so it is cleared before the next line is
      // gathered.
      line_.clear();
      if (stream_bytes_ > kMaxStream || pending_.size() > kMaxEventData) {
        result_ = failure(std::string(kStreamTooBig));
        return;
      }
      // Checked on each line, so a stream kept alive by comments or unrelated events still ends in
      // time.
      if (base::clock().steady_now() >= deadline_) {
        result_ = error_of(HttpError::Kind::TimedOut);
        return;
      }
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (line.empty()) {
        // has_data_ is kept apart from pending_ because a bare "data:" line starts an event whose
        // text is empty.
        if (!has_data_) return;
        const std::string data = std::move(pending_);
        pending_.clear();
        has_data_ = false;
        const auto parsed = parse_limited(data);
        // An event that is not valid JSON is skipped and the stream read on, whereas a plain JSON
        // body in that state fails the request.
        if (!parsed) return;
        if (auto answer = session_.take_answer(*parsed, id_)) result_ = session_.outcome(*answer, method_);
        return;
      }
      // Other stream fields, such as event and id, and comment lines play no part in finding the
      // answer.
      if (!line.starts_with("data:")) return;
      std::string_view rest = std::string_view(line).substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      // Several data lines form one text joined by line feeds: "data: {" and "data: }" give
      // "{\n}".
      if (has_data_) pending_.push_back('\n');
      pending_.append(rest);
      has_data_ = true;
    }

    Session& session_;
    std::uint64_t id_;
    std::string_view method_;
    std::chrono::steady_clock::time_point deadline_;
    bool stream_ = false;
    CappedBody json_;
    std::string line_;
    std::size_t line_bytes_ = 0;
    std::size_t stream_bytes_ = 0;
    std::string pending_;
    bool has_data_ = false;
    std::optional<HttpResult<json>> result_;
  };

  HttpResult<json> exchange(std::uint64_t id, std::string_view method, const json& params, milliseconds limit) {
    // Fixed before the message is built and sent, so the time spent connecting counts towards the
    // limit.
    const auto deadline = base::clock().steady_now() + limit;
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    AnswerReader reader(*this, id, method, deadline);
    if (auto sent = post(message, limit, reader); !sent) return std::unexpected(std::move(sent.error()));
    return reader.take();
  }

  const std::string url_;
  const std::string host_;
  const net::Headers headers_;
  const bool no_proxy_;
  const std::optional<std::string> pin_;
  const std::shared_ptr<std::atomic<bool>> tools_changed_;
  const LineSink sink_;
  // Held by reference: the group must outlive the session, as close() starts a thread in it.
  base::ThreadGroup& threads_;
  std::vector<std::string> secrets_;
  base::Guarded<std::optional<std::string>> session_id_;
  base::Guarded<std::optional<std::string>> protocol_version_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> auth_required_{false};
};

// The extra headers, checked, a later name replacing an earlier one of any case.
base::Result<net::Headers> checked_headers(const files::Pairs& pairs) {
  // Counted before names are merged, so repeated names use up the allowance too.
  if (pairs.size() > http::kMaxHeaders)
    return base::fail(fmt::format("Höchstens {} Header sind erlaubt.", http::kMaxHeaders));
  net::Headers out;
  for (const auto& [name, value] : pairs) {
    if (!http::is_valid_header_name(name) || !net::check_header(name, "")) {
      return base::fail(fmt::format("„{}“ ist kein erlaubter Header-Name.", name));
    }
    if (!http::is_valid_header_value(value) || !plain_field(value, true))
      return base::fail(fmt::format("Der Wert des Headers „{}“ ist ungültig.", name));
    // The later pair takes the earlier one's place: "X-Key: a" followed by "x-key: b" leaves the
    // single header "x-key: b".
    auto same = std::ranges::find_if(out, [&](const auto& pair) { return base::ascii_iequals(pair.first, name); });
    if (same != out.end())
      *same = {name, value};
    else
      out.emplace_back(name, value);
  }
  return out;
}

}  // namespace

// Checks the address and headers and builds the session; no request goes to the server yet. A name
// is resolved only with `private_only` or for plain http beyond this device; an https address is
// otherwise accepted without a pin.
base::Result<std::shared_ptr<HttpSession>> HttpSession::connect(const std::string& address, const files::Pairs& headers,
                                                                bool private_only,
                                                                std::shared_ptr<std::atomic<bool>> tools_changed,
                                                                LineSink sink, base::ThreadGroup& threads) {
  ASSIGN_OR_RETURN(const base::Url url, http::parse_server_url(address));
  const std::string href = url.href();
  const std::string host = http::host_of(href).value_or("");
  const bool loopback = http::is_loopback_host(href);
  const auto port = url.port ? url.port : base::default_port(url.scheme);
  std::optional<std::string> pin;
  if (private_only) {
    if (!port) return base::fail("Die Adresse hat keinen Port.");
    auto found = web_fetch::resolve(host, *port);
    if (!found || found->empty()) return base::fail(fmt::format("Die Adresse {} lässt sich nicht auflösen.", host));
    for (const auto& a : *found) {
      // Neither the unspecified address nor a metadata endpoint counts as private.
      if (!web_fetch::is_private_address(a.ip)) return base::fail(std::string(kPrivateOnlyText));
    }
    pin = base::ip_text(found->front().ip);
  } else if (url.scheme == "http" && !loopback) {
    // A missing port takes the same path as a failed lookup and gives the plain-http text.
    auto found = port ? web_fetch::resolve(host, *port) : base::fail("");
    if (!found || found->empty()) return base::fail(std::string(kPlainHttpText));
    for (const auto& a : *found) {
      if (!web_fetch::is_private_address(a.ip)) return base::fail(std::string(kPlainHttpText));
    }
    // Any address of the list would do, as all of them passed the check; the first is used.
    pin = base::ip_text(found->front().ip);
  }
  // An address literal needs no pin; a name keeps to the address that was admitted.
  if (base::parse_ip_literal(host)) pin.reset();
  ASSIGN_OR_RETURN(net::Headers checked, checked_headers(headers));
  // The proxy is switched off for private-only and loopback servers. Plain http to a private
  // network without `private_only` keeps the default proxy handling.
  return std::make_shared<Session>(href, host, std::move(checked), private_only || loopback, std::move(pin),
                                   std::move(tools_changed), std::move(sink), threads);
}

std::string_view sign_in_text() {
  return "Der MCP-Server verlangt eine Anmeldung. Die Anmeldung per OAuth wird für Server auf diesem Gerät noch nicht "
         "unterstützt: Trage ein Zugangstoken als Header ein (zum Beispiel Authorization) oder richte den Server über "
         "den Ambrel-Server ein.";
}

std::string_view session_expired_text() { return "Die Sitzung beim MCP-Server ist abgelaufen."; }

// Errors reach the caller as text only, so these two are recognised by exact comparison. A prefix
// or suffix added on the way would make this return false.
bool ends_connection(std::string_view message) {
  return message == sign_in_text() || message == session_expired_text();
}

}  // namespace local_mcp
