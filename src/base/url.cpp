/*
 * Turns text into Url values and back. The parser cuts off the scheme, then the fragment and
 * query, then splits authority from path, and stores each part already encoded or normalised, so
 * writing a URL is plain concatenation. Resolving a reference has no second parser: it joins
 * pieces of the base's written form with the reference and hands the text to the absolute parser,
 * so parsing and writing must agree on that form. Percent-decoding serves both host parsing and
 * the form reader.
 */
#include "base/url.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {
namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Touches ASCII letters only and, unlike std::tolower, does not depend on the C locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// "%" is in none of these sets, so an escape already in the input, such as "%41", passes through
// unchanged and is not encoded twice.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and the bytes of non-ASCII characters are encoded whatever the set: "é" in
  // UTF-8 becomes "%C3%A9".
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    // "?" is in neither query set, because the query starts at the first one and later ones are
    // plain data.
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

std::string encode(std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Nothing after a prefix counts as zero, so "0x" is 0. A lone "0" is too short for a prefix and
  // is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = is_digit(c) ? c - '0' : (radix == 16 && is_hex(c)) ? lower(c) - 'a' + 10 : -1;
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Stopping here keeps the value from wrapping 64 bits. The 2^40 returned is above every limit
    // in parse_ipv4, so the host still counts as numeric and is refused there.
    if (value > 0xffffffffull * 256) return std::uint64_t{1} << 40;  // too large either way
  }
  return value;
}

// Returns one part more than there are separators, so the result is never empty and back() is
// valid: "a." gives "a" and "", and "" gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // Every part but the last is one byte; with n parts the last covers the remaining 5 - n. In
  // "127.1" the last must be below 1 << 24, and 127 << 24 plus 1 is written as 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The caller must have checked the character with is_hex; others give a meaningless number.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// The eight 16-bit pieces of an IPv6 address (the text between the brackets), with "::" and an
// IPv4 tail read as the URL standard reads them.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The gap takes up one zero piece for now, and `compress` holds the index where the pieces
    // after it begin.
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return std::nullopt;
    if (at(p) == ':') {
      // With two gaps the number of zeros in each would be ambiguous. This also refuses ":::".
      if (compress) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0 || index > 6) return std::nullopt;
      // The digits just read as hex are really the first decimal part of the IPv4 tail, so the
      // cursor goes back over them. The tail fills two pieces, hence the limit of 6 on `index`.
      p -= length;
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        std::optional<unsigned> part;
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (part && *part == 0) return std::nullopt;  // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails here, while "1::" goes on and has
      // its second colon read as the gap.
      if (p == in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces after the gap move to the end, last one first, and the zeros they swap with widen
    // the gap. For "1::2", `index` is 3 and `compress` 2, so one swap moves piece 2 to piece 7.
    std::size_t swaps = index - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(pieces[i], pieces[*compress + swaps - 1]);
  } else if (index != 8) {
    return std::nullopt;
  }
  return pieces;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // A length of 1 to beat means a run needs two zeros, and the strict comparison keeps the first
  // of equal runs. With no such run `best` stays 8, which the writing loop never reaches.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the gap has already written one colon, so only a gap at the start writes
      // both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = pieces[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return "[" + serialize_ipv6(*pieces) + "]";
  }
  if (!special) {
    for (char c : input)
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == 0) return std::nullopt;
    // The host of a non-special scheme stays opaque: its case is kept and its escapes are not
    // decoded.
    return encode(input, EncodeSet::C0);
  }
  // Decoding comes before the checks, so they see what an escape stands for: "%41.com" becomes
  // "a.com", while "%2F" is refused as a slash. A "%" left over after decoding is refused too.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  // There is no falling back to a name: a host that ends in a number is a valid IPv4 address or an
  // error.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots; otherwise "%2e%2e" would be stored as an ordinary segment and not go
// up a level.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path that begins with "/" (or is empty), its dot segments resolved.
std::string parse_path(std::string_view input, bool special) {
  if (input.empty()) return special ? "/" : "";
  std::vector<std::string> segments;
  // The first character is dropped without a look, so callers must pass a path that starts with a
  // separator.
  std::string_view rest = input.substr(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    bool sep = i < rest.size() && (rest[i] == '/' || (special && rest[i] == '\\'));
    if (i < rest.size() && !sep) continue;
    std::string_view seg = rest.substr(start, i - start);
    bool last = i == rest.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, and the ".." simply disappears.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one, which keeps the trailing slash: "/a/b/.." becomes
      // "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::Path));
    }
    start = i + 1;
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

Result<Url> Url::parse(std::string_view text) {
  auto invalid = [&] { return fail("invalid URL: " + std::string(text)); };
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  std::string_view s = in;

  Url url;
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return invalid();
  for (char c : s.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return invalid();
    url.scheme += lower(c);
  }
  s.remove_prefix(colon + 1);
  const bool special = url.is_special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first: neither can hold the other's delimiter.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(s.substr(hash + 1), EncodeSet::Fragment);
    // The "?" is searched for only in what stands before the "#": "/a#b?c" has the fragment "b?c"
    // and no query.
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    url.query = encode(s.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    s = s.substr(0, q);
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Any run of slashes and backslashes before the authority is read as "//".
    while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    has_authority = true;
  } else if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
    s.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end])) ++end;
    std::string_view authority = s.substr(0, end);
    s.remove_prefix(end);
    // The last "@" ends the credentials, and earlier ones are encoded into them: "a@b@host" has
    // the username "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto c = userinfo.find(':');
      url.username = encode(userinfo.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) url.password = encode(userinfo.substr(c + 1), EncodeSet::Userinfo);
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    // Colons inside brackets belong to the IPv6 address, so the port's colon is looked for from
    // the "]" on. A bracket left open is an error.
    std::size_t search_from = authority.starts_with('[') ? authority.find(']') : 0;
    if (search_from == std::string_view::npos) return invalid();
    if (auto c = authority.find(':', search_from); c != std::string_view::npos) {
      host_text = authority.substr(0, c);
      port_text = authority.substr(c + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      if (url.scheme != "file" && (special || has_port || !url.username.empty() || !url.password.empty()))
        return invalid();
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return invalid();
      url.host = (url.scheme == "file" && *host == "localhost") ? "" : *host;
    }
    if (has_port && !port_text.empty()) {
      unsigned value = 0;
      // from_chars accepts no sign or leading blank here, and the comparison with the end refuses
      // trailing text such as "80x".
      auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
      if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) return invalid();
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    if (!s.empty() && !is_slash(s.front())) return invalid();
    url.path = parse_path(s, special);
  } else if (special || s.starts_with('/')) {
    // A file URL without "//", or a non-special one with a path that begins with "/".
    if (url.scheme == "file") url.host = "";
    // parse_path needs the leading separator, so "file:a" is given one and gets the path "/a".
    std::string rooted = s.empty() || is_slash(s.front()) ? std::string(s) : "/" + std::string(s);
    url.path = parse_path(rooted, special);
  } else {
    url.path = encode(s, EncodeSet::C0);
  }
  return url;
}

// Once a scheme of its own is ruled out, the reference's first characters decide how much of the
// base is kept. Dot segments are left in the joined text for the absolute parser to resolve.
Result<Url> Url::parse(std::string_view reference, const Url& base) {
  auto invalid = [&] { return fail("invalid URL: " + std::string(reference)); };
  // The error names the reference, not the text it was turned into.
  auto absolute = [&](const std::string& text) -> Result<Url> {
    auto url = parse(text);
    if (!url) return invalid();
    return url;
  };
  std::size_t b = 0, e = reference.size();
  while (b < e && static_cast<unsigned char>(reference[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(reference[e - 1]) <= 0x20) --e;
  std::string ref;
  for (char c : reference.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') ref += c;

  const bool special = base.is_special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // A scheme of its own makes it absolute, except the base's own special scheme without "//",
  // which the standard reads as relative ("http:page").
  if (std::size_t colon = ref.find(':'); colon != std::string::npos && colon > 0 && is_alpha(ref[0])) {
    bool scheme = true;
    std::string name;
    for (char c : std::string_view(ref).substr(0, colon)) {
      // One character that no scheme may hold makes the colon ordinary text: "a/b:c" is a relative
      // path.
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') scheme = false;
      name += lower(c);
    }
    if (scheme) {
      const std::string_view rest = std::string_view(ref).substr(colon + 1);
      if (!special || name != base.scheme || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
        return absolute(ref);
      ref = std::string(rest);
    }
  }
  const bool opaque = !base.path.starts_with('/');
  if (opaque && !ref.starts_with('#')) return invalid();

  Url without_fragment = base;
  without_fragment.fragment.reset();
  if (ref.empty()) return without_fragment;
  if (ref.starts_with('#')) return absolute(without_fragment.href() + ref);
  Url stem = without_fragment;
  stem.query.reset();
  if (ref.starts_with('?')) return absolute(stem.href() + ref);
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return absolute(base.scheme + ":" + ref);
  // What stands before the path: scheme, credentials, host and port as the base has them.
  stem.path.clear();
  std::string authority = stem.href();
  if (!is_slash(ref[0])) {
    std::string_view directory = base.path;
    // Keeps the base path up to its last slash: "/a/b" with "../c" gives "/a/../c", which parses
    // to "/c".
    directory = directory.substr(0, directory.rfind('/') + 1);
    ref = std::string(directory) + ref;
  }
  return absolute(authority + ref);
}

std::string Url::origin() const {
  if (!host || scheme == "file" || !is_special()) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a username is written as ":pw@", which parses back into the same two
      // fields.
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, a path starting with "//" would be read back as an authority. The "/."
    // prevents that and vanishes as a dot segment on parsing.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result may hold any bytes,
// so callers must check or repair it.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

FormPairs form_urlencoded_parse(std::string_view text) {
  FormPairs pairs;
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    // Replacing "+" before decoding keeps an escaped plus: "%2B" is still "+" afterwards.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    // UTF-8 repair comes last, because one character may be spread over several escapes.
    return utf8_lossy(percent_decode(plus));
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // The first "=" separates name from value: "a=b=c" is "a" with "b=c", and "a" alone has an
    // empty value.
    const auto eq = piece.find('=');
    pairs.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](std::string& out, std::string_view part) {
    for (char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if (ascii_is_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first pair, even when
    // names and values are empty.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace base
