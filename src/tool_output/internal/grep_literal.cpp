#include "tool_output/internal/grep_literal.h"

#include <cstring>

namespace tool_output::internal {
namespace {

// The position after the class that opens at `at` ("[...]", "[^...]", a "]" first is a
// member, "[:name:]" and escapes inside); nullopt when it does not close.
std::optional<std::size_t> class_end(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p.substr(i, 2) == "[:") {
      auto close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

struct Repeat {
  std::size_t length;  // of the "{...}" text
  bool may_be_absent;  // its least count is 0
};

// "{n}", "{n,}" or "{n,m}" at `at`.
std::optional<Repeat> repeat_at(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  auto digits = [&] {
    std::size_t from = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
    return p.substr(from, i - from);
  };
  auto least = digits();
  if (least.empty()) return std::nullopt;
  if (i < p.size() && p[i] == ',') {
    ++i;
    (void)digits();
  }
  if (i >= p.size() || p[i] != '}') return std::nullopt;
  return Repeat{i + 1 - at, least.find_first_not_of('0') == std::string_view::npos};
}

bool in_set(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

}  // namespace

std::optional<std::string> required_literal(std::string_view p) {
  std::string best, run;
  std::size_t last_char = 0;  // bytes of the run's last character; 0 when the last atom was not one
  int depth = 0;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_char = 0;
  };
  auto character = [&](std::string_view c) {
    if (depth > 0) return flush();  // inside a group, which may repeat or be optional
    run += c;
    last_char = c.size();
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '|': return std::nullopt;
      case '(':
        if (p.substr(i, 2) == "(?") {
          if (p.substr(i, 3) != "(?:") return std::nullopt;
          i += 3;
        } else {
          ++i;
        }
        flush();
        ++depth;
        break;
      case ')':
        flush();
        if (depth > 0) --depth;
        ++i;
        break;
      case '[': {
        flush();
        auto end = class_end(p, i);
        if (!end) return std::nullopt;
        i = *end;
        break;
      }
      case '\\': {
        if (i + 1 >= p.size()) return std::nullopt;
        const auto e = static_cast<unsigned char>(p[i + 1]);
        if (in_set(e, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) {
          character(p.substr(i + 1, 1));
        } else if (in_set(e, "dDwWsSbBAz")) {
          flush();
        } else {
          return std::nullopt;
        }
        i += 2;
        break;
      }
      case '.':
      case '^':
      case '$':
        flush();
        ++i;
        break;
      case '*':
      case '?':
      case '+':
      case '{': {
        Repeat r{1, c != '+'};
        if (c == '{') {
          auto braces = repeat_at(p, i);
          if (!braces) return std::nullopt;
          r = *braces;
        }
        // The character before may be missing from a match: it leaves the run.
        if (r.may_be_absent && last_char > 0) run.resize(run.size() - last_char);
        flush();
        i += r.length;
        if (i < p.size() && p[i] == '?') ++i;  // the lazy form
        break;
      }
      default: {
        std::size_t length = 1;
        while (i + length < p.size() && (static_cast<unsigned char>(p[i + length]) & 0xC0) == 0x80) ++length;
        character(p.substr(i, length));
        i += length;
      }
    }
  }
  flush();
  if (best.empty() || best.find('\n') != std::string::npos || best.find("\xEF\xBF\xBD") != std::string::npos)
    return std::nullopt;
  return best;
}

}  // namespace tool_output::internal
