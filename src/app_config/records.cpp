#include "app_config/records.h"

#include <charconv>

#include "base/ascii.h"

namespace app_config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

base::Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return base::fail("invalid " + std::string(what) + " in version");
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size())
    return base::fail("invalid " + std::string(what) + " in version");
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

base::Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return base::fail("invalid build metadata in version");
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return base::fail("invalid pre-release in version");
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos)
    return base::fail("version must be MAJOR.MINOR.PATCH");
  ASSIGN_OR_RETURN(v.major, parse_number(text.substr(0, d1), "major"));
  ASSIGN_OR_RETURN(v.minor, parse_number(text.substr(d1 + 1, d2 - d1 - 1), "minor"));
  ASSIGN_OR_RETURN(v.patch, parse_number(text.substr(d2 + 1), "patch"));
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

base::Result<Url> Url::parse(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::fail("URL contains a space or control");
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return base::fail("URL has no scheme and authority");
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = base::ascii_lower(text[i]);
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::fail("URL scheme is invalid");
    url.scheme += c;
  }
  std::string_view rest = text.substr(colon + 3);
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return base::fail("URL with user information is not supported");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("URL host is invalid");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("URL host is invalid");
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!(is_digit(c) || (base::ascii_lower(c) >= 'a' && base::ascii_lower(c) <= 'f') || c == ':' || c == '.'))
        return base::fail("URL host is invalid");
  } else {
    std::size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    for (char c : host)
      if (!(is_ident_char(c) || c == '.' || c == '_')) return base::fail("URL host is invalid");
  }
  if (host.empty()) return base::fail("URL has an empty host");
  for (char c : host) url.host += base::ascii_lower(c);
  if (authority.find(':') != std::string_view::npos && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return base::fail("URL port is invalid");
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = rest.empty() ? "/" : std::string(rest);
  return url;
}

std::string Url::to_string() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

const nlohmann::json* PluginSettings::find(std::string_view plugin) const {
  for (const auto& [name, value] : entries)
    if (name == plugin) return &value;
  return nullptr;
}

}  // namespace app_config
