/*
 * Finds the passage an edit means and builds the text that replaces it. resolve_edit goes from
 * strict to tolerant: the exact text, the text without line-number prefixes, a match with folded
 * quotes, and last a match of whole lines that ignores outer white space. The tolerant passes use
 * carry_quotes to keep the file's typographic quotes in the replacement, and report several
 * matches or a quote conflict instead of choosing. TextShape and normalize_to_lf convert between a
 * file's line ends and the plain "\n" the line functions split at, and closest_passage_hint
 * describes a near miss. Nothing here keeps state between calls.
 */
#include "file_tools/internal/edit_engine.h"
#include <algorithm>
#include <variant>

#include "base/utf8.h"

namespace file_tools {
namespace {

using U32 = std::u32string;

// One char32_t per character, so a typographic quote and its straight form take one index each and
// strings can be compared position by position. Malformed input becomes U+FFFD.
U32 decode(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto step = base::decode_utf8_step(s, i);
    if (step.length == 0) break;
    out.push_back(step.scalar.value_or(0xFFFD));
    i += step.length;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::append_utf8(out, c);
  return out;
}

bool is_blank(std::string_view s) { return base::trim_unicode_white_space(s).empty(); }

// The leading white space as a view into `line`; a blank line counts as indentation from end to
// end.
std::string_view indentation(std::string_view line) {
  std::string_view t = base::trim_unicode_white_space(line);
  return t.empty() ? line : line.substr(0, static_cast<std::size_t>(t.data() - line.data()));
}

bool is_typographic_quote(char32_t c) { return c >= 0x2018 && c <= 0x201F; }
bool is_straight_quote(char32_t c) { return c == U'\'' || c == U'"'; }
char32_t fold_quote(char32_t c) {
  if (c >= 0x2018 && c <= 0x201B) return U'\'';
  if (c >= 0x201C && c <= 0x201F) return U'"';
  return c;
}

// Looks for the UTF-8 form directly: U+2018 to U+201F are the bytes E2 80 98 to E2 80 9F.
bool has_typographic_quote(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9F)
      return true;
  return false;
}

bool has_straight_quote(std::string_view s) { return s.find_first_of("'\"") != std::string_view::npos; }

// Each folded quote shrinks from three bytes to one, so offsets in the result are not offsets in
// `s`: a quoted letter goes from 7 bytes to 3. quote_pass maps them back.
std::string fold_quotes(std::string_view s) {
  if (!has_typographic_quote(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80') {
      auto third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        out.push_back('\'');
        i += 2;
        continue;
      }
      if (third >= 0x9C && third <= 0x9F) {
        out.push_back('"');
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Returns at least one line, and text ending in "\n" yields a last empty one: "a\n" gives "a" and
// "". The views point into `s`; whole_line_pass computes line offsets from their addresses.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find('\n', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Counts without overlap: "aa" occurs once in "aaa". An empty needle has no occurrences; the early
// return also keeps the loop from standing still.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  if (needle.empty()) return at;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    at.push_back(pos);
    pos += needle.size();
  }
  return at;
}

// `pattern` with each straight quote taken from `file` where the file has the typographic quote
// that folds to it; both have the same number of characters.
U32 take_file_quotes(const U32& pattern, const U32& file) {
  U32 out = pattern;
  for (std::size_t i = 0; i < out.size() && i < file.size(); ++i)
    if (is_straight_quote(out[i]) && is_typographic_quote(file[i]) && fold_quote(file[i]) == out[i]) out[i] = file[i];
  return out;
}

std::size_t count_lf(std::string_view s) { return static_cast<std::size_t>(std::ranges::count(s, '\n')); }

struct Add {
  std::string prefix;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string prefix;
  bool operator==(const Remove&) const = default;
};
using IndentShift = std::variant<Add, Remove>;

// Moves each line by the shift measured in the file. Add leaves blank lines alone, so no trailing
// white space appears. Remove takes off the whole prefix, or all of a shallower indentation that
// begins it: with four spaces to remove, "  x" becomes "x", while a line indented by a tab stays
// as it is.
std::string reindent(std::string_view text, const IndentShift& shift) {
  const std::string& p = std::visit([](const auto& s) -> const std::string& { return s.prefix; }, shift);
  if (p.empty()) return std::string(text);
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    if (std::holds_alternative<Add>(shift)) {
      if (!is_blank(line)) out += p;
      out += line;
    } else if (line.starts_with(p)) {
      out += line.substr(p.size());
    } else if (std::string_view indent = indentation(line); std::string_view(p).starts_with(indent)) {
      out += line.substr(indent.size());
    } else {
      out += line;
    }
  }
  return out;
}

// Carries the strings as the caller sent them. Returned without further fields set, it means that
// no match was found.
ResolvedEdit outcome(std::string_view old_str, std::string_view new_str) {
  ResolvedEdit r;
  r.found = std::string(old_str);
  r.replacement = std::string(new_str);
  return r;
}

// Describes a single tolerant match: `start` and `end` are byte offsets into `text`, with `end`
// exclusive, and the line numbers count from 1. `found` is the file's own wording, which may
// differ from what was sent.
ResolvedEdit tolerant_outcome(std::string_view text, std::string replacement, std::size_t start, std::size_t end,
                              std::size_t first_line, std::size_t last_line, bool stripped) {
  ResolvedEdit r;
  r.found = std::string(text.substr(start, end - start));
  r.replacement = replacement;
  r.tolerant = TolerantMatch{std::move(replacement), start, end, first_line, last_line};
  r.match_count = 1;
  r.line_numbers_stripped = stripped;
  return r;
}

// The match with typographic quotes folded to plain ones, tried once neither the text as sent nor the
// text without line-number prefixes occurs; nullopt to go on with the whole-line pass.
std::optional<ResolvedEdit> quote_pass(std::string_view text, std::string_view o, std::string_view n,
                                       std::string_view old_str, std::string_view new_str, bool stripped) {
  if (!has_typographic_quote(text) && !has_typographic_quote(o)) return std::nullopt;
  const std::string folded_text = fold_quotes(text);
  const std::string folded_old = fold_quotes(o);
  const auto at = occurrences(folded_text, folded_old);
  if (at.empty()) return std::nullopt;
  // Several folded matches leave the target open, so only their number is reported.
  if (at.size() >= 2) {
    ResolvedEdit r = outcome(old_str, new_str);
    r.tolerant_count = at.size();
    return r;
  }
  // Folded offsets back to the text: a typographic quote is three bytes there, one folded.
  auto map_back = [&](std::size_t folded) {
    // Walks both offsets forward together until the folded one is reached. For a quoted letter
    // with typographic quotes, folded offset 3 maps to text offset 3 + 1 + 3 = 7.
    std::size_t f = 0, t = 0;
    while (f < folded && t < text.size()) {
      auto step = base::decode_utf8_step(text, t);
      std::size_t len = step.length == 0 ? 1 : step.length;
      f += (step.scalar && is_typographic_quote(*step.scalar)) ? 1 : len;
      t += len;
    }
    return t;
  };
  const std::size_t start = map_back(at[0]);
  const std::size_t end = map_back(at[0] + folded_old.size());
  const std::string_view passage = text.substr(start, end - start);
  // The searched text with the quote forms of the file; carry_quotes compares it with `o` to see
  // which quotes differ.
  const std::string in_file = encode(take_file_quotes(decode(o), decode(passage)));
  auto carried = carry_quotes(o, in_file, n);
  if (!carried) {
    ResolvedEdit r = outcome(old_str, new_str);
    r.quote_conflict = true;
    return r;
  }
  // Line ends at the close of the passage are left out of the count, otherwise the range would
  // include the line after it.
  const std::size_t first_line = 1 + count_lf(text.substr(0, start));
  std::string_view body = passage;
  while (body.ends_with('\n')) body.remove_suffix(1);
  return tolerant_outcome(text, std::move(*carried), start, end, first_line, first_line + count_lf(body), stripped);
}

// Finds the one indentation change that turns the pattern's lines into the file's lines at `s`.
// The shorter indentation must be the end of the longer: four spaces in the file against two in
// the pattern give Add of two, the reverse gives Remove of two. A tab against spaces gives
// nullopt, as do lines that need different shifts.
std::optional<IndentShift> window_shift(const std::vector<std::string_view>& file_lines,
                                        const std::vector<std::string_view>& pattern, std::size_t s) {
  std::optional<IndentShift> shift;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::string_view f = file_lines[s + i], p = pattern[i];
    if (is_blank(f) || is_blank(p)) continue;
    std::string_view x = indentation(f), y = indentation(p);
    IndentShift here;
    if (x.ends_with(y))
      here = Add{std::string(x.substr(0, x.size() - y.size()))};
    else if (y.ends_with(x))
      here = Remove{std::string(y.substr(0, y.size() - x.size()))};
    else
      return std::nullopt;
    if (shift && *shift != here) return std::nullopt;
    shift = std::move(here);
  }
  // With only blank pairs there is nothing to measure, and the empty Add leaves the text as it is.
  return shift ? *shift : IndentShift{Add{}};
}

ResolvedEdit whole_line_pass(std::string_view text, std::string_view o, std::string_view n, std::string_view old_str,
                             std::string_view new_str, bool stripped) {
  // A final "\n" is cut before splitting, since it would add an empty line to the pattern; the
  // window check below asks for it separately.
  const bool ends_lf = o.ends_with('\n');
  const auto pattern = split_lines(ends_lf ? o.substr(0, o.size() - 1) : o);
  const auto file_lines = split_lines(text);
  if (pattern.size() > kMaxPatternLines || file_lines.size() < pattern.size()) return outcome(old_str, new_str);
  std::vector<std::size_t> line_start(file_lines.size());
  for (std::size_t i = 0; i < file_lines.size(); ++i)
    line_start[i] = static_cast<std::size_t>(file_lines[i].data() - text.data());
  // Lines are compared without outer white space and with plain quotes. Normalizing them once up
  // front saves repeating it for each window.
  auto normal = [](std::string_view l) { return fold_quotes(base::trim_unicode_white_space(l)); };
  std::vector<std::string> norm_pattern, norm_file;
  for (auto l : pattern) norm_pattern.push_back(normal(l));
  for (auto l : file_lines) norm_file.push_back(normal(l));

  struct Window {
    std::size_t s, start, end;
    IndentShift shift;
  };
  std::vector<Window> found;
  // Stops at the second window: one more match already makes the edit ambiguous, so the count of 2
  // reported below means two or more.
  for (std::size_t s = 0; s + pattern.size() <= file_lines.size() && found.size() < 2; ++s) {
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) same = norm_file[s + i] == norm_pattern[i];
    if (!same) continue;
    auto shift = window_shift(file_lines, pattern, s);
    if (!shift) continue;
    const std::size_t last = s + pattern.size() - 1;
    std::size_t end = line_start[last] + file_lines[last].size();
    if (ends_lf) {
      // The pattern ends with a line end but the file's last line has none, so this window does
      // not match. Otherwise `end` takes in the "\n".
      if (last + 1 >= file_lines.size()) continue;
      end += 1;
    }
    found.push_back({s, line_start[s], end, std::move(*shift)});
  }
  if (found.empty()) return outcome(old_str, new_str);
  if (found.size() >= 2) {
    ResolvedEdit r = outcome(old_str, new_str);
    r.tolerant_count = 2;
    return r;
  }
  const Window& w = found[0];
  // Rebuilds the pattern with its own outer white space and only the quotes of the file, so that
  // carry_quotes sees no differences but quotes. The indentation is shifted afterwards by
  // reindent.
  std::string in_file;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    std::string_view p = pattern[i];
    std::string_view p_trim = base::trim_unicode_white_space(p);
    std::string_view f_trim = base::trim_unicode_white_space(file_lines[w.s + i]);
    if (i) in_file.push_back('\n');
    in_file += indentation(p);
    in_file += encode(take_file_quotes(decode(p_trim), decode(f_trim)));
    in_file += p.substr(static_cast<std::size_t>(p_trim.data() - p.data()) + p_trim.size());
  }
  if (ends_lf) in_file.push_back('\n');
  auto carried = carry_quotes(o, in_file, n);
  if (!carried) {
    ResolvedEdit r = outcome(old_str, new_str);
    r.quote_conflict = true;
    return r;
  }
  return tolerant_outcome(text, reindent(*carried, w.shift), w.start, w.end, w.s + 1, w.s + pattern.size(), stripped);
}

bool contains_straight_quote(std::u32string_view s) { return std::ranges::any_of(s, is_straight_quote); }

std::vector<U32> split32(std::string_view s) {
  std::vector<U32> out;
  for (auto line : split_lines(s)) out.push_back(decode(line));
  return out;
}

}  // namespace

// Chooses CRLF when at least half of the line ends are CRLF: one of two is enough, one of three is
// not. Without a line end, line_ending keeps its default.
TextShape TextShape::of(std::string_view raw) {
  TextShape shape;
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    ++lf;
    if (i > 0 && raw[i - 1] == '\r') ++crlf;
  }
  if (lf > 0 && 2 * crlf >= lf) shape.line_ending = "\r\n";
  shape.bom = raw.starts_with("\xEF\xBB\xBF");
  return shape;
}

// Expects text without a byte-order mark and with plain "\n"; both are put in without looking for
// existing ones. A file with mixed line ends comes out uniform.
std::string TextShape::render(std::string_view lf_text) const {
  std::string out;
  out.reserve(lf_text.size() + (bom ? 3 : 0));
  if (bom) out += "\xEF\xBB\xBF";
  if (line_ending == "\n") {
    out += lf_text;
    return out;
  }
  for (char c : lf_text) {
    if (c == '\n')
      out += line_ending;
    else
      out.push_back(c);
  }
  return out;
}

// Drops "\r" only directly before "\n"; a lone one stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string normalize_to_lf(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

// Replaces the bytes from `start` up to but not including `end`; needs start <= end <=
// text.size().
std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start)).append(replacement).append(text.substr(end));
  return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  return occurrences(text, needle).size();
}

// The positions are collected from the original text first, so inserted text is not searched again
// and replacing "a" with "aa" ends normally.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at : occurrences(text, needle)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string replace_first(std::string_view text, std::string_view needle, std::string_view with) {
  auto at = text.find(needle);
  // find reports an empty needle at position 0; without this test the replacement would be put in
  // front of the text.
  if (at == std::string_view::npos || needle.empty()) return std::string(text);
  return splice(text, at, at + needle.size(), with);
}

// Accepts optional blanks or tabs, at least one digit and the arrow. What follows the arrow is
// kept untouched, so the line's own indentation survives.
std::optional<std::string> strip_line_number_prefix(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  constexpr std::string_view kArrow = "\xE2\x86\x92";  // →
  if (line.substr(i, kArrow.size()) != kArrow) return std::nullopt;
  return std::string(line.substr(i + kArrow.size()));
}

// All or nothing: one line without a prefix gives nullopt, so ordinary text is not stripped in
// part. The final "\n" is set aside first, as the empty line after it has no prefix.
std::optional<std::string> strip_line_number_prefixes(std::string_view text) {
  const bool final_lf = text.ends_with('\n');
  if (final_lf) text.remove_suffix(1);
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    auto stripped = strip_line_number_prefix(line);
    if (!stripped) return std::nullopt;
    if (!first) out.push_back('\n');
    first = false;
    out += *stripped;
  }
  if (final_lf) out.push_back('\n');
  return out;
}

// Gives the new text the quote forms the file uses wherever it repeats the old text. `old_in_file`
// must have the lines of `old_str` with equal lengths and differ in quotes only, since both are
// read by the same indexes. nullopt means a straight quote in the new text could stand for either
// form.
std::optional<std::string> carry_quotes(std::string_view old_str, std::string_view old_in_file,
                                        std::string_view new_str) {
  if (old_str == old_in_file) return std::string(new_str);
  if (!has_straight_quote(new_str)) return std::string(new_str);
  const auto o = split32(old_str), f = split32(old_in_file), n = split32(new_str);
  std::size_t p = 0;
  while (p < o.size() && p < n.size() && o[p] == n[p]) ++p;
  std::size_t q = 0;
  // Limits the common end to what the common beginning left over, so no line is counted in both.
  const std::size_t q_max = std::min(o.size(), n.size()) - p;
  while (q < q_max && o[o.size() - 1 - q] == n[n.size() - 1 - q]) ++q;
  std::vector<U32> result(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(p));
  const std::size_t o_mid_end = o.size() - q, n_mid_end = n.size() - q;
  // With as many new lines as old ones in the changed middle, they are paired by position and
  // compared character by character.
  if (o_mid_end - p == n_mid_end - p) {
    for (std::size_t j = p; j < o_mid_end; ++j) {
      const U32 &ol = o[j], &fl = f[j], &nl = n[j];
      // The file has no quotes of its own on this line, so the new line is taken as sent.
      if (ol == fl) {
        result.push_back(nl);
        continue;
      }
      std::size_t l = 0;
      while (l < ol.size() && l < nl.size() && ol[l] == nl[l]) ++l;
      std::size_t w = 0;
      const std::size_t w_max = std::min(ol.size(), nl.size()) - l;
      while (w < w_max && ol[ol.size() - 1 - w] == nl[nl.size() - 1 - w]) ++w;
      // Only the part between the common beginning and end is in doubt. If hi becomes yo inside
      // typographic quotes, the quotes lie outside it and come from the file. If the double quotes
      // themselves become single ones, the old part differs from the file and the new part has
      // straight quotes, so the edit is given up.
      bool differs = false;
      for (std::size_t c = l; c < ol.size() - w && !differs; ++c) differs = ol[c] != fl[c];
      const std::u32string_view changed = std::u32string_view(nl).substr(l, nl.size() - w - l);
      if (differs && contains_straight_quote(changed)) return std::nullopt;
      U32 line(fl.substr(0, l));
      line += changed;
      line += fl.substr(ol.size() - w);
      result.push_back(std::move(line));
    }
  } else {
    // The number of lines changed, so positions no longer pair up; a new line takes the file's
    // form only if an identical old line exists in the middle.
    auto in_new_mid = [&](const U32& line) {
      return std::find(n.begin() + static_cast<std::ptrdiff_t>(p), n.begin() + static_cast<std::ptrdiff_t>(n_mid_end),
                       line) != n.begin() + static_cast<std::ptrdiff_t>(n_mid_end);
    };
    // True once an old line with the file's own quotes has no identical line in the new middle. A
    // new line with straight quotes may then be its edited form, and that cannot be decided.
    bool touched = false;
    for (std::size_t j = p; j < o_mid_end && !touched; ++j) touched = o[j] != f[j] && !in_new_mid(o[j]);
    for (std::size_t k = p; k < n_mid_end; ++k) {
      const U32& nl = n[k];
      std::optional<std::size_t> first;
      for (std::size_t j = p; j < o_mid_end; ++j) {
        if (o[j] != nl) continue;
        if (!first)
          first = j;
        else if (f[j] != f[*first])
          return std::nullopt;
      }
      if (first)
        result.push_back(f[*first]);
      else if (touched && contains_straight_quote(nl))
        return std::nullopt;
      else
        result.push_back(nl);
    }
  }
  for (std::size_t j = o.size() - q; j < o.size(); ++j) result.push_back(f[j]);
  std::string out;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) out.push_back('\n');
    out += encode(result[i]);
  }
  return out;
}

// Each step runs only if the one before found nothing, so a literal match wins over a tolerant
// one. Several literal matches are not an error here; match_count passes them on. An empty
// `old_str` ends as no match.
ResolvedEdit resolve_edit(std::string_view text, std::string_view old_str, std::string_view new_str) {
  if (auto n = count_occurrences(text, old_str); n > 0) {
    ResolvedEdit r = outcome(old_str, new_str);
    r.match_count = n;
    return r;
  }
  std::string o(old_str), nw(new_str);
  bool stripped = false;
  // Text made only of prefixes strips to nothing and is not searched for. The new text is stripped
  // only if all its lines have a prefix, and is otherwise used as sent.
  if (auto s = strip_line_number_prefixes(old_str); s && !s->empty()) {
    std::string r0 = strip_line_number_prefixes(new_str).value_or(std::string(new_str));
    if (auto n = count_occurrences(text, *s); n > 0) {
      ResolvedEdit r;
      r.found = std::move(*s);
      r.replacement = std::move(r0);
      r.match_count = n;
      r.line_numbers_stripped = true;
      return r;
    }
    o = std::move(*s);
    nw = std::move(r0);
    stripped = true;
  }
  // The tolerant passes copy and compare the whole text, hence the size limit. Blank search text
  // would fit any blank line.
  if (text.size() > kTolerantTextLimit || is_blank(o)) return outcome(old_str, new_str);
  if (auto q = quote_pass(text, o, nw, old_str, new_str, stripped)) return *q;
  return whole_line_pass(text, o, nw, old_str, new_str, stripped);
}

// Sorted pairs of neighbouring characters, duplicates kept, as dice_similarity needs them. Only
// the first 300 characters count, so a long line costs at most 299 pairs.
Bigrams similarity_bigrams(std::string_view text) {
  U32 chars = decode(base::trim_unicode_white_space(text));
  if (chars.size() > 300) chars.resize(300);
  Bigrams pairs;
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) pairs.emplace_back(chars[i], chars[i + 1]);
  std::ranges::sort(pairs);
  return pairs;
}

// Walks two sorted lists once and counts equal pairs. "abc" and "abd" share one of two pairs each,
// which gives 2 * 1 / 4 = 0.5. Empty lists are handled first to avoid dividing by zero.
double dice_similarity(const Bigrams& a, const Bigrams& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t i = 0, j = 0, shared = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++shared;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return 2.0 * static_cast<double>(shared) / static_cast<double>(a.size() + b.size());
}

// Cuts by characters, not bytes, so none is split. A line of exactly 250 characters stays whole
// and gets no ellipsis.
std::string clip_match_line(std::string_view line) {
  std::size_t at = 0, chars = 0;
  while (at < line.size() && chars < 250) {
    auto step = base::decode_utf8_step(line, at);
    at += step.length == 0 ? line.size() - at : step.length;
    ++chars;
  }
  if (at >= line.size()) return std::string(line);
  return std::string(line.substr(0, at)) + "\xE2\x80\xA6";
}

// Takes the longest line of the searched text as anchor, finds file lines similar to it, and
// scores the whole passage around the best ones. Returns an empty string when nothing is close
// enough.
std::string closest_passage_hint(std::string_view text, std::string_view old_str) {
  if (text.size() > kTolerantTextLimit) return {};
  std::string needle_text = strip_line_number_prefixes(old_str).value_or(std::string(old_str));
  while (needle_text.ends_with('\n')) needle_text.pop_back();
  const auto needle = split_lines(needle_text);
  std::size_t anchor = 0, anchor_len = 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    std::size_t len = base::utf8_scalar_count(base::trim_unicode_white_space(needle[i]));
    // ">=" lets the last of several equally long lines become the anchor.
    if (len >= anchor_len) {
      anchor = i;
      anchor_len = len;
    }
  }
  // A single character forms no pair, so there would be nothing to compare.
  if (anchor_len < 2) return {};
  const auto file_lines = split_lines(text);
  const Bigrams anchor_pairs = similarity_bigrams(needle[anchor]);
  struct Candidate {
    double score;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < file_lines.size(); ++i) {
    if (is_blank(file_lines[i])) continue;
    double score = dice_similarity(similarity_bigrams(file_lines[i]), anchor_pairs);
    if (score > 0) candidates.push_back({score, i});
  }
  // The stable sort keeps file order among equal scores. Only the best 12 get the costlier
  // comparison of all lines.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() > 12) candidates.resize(12);
  std::optional<std::size_t> best_start;
  double best = -1;
  for (const auto& c : candidates) {
    // Places the passage so that the anchor falls on the candidate: index 10 with anchor 2 starts
    // at 8. Near the top of the file the start is held at 0.
    const std::size_t start = c.index >= anchor ? c.index - anchor : 0;
    double sum = 0;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      if (start + i >= file_lines.size()) continue;
      std::string_view f = base::trim_unicode_white_space(file_lines[start + i]),
                       n = base::trim_unicode_white_space(needle[i]);
      sum += f == n ? 1.0 : dice_similarity(similarity_bigrams(f), similarity_bigrams(n));
    }
    // Divides by all searched lines, so lines beyond the end of the file count as 0 and lower the
    // score.
    const double mean = sum / static_cast<double>(needle.size());
    if (mean > best) {
      best = mean;
      best_start = start;
    }
  }
  if (!best_start || best < 0.4) return {};
  const std::size_t start = *best_start;
  // Shows at most 30 lines, and the text is then cut to 2048 bytes at a character boundary.
  const std::size_t stop = std::min(start + std::min<std::size_t>(needle.size(), 30), file_lines.size());
  std::string shown;
  for (std::size_t i = start; i < stop; ++i) {
    if (i > start) shown.push_back('\n');
    shown += std::to_string(i + 1) + "\xE2\x86\x92" + clip_match_line(file_lines[i]);
  }
  shown = std::string(base::utf8_cut_at_boundary(shown, 2048));
  return "\nThe most similar passage in the file is at lines " + std::to_string(start + 1) + "-" +
         std::to_string(stop) + " (the numbers are not part of the file):\n" + shown;
}

}  // namespace file_tools
