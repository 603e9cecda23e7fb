#pragma once
// Standard Base64 (RFC 4648, with padding). Decoding ignores nothing: any character
// outside the alphabet or bad padding fails; the strict decoder also refuses non-zero unused bits.
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The length of the encoding of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

namespace internal {
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two characters of every 12-bit group: whole files pass through here, and one look-up per
// two characters halves the work of the inner loop.
inline constexpr auto kBase64Pairs = [] {
  std::array<char, 8192> pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    pairs[2 * v] = kBase64Alphabet[v >> 6];
    pairs[2 * v + 1] = kBase64Alphabet[v & 63];
  }
  return pairs;
}();
}  // namespace internal

// Writes the encoding of `data` to `out`, which has room for base64_encoded_size(data.size())
// characters.
inline void base64_encode_to(std::span<const std::uint8_t> data, char* out) {
  const std::uint8_t* in = data.data();
  const char* pairs = internal::kBase64Pairs.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(out, pairs + std::size_t{2} * (v >> 12), 2);
    std::memcpy(out + 2, pairs + std::size_t{2} * (v & 4095), 2);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    const char* alphabet = internal::kBase64Alphabet;
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

inline std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out(base64_encoded_size(data.size()), '\0');
  base64_encode_to(data, out.data());
  return out;
}

inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int a = value(text[i]), b = value(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bool last = i + 4 == text.size();
    bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    bool pad1 = last && !pad2 && text[i + 3] == '=';
    int c = pad2 ? 0 : value(text[i + 2]);
    int d = (pad1 || pad2) ? 0 : value(text[i + 3]);
    if (c < 0 || d < 0) return std::nullopt;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    out.push_back(std::uint8_t(v >> 16));
    if (!pad2) out.push_back(std::uint8_t(v >> 8));
    if (!pad1 && !pad2) out.push_back(std::uint8_t(v));
  }
  return out;
}

// The same, but refusing every text that is not the canonical encoding of its bytes: the unused
// low bits before the padding must be zero ("QR==" is refused, "QQ==" accepted), so two texts
// never stand for the same bytes.
inline std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  if (base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

// Base64url (RFC 4648 section 5) without padding, strictly: only the URL-safe alphabet, no "=",
// a length that can hold whole bytes and zero unused bits in the last character.
inline std::optional<std::vector<std::uint8_t>> base64url_decode_strict(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode_strict(standard);
}

}  // namespace base
