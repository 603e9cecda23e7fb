// Shell-style wildcard patterns matched against a whole text: "*" any run of characters ("/" and the
// empty run included), "?" any one character, "[abc]", "[a-z]" and "[!x]" / "[^x]" one character of a
// class, "\" makes the next character literal. Matching is byte-wise and case-sensitive.
//
// A pattern is compiled once and then matched any number of times; a compiled Glob is immutable and
// may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

class Glob {
 public:
  // Fails on an unclosed bracket class or a trailing "\".
  [[nodiscard]] static Result<Glob> compile(std::string_view pattern);
  // "\"-escapes every character the pattern syntax would read, so the result matches `text` alone.
  static std::string escape(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  enum class Kind { Literal, AnyOne, AnyRun, Class };
  struct Token {
    Kind kind;
    char ch = 0;                               // Literal
    bool negated = false;                      // Class
    std::vector<std::pair<char, char>> ranges; // Class: inclusive byte ranges
  };
  static bool token_matches(const Token& token, char c);

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace base
