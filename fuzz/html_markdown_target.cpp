// The HTML-to-Markdown conversion of fetched pages: any bytes give valid UTF-8 in its tidy form
// (no white space at either end or at a line's end, never two empty lines in a row), and a title,
// when there is one, is valid UTF-8 and not empty.
#include "base/utf8.h"
#include "fuzz_check.h"
#include "web_fetch/internal/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzz::as_text(data, size);
  const std::string markdown = web_fetch::html_to_markdown(page);
  fuzz::check(base::is_valid_utf8(markdown), "Markdown that is not UTF-8", markdown);
  fuzz::check(base::trim_unicode_white_space(markdown).size() == markdown.size(), "Markdown not trimmed", markdown);
  fuzz::check(markdown.find("\n\n\n") == std::string::npos, "two empty lines in a row", markdown);
  std::size_t start = 0;
  while (start < markdown.size()) {
    auto end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    const std::string_view line = std::string_view(markdown).substr(start, end - start);
    fuzz::check(base::trim_unicode_white_space_end(line).size() == line.size(), "a line ends in white space", line);
    start = end + 1;
  }
  if (auto title = web_fetch::page_title(page)) {
    fuzz::check(!title->empty(), "an empty title");
    fuzz::check(base::is_valid_utf8(*title), "a title that is not UTF-8", *title);
  }
  const auto [attributes, name] = fuzz::split_at_nul(page);
  (void)web_fetch::attribute(attributes, name);
  return 0;
}
