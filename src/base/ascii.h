#pragma once
// ASCII helpers: the letter and digit classes, case mapping and comparison of ASCII letters only
// (other bytes, UTF-8 included, stay as they are), and the percent-encoding of everything but the unreserved
// characters.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace base {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The character classes of ASCII alone: no locale, no byte of a UTF-8 sequence is in any.
[[nodiscard]] constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool ascii_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool ascii_is_alnum(char c) { return ascii_is_alpha(c) || ascii_is_digit(c); }
// A lower-case letter or a digit: what slugs and names made of them allow.
[[nodiscard]] constexpr bool ascii_is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || ascii_is_digit(c); }

// Whether every byte of `text` is in the class `is` or one of `extra`; true for an empty text.
[[nodiscard]] constexpr bool ascii_all(std::string_view text, bool (*is)(char), std::string_view extra = {}) {
  for (char c : text) {
    if (!is(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An HTTP token (a header name, a method): one or more ASCII letters, digits or !#$%&'*+-.^_`|~.
[[nodiscard]] constexpr bool ascii_is_http_tchar(char c) {
  return ascii_is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
[[nodiscard]] constexpr bool is_http_token(std::string_view text) {
  return !text.empty() && ascii_all(text, ascii_is_http_tchar);
}

[[nodiscard]] inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

[[nodiscard]] inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

[[nodiscard]] constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Every byte but A–Z a–z 0–9 - _ . ~ and those in `keep` as %XX with upper-case digits.
[[nodiscard]] inline std::string percent_encode_keeping(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Everything but the unreserved characters encoded, so the text is one URL segment.
[[nodiscard]] inline std::string percent_encode_component(std::string_view text) {
  return percent_encode_keeping(text, {});
}

// The same with "/" kept, for a path of segments.
[[nodiscard]] inline std::string percent_encode_path(std::string_view text) {
  return percent_encode_keeping(text, "/");
}

}  // namespace base
