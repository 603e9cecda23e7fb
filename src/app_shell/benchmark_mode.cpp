/*
 * Reads environment variables as trimmed text and derives the benchmark switch from one of them.
 * The flag test builds on the trimming reader, so an unset, invalid or blank variable counts as
 * off. The switch keeps its first result for the life of the process.
 */
#include "app_shell/benchmark_mode.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace benchmark {

std::optional<std::string> non_empty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view v(raw);
  if (!base::is_valid_utf8(v)) return std::nullopt;
  // Unicode white space at the ends: ASCII plus the common multi-byte spaces.
  auto is_space_at_front = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view sp : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      if (s.starts_with(sp)) return sp.size();
    }
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A)
      return 3;
    return 0;
  };
  // Tries tails of 1 to 3 bytes and accepts one only if it is a whole space character. For a text
  // ending in C2 A0, the tail A0 fails and C2 A0 matches, so 2 bytes go.
  auto is_space_at_back = [&](std::string_view s) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::string_view tail = s.substr(s.size() - n);
      if (is_space_at_front(tail) == n) return n;
    }
    return 0;
  };
  while (std::size_t n = is_space_at_front(v)) v.remove_prefix(n);
  while (std::size_t n = is_space_at_back(v)) v.remove_suffix(n);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) { return non_empty_env(name) == "1"; }

bool mode_on() {
  // Later changes to the environment have no effect.
  static const bool on = env_flag("ZORV_BENCHMARK");
  return on;
}

}  // namespace benchmark
