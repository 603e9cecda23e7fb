#include "web_fetch/internal/markdown.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/trim.h"
#include "base/utf8.h"

namespace web_fetch {

namespace {

// The scalar at `at` is Unicode white space; its length goes to `length`. Invalid bytes are
// no white space and count as one byte.
bool white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  // ASCII first: most of a page is, and its White_Space are the blank and tab to carriage return.
  if (const auto c = static_cast<unsigned char>(text[at]); c < 0x80) {
    length = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  const auto step = base::decode_utf8_step(text, at);
  length = step.length == 0 ? text.size() - at : step.length;
  return step.scalar && base::is_unicode_white_space(*step.scalar);
}

bool starts_with_white_space(std::string_view text) {
  std::size_t length = 0;
  return !text.empty() && white_space_at(text, 0, length);
}

bool ends_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  if (const auto c = static_cast<unsigned char>(text.back()); c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return base::trim_unicode_white_space_end(text).size() != text.size();
}

// Where the first white-space scalar at or after `from` starts; npos when none does.
std::size_t find_white_space(std::string_view text, std::size_t from) {
  std::size_t length = 0;
  for (std::size_t at = from; at < text.size(); at += length) {
    if (white_space_at(text, at, length)) return at;
  }
  return std::string_view::npos;
}

// The scalar that ends right before `at` is white space.
bool white_space_before(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && at - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t length = 0;
  return white_space_at(text, start, length) && start + length == at;
}

// The value of a numeric reference's name ("#169", "#xA9"): one optional "+", then digits of
// the base, fitting in 32 bits and naming a Unicode scalar.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::uint32_t radix = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    radix = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string_view> named_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed{{
      {"lt", "<"},
      {"gt", ">"},
      {"amp", "&"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", " "},
      {"#39", "'"},
  }};
  for (const auto& [n, value] : kNamed) {
    if (n == name) return value;
  }
  return std::nullopt;
}

// A link target a click would run as script. Like a URL parser, leading C0 controls and blanks
// are skipped, tabs and line breaks inside are ignored and the scheme's case does not matter.
bool is_script_target(std::string_view href) {
  static constexpr std::string_view kScheme = "javascript:";
  std::size_t at = 0;
  while (at < href.size() && static_cast<unsigned char>(href[at]) <= 0x20) ++at;
  std::size_t matched = 0;
  for (; at < href.size() && matched < kScheme.size(); ++at) {
    const char c = href[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (base::ascii_lower(c) != kScheme[matched]) return false;
    ++matched;
  }
  return matched == kScheme.size();
}

// Applies one tag to the builder.
void apply_tag(Markdown& md, std::string_view name, std::string_view attributes, bool closing) {
  if (name == "p" || name == "table" || name == "blockquote") {
    md.ensure_break(2);
  } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    md.ensure_break(2);
    if (!closing) {
      md.out.append(static_cast<std::size_t>(name[1] - '0'), '#');
      md.out += ' ';
    }
  } else if (name == "br") {
    md.out += '\n';
  } else if (name == "hr") {
    md.ensure_break(2);
    md.out += "---";
    md.ensure_break(2);
  } else if (name == "div" || name == "nav" || name == "main" || name == "aside" || name == "figure" || name == "tr" ||
             name == "dt" || name == "dd") {
    md.ensure_break(1);
  } else if (name == "header" || name == "footer" || name == "section" || name == "article") {
    if (!closing) md.ensure_break(2);
  } else if (name == "ul" || name == "ol") {
    if (!closing) {
      ++md.list_depth;
    } else if (md.list_depth > 0) {
      --md.list_depth;
    }
    md.ensure_break(1);
  } else if (name == "li") {
    if (!closing) {
      md.ensure_break(1);
      for (std::size_t i = 1; i < md.list_depth; ++i) md.out += "  ";
      md.out += "- ";
    }
  } else if (name == "td" || name == "th") {
    if (!closing && !md.out.empty() && md.out.back() != '\n') md.out += " | ";
  } else if (name == "b" || name == "strong") {
    md.out += "**";
  } else if (name == "i" || name == "em") {
    md.out += '_';
  } else if (name == "code") {
    if (md.pre_depth == 0) md.out += '`';
  } else if (name == "pre") {
    if (!closing) {
      md.ensure_break(2);
      md.out += "```\n";
      ++md.pre_depth;
    } else {
      if (md.pre_depth > 0) --md.pre_depth;
      md.ensure_break(1);
      md.out += "```";
      md.ensure_break(2);
    }
  } else if (name == "a") {
    if (!closing) {
      auto href = attribute(attributes, "href");
      if (href && !href->empty() && !is_script_target(*href)) {
        md.out += '[';
        md.links.push_back(std::move(*href));
      } else {
        md.links.emplace_back(std::nullopt);
      }
    } else if (!md.links.empty()) {
      auto target = std::move(md.links.back());
      md.links.pop_back();
      if (target) {
        md.out += "](";
        md.out += *target;
        md.out += ')';
      }
    }
  } else if (name == "img") {
    auto alt = attribute(attributes, "alt");
    if (alt && !alt->empty()) {
      md.out += "[Image: ";
      md.out += *alt;
      md.out += ']';
    }
  }
}

bool is_skipped_element(std::string_view name) {
  return name == "svg" || name == "head" || name == "style" || name == "script" || name == "iframe" ||
         name == "noscript" || name == "template";
}

// Lines without trailing white space, runs of empty lines down to one, the whole trimmed.
std::string tidy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_empty = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = base::trim_unicode_white_space_end(text.substr(start, end - start));
    const bool empty = line.empty();
    if (!(empty && previous_empty)) {
      out += line;
      out += '\n';
    }
    previous_empty = empty;
    start = end + 1;
  }
  return std::string(base::trim_unicode_white_space(out));
}

// The page as valid UTF-8, copied only when it was not.
struct ValidText {
  std::string storage;
  std::string_view text;
  explicit ValidText(std::string_view page) {
    if (base::is_valid_utf8(page)) {
      text = page;
    } else {
      storage = base::utf8_lossy(page);
      text = storage;
    }
  }
};

}  // namespace

void Markdown::ensure_break(std::size_t n) {
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  if (out.empty()) return;
  std::size_t have = 0;
  for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++have;
  for (; have < n; ++have) out += '\n';
}

void Markdown::push_text(std::string_view text) {
  // Most runs hold no reference, and then need no copy.
  std::string decoded;
  std::string_view view = text;
  if (text.find('&') != std::string_view::npos) {
    decoded = decode_entities(text);
    view = decoded;
  }
  if (pre_depth > 0) {
    out += view;
    return;
  }
  if (starts_with_white_space(view) && !out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
  bool any = false;
  std::size_t at = 0;
  std::size_t length = 0;
  while (at < view.size()) {
    if (white_space_at(view, at, length)) {
      at += length;
      continue;
    }
    const auto end = find_white_space(view, at);
    const auto word = view.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (any) out += ' ';
    out += word;
    any = true;
    at += word.size();
  }
  if (any && ends_with_white_space(view)) out += ' ';
}

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, amp - at);
    const auto window = text.substr(amp + 1, 11);
    const auto semi = window.find(';');
    if (semi == std::string_view::npos || semi == 0) {
      out += '&';
      at = amp + 1;
      continue;
    }
    const auto name = window.substr(0, semi);
    if (auto named = named_reference(name)) {
      out += *named;
    } else if (auto scalar = numeric_reference(name)) {
      base::append_utf8(out, *scalar);
    } else {
      out += '&';
      out += name;
      out += ';';
    }
    at = amp + 1 + semi + 1;
  }
  return out;
}

std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
  const std::string lower = base::ascii_lower(attributes);
  std::string needle = base::ascii_lower(name);
  needle += '=';
  std::size_t from = 0;
  while (true) {
    const auto at = lower.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    if (at == 0 || white_space_before(attributes, at)) {
      const auto start = at + needle.size();
      if (start >= attributes.size()) return std::nullopt;
      const char quote = attributes[start];
      std::string_view value;
      if (quote == '"' || quote == '\'') {
        const auto close = attributes.find(quote, start + 1);
        if (close == std::string_view::npos) return std::nullopt;
        value = attributes.substr(start + 1, close - start - 1);
      } else {
        auto end = find_white_space(attributes, start);
        if (end == std::string_view::npos) end = attributes.size();
        const auto gt = attributes.find('>', start);
        if (gt < end) end = gt;
        value = attributes.substr(start, end - start);
      }
      return decode_entities(value);
    }
    from = at + needle.size();
  }
}

std::optional<std::string> page_title(std::string_view page) {
  const ValidText valid(page);
  const std::string_view text = valid.text;
  const std::string lower = base::ascii_lower(text);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const auto gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  const auto close = lower.find("</title", gt);
  if (close == std::string::npos) return std::nullopt;
  auto title = decode_entities(base::trim_unicode_white_space(text.substr(gt + 1, close - gt - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

std::string html_to_markdown(std::string_view page) {
  const ValidText valid(page);
  const std::string_view text = valid.text;
  const std::string lower = base::ascii_lower(text);
  Markdown md;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      md.push_text(text.substr(pos));
      break;
    }
    md.push_text(text.substr(pos, lt - pos));
    if (lower.compare(lt, 4, "<!--") == 0) {
      // From the "!" on, so that "<!-->" and "<!--->" end where a browser ends them.
      const auto end = lower.find("-->", lt + 2);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const auto gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      md.push_text(text.substr(lt));
      break;
    }
    std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (!tag.empty() && (tag[0] == '!' || tag[0] == '?')) continue;
    const bool closing = !tag.empty() && tag[0] == '/';
    tag = base::trim(tag, "/");
    auto name_end = find_white_space(tag, 0);
    std::string_view attributes;
    if (name_end == std::string_view::npos) {
      name_end = tag.size();
    } else {
      std::size_t length = 0;
      white_space_at(tag, name_end, length);
      attributes = tag.substr(name_end + length);
    }
    const std::string name = base::ascii_lower(tag.substr(0, name_end));
    if (is_skipped_element(name)) {
      if (closing) continue;
      const auto end_tag = lower.find("</" + name, pos);
      const auto after = end_tag == std::string::npos ? std::string::npos : lower.find('>', end_tag);
      if (after == std::string::npos) break;
      pos = after + 1;
      continue;
    }
    apply_tag(md, name, attributes, closing);
  }
  return tidy(md.out);
}

}  // namespace web_fetch
