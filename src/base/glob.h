// Shell-style wildcard patterns: "*" any run of characters, "?" any one character, "[abc]", "[a-z]"
// and "[!x]" / "[^x]" one character of a class, "\" makes the next character literal.
//
// One compiler serves every user through GlobOptions. The defaults (byte-wise, case-sensitive, "*"
// also matches "/") are what access control matches URLs and names with; file-pattern users choose
// code points, a case fold and "/" as a separator. PathGlob walks the file system for a pattern of
// path components, where "**" as a whole component stands for any depth of folders.
//
// A compiled Glob or PathGlob is immutable and may be shared between threads; a walk reads the file
// system and calls its hooks on the walking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// Whether wildcards may match "/" (Plain) or "/" only matches itself (Separator).
enum class GlobSlash : std::uint8_t { Plain, Separator };
// What "?" and a class consume: one byte, or one UTF-8 code point.
enum class GlobUnit : std::uint8_t { Byte, CodePoint };
// A case fold applied to the pattern and to every text (nullptr: case-sensitive). It must keep
// ASCII punctuation unchanged and fold ASCII letters to lower case.
using GlobFold = std::string (*)(std::string_view);

// What "**" means in a Plain pattern: the same as "*" (Star), or, only as a whole "/"-separated
// component, any number of components: "**/" may also match nothing, and "a**b" fails to
// compile (Component).
enum class GlobStars : std::uint8_t { Star, Component };

struct GlobOptions {
  GlobSlash slash = GlobSlash::Plain;
  GlobUnit unit = GlobUnit::Byte;
  GlobFold fold = nullptr;
  GlobStars stars = GlobStars::Star;
};

class Glob {
 public:
  // Fails on an unclosed bracket class or a trailing "\".
  [[nodiscard]] static Result<Glob> compile(std::string_view pattern, const GlobOptions& options = {});
  // "\"-escapes every character the pattern syntax would read, so the result matches `text` alone.
  static std::string escape(std::string_view text);
  // Whether `text` holds "*", "?" or "[", the characters that make a component a wildcard.
  static bool has_wildcard(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  // AnyDirs: nothing, or any run that ends in "/" (a whole-component "**/").
  enum class Kind : std::uint8_t { Literal, AnyOne, AnyRun, Class, AnyDirs };
  struct Token {
    Kind kind;
    char32_t ch = 0;                                    // Literal
    bool negated = false;                               // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive ranges
  };
  using Segment = std::vector<Token>;

  static bool token_matches(const Token& token, char32_t c);
  template <bool kLowerAscii>
  bool matches_units(std::string_view text) const;
  template <bool kLowerAscii>
  bool segment_matches(const Segment& segment, std::string_view text) const;
  template <bool kLowerAscii>
  bool segment_matches_dirs(const Segment& segment, std::string_view text) const;

  std::string pattern_;
  GlobOptions options_;
  // Separator mode keeps one segment per "/"-separated piece of the pattern; Plain mode one.
  std::vector<Segment> segments_;
  bool has_any_dirs_ = false;
};

enum class GlobWalkStep : std::uint8_t { Continue, Stop };

struct GlobWalkHooks {
  // Called for every folder entry the walk reads ("." and ".." are never read), before matching.
  std::function<GlobWalkStep()> on_entry;
  // Called for every match: the base followed by the matched names.
  std::function<GlobWalkStep(const std::filesystem::path&)> on_match;
};

class PathGlob {
 public:
  // Components with a wildcard are matched with `options` (its slash setting is irrelevant: names
  // hold no "/"); the leading components without one form the base, taken as written. Once a
  // wildcard component has been seen, later literal components are matched like patterns too, so a
  // fold applies to them. Consecutive "**" components count as one.
  [[nodiscard]] static Result<PathGlob> compile(std::string_view pattern, const GlobOptions& options);

  // Lists the matches. Unreadable folders are skipped; "**" does not follow links to folders, other
  // components do. "." and ".." are never yielded, a "**" at the end yields everything below its
  // folder but not the folder itself, and the order is the folders' own. Returns Stop when a hook did.
  GlobWalkStep walk(const GlobWalkHooks& hooks) const;

  const std::string& base() const { return base_; }

 private:
  struct Part {
    bool any_depth = false;  // "**"
    Glob glob;               // otherwise
  };
  class Walk;

  std::string base_;
  std::vector<Part> parts_;
};

}  // namespace base
