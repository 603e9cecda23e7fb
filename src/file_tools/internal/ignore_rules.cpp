/*
 * Turns lines of gitignore syntax into RE2 expressions and judges relative paths by the last rule
 * that fits. The parser sends each line through the translator, compiles what comes back and
 * stores it in line order, an order that carries precedence because matching walks it from the
 * end. Translation works byte by byte, which the Latin-1 compile option matches.
 */
#include "file_tools/internal/ignore_rules.h"

#include <re2/re2.h>

#include <optional>

namespace file_tools::internal {

namespace {

void append_literal(std::string& out, char c) { out += RE2::QuoteMeta(std::string_view(&c, 1)); }

// "[...]" at `i` (on the "["): appends the class and moves `i` past it; false when unclosed.
bool append_class(std::string_view p, std::size_t& i, std::string& out) {
  std::size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negated = true;
    ++j;
  }
  std::string body;
  bool first = true;
  // A "]" in first place is a member, not the end: "[]a]" becomes "[\]a]".
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    char c = p[j];
    if (c == '\\' && j + 1 < p.size()) c = p[++j];
    // A "-" stays a range operator only between two members; in "[a-]" it falls through and is
    // escaped.
    if (c == '-' && !body.empty() && j + 1 < p.size() && p[j + 1] != ']') {
      body += '-';
      ++j;
      continue;
    }
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') body += '\\';
    body += c;
    ++j;
  }
  // Neither `out` nor `i` has changed yet, so the caller can still take the "[" as a literal.
  if (j >= p.size()) return false;
  // A class never matches the separator.
  out += negated ? "[^/" : "[";
  out += body;
  out += ']';
  i = j + 1;
  return true;
}

}  // namespace

base::Result<std::optional<TranslatedRule>> translate_rule(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::optional<TranslatedRule>{};
  // Trailing blanks go unless escaped.
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ' && !(end >= 2 && line[end - 2] == '\\')) --end;
  line = line.substr(0, end);
  TranslatedRule rule;
  if (!line.empty() && line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    rule.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  if (line.empty()) return std::optional<TranslatedRule>{};
  // Tested after the trailing "/" is gone but before the leading one is: "build/" matches at any
  // depth, "/build" only at the top.
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  std::string re = anchored ? "" : "(?:.*/)?";
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < line.size() && line[run] == '*') ++run;
      const bool whole = run - i >= 2 && (i == 0 || line[i - 1] == '/') && (run == line.size() || line[run] == '/');
      if (whole && run < line.size()) {
        re += "(?:.*/)?";
        i = run + 1;
      } else if (whole) {
        re += ".*";
        i = run;
      } else {
        re += "[^/]*";
        i = run;
      }
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (c == '[') {
      if (!append_class(line, i, re)) {
        append_literal(re, '[');
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 == line.size()) return base::fail("trailing backslash");
      append_literal(re, line[i + 1]);
      i += 2;
    } else {
      append_literal(re, c);
      ++i;
    }
  }
  // Carries no anchors of its own; match relies on FullMatch to cover the entire path.
  rule.regex = std::move(re);
  return std::optional<TranslatedRule>{std::move(rule)};
}

base::Result<IgnoreRules> IgnoreRules::parse(std::string_view text, BadLines bad) {
  IgnoreRules out;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // paths are bytes
  options.set_dot_nl(true);
  options.set_log_errors(false);
  std::size_t start = 0;
  // With `<=`, a final line without a line feed ends the loop, and the empty rest after a last
  // line feed yields no rule.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    auto rule = translate_rule(line);
    if (!rule) {
      if (bad == BadLines::Refuse) return base::fail(rule.error());
      continue;
    }
    if (!*rule) continue;
    auto re = std::make_shared<const RE2>((*rule)->regex, options);
    // A line can translate and still not compile, such as the reversed range "[z-a]".
    if (!re->ok()) {
      if (bad == BadLines::Refuse) return base::fail(re->error());
      continue;
    }
    out.rules_.push_back({(*rule)->negated, (*rule)->dir_only, std::move(re)});
  }
  return out;
}

// After "*.log" and "!keep.log", "a/keep.log" meets the negated rule first and is whitelisted. A
// rule "build/" fits the folder itself, not "build/x", so callers must test folders too.
IgnoreMatch IgnoreRules::match(std::string_view rel, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (RE2::FullMatch(rel, *it->re)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

bool IgnoreRules::has_positive() const {
  for (const Rule& r : rules_)
    if (!r.negated) return true;
  return false;
}

}  // namespace file_tools::internal
