#include "framework/plugins/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/net_address.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/trim.h"
#include "base/url.h"
#include "framework/timers.h"

namespace framework::net {
namespace {

using Clock = std::chrono::steady_clock;

// Read ahead before the caller asks for the body, and the receive buffer of each transfer.
constexpr std::size_t kReadAhead = 256 * 1024;
// Chunks stay below the allocator's mmap threshold, so their memory is reused, not faulted in anew.
constexpr std::size_t kChunk = 96 * 1024;
constexpr long kBufferSize = 96 * 1024;

// Blanks at the front; blanks and the line end at the back.
std::string_view trim_field(std::string_view s) { return base::trim_back(base::trim_front(s, " \t"), " \t\r\n"); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location value resolved against the URL it came from.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = std::string(text);
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_literal(std::string_view host) {
  const base::HostClass found = base::classify_host(host);
  return found.form == base::HostClass::Form::Literal && found.is_loopback();
}

// What a socket is about to connect to.
base::AddressKind kind_of(const sockaddr* address) {
  auto found = base::socket_address_of(*address);
  return found ? base::classify_address(found->ip) : base::AddressKind::Public;
}

// The socket address holds the IP literal `ip`.
bool is_address(const sockaddr* address, const std::string& ip) {
  const auto found = base::socket_address_of(*address);
  const auto want = base::parse_ip_literal(ip);
  return found && want && found->ip == *want;
}

}  // namespace

bool is_refused_local_address(const sockaddr* address) {
  // Private ranges stay reachable: intranet servers are a normal target.
  switch (kind_of(address)) {
    case base::AddressKind::Unspecified:
    case base::AddressKind::ThisNetwork:
    case base::AddressKind::Loopback:
    case base::AddressKind::LinkLocal:
    case base::AddressKind::Metadata: return true;
    case base::AddressKind::Private:
    case base::AddressKind::Public: return false;
  }
  return true;
}

namespace {

std::string env_value(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return v ? std::string(v) : std::string();
}

// The proxy the environment names for a scheme, as curl reads it.
std::string env_proxy(std::string_view scheme) {
  std::string p = scheme == "https" ? env_value("https_proxy", "HTTPS_PROXY") : env_value("http_proxy", nullptr);
  return p.empty() ? env_value("all_proxy", "ALL_PROXY") : p;
}

// A no_proxy list ("*", host names and domains, an optional leading dot) against a host.
bool bypasses(std::string_view list, std::string host) {
  host = base::ascii_lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = base::ascii_lower(base::trim_back(base::trim_front(list.substr(0, comma), " \t"), " \t"));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry ||
        (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

class TransferImpl;
class Engine;
Engine& engine();

class Engine {
 public:
  Engine() : owner_(::getpid()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // The loop reads the clock: made first, it is destroyed after the exit handler below has
    // joined the thread, even where nobody calls shutdown() (tools and test programs).
    (void)base::clock();
    thread_ = base::start_thread([this] { loop(); });
    std::atexit([] { engine().stop(); });
  }

  // False once the thread has stopped.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  void stop();
  CURLM* multi() { return multi_; }
  void track(std::shared_ptr<TransferImpl> t) { active_.insert(std::move(t)); }
  void untrack(const std::shared_ptr<TransferImpl>& t) { active_.erase(t); }

 private:
  void loop();
  CURLM* multi_;
  pid_t owner_;  // a forked child has no transfer thread to join
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::set<std::shared_ptr<TransferImpl>> active_;  // touched on the transfer thread only
};

Engine& engine() {
  // Lives for the whole process; stop() ends its thread on exit.
  static Engine* e = new Engine();
  return *e;
}

class TransferImpl final : public Transfer, public std::enable_shared_from_this<TransferImpl> {
 public:
  TransferImpl(Request r, Events e) : req_(std::move(r)), ev_(std::move(e)) {
    method_ = req_.method;
    body_ = std::move(req_.body);
    headers_ = req_.headers;
    if (req_.timeout) deadline_ = Clock::now() + *req_.timeout;
  }
  ~TransferImpl() override { release_handle(); }

  void read_body() override {
    auto self = shared_from_this();
    (void)engine().post([self] { self->on_read_body(); });
  }
  void resume_body() override {
    auto self = shared_from_this();
    (void)engine().post([self] { self->on_resume_body(); });
  }
  void cancel() override {
    auto self = shared_from_this();
    (void)engine().post([self] { self->finish_with(base::fail("request cancelled")); });
  }
  FailureKind failure_kind() const override { return failure_kind_.load(); }

  // ---- on the transfer thread ----

  void begin() {
    engine().track(shared_from_this());
    arm_stall(base::clock().steady_now() + req_.chunk_stall.value_or(std::chrono::seconds(0)));
    if (auto st = req_.check_url(req_.url); !st) return finish_with(st);
    url_ = req_.url;
    if (auto st = open_hop(); !st) return finish_with(st);
  }

  void flush() {
    if (!body_wanted_ || buffer_.empty() || finished_) return;
    auto chunk = std::move(buffer_);
    buffer_ = {};
    last_progress_ = base::clock().steady_now();
    base::guard_os_callback("http", [&] {
      if (ev_.on_data(std::move(chunk)) == BodyFlow::Hold) held_ = true;
    });
  }

  void flush_unless_held() {
    if (!held_) flush();
  }

  // The silence limit's timer fired. It is not moved on every chunk: it looks again when the
  // limit after the latest progress is up, or a whole limit later while the limit does not run.
  void on_stall_timer() {
    if (!req_.chunk_stall || finished_) return;
    const auto now = base::clock().steady_now();
    if (!body_wanted_ || held_ || !head_sent_) return arm_stall(now + *req_.chunk_stall);
    if (now - last_progress_ >= *req_.chunk_stall) return finish_with(base::fail(stall_text(*req_.chunk_stall)));
    arm_stall(last_progress_ + *req_.chunk_stall);
  }

  void done(CURLcode code) {
    if (finished_) return;
    curl_multi_remove_handle(engine().multi(), easy_);
    if (redirect_to_) {
      auto target = std::move(*redirect_to_);
      redirect_to_.reset();
      if (auto st = follow(target); !st) return finish_with(st);
      return;
    }
    if (hop_error_) return finish_with(base::fail(*hop_error_));
    if (code == CURLE_OPERATION_TIMEDOUT) failure_kind_ = FailureKind::TimedOut;
    if (code == CURLE_COULDNT_CONNECT) failure_kind_ = FailureKind::NoConnection;
    if (code != CURLE_OK) return finish_with(base::fail(curl_error(code)));
    if (!head_sent_) return finish_with(base::fail(curl_error(CURLE_GOT_NOTHING)));
    end_ = base::Status{};
    if (body_wanted_) finish_with(*end_);
  }

  // Delivers the outcome that is due (head or end) once, then forgets the transfer.
  void finish_with(base::Status status) {
    if (finished_) return;
    if (!head_sent_) {
      finished_ = true;
      head_sent_ = true;
      base::guard_os_callback("http", [&] { ev_.on_head(std::unexpected(status.error())); });
    } else if (!status || body_wanted_) {
      flush();
      finished_ = true;
      base::guard_os_callback("http", [&] { ev_.on_end(status); });
    } else {
      // The body ended before anyone asked for it; it is handed over on read_body.
      end_ = status;
      return;
    }
    stall_timer_.cancel();
    if (easy_) curl_multi_remove_handle(engine().multi(), easy_);
    release_handle();
    engine().untrack(shared_from_this());
  }

 private:
  // The callback only hands the look to the transfer thread, so cancelling it there never
  // waits on that thread.
  void arm_stall(std::chrono::steady_clock::time_point due) {
    if (!req_.chunk_stall) return;
    stall_timer_ = framework::timers().at(due, "http-stall", [weak = weak_from_this()] {
      if (auto self = weak.lock()) (void)engine().post([self] { self->on_stall_timer(); });
    });
  }

  std::string curl_error(CURLcode code) const {
    std::string why = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return "error sending request for url (" + url_ + "): " + why;
  }

  void on_read_body() {
    if (finished_ || body_wanted_) return;
    body_wanted_ = true;
    last_progress_ = base::clock().steady_now();
    if (end_) return finish_with(*end_);
    flush();
    if (!held_) unpause();
  }

  void on_resume_body() {
    if (!held_ || finished_) return;
    held_ = false;
    last_progress_ = base::clock().steady_now();
    flush();
    if (!held_) unpause();
  }

  // Lets curl deliver again what write_cb refused; it may call write_cb before this returns.
  void unpause() {
    if (paused_ && easy_ && !finished_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  base::Status follow(const std::string& location) {
    ++redirects_;
    // The URL that is checked is the one that is fetched.
    auto normalized = base::Url::parse(location);
    if (!normalized) return base::fail("invalid redirect location: " + location);
    const std::string target = normalized->href();
    TRY(req_.check_url(target));
    // A POST answered 301/302, and anything answered 303, continue as a GET without a body.
    if ((status_ == 303 && method_ != "HEAD") || ((status_ == 301 || status_ == 302) && method_ == "POST")) {
      method_ = "GET";
      body_.clear();
      std::erase_if(headers_, [](const auto& h) {
        auto n = base::ascii_lower(h.first);
        return n == "content-type" || n == "content-length" || n == "content-encoding";
      });
    }
    // Credentials stay with the origin they were meant for.
    auto from = base::Url::parse(url_);
    auto to = base::Url::parse(target);
    if (!from || !to || from->scheme != to->scheme || from->host != to->host || from->port != to->port) {
      std::erase_if(headers_, [](const auto& h) {
        auto n = base::ascii_lower(h.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    }
    url_ = target;
    release_handle();
    return open_hop();
  }

  void release_handle() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    if (header_list_) curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    if (resolve_list_) curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
    if (connect_list_) curl_slist_free_all(connect_list_);
    connect_list_ = nullptr;
  }

  base::Status open_hop() {
    auto parsed = base::Url::parse(url_);
    if (!parsed || !parsed->host) return base::fail("invalid URL: " + url_);
    easy_ = curl_easy_init();
    if (!easy_) return base::fail("could not create a transfer");
    errbuf_[0] = 0;
    in_headers_.clear();
    reason_.clear();
    hop_error_.reset();
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const char* protocols = req_.protocols == Protocols::HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferImpl::header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferImpl::write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (req_.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.connect_timeout->count()));
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        failure_kind_ = FailureKind::TimedOut;
        return base::fail("error sending request for url (" + url_ + "): operation timed out");
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (req_.stall_limit) {
      // Under one byte per second over the whole window is a stalled peer; curl leaves paused
      // transfers out of this check.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::max<std::int64_t>(1, req_.stall_limit->count())));
    }
    if (req_.tcp_keepalive) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req_.tcp_keepalive->count()));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(req_.tcp_keepalive->count()));
    }
    if (req_.max_connection_age)
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(req_.max_connection_age->count()));
    if (req_.upkeep_interval)
      curl_easy_setopt(h, CURLOPT_UPKEEP_INTERVAL_MS, static_cast<long>(req_.upkeep_interval->count()));
    proxy_in_use_ = false;
    if (req_.local_addresses == LocalAddresses::Refuse || req_.no_proxy) {
      // Decided here, not by curl, so the address check knows whether it sees the proxy.
      proxy_ = req_.proxy ? *req_.proxy : env_proxy(parsed->scheme);
      std::string bypass = req_.proxy ? req_.no_proxy.value_or("") : env_value("no_proxy", "NO_PROXY");
      if (!proxy_.empty() && bypasses(bypass, *parsed->host)) proxy_.clear();
      curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      proxy_in_use_ = !proxy_.empty();
    } else if (req_.proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, req_.proxy->c_str());
    }
    if (req_.connect_to_loopback) {
      std::string to = "::127.0.0.1:" + std::to_string(*req_.connect_to_loopback);
      connect_list_ = curl_slist_append(nullptr, to.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list_);
    }
    if (req_.ca_file) {
      curl_easy_setopt(h, CURLOPT_CAINFO, req_.ca_file->c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (req_.insecure_tls) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // localhost is this machine, whatever DNS or a proxy would make of it.
    loopback_only_ = base::classify_host(*parsed->host).is_localhost_name();
    // Loopback addresses never go through a proxy; a proxy elsewhere would reach its own loopback.
    if (is_loopback_literal(*parsed->host)) {
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      proxy_in_use_ = false;
    }
    if (loopback_only_) {
      // Both loopback addresses, whatever `resolve_to` says: a server may listen on either.
      proxy_in_use_ = false;
      auto port = parsed->port.value_or(base::default_port(parsed->scheme).value_or(80));
      std::string pin = *parsed->host + ":" + std::to_string(port) + ":127.0.0.1,[::1]";
      resolve_list_ = curl_slist_append(nullptr, pin.c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list_);
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else if (req_.resolve_to) {
      // A connect-to entry, not a resolve entry: those stay in the DNS cache all transfers share,
      // and a connection made for it is reused only by requests with the same entry.
      const std::string port = std::to_string(parsed->port.value_or(base::default_port(parsed->scheme).value_or(80)));
      const std::string& to = *req_.resolve_to;
      std::string pin =
          *parsed->host + ":" + port + ":" + (to.find(':') != std::string::npos ? "[" + to + "]" : to) + ":" + port;
      connect_list_ = curl_slist_append(connect_list_, pin.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list_);
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &TransferImpl::open_socket_cb);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);

    bool custom_encoding = false, custom_type = false, custom_expect = false;
    for (const auto& [name, value] : headers_) {
      auto lower = base::ascii_lower(name);
      if (lower == "accept-encoding") custom_encoding = true;
      if (lower == "content-type") custom_type = true;
      if (lower == "expect") custom_expect = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // The request carries only the fields it was given: no form content type, no 100-continue.
    if (!custom_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    if (!custom_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
    if (!custom_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (header_list_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_);

    if (method_ == "GET" && (body_.empty() || req_.body_mode == BodyMode::ByMethod)) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.empty() ? "" : reinterpret_cast<const char*>(body_.data()));
      if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    if (curl_multi_add_handle(engine().multi(), h) != CURLM_OK) return base::fail("could not start the transfer");
    return {};
  }

  static curl_socket_t open_socket_cb(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<TransferImpl*>(data);
    if (self->req_.resolve_to && !self->loopback_only_ && !self->proxy_in_use_ && !self->req_.connect_to_loopback &&
        !is_address(&address->addr, *self->req_.resolve_to)) {
      self->hop_error_ = "error sending request for url (" + self->url_ + "): the connection did not go to " +
                         *self->req_.resolve_to + "; refused";
      return CURL_SOCKET_BAD;
    }
    if (self->loopback_only_ && kind_of(&address->addr) != base::AddressKind::Loopback) {
      self->hop_error_ = "url " + self->url_ + " names this machine but resolved to another address; refused";
      return CURL_SOCKET_BAD;
    }
    if (self->req_.local_addresses == LocalAddresses::Refuse && !self->proxy_in_use_ &&
        !self->req_.connect_to_loopback && is_refused_local_address(&address->addr)) {
      self->hop_error_ = "error sending request for url (" + self->url_ + "): " + std::string(kLocalAddressRefused);
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferImpl*>(user);
    std::string_view line(data, size * count);
    if (self->head_sent_) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      self->in_headers_.clear();
      self->location_.reset();
      auto sp = line.find(' ');
      auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      self->reason_ = sp2 == std::string_view::npos ? std::string() : std::string(trim_field(line.substr(sp2 + 1)));
      return line.size();
    }
    if (trim_field(line).empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return line.size();  // an interim answer
      self->status_ = status;
      if (is_redirect(status) && self->req_.max_redirections > 0 && self->location_) {
        auto target = resolve_reference(self->url_, *self->location_);
        if (!target) {
          self->hop_error_ = "invalid redirect location: " + *self->location_;
          return 0;
        }
        if (self->redirects_ >= self->req_.max_redirections) {
          self->hop_error_ = "too many redirects (more than " + std::to_string(self->req_.max_redirections) + ")";
          return 0;
        }
        if (!self->req_.redirect_policy || self->req_.redirect_policy(*target) == RedirectAction::Follow) {
          self->redirect_to_ = std::move(*target);
          return 0;  // ends this hop; done() follows
        }
      }
      ResponseHead head;
      head.status = status;
      head.status_text = self->reason_.empty() ? std::string(reason_phrase(status)) : self->reason_;
      head.url = self->url_;
      head.headers = std::move(self->in_headers_);
      curl_off_t length = -1;
      if (curl_easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
      self->head_sent_ = true;
      base::guard_os_callback("http", [&] { self->ev_.on_head(std::move(head)); });
      return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->in_headers_.empty()) {
      self->in_headers_.back().second += " " + std::string(trim_field(line));
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    self->in_headers_.emplace_back(std::string(trim_field(line.substr(0, colon))),
                                   std::string(trim_field(line.substr(colon + 1))));
    if (base::ascii_lower(self->in_headers_.back().first) == "location")
      self->location_ = self->in_headers_.back().second;
    return line.size();
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<TransferImpl*>(user);
    std::size_t n = size * count;
    if (self->finished_) return 0;
    if (!self->body_wanted_ && self->buffer_.size() >= kReadAhead) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->body_wanted_ && !self->buffer_.empty() && self->buffer_.size() + n > kChunk) {
      // The receiver is full: curl keeps this piece and stops reading until on_resume_body.
      if (self->held_) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->flush();
    }
    if (self->buffer_.capacity() == 0) self->buffer_.reserve(std::max(kChunk, n));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->buffer_.insert(self->buffer_.end(), bytes, bytes + n);
    return n;
  }

  Request req_;
  Events ev_;
  std::string method_;
  std::vector<std::uint8_t> body_;
  Headers headers_;
  std::optional<Clock::time_point> deadline_;
  std::string url_;
  std::uint32_t redirects_ = 0;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_list_ = nullptr;
  std::string proxy_;  // the proxy this hop uses, when decided here
  bool proxy_in_use_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
  framework::Timer stall_timer_;  // only with chunk_stall; touched on the transfer thread
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool loopback_only_ = false;
  std::optional<std::string> hop_error_;
  std::optional<std::string> redirect_to_;
  std::optional<std::string> location_;
  Headers in_headers_;
  std::string reason_;
  long status_ = 0;
  bool head_sent_ = false;
  bool body_wanted_ = false;
  bool paused_ = false;  // write_cb refused a piece; curl holds it until curl_easy_pause
  bool held_ = false;    // on_data asked to wait for resume_body
  bool finished_ = false;
  std::atomic<FailureKind> failure_kind_{FailureKind::Other};
  std::optional<base::Status> end_;
  std::vector<std::uint8_t> buffer_;

  friend class Engine;
};

void Engine::loop() {
  for (;;) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(queue_);
      if (stopping_) break;
    }
    for (auto& job : jobs) base::guard_os_callback("http", job);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      TransferImpl* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t) {
        t->flush();
        auto keep = t->shared_from_this();
        base::guard_os_callback("http", [&] { t->done(msg->data.result); });
      }
    }
    std::vector<std::shared_ptr<TransferImpl>> all(active_.begin(), active_.end());
    for (auto& t : all) t->flush_unless_held();
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  std::vector<std::shared_ptr<TransferImpl>> all(active_.begin(), active_.end());
  for (auto& t : all) t->finish_with(base::fail("request cancelled"));
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (::getpid() != owner_ || std::this_thread::get_id() == thread_.get_id()) return;
  if (thread_.joinable()) thread_.join();
}

}  // namespace

base::Status check_header(std::string_view name, std::string_view value) {
  if (!base::is_http_token(name))
    return base::fail("invalid HTTP header name: " +
                      std::string(name.find_first_of("\r\n") == std::string_view::npos ? name : "(with a line break)"));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return base::fail("invalid HTTP header value for " + std::string(name) + ": line breaks and NUL are not allowed");
  return {};
}

base::Result<std::shared_ptr<Transfer>> start(Request request, Events events) {
  if (!base::is_http_token(request.method)) return base::fail("invalid HTTP method: " + request.method);
  // The standard methods are sent upper-case, as fetch does.
  if (auto m = base::ascii_lower(request.method);
      m == "get" || m == "head" || m == "post" || m == "put" || m == "delete" || m == "options" || m == "patch") {
    request.method = base::ascii_upper(request.method);
  }
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty() &&
      request.body_mode == BodyMode::ByMethod)
    return base::fail("a " + request.method + " request cannot have a body");
  for (const auto& [name, value] : request.headers) TRY(check_header(name, value));
  if (!request.check_url) request.check_url = [](std::string_view) { return base::Status{}; };
  auto t = std::make_shared<TransferImpl>(std::move(request), std::move(events));
  if (!engine().post([t] { t->begin(); })) return base::fail("the HTTP transfer thread has stopped");
  return std::shared_ptr<Transfer>(t);
}

void shutdown() { engine().stop(); }

std::string stall_text(std::chrono::seconds limit) {
  return "No data from the server for " + std::to_string(limit.count()) + " s.";
}

namespace {

std::expected<Response, Failure> fetch_whole(Request request, std::function<void(const ResponseHead&)> on_head,
                                             std::function<void(std::size_t)> on_chunk,
                                             std::optional<BodyLimit> limit) {
  struct Wait {
    std::mutex mutex;  // guards every member below
    std::condition_variable cv;
    std::optional<base::Result<ResponseHead>> head;
    std::optional<base::Status> end;
    std::vector<std::uint8_t> body;
    bool cut = false;
    std::shared_ptr<Transfer> transfer;
  };
  auto wait = std::make_shared<Wait>();
  Events events;
  events.on_head = [wait, on_head = std::move(on_head)](base::Result<ResponseHead> head) {
    if (head && on_head) on_head(*head);
    std::lock_guard lock(wait->mutex);
    wait->head = std::move(head);
    wait->cv.notify_all();
  };
  events.on_data = [wait, on_chunk = std::move(on_chunk), limit](std::vector<std::uint8_t> chunk) {
    if (on_chunk) on_chunk(chunk.size());
    std::lock_guard lock(wait->mutex);
    if (wait->cut) return BodyFlow::More;
    if (limit && wait->body.size() + chunk.size() > limit->max) {
      wait->cut = true;
      if (limit->over == OverLimit::KeepFirst)
        wait->body.insert(wait->body.end(), chunk.begin(),
                          chunk.begin() + static_cast<std::ptrdiff_t>(limit->max - wait->body.size()));
      else
        wait->body = {};
      if (wait->transfer) wait->transfer->cancel();
      return BodyFlow::More;
    }
    if (wait->body.empty())
      wait->body = std::move(chunk);
    else
      wait->body.insert(wait->body.end(), chunk.begin(), chunk.end());
    return BodyFlow::More;
  };
  events.on_end = [wait](base::Status status) {
    std::lock_guard lock(wait->mutex);
    wait->end = std::move(status);
    wait->cv.notify_all();
  };
  auto started = start(std::move(request), std::move(events));
  if (!started) return std::unexpected(Failure{FailureKind::Other, FetchStep::Start, std::move(started.error())});
  const std::shared_ptr<Transfer> transfer = *std::move(started);
  std::unique_lock lock(wait->mutex);
  wait->transfer = transfer;
  wait->cv.wait(lock, [&] { return wait->head.has_value(); });
  if (!*wait->head) {
    wait->transfer.reset();
    return std::unexpected(Failure{transfer->failure_kind(), FetchStep::Head, wait->head->error()});
  }
  if (limit && limit->max == 0) {
    lock.unlock();
    transfer->cancel();
    lock.lock();
    wait->transfer.reset();
    return Response{std::move(**wait->head), {}, true};
  }
  lock.unlock();
  transfer->read_body();
  lock.lock();
  wait->cv.wait(lock, [&] { return wait->end.has_value(); });
  wait->transfer.reset();  // the events hold `wait`; this breaks the cycle
  if (wait->cut) return Response{std::move(**wait->head), std::move(wait->body), true};
  if (!*wait->end) return std::unexpected(Failure{transfer->failure_kind(), FetchStep::Body, wait->end->error()});
  return Response{std::move(**wait->head), std::move(wait->body), false};
}

}  // namespace

base::Result<Response> fetch_blocking(Request request, std::function<void(const ResponseHead&)> on_head,
                                      std::function<void(std::size_t)> on_chunk, std::optional<std::size_t> max_body) {
  std::optional<BodyLimit> limit;
  if (max_body) limit = BodyLimit{*max_body, OverLimit::Drop};
  auto got = fetch_whole(std::move(request), std::move(on_head), std::move(on_chunk), limit);
  if (!got) return base::fail(std::move(got.error().text));
  return *std::move(got);
}

std::expected<Response, Failure> fetch_response(Request request, std::optional<BodyLimit> limit) {
  return fetch_whole(std::move(request), {}, {}, limit);
}

std::expected<ResponseHead, FetchFailure> fetch_into_steps(Request request,
                                                           std::function<base::Status(const ResponseHead&)> accept,
                                                           Sink sink) {
  // The sink this far behind holds the network; it resumes once the sink is down to a quarter.
  constexpr std::size_t kAhead = 4u << 20;
  struct Pipe {
    std::mutex mutex;  // guards every member below
    std::condition_variable cv;
    std::optional<base::Result<ResponseHead>> head;
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t queued = 0;
    bool held = false;
    std::optional<base::Status> end;
  };
  auto pipe = std::make_shared<Pipe>();
  Events events;
  events.on_head = [pipe](base::Result<ResponseHead> head) {
    std::lock_guard lock(pipe->mutex);
    pipe->head = std::move(head);
    pipe->cv.notify_all();
  };
  events.on_data = [pipe](std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(pipe->mutex);
    pipe->queued += chunk.size();
    pipe->chunks.push_back(std::move(chunk));
    pipe->cv.notify_all();
    pipe->held = pipe->queued >= kAhead;
    return pipe->held ? BodyFlow::Hold : BodyFlow::More;
  };
  events.on_end = [pipe](base::Status status) {
    std::lock_guard lock(pipe->mutex);
    pipe->end = std::move(status);
    pipe->cv.notify_all();
  };
  auto started = start(std::move(request), std::move(events));
  if (!started) return std::unexpected(FetchFailure{FetchStep::Start, std::move(started.error())});
  const std::shared_ptr<Transfer> transfer = *std::move(started);
  // Ends the transfer and waits for its last event, so nothing runs on after a failure.
  auto abandon = [&](std::string why) -> std::expected<ResponseHead, FetchFailure> {
    transfer->cancel();
    std::unique_lock lock(pipe->mutex);
    pipe->cv.wait(lock, [&] { return pipe->end.has_value(); });
    return std::unexpected(FetchFailure{FetchStep::Caller, std::move(why)});
  };
  ResponseHead head;
  {
    std::unique_lock lock(pipe->mutex);
    pipe->cv.wait(lock, [&] { return pipe->head.has_value(); });
    if (!*pipe->head) return std::unexpected(FetchFailure{FetchStep::Head, pipe->head->error()});
    head = **pipe->head;
  }
  if (accept) {
    if (auto st = accept(head); !st) return abandon(st.error());
  }
  transfer->read_body();
  for (;;) {
    std::vector<std::uint8_t> chunk;
    bool resume = false;
    {
      std::unique_lock lock(pipe->mutex);
      pipe->cv.wait(lock, [&] { return !pipe->chunks.empty() || pipe->end.has_value(); });
      if (pipe->chunks.empty()) {
        if (!*pipe->end) return std::unexpected(FetchFailure{FetchStep::Body, pipe->end->error()});
        return head;
      }
      chunk = std::move(pipe->chunks.front());
      pipe->chunks.pop_front();
      pipe->queued -= chunk.size();
      if (pipe->held && pipe->queued <= kAhead / 4) {
        pipe->held = false;
        resume = true;
      }
    }
    if (resume) transfer->resume_body();
    if (auto st = sink(chunk); !st) return abandon(st.error());
  }
}

base::Result<ResponseHead> fetch_into(Request request, std::function<base::Status(const ResponseHead&)> accept,
                                      Sink sink) {
  auto got = fetch_into_steps(std::move(request), std::move(accept), std::move(sink));
  if (!got) return base::fail(std::move(got.error().text));
  return *std::move(got);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace framework::net
