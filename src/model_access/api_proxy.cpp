/*
 * Decides whether and how a backend request may leave, and tracks the ones in flight. Checks on
 * window, id, address, method and headers run first and return either a cleaned value or a refusal
 * text. Then client_for finds or builds the proxy settings of the URL's origin, and prepare turns
 * them into a request that follows redirects only where admit_url would have let the first address
 * through. ApiProxyRequests pairs each running key with its cancel action and also remembers
 * cancels that came before their request. The test switch is applied last, in prepare, so a broken
 * one fails the request there.
 */
#include "model_access/api_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "app_config/settings.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/net_address.h"
#include "base/unique_fd.h"
#include "framework/run_blocking.h"
#include "os_services/session_token.h"

namespace model_access {
namespace net = framework::net;

namespace {

// Takes an unsigned char so that bytes 0x80 to 0xFF count as large values and pass; as a signed
// char they would be negative and fail the range test. CR, LF and NUL are refused, so a value
// cannot start a header line of its own.
bool value_byte_ok(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

base::Status check_window(std::string_view label) {
  if (!os_services::is_session_window(label)) return base::fail(std::string(kWindowRefused));
  return {};
}

base::Status check_request_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range. 64 characters pass, 65 do
  // not.
  bool ok = !id.empty() && id.size() <= 64 &&
            std::all_of(id.begin(), id.end(), [](char c) { return base::ascii_is_alnum(c) || c == '-'; });
  if (!ok) return base::fail(std::string(kInvalidId));
  return {};
}

bool is_under(std::string_view host) {
  std::string_view domain = app_config::settings::kBackendDomain;
  if (host == domain) return true;
  // The size test comes first so the index cannot wrap below zero. The dot test separates real
  // subdomains from names that merely end alike: for a domain "d.example", "api.d.example" passes
  // and "bad.example" does not, since the character before the suffix is "a".
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_allowed_api_url(const base::Url& url) {
  // Addresses of the form user:password@host are refused whatever the host is.
  if (!url.username.empty() || !url.password.empty()) return false;
  if (!url.host || url.host->empty()) return false;
  // is_under compares bytes, so the host is lower-cased here first.
  return url.scheme == "https" && is_under(base::ascii_lower(*url.host));
}

base::Result<base::Url> admit_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string(kInvalidUrl));
  if (!is_allowed_api_url(*url)) return base::fail(std::string(kNotAllowed));
  return *url;
}

base::Result<std::string> parse_method(std::string_view text) {
  // Matching is done on the upper-cased text, so "get" is accepted and returned as "GET"; a name
  // outside the list, such as "TRACE", is refused.
  auto upper = base::ascii_upper(text);
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"})
    if (upper == m) return upper;
  return base::fail(std::string(kBadMethod));
}

// Stops at the first bad header and returns no partial list. The order of the steps matters: the
// name is checked before the drop list, so a malformed name is always an error, while the value is
// checked after it, so a dropped header with a bad value is skipped and not reported.
base::Result<net::Headers> build_headers(const HeaderPairs& pairs, Filter filter) {
  net::Headers out;
  for (const auto& [name, value] : pairs) {
    if (!base::is_http_token(name)) return base::fail(std::string(kBadHeaderName));
    auto lower = base::ascii_lower(name);
    static constexpr std::string_view kDropped[] = {"host",
                                                    "cookie",
                                                    "connection",
                                                    "content-length",
                                                    "accept-encoding",
                                                    "transfer-encoding",
                                                    "proxy-authorization"};
    if (std::find(std::begin(kDropped), std::end(kDropped), lower) != std::end(kDropped)) continue;
    // start_fetch adds the session's own authorization header after this filter; keeping the
    // caller's would send two.
    if (filter == Filter::Authenticated && lower == "authorization") continue;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return value_byte_ok(static_cast<unsigned char>(c)); }))
      return base::fail("Invalid value for request header " + lower + ".");
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

// Groups by lower-cased name while keeping the order in which names first appear. For example A:
// 1, B: 2, a: 3 becomes a: 1, a: 3, b: 2. The map sorts its keys, hence the separate order list.
HeaderPairs response_header_pairs(const net::Headers& headers) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const std::string*>> values;
  for (const auto& [name, value] : headers) {
    auto lower = base::ascii_lower(name);
    if (lower == "connection" || lower == "set-cookie" || lower == "content-length" || lower == "content-encoding" ||
        lower == "transfer-encoding")
      continue;
    // Stricter than the request side: bytes from 0x80 up fail here. Only the offending entry is
    // left out; other values under the same name stay.
    bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) continue;
    auto [it, fresh] = values.try_emplace(lower);
    if (fresh) order.push_back(lower);
    // Pointers into the caller's headers, which outlive this call; the text is copied once, into
    // the result.
    it->second.push_back(&value);
  }
  HeaderPairs out;
  for (const auto& name : order)
    for (const auto* value : values[name]) out.emplace_back(name, *value);
  return out;
}

net::RedirectAction redirect_policy(std::string_view target) {
  // A target that does not parse, such as one without a scheme, stops the redirect just as a
  // foreign host or plain http does.
  auto url = base::Url::parse(target);
  return url && is_allowed_api_url(*url) ? net::RedirectAction::Follow : net::RedirectAction::Stop;
}

ApiProxyClients::ApiProxyClients() {
  // Named at start so a test run's switch, or its fault, shows in the log once.
  (void)test_loopback();
}

std::optional<ClientHandle> ApiProxyClients::get(const std::string& origin) const {
  return table_.with_lock([&](auto& t) -> std::optional<ClientHandle> {
    auto it = t.find(origin);
    if (it == t.end()) return std::nullopt;
    // Copies the shared pointer under the lock, so the caller's client stays alive even if insert
    // later replaces the entry.
    return it->second;
  });
}

void ApiProxyClients::insert(const std::string& origin, ClientHandle client) {
  table_.with_lock([&](auto& t) { t[origin] = std::move(client); });
}

namespace {

std::string env_text(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // A variable that is set but empty counts as unset, so the upper-case name still gets its turn.
  if (!v || !*v) v = std::getenv(upper);
  return v ? std::string(v) : std::string();
}

// This machine is reached directly: a proxy would reach its own loopback.
bool is_loopback_host(const base::Url& url) { return url.host && base::is_loopback_host(*url.host); }

}  // namespace

base::Result<ClientHandle> make_client(const base::Url& url, const platform::proxies::Resolution& system) {
  auto client = std::make_shared<Client>();
  client->origin = url.origin();
  if (!is_loopback_host(url)) {
    // The system's answer is taken whole: when it names a proxy, the environment's no_proxy list
    // is not mixed in.
    if (system.proxy_url) {
      client->proxy = *system.proxy_url;
      client->no_proxy = system.no_proxy.value_or("");
    } else {
      // The system names none: the environment's choice, as the HTTP library reads it.
      client->proxy = env_text("https_proxy", "HTTPS_PROXY");
      if (client->proxy.empty()) client->proxy = env_text("all_proxy", "ALL_PROXY");
      client->no_proxy = env_text("no_proxy", "NO_PROXY");
    }
    if (!client->proxy.empty()) {
      auto parsed =
          base::Url::parse(client->proxy.find("://") == std::string::npos ? "http://" + client->proxy : client->proxy);
      if (!parsed || !parsed->host) return base::fail("builder error: invalid proxy address");
    }
  }
  return ClientHandle(std::move(client));
}

framework::Awaitable<base::Result<ClientHandle>> client_for(ApiProxyClients& clients, const base::Url& url) {
  const std::string origin = url.origin();
  // Two coroutines that both miss here each do the lookup and insert; the later entry replaces the
  // earlier, and both handles remain usable.
  if (auto hit = clients.get(origin)) co_return *hit;
  platform::proxies::Resolution system;
  if (!is_loopback_host(url)) {
    // Runs on another thread, so it carries its own copy of the origin.
    auto lookup = [origin]() -> base::Result<platform::proxies::Resolution> {
      return platform::proxies::system_proxy_for(origin);
    };
    // A lookup that failed or was dropped names no proxy.
    auto resolved = co_await framework::run_blocking<platform::proxies::Resolution>(std::move(lookup));
    if (resolved) system = std::move(*resolved);
  }
  auto client = make_client(url, system);
  // An error is not cached, so the next request to this origin tries again. A failed system lookup
  // is different: it falls back to the environment, and that choice is cached.
  if (!client) co_return std::unexpected(client.error());
  clients.insert(origin, *client);
  co_return *client;
}

// Looks the proxy up on every call, with no cache. A URL that does not parse leaves the request as
// it was.
void use_system_proxy(net::Request& request) {
  auto parsed = base::Url::parse(request.url);
  if (!parsed) return;
  auto system = platform::proxies::system_proxy_for(parsed->origin());
  if (!system.proxy_url) return;  // the HTTP library's own choice from the environment
  request.proxy = std::move(system.proxy_url);
  request.no_proxy = system.no_proxy.value_or("");
}

// Sets what fetches and streams have in common. Time limits differ between them, so start_fetch
// and start_stream add their own afterwards.
base::Result<net::Request> prepare(const Client& client, std::string method, const base::Url& url) {
  net::Request r;
  r.method = std::move(method);
  r.url = url.href();
  r.max_redirections = kMaxRedirections;
  r.redirect_policy = &redirect_policy;
  // The redirect policy already demands https; this holds the transfer itself to the same scheme.
  r.protocols = net::Protocols::HttpsOnly;
  r.connect_timeout = std::chrono::seconds(15);
  r.tcp_keepalive = std::chrono::seconds(30);
  r.max_connection_age = std::chrono::seconds(60);
  r.upkeep_interval = std::chrono::seconds(20);
  r.proxy = client.proxy;
  r.no_proxy = client.no_proxy;
  r.body_mode = net::BodyMode::Always;
  r.local_addresses = net::LocalAddresses::Refuse;
  TRY(apply_test_loopback(r));
  return r;
}

Outcome ApiProxyRequests::register_request(const RequestKey& key, CancelAction action) {
  const auto now = base::clock().steady_now();
  Outcome outcome = tables_.with_lock([&](Tables& t) {
    // An early mark is used once, whatever its age: a cancel 29 s old refuses the request, one 30
    // s old is just removed and registration goes on. Since cancel writes a mark only for a key
    // that is not running, no key is ever in both tables.
    if (auto it = t.early.find(key); it != t.early.end()) {
      const bool young = now - it->second < kEarlyWindow;
      t.early.erase(it);
      if (young) return Outcome::Cancelled;
    }
    // The first request keeps its entry and its action; the newcomer must not replace them.
    if (t.running.contains(key)) return Outcome::Duplicate;
    t.running.emplace(key, std::move(action));
    return Outcome::Registered;
  });
  // A refused action is destroyed here, after the lock.
  return outcome;
}

void ApiProxyRequests::cancel(const RequestKey& key) {
  const auto now = base::clock().steady_now();
  // The action is taken out under the lock and run after it, because it reaches into an exchange
  // with locks of its own.
  CancelAction action = tables_.with_lock([&](Tables& t) -> CancelAction {
    if (auto it = t.running.find(key); it != t.running.end()) {
      auto a = std::move(it->second);
      t.running.erase(it);
      return a;
    }
    // Expired marks go first so they do not use up places. With 256 recent marks left, a further
    // cancel is not remembered.
    std::erase_if(t.early, [&](const auto& e) { return now - e.second >= kEarlyWindow; });
    if (t.early.size() < kMaxEarly) t.early[key] = now;
    return {};
  });
  if (action) action();
}

void ApiProxyRequests::release(const RequestKey& key) {
  CancelAction dropped = tables_.with_lock([&](Tables& t) -> CancelAction {
    // A missing key is normal here: cancel has already taken the entry. When one is found, its
    // action is destroyed without being run.
    auto it = t.running.find(key);
    if (it == t.running.end()) return {};
    auto a = std::move(it->second);
    t.running.erase(it);
    return a;
  });
}

bool ApiProxyRequests::running(const RequestKey& key) const {
  return tables_.with_lock([&](Tables& t) { return t.running.contains(key); });
}

std::optional<std::string_view> registered(Outcome outcome) {
  switch (outcome) {
    case Outcome::Registered: return std::nullopt;
    case Outcome::Duplicate: return kDuplicate;
    case Outcome::Cancelled: return kCancelledEarly;
  }
  return std::nullopt;
}

// For "8443:/tmp/ca.pem" the port is 8443 and the file /tmp/ca.pem. Only the first colon splits,
// so the path may hold more of them.
base::Result<std::optional<TestLoopback>> parse_test_loopback(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return base::fail("expected <port>:<CA file>");
  unsigned port = 0;
  auto digits = value.substr(0, colon);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is not a digit, so the end test is what refuses
  // "84x". Overflow shows up in ec; "0" and "70000" fail the range test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return base::fail("the port is not a number from 1 to 65535");
  std::string ca(value.substr(colon + 1));
  if (ca.empty() || ca.front() != '/') return base::fail("the CA file is not an absolute path");
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the file type can be checked.
  base::UniqueFd fd(::open(ca.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::fail(ca + ": " + base::IoError::last().text());
  struct stat st {};
  // Asks the open descriptor, so the answers describe the file that was opened and not whatever
  // the path names a moment later.
  if (::fstat(fd.get(), &st) != 0) return base::fail(ca + ": " + base::IoError::last().text());
  if (!S_ISREG(st.st_mode)) return base::fail(ca + " is not a regular file");
  if (st.st_uid != ::geteuid()) return base::fail(ca + " belongs to another user");
  // Mask of the group and other write bits: mode 0644 passes, 0664 does not.
  if ((st.st_mode & 022) != 0) return base::fail(ca + " is writable by others");
  return std::optional<TestLoopback>(TestLoopback{static_cast<std::uint16_t>(port), std::move(ca)});
}

const base::Result<std::optional<TestLoopback>>& test_loopback() {
  // The initializer of a local static runs once even with concurrent callers, so the messages are
  // printed at most once and later changes to the environment have no effect.
  static const base::Result<std::optional<TestLoopback>> value = []() -> base::Result<std::optional<TestLoopback>> {
    const char* text = std::getenv("AMBREL_TEST_LOOPBACK");
    if (!text) return std::optional<TestLoopback>();
    auto parsed = parse_test_loopback(text);
    if (!parsed) {
      std::fprintf(stderr, "[api_proxy] AMBREL_TEST_LOOPBACK is unusable (%s): every backend request fails\n",
                   parsed.error().c_str());
      return std::unexpected("AMBREL_TEST_LOOPBACK is unusable: " + parsed.error());
    }
    std::fprintf(stderr, "[api_proxy] AMBREL_TEST_LOOPBACK: HTTPS goes to 127.0.0.1:%u, trusting only %s\n",
                 unsigned((*parsed)->port), (*parsed)->ca_file.c_str());
    return parsed;
  }();
  return value;
}

base::Status apply_test_loopback(net::Request& request) {
  const auto& loopback = test_loopback();
  // Three cases: an unusable switch is an error, an unset one leaves the request untouched, a
  // valid one redirects the connection and replaces the CA file.
  if (!loopback) return std::unexpected(loopback.error());
  if (*loopback) {
    request.connect_to_loopback = (*loopback)->port;
    request.ca_file = (*loopback)->ca_file;
  }
  return {};
}

}  // namespace model_access
