#include "base/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/component_path.h"

namespace base {

namespace {

// One unit of `text` at `i`, advancing `i`. Invalid UTF-8 is taken byte by byte, so it still matches
// "?" and itself.
template <bool kLowerAscii>
char32_t next_unit(std::string_view text, std::size_t& i, GlobUnit unit) {
  auto b = static_cast<unsigned char>(text[i]);
  if (unit == GlobUnit::Byte || b < 0x80) {
    ++i;
    if constexpr (kLowerAscii) {
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
    }
    return b;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > text.size()) {
    ++i;
    return 0xDC00 + b;  // a lone surrogate value: never a real scalar, so never confused with one
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xDC00 + b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view raw, const GlobOptions& options) {
  Glob glob;
  glob.pattern_ = std::string(raw);
  glob.options_ = options;
  const std::string folded = options.fold ? options.fold(raw) : std::string();
  const std::string_view pattern = options.fold ? std::string_view(folded) : raw;
  const auto unit = [&](std::size_t& i) { return next_unit<false>(pattern, i, options.unit); };
  glob.segments_.emplace_back();
  for (std::size_t i = 0; i < pattern.size();) {
    Segment& tokens = glob.segments_.back();
    const char c = pattern[i];
    if (c == '/' && options.slash == GlobSlash::Separator) {
      ++i;
      glob.segments_.emplace_back();
    } else if (c == '*' && options.stars == GlobStars::Component && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      std::size_t end = i;
      while (end < pattern.size() && pattern[end] == '*') ++end;
      const bool starts = i == 0 || pattern[i - 1] == '/';
      const bool ends = end == pattern.size() || pattern[end] == '/';
      if (!starts || !ends) return fail("invalid pattern " + glob.pattern_ + ": \"**\" must be a whole path component");
      if (end < pattern.size()) {
        tokens.push_back({Kind::AnyDirs});
        glob.has_any_dirs_ = true;
        i = end + 1;
      } else {
        tokens.push_back({Kind::AnyRun});
        i = end;
      }
    } else if (c == '*') {
      ++i;
      // Consecutive stars mean the same as one; folding them keeps matching linear in practice.
      if (tokens.empty() || tokens.back().kind != Kind::AnyRun) tokens.push_back({Kind::AnyRun});
    } else if (c == '?') {
      ++i;
      tokens.push_back({Kind::AnyOne});
    } else if (c == '\\') {
      if (++i == pattern.size()) return fail("invalid pattern " + glob.pattern_ + ": trailing escape");
      tokens.push_back({Kind::Literal, unit(i)});
    } else if (c == '[') {
      Token token{Kind::Class};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      bool first = true;
      while (j < pattern.size() && (first || pattern[j] != ']')) {
        first = false;
        const char32_t lo = unit(j);
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          token.ranges.emplace_back(lo, unit(j));
        } else {
          token.ranges.emplace_back(lo, lo);
        }
      }
      if (j >= pattern.size()) return fail("invalid pattern " + glob.pattern_ + ": unclosed [");
      tokens.push_back(std::move(token));
      i = j + 1;
    } else {
      tokens.push_back({Kind::Literal, unit(i)});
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

bool Glob::has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

bool Glob::token_matches(const Token& token, char32_t c) {
  switch (token.kind) {
    case Kind::Literal: return token.ch == c;
    case Kind::AnyOne: return true;
    case Kind::AnyRun:
    case Kind::AnyDirs: return false;
    case Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : token.ranges) in = in || (c >= lo && c <= hi);
      return in != token.negated;
    }
  }
  return false;
}

template <bool kLowerAscii>
bool Glob::segment_matches(const Segment& tokens, std::string_view text) const {
  // Greedy match with a single back-track point: the last star seen. Enough, because a later
  // star can always absorb whatever an earlier one would have (no "/" inside a segment here).
  std::size_t t = 0, p = 0;
  std::size_t star = std::string::npos, star_text = 0;
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == Kind::AnyRun) {
      star = p++;
      star_text = t;
      continue;
    }
    std::size_t after = t;
    const char32_t c = next_unit<kLowerAscii>(text, after, options_.unit);
    if (p < tokens.size() && token_matches(tokens[p], c)) {
      ++p;
      t = after;
    } else if (star != std::string::npos) {
      p = star + 1;
      next_unit<kLowerAscii>(text, star_text, options_.unit);
      t = star_text;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Kind::AnyRun) ++p;
  return p == tokens.size();
}

// With "**/" tokens the single back-track point no longer suffices; a table over (token, offset)
// keeps the match polynomial.
template <bool kLowerAscii>
bool Glob::segment_matches_dirs(const Segment& tokens, std::string_view text) const {
  const std::size_t n = text.size();
  // reach[t]: the tokens before p can consume exactly text[0, t).
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t t = 0; t <= n; ++t) {
      if (!reach[t]) continue;
      switch (token.kind) {
        case Kind::AnyRun:
          for (std::size_t u = t; u <= n; ++u) next[u] = 1;
          break;
        case Kind::AnyDirs:
          next[t] = 1;
          for (std::size_t u = t; u < n; ++u)
            if (text[u] == '/') next[u + 1] = 1;
          break;
        default:
          if (t < n) {
            std::size_t after = t;
            const char32_t c = next_unit<kLowerAscii>(text, after, options_.unit);
            if (token_matches(token, c)) next[after] = 1;
          }
      }
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

template <bool kLowerAscii>
bool Glob::matches_units(std::string_view text) const {
  if (options_.slash == GlobSlash::Plain) {
    if (has_any_dirs_) return segment_matches_dirs<kLowerAscii>(segments_[0], text);
    return segment_matches<kLowerAscii>(segments_[0], text);
  }
  std::size_t start = 0;
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const std::size_t slash = text.find('/', start);
    const bool last = s + 1 == segments_.size();
    if (last != (slash == std::string_view::npos)) return false;
    const std::size_t end = last ? text.size() : slash;
    if (!segment_matches<kLowerAscii>(segments_[s], text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool Glob::matches(std::string_view text) const {
  if (!options_.fold) return matches_units<false>(text);
  // Names are nearly always ASCII: lower those on the fly instead of building a folded copy.
  if (is_ascii(text)) return matches_units<true>(text);
  return matches_units<false>(options_.fold(text));
}

Result<PathGlob> PathGlob::compile(std::string_view pattern, const GlobOptions& options) {
  PathGlob out;
  bool in_base = true;
  for (const Component& c : path_components(pattern)) {
    if (in_base && !Glob::has_wildcard(c.text)) {
      if (c.kind == ComponentKind::Root) {
        out.base_ = "/";
      } else {
        if (!out.base_.empty() && out.base_.back() != '/') out.base_ += '/';
        out.base_ += c.text;
      }
      continue;
    }
    in_base = false;
    if (c.text == "**") {
      if (out.parts_.empty() || !out.parts_.back().any_depth) out.parts_.push_back({true, {}});
      continue;
    }
    ASSIGN_OR_RETURN(Glob glob, Glob::compile(c.text, options));
    out.parts_.push_back({false, std::move(glob)});
  }
  return out;
}

class PathGlob::Walk {
 public:
  Walk(const PathGlob& glob, const GlobWalkHooks& hooks) : glob_(glob), hooks_(hooks), path_(glob.base_) {}

  GlobWalkStep run() {
    if (glob_.parts_.empty()) {
      struct stat st;
      if (::lstat(glob_.base_.empty() ? "." : glob_.base_.c_str(), &st) == 0) return match();
      return GlobWalkStep::Continue;
    }
    const int fd = ::open(glob_.base_.empty() ? "." : glob_.base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return GlobWalkStep::Continue;
    return folder(fd, 0);
  }

 private:
  enum class Follow : std::uint8_t { Links, NoLinks };

  GlobWalkStep match() {
    return hooks_.on_match ? hooks_.on_match(std::filesystem::path(path_)) : GlobWalkStep::Continue;
  }

  // Opens entry `name` of `dir` as a folder, or -1. Regular files and the like are told apart by
  // their entry type, saving the failing open.
  static int open_child(int dir, const char* name, unsigned char type, Follow follow) {
    if (type != DT_DIR && type != DT_UNKNOWN && !(type == DT_LNK && follow == Follow::Links)) return -1;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::NoLinks ? O_NOFOLLOW : 0);
    return ::openat(dir, name, flags);
  }

  // Reads folder `fd` (taking ownership) against part `i` and the parts after it.
  GlobWalkStep folder(int fd, std::size_t i) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return GlobWalkStep::Continue;
    }
    const std::size_t n = glob_.parts_.size();
    const Part& part = glob_.parts_[i];
    const std::size_t path_len = path_.size();
    GlobWalkStep step = GlobWalkStep::Continue;
    while (step == GlobWalkStep::Continue) {
      const dirent* entry = ::readdir(dir);
      if (!entry) break;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (hooks_.on_entry && hooks_.on_entry() == GlobWalkStep::Stop) {
        step = GlobWalkStep::Stop;
        break;
      }
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_ += name;
      if (part.any_depth) {
        // "**" at the end takes every entry; otherwise the entry may be the first one after it.
        if (i + 1 == n) {
          step = match();
        } else {
          step = entry_against(dirfd(dir), name, entry->d_type, i + 1);
        }
        if (step == GlobWalkStep::Continue) {
          const int child = open_child(dirfd(dir), name, entry->d_type, Follow::NoLinks);
          if (child >= 0) step = folder(child, i);
        }
      } else {
        step = entry_against(dirfd(dir), name, entry->d_type, i);
      }
      path_.resize(path_len);
    }
    ::closedir(dir);
    return step;
  }

  // Matches one entry (already on path_) against non-"**" part `i`; descends when more parts follow.
  GlobWalkStep entry_against(int dir, const char* name, unsigned char type, std::size_t i) {
    if (!glob_.parts_[i].glob.matches(name)) return GlobWalkStep::Continue;
    if (i + 1 == glob_.parts_.size()) return match();
    const int child = open_child(dir, name, type, Follow::Links);
    return child < 0 ? GlobWalkStep::Continue : folder(child, i + 1);
  }

  const PathGlob& glob_;
  const GlobWalkHooks& hooks_;
  std::string path_;
};

GlobWalkStep PathGlob::walk(const GlobWalkHooks& hooks) const { return Walk(*this, hooks).run(); }

}  // namespace base
