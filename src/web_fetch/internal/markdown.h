#pragma once
// HTML pages as Markdown for the model: one forward scan over the page, no document tree.
// Headings, paragraphs, lists, links, emphasis, code and a rough table layout are kept;
// scripts, styles and other markup go, and unknown tags vanish while their text stays.
//
// Page texts should be UTF-8; invalid sequences read as U+FFFD.
//
// Thread-safety: pure functions; a `Markdown` belongs to one conversion.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_fetch {

// The output of one conversion while it is built.
struct Markdown {
  std::string out;
  // One entry per open `a` element: its target, or nullopt when it had no usable one.
  std::vector<std::optional<std::string>> links;
  std::size_t pre_depth = 0;
  std::size_t list_depth = 0;

  // Makes `out` end in at least `n` line feeds (n is 1 or 2), dropping trailing blanks and
  // tabs first; an empty output stays empty.
  void ensure_break(std::size_t n);
  // Appends a run of page text: character references decoded, and outside `pre` its white
  // space collapsed to single blanks.
  void push_text(std::string_view text);
};

// The page as Markdown, tidied: trailing white space off every line, runs of empty lines
// down to one, and the whole trimmed.
[[nodiscard]] std::string html_to_markdown(std::string_view page);

// The first `title` element's text, trimmed and decoded; nullopt when there is none or it is empty.
[[nodiscard]] std::optional<std::string> page_title(std::string_view page);

// The value of attribute `name` (lower case) in a tag's text after its name, references
// decoded; nullopt when the attribute is absent, has nothing after "=" or lacks its closing quote.
[[nodiscard]] std::optional<std::string> attribute(std::string_view attributes, std::string_view name);

// `text` with its character references replaced, one level deep: the few named ones a page
// commonly carries and numeric ones; anything else stays as written.
[[nodiscard]] std::string decode_entities(std::string_view text);

}  // namespace web_fetch
