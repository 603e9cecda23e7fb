/*
 * Takes a shell line apart into words and works out what paths and programs those words may name,
 * without running anything. script_words removes quoting and splits the line; expand then fills in
 * the tilde and variable references of a word, brace_alternatives spells out a brace list, and
 * lexical and program_name reduce a word to a comparable form. The functions keep no state:
 * environment and working folder come in through the context. What can't be resolved stays in the
 * text as written.
 */
#include "workspace_access/command_words.h"

#include <unicode/utf8.h>

#include "base/ascii.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "workspace_access/path_segments.h"

namespace workspace_access {

namespace {

bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The byte length of the code point at `i` (1 for an invalid byte) and its value (-1 when invalid).
std::pair<std::size_t, UChar32> code_point_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto k = static_cast<std::int32_t>(i);
  UChar32 cp;
  U8_NEXT(s, k, n, cp);
  return {std::size_t(k) - i, cp};
}

// The length is 0 when no name character stands at `from`, which callers take as "no variable name
// here".
std::size_t name_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end - from;
}

}  // namespace

// Quotes join with the text around them, and a run of operator characters becomes one word: cat 'a
// b'>out gives cat, a b, > and out. An empty word, such as a bare pair of quotes, is not returned.
std::vector<std::string> script_words(std::string_view line, Dialect dialect) {
  const char escape = dialect == Dialect::Posix ? '\\' : '`';
  std::vector<std::string> out;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has no specified content, so it is cleared before the next word begins.
    word.clear();
  };
  // Appends the code point at `i` literally and steps past it.
  const auto take = [&](std::size_t& i) {
    const std::size_t len = code_point_at(line, i).first;
    word.append(line.substr(i, len));
    i += len;
  };
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      // Nothing is an escape inside single quotes. Without a closing quote, the rest of the line
      // belongs to the word.
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      word.append(line.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else if (c == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == escape) {
          // The escape itself is dropped and the code point after it is taken whole, so an escaped
          // quote doesn't end the string. An escape at the very end of the line adds nothing.
          if (++i < line.size()) take(i);
        } else {
          word += line[i++];
        }
      }
      if (i < line.size()) ++i;
    } else if (c == escape) {
      // Has to be tested before the backtick branch further down, because in the other dialect the
      // backtick is the escape.
      if (++i < line.size()) take(i);
    } else if (is_operator_char(c)) {
      end_word();
      std::size_t end = i;
      while (end < line.size() && is_operator_char(line[end])) ++end;
      out.emplace_back(line.substr(i, end - i));
      i = end;
    } else if (c == '`') {  // POSIX: a command substitution's words come out as words of their own
      end_word();
      ++i;
    } else {
      auto [len, cp] = code_point_at(line, i);
      // An invalid byte has a negative value and is kept in the word unchanged instead of being
      // taken for a separator.
      if (cp >= 0 && base::is_unicode_white_space(char32_t(cp))) {
        end_word();
      } else {
        word.append(line.substr(i, len));
      }
      i += len;
    }
  }
  end_word();
  return out;
}

// An empty word is no operator, though the loop alone would let it through.
bool is_operator(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!is_operator_char(c)) return false;
  return true;
}

std::optional<std::string> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME")) return home;
  return env("USERPROFILE");
}

namespace {

// The order matters: the working folder overrides any PWD variable when `pwd` asks for it, then
// the name counts as written, then in upper case, so "path" finds PATH. "home" falls back to
// USERPROFILE last.
std::optional<std::string> resolve(std::string_view name, const ExpandContext& context, PwdSource pwd) {
  if (pwd == PwdSource::WorkingFolder && base::ascii_iequals(name, "pwd")) return context.cwd;
  if (auto value = context.env(name)) return value;
  if (auto value = context.env(base::ascii_upper(name))) return value;
  if (base::ascii_iequals(name, "home")) return context.env("USERPROFILE");
  return std::nullopt;
}

std::string expand_tilde(std::string_view word, const ExpandContext& context, PwdSource pwd) {
  if (!word.starts_with('~')) return std::string(word);
  const std::string_view rest = word.substr(1);
  if (rest.empty() || rest[0] == '/' || rest[0] == '\\') {
    auto home = home_folder(context.env);
    return home ? *home + std::string(rest) : std::string(word);
  }
  if (rest[0] == '+') {
    const std::string base = pwd == PwdSource::WorkingFolder ? context.cwd : context.env("PWD").value_or("");
    return base + std::string(rest.substr(1));
  }
  // The previous folder isn't known here. The placeholder passes through expand like any other
  // reference and stays visible in the result unless the environment defines that name.
  if (rest[0] == '-') return "${__UNKNOWN__}" + std::string(rest.substr(1));
  // "~name" is taken as a sibling of the own home folder: with home "/home/ann", "~bob/x" becomes
  // "/home/bob/x".
  auto home = home_folder(context.env);
  if (!home) return std::string(word);
  auto parent = base::parent_path(*home);
  if (!parent) return std::string(word);
  std::string out = parent->native();
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(rest);
}

}  // namespace

// Goes over the word once, left to right. Values put in by `substitute` are not scanned again, so
// a value containing "$" can't set off further expansion; the text that replaced a tilde is
// scanned.
std::string expand(std::string_view raw, const ExpandContext& context, PwdSource pwd) {
  const std::string word = expand_tilde(raw, context, pwd);
  const std::string_view s = word;
  std::string out;
  std::size_t i = 0;
  // Replaces the reference [i, end) by the value of `name` when it resolves.
  const auto substitute = [&](std::string_view name, std::size_t end) {
    if (auto value = resolve(name, context, pwd)) {
      out += *value;
      i = end;
      return true;
    }
    return false;
  };
  while (i < s.size()) {
    const char c = s[i];
    bool replaced = false;
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      const std::size_t close = s.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = s.substr(i + 2, close - i - 2);
        if (name.starts_with("env:")) name.remove_prefix(4);
        replaced = substitute(name, close + 1);
      }
    } else if (c == '$' && base::ascii_iequals(s.substr(i + 1, 4), "env:")) {
      const std::size_t run = name_run(s, i + 5);
      replaced = run > 0 && substitute(s.substr(i + 5, run), i + 5 + run);
    } else if (c == '$') {
      const std::size_t run = name_run(s, i + 1);
      replaced = run > 0 && substitute(s.substr(i + 1, run), i + 1 + run);
    } else if (c == '%') {
      const std::size_t close = s.find('%', i + 1);
      // Everything between the signs must be name characters, so "5% of 10%" and "%%" stay as they
      // are.
      if (close != std::string_view::npos && close > i + 1 && name_run(s, i + 1) == close - i - 1)
        replaced = substitute(s.substr(i + 1, close - i - 1), close + 1);
    }
    // Only the one character is copied when a reference fails, so a later reference can still
    // start inside it: in "%A%B%" with A unknown, "%B%" is tried next.
    if (!replaced) out += s[i++];
  }
  return out;
}

// Spells out the first brace group only: "a{b,c}d" gives "abd" and "acd", while a second group is
// left standing in each result. Without a comma the word comes back whole, which leaves "${HOME}"
// alone. An empty alternative counts, so "x{,y}" gives "x" and "xy".
std::vector<std::string> brace_alternatives(std::string_view word) {
  const std::size_t open = word.find('{');
  const std::size_t close = open == std::string_view::npos ? open : word.find('}', open + 1);
  if (close == std::string_view::npos) return {std::string(word)};
  const std::string_view inner = word.substr(open + 1, close - open - 1);
  if (inner.find(',') == std::string_view::npos) return {std::string(word)};
  const std::string_view before = word.substr(0, open), after = word.substr(close + 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? inner.size() : comma;
    out.push_back(std::string(before).append(inner.substr(start, end - start)).append(after));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string lexical(std::string_view path) {
  return workspace_access::lexically_normal(std::filesystem::path(path)).native();
}

// Folds the word before the suffix test, which matches only a lower-case ".exe". A word without a
// last component gives an empty string.
std::string program_name(std::string_view word) {
  auto name = base::last_name(std::filesystem::path(workspace_access::fold_component(word)));
  if (!name) return {};
  if (name->ends_with(".exe")) name->resize(name->size() - 4);
  return *name;
}

}  // namespace workspace_access
