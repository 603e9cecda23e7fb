/*
 * Splits a pattern string into eight URL components and compiles each to a glob; matching then
 * compares them with the parts of a parsed URL. Because components are matched separately, a
 * wildcard in the host cannot reach into the path or user info. The Component enum gives the order
 * that both arrays and components_ share.
 */
#include "framework/acl/internal/url_pattern.h"

#include <optional>

#include "base/ascii.h"

namespace framework::acl {
namespace {

// "*" stays a wildcard, everything else is literal. Syntax the subset does not carry is refused
// rather than read literally, so a pattern never means less than it says.
base::Result<base::Glob> compile_component(std::string_view text, std::string_view pattern) {
  // Escaping keeps glob syntax literal: the "[" in a path "/a[1]" matches a bracket and opens no
  // character class.
  std::string glob;
  for (char c : text) {
    if (std::string_view("(){}+?:\\").find(c) != std::string_view::npos)
      return base::fail("unsupported URL pattern: " + std::string(pattern));
    glob += c == '*' ? std::string("*") : base::Glob::escape(std::string_view(&c, 1));
  }
  return base::Glob::compile(glob);
}

}  // namespace

base::Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto unsupported = [&] { return base::fail("unsupported URL pattern: " + std::string(pattern)); };
  std::size_t colon = pattern.find(':');
  if (colon == std::string_view::npos || colon == 0) return unsupported();
  std::string protocol = base::ascii_lower(pattern.substr(0, colon));
  std::string_view rest = pattern.substr(colon + 1);

  std::optional<std::string_view> username, password, port, pathname, search, hash;
  std::string_view hostname;
  // The fragment is cut before the query, since a "?" after "#" belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    hash = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    search = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: "tel:*" keeps an empty hostname and the pathname "*".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.find('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto c = userinfo.find(':');
      username = userinfo.substr(0, c);
      if (c != std::string_view::npos) password = userinfo.substr(c + 1);
    }
    // A bracketed IPv6 host holds colons, which the port split below would cut apart.
    if (authority.starts_with('[')) return unsupported();
    if (auto c = authority.find(':'); c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    hostname = authority;
  }
  if (!rest.empty()) pathname = rest;

  std::string port_text(port.value_or(""));
  if (port_text.find_first_not_of("0123456789*") != std::string::npos) return unsupported();
  if (auto d = base::default_port(protocol); d && port_text == std::to_string(*d)) port_text.clear();
  std::string path_text(pathname.value_or(""));
  // Any other path is kept as written, so "/api" matches that path alone and not "/api/users".
  if (path_text.empty() || path_text == "/") path_text = "*";

  const std::array<std::string, kCount> texts = {
      protocol,
      std::string(username.value_or("*")),
      std::string(password.value_or("*")),
      base::ascii_lower(hostname),
      port_text,
      path_text,
      search && !search->empty() ? std::string(*search) : "*",
      hash && !hash->empty() ? std::string(*hash) : "*",
  };
  UrlPattern out;
  out.text_ = std::string(pattern);
  for (std::size_t i = 0; i < kCount; ++i) {
    // The protocol, host and port may hold no character that would end them in a URL.
    if (i == kProtocol || i == kHostname || i == kPort)
      if (texts[i].find_first_of("/@#?") != std::string::npos) return unsupported();
    ASSIGN_OR_RETURN(out.components_[i], compile_component(texts[i], pattern));
  }
  return out;
}

bool UrlPattern::matches(const base::Url& url) const {
  // Must list the parts in the order of the Component enum. Absent parts become empty text, which
  // "*" and an empty pattern both match.
  const std::array<std::string, kCount> parts = {
      url.scheme,
      url.username,
      url.password,
      url.host.value_or(""),
      url.port ? std::to_string(*url.port) : std::string(),
      url.path,
      url.query.value_or(""),
      url.fragment.value_or(""),
  };
  for (std::size_t i = 0; i < kCount; ++i)
    if (!components_[i].matches(parts[i])) return false;
  return true;
}

}  // namespace framework::acl
