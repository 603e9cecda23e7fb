#include "base/glob.h"

namespace base {

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      // Consecutive stars mean the same as one; folding them keeps matching linear in practice.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::AnyRun) glob.tokens_.push_back({Kind::AnyRun});
    } else if (c == '?') {
      glob.tokens_.push_back({Kind::AnyOne});
    } else if (c == '\\') {
      if (++i == pattern.size()) return fail("invalid pattern " + glob.pattern_ + ": trailing escape");
      glob.tokens_.push_back({Kind::Literal, pattern[i]});
    } else if (c == '[') {
      Token token{Kind::Class};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      bool first = true;
      for (; j < pattern.size() && (first || pattern[j] != ']'); ++j, first = false) {
        char lo = pattern[j];
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          token.ranges.emplace_back(lo, pattern[j + 2]);
          j += 2;
        } else {
          token.ranges.emplace_back(lo, lo);
        }
      }
      if (j >= pattern.size()) return fail("invalid pattern " + glob.pattern_ + ": unclosed [");
      glob.tokens_.push_back(std::move(token));
      i = j;
    } else {
      glob.tokens_.push_back({Kind::Literal, c});
    }
  }
  return glob;
}

std::string Glob::escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Glob::token_matches(const Token& token, char c) {
  switch (token.kind) {
    case Kind::Literal: return token.ch == c;
    case Kind::AnyOne: return true;
    case Kind::AnyRun: return false;
    case Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : token.ranges) in = in || (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
                                                     static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi));
      return in != token.negated;
    }
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  // Greedy match with a single back-track point: the last star seen. Enough, because a later
  // star can always absorb whatever an earlier one would have.
  std::size_t t = 0, p = 0;
  std::size_t star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) {
      star = p++;
      star_text = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) ++p;
  return p == tokens_.size();
}

}  // namespace base
