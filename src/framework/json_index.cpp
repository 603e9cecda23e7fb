#include "framework/json_index.h"

#include <cstdint>

namespace framework {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view t) : p_(t.data()), begin_(t.data()), end_(t.data() + t.size()) {}

  bool fail(const char* why) {
    if (error_.empty()) error_ = std::string(why) + " at byte " + std::to_string(p_ - begin_);
    return false;
  }
  const std::string& error() const { return error_; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ >= end_; }
  const char* pos() const { return p_; }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return fail("truncated \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
      else return fail("invalid \\u escape");
    }
    return true;
  }

  // A string starting at '"'; when `out` is given, its decoded text.
  bool string(std::string* out) {
    ++p_;  // opening quote
    const char* run = p_;
    while (true) {
      if (p_ >= end_) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        if (out) out->append(run, p_);
        ++p_;
        if (p_ >= end_) return fail("unterminated string");
        char e = *p_++;
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
              p_ += 2;
              std::uint32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone surrogate");
            }
            if (out) put_utf8(*out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        if (plain && out) *out += plain;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      // UTF-8 sequence check.
      int len = 0;
      std::uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
      else return fail("invalid UTF-8");
      if (end_ - p_ < len) return fail("invalid UTF-8");
      for (int i = 1; i < len; ++i) {
        unsigned char cc = static_cast<unsigned char>(p_[i]);
        if ((cc & 0xC0) != 0x80) return fail("invalid UTF-8");
        cp = (cp << 6) | (cc & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("invalid UTF-8");
      p_ += len;
    }
  }

  bool digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (std::string_view(p_, std::size_t(end_ - p_)).substr(0, word.size()) != word)
      return fail("invalid literal");
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return fail("unexpected character");
    }
  }

  // One whole value, iteratively so deep nesting cannot overflow the stack.
  bool value() {
    std::vector<char> stack;  // '{' or '['
    while (true) {
      ws();
      if (p_ >= end_) return fail("unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          stack.push_back(c);
          if (c == '{') {
            if (!member_key()) return false;
          }
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      while (true) {
        if (stack.empty()) return true;
        ws();
        if (p_ >= end_) return fail("unexpected end of input");
        char top = stack.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{') {
            ws();
            if (!member_key()) return false;
          }
          break;
        }
        if (*p_ == (top == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return fail(top == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  // `"key" :` inside an object.
  bool member_key(std::string* key = nullptr) {
    ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected member name");
    if (!string(key)) return false;
    ws();
    if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    return true;
  }

  // The top-level object, recording each member's value span.
  bool top_object(std::vector<std::pair<std::string, std::string_view>>& members) {
    ++p_;  // '{'
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string key;
      if (!member_key(&key)) return false;
      ws();
      const char* start = p_;
      if (!value()) return false;
      members.emplace_back(std::move(key), std::string_view(start, std::size_t(p_ - start)));
      ws();
      if (p_ >= end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  std::string error_;
};

}  // namespace

std::optional<JsonIndex> JsonIndex::scan(std::string_view text, std::string* error) {
  Scanner s(text);
  JsonIndex index;
  s.ws();
  bool ok = s.at_end() ? s.fail("unexpected end of input")
                       : (*s.pos() == '{' ? (index.is_object_ = true, s.top_object(index.members_))
                                          : s.value());
  if (ok) {
    s.ws();
    if (!s.at_end()) ok = s.fail("trailing characters");
  }
  if (!ok) {
    if (error) *error = s.error();
    return std::nullopt;
  }
  return index;
}

std::optional<std::string_view> JsonIndex::member(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

bool validate_json(std::string_view text, std::string* error) {
  return JsonIndex::scan(text, error).has_value();
}

}  // namespace framework
