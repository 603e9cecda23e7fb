/*
 * Fetches a page from a loopback, private or link-local address and returns it as text with its
 * status. fetch_blocking parses the URL and loops over hops: each hop resolves the host through
 * private_addresses, refuses the app's own ports and sends one request, then leaves the loop with
 * a response or moves on to a same-origin Location. After the loop the body is made valid UTF-8,
 * HTML becomes Markdown, and the text is cut to the character limit. A refused address travels as
 * an AddressRefusal until refusal_text words it.
 */
#include "web_fetch/web_fetch.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/url.h"
#include "base/utf8.h"
#include "framework/plugins/http_client.h"
#include "web_fetch/internal/markdown.h"
#include "web_fetch/own_ports.h"

namespace web_fetch {

namespace {

// Counts redirects followed, not requests: hops 0 to 5 send up to six requests, and a sixth
// same-origin redirect fails.
constexpr int kMostRedirects = 5;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Set anew on each hop's request, so a chain of redirects can take longer than this in total.
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr const char* kUserAgent = "Ambrel-Desktop/0.1.3";
constexpr const char* kAccept = "text/markdown, text/html;q=0.9, text/plain;q=0.8, application/json;q=0.8, */*;q=0.5";

std::string refusal_text(const AddressRefusal& refusal, const std::string& host) {
  switch (refusal.kind) {
    case AddressRefusalKind::NoHost: return "The URL has no host.";
    case AddressRefusalKind::NoPort: return "The URL has no port.";
    case AddressRefusalKind::ResolveFailed: return "Could not resolve " + host + ": " + refusal.resolver_error;
    case AddressRefusalKind::NoAddress: return host + " resolves to no address.";
    case AddressRefusalKind::Unspecified: return host + " resolves to an unspecified address.";
    case AddressRefusalKind::Public:
      return "fetchUrl only reaches this device and the company network (localhost, private and link-local "
             "addresses, intranet names). This address is on the public internet, so it was not fetched. Use the "
             "webscrape tool for public pages; do not fetch it another way.";
    case AddressRefusalKind::NotThisDevice: return host + " does not resolve to this device, so it was not fetched.";
  }
  return {};
}

// A header value that is visible ASCII (tabs allowed), as a header's text can be read.
std::optional<std::string> visible_header(const framework::net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!base::ascii_iequals(key, name)) continue;
    const bool visible = std::ranges::all_of(value, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '\t' || (u >= 0x20 && u < 0x7f);
    });
    // The first header with this name decides: if its value holds a control character or a byte
    // from 0x7f up, the header counts as absent and later ones of the same name are not tried.
    if (!visible) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool same_origin(const base::Url& a, const base::Url& b) {
  // A missing port counts as the scheme's default, so an http URL without a port matches the same
  // host with port 80, while http and https on one host differ.
  return a.scheme == b.scheme && a.host == b.host &&
         a.port.value_or(base::default_port(a.scheme).value_or(0)) ==
             b.port.value_or(base::default_port(b.scheme).value_or(0));
}

std::string status_text(long status) {
  const auto reason = framework::net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

base::Result<base::Url> parse_url(std::string_view text) {
  auto url = base::Url::parse(base::trim_unicode_white_space(text));
  if (!url) return base::fail("Not a valid URL: " + url.error());
  return url;
}

}  // namespace

bool is_private_address(const IpAddress& address) {
  const auto kind = base::classify_address(address);
  return kind == base::AddressKind::Loopback || kind == base::AddressKind::Private ||
         kind == base::AddressKind::LinkLocal;
}

bool is_private_address(const sockaddr& address) {
  auto a = base::socket_address_of(address);
  return a && is_private_address(a->ip);
}

base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type fixed, getaddrinfo does not list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (base::parse_ip_literal(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return base::fail(::gai_strerror(rc));
  std::vector<SocketAddress> out;
  // Entries that give no socket address are dropped, so the list can come out empty although the
  // lookup succeeded; private_addresses then refuses with NoAddress.
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (auto a = at->ai_addr ? base::socket_address_of(*at->ai_addr) : std::nullopt) out.push_back(*a);
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<std::vector<SocketAddress>, AddressRefusal> private_addresses(const base::Url& url,
                                                                            const Resolver& resolver) {
  using Kind = AddressRefusalKind;
  auto refuse = [](Kind kind, std::string why = {}) { return std::unexpected(AddressRefusal{kind, std::move(why)}); };
  if (!url.host) return refuse(Kind::NoHost);
  // An IPv6 literal may stand in brackets in the URL; the resolver gets the bare form, ::1 for
  // [::1].
  std::string_view host = *url.host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const auto port = url.port ? url.port : base::default_port(url.scheme);
  if (!port) return refuse(Kind::NoPort);
  auto found = resolver(std::string(host), *port);
  if (!found) return refuse(Kind::ResolveFailed, found.error());
  if (found->empty()) return refuse(Kind::NoAddress);
  // Tested before the private check, because an unspecified address is not private either and
  // would otherwise be reported as Public.
  if (std::ranges::any_of(*found, [](const SocketAddress& a) {
        return base::classify_address(a.ip) == base::AddressKind::Unspecified;
      }))
    return refuse(Kind::Unspecified);
  if (!std::ranges::all_of(*found, [](const SocketAddress& a) { return is_private_address(a.ip); }))
    return refuse(Kind::Public);
  // A name or literal of this machine must lead to it, whatever the resolver was told.
  if (base::is_loopback_host(host) &&
      !std::ranges::all_of(*found, [](const SocketAddress& a) { return base::is_loopback_address(a.ip); }))
    return refuse(Kind::NotThisDevice);
  return *std::move(found);
}

std::uint32_t effective_max_chars(std::optional<std::uint32_t> asked) {
  // Asking for 0 gives 1, and asking for 250,000 gives 100,000.
  return std::clamp<std::uint32_t>(asked.value_or(kDefaultMaxChars), 1, kMostMaxChars);
}

bool is_text_type(std::string_view type) {
  return type.starts_with("text/") || type.find("json") != std::string_view::npos ||
         type.find("xml") != std::string_view::npos || type.find("javascript") != std::string_view::npos ||
         type.find("yaml") != std::string_view::npos;
}

// max_chars is used as given, so the range of effective_max_chars is the caller's to apply.
base::Result<FetchUrlOutcome> fetch_blocking(std::string_view text, std::uint32_t max_chars, const Resolver& resolver) {
  ASSIGN_OR_RETURN(base::Url url, parse_url(text));
  if (url.scheme != "http" && url.scheme != "https") return base::fail("Only http and https URLs can be fetched.");
  if (!url.username.empty() || !url.password.empty())
    return base::fail("URLs with a user name or password are not fetched.");

  framework::net::Response response;
  // There is no loop condition: a final response breaks out, and every other end is a return.
  for (int hop = 0;; ++hop) {
    const std::string href = url.href();
    auto addresses = private_addresses(url, resolver);
    if (!addresses) return base::fail(refusal_text(addresses.error(), url.host.value_or("")));
    // The list has at least one entry here, since private_addresses refuses an empty one.
    const SocketAddress& pinned = addresses->front();
    // Looks at the resolved address and not at the host's text, so a name that leads to loopback
    // is caught too, while the same port number on another machine passes.
    if (base::is_loopback_address(pinned.ip) && web_fetch::is_own_port(pinned.port))
      return base::fail(
          "This address belongs to the app's own preview (its file server or a preview proxy), so it was not "
          "fetched.");

    framework::net::Request request;
    request.url = href;
    request.proxy = "";
    // The client must hand back the 3xx answer itself; if it followed redirects, it would connect
    // to targets that have not passed the checks above.
    request.max_redirections = 0;
    request.connect_timeout = kConnectTimeout;
    request.timeout = kRequestTimeout;
    request.headers = {{"User-Agent", kUserAgent}, {"Accept", kAccept}};
    std::string_view host = *url.host;
    // Takes off one bracket pair so that parse_ip_literal sees a bare literal: "[::1]" has five
    // characters, and the three from index 1 are "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    // A name goes to the address that was checked, whatever a second lookup would say.
    if (!base::parse_ip_literal(host)) request.resolve_to = base::ip_text(pinned.ip);
    auto got = framework::net::fetch_response(
        std::move(request), framework::net::BodyLimit{kMaxBody, framework::net::OverLimit::KeepFirst});
    if (!got) {
      if (got.error().step == framework::net::FetchStep::Body)
        return base::fail("Reading the answer of " + href + " failed: " + got.error().text);
      return base::fail("The request to " + href + " failed: " + got.error().text);
    }
    const long status = got->head.status;
    // Only 3xx goes on to the redirect handling. A 404 or 500 leaves the loop like a 200, and its
    // body is shown with its status.
    if (status < 300 || status > 399) {
      response = *std::move(got);
      break;
    }
    auto location = visible_header(got->head.headers, "location");
    if (!location) return base::fail(href + " answered " + status_text(status) + " without a Location.");
    // Resolved against the current URL, so a relative Location such as "/login" works.
    auto target = base::Url::parse(*location, url);
    if (!target) return base::fail(href + " redirected to an invalid URL: " + target.error());
    // Another origin is reported, not contacted: content stays empty and redirect_to names the
    // target. Fetching that target takes a new call, which runs all the checks again.
    if (!same_origin(url, *target)) {
      FetchUrlOutcome outcome;
      outcome.url = href;
      outcome.status = static_cast<std::uint16_t>(status);
      outcome.redirect_to = target->href();
      return outcome;
    }
    url = *std::move(target);
    if (hop == kMostRedirects)
      return base::fail(url.href() + " redirected more than " + std::to_string(kMostRedirects) + " times.");
  }

  FetchUrlOutcome outcome;
  outcome.url = url.href();
  outcome.status = static_cast<std::uint16_t>(response.head.status);
  if (auto type = visible_header(response.head.headers, "content-type"))
    outcome.content_type = base::ascii_lower(*type);
  // The body may hold invalid bytes or end in the middle of a character after the size cut; the
  // counting and cutting below need valid UTF-8.
  const std::string body =
      base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  const std::string type = outcome.content_type.value_or("");
  bool html = type.find("html") != std::string::npos;
  // Without a readable content type only a leading doctype marks the body as HTML; anything else
  // is kept as plain text.
  if (type.empty()) {
    html = base::ascii_istarts_with(base::trim_unicode_white_space(body), "<!doctype html");
  } else if (!html && !is_text_type(type)) {
    return base::fail(outcome.url + " answered with " + type + ", which is not text, so nothing is shown.");
  }
  std::string page;
  if (html) {
    std::string markdown = html_to_markdown(body);
    auto title = page_title(body);
    // The title becomes a heading unless the Markdown already starts with one: title "Status" and
    // text "All fine" give "# Status", a blank line and "All fine".
    page = !title || markdown.starts_with('#') ? std::move(markdown) : "# " + *title + "\n\n" + markdown;
  } else {
    page = std::move(body);
  }
  outcome.total_chars = base::utf8_scalar_count(page);
  outcome.content = std::string(base::utf8_first_scalars(page, max_chars));
  // A body cut at kMaxBody counts as truncated even when its text fits max_chars; total_chars then
  // covers only the part that was kept.
  outcome.truncated = response.body_cut || outcome.total_chars > max_chars;
  return outcome;
}

std::string outcome_json(const FetchUrlOutcome& outcome) {
  nlohmann::ordered_json out;
  out["url"] = outcome.url;
  out["status"] = outcome.status;
  out["contentType"] = outcome.content_type ? nlohmann::ordered_json(*outcome.content_type) : nullptr;
  out["content"] = outcome.content;
  out["truncated"] = outcome.truncated;
  out["totalChars"] = outcome.total_chars;
  out["redirectTo"] = outcome.redirect_to ? nlohmann::ordered_json(*outcome.redirect_to) : nullptr;
  // Invalid UTF-8 in a string is replaced here; with the library's default handler dump would
  // throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace web_fetch
