#pragma once
// A small revision-store writer for tests: sections with pages, sub-pages, outlines, lists,
// tables, pictures and attachments, and a notebook's table of contents. Nothing in the program
// writes these files; the tests make their own.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace extraction::onenote::testing {

struct WRun {
  std::string text;
  bool hidden = false;
};
struct WElement;
struct WTable {
  std::vector<std::vector<std::vector<WElement>>> rows;  // row → cell → elements
};
struct WPicture {
  std::string extension;  // ".png"
  std::string data;
  std::optional<std::string> alt_text;
  bool outside = false;  // the data lie in a file beside the section
};
struct WFile {
  std::string name;
  std::string data;
  std::uint32_t media = 0;  // 1 audio, 2 video
};
using WContent = std::variant<std::vector<WRun>, WTable, WPicture, WFile>;
struct WElement {
  std::vector<WContent> contents;
  bool list_item = false;
  std::vector<WElement> children;
};
struct WPage {
  std::string title;
  std::int32_t level = 1;
  std::uint64_t created = 133'540'000'000'000'000;  // FILETIME
  std::optional<std::uint32_t> modified;            // seconds since 1980
  std::vector<std::vector<WElement>> outlines;
  std::vector<WContent> loose;             // pictures and files placed on the page itself
  std::optional<std::string> later_title;  // renamed in a later revision of the page
};

// A section of one page series per entry.
[[nodiscard]] std::string write_section(const std::vector<std::vector<WPage>>& series);
// The same section in the packaged form (data elements instead of file node lists).
[[nodiscard]] std::string write_packaged_section(const std::vector<std::vector<WPage>>& series);
// A table of contents naming these files ("A.one" a section, "Gruppe" a section group's folder).
[[nodiscard]] std::string write_toc(const std::vector<std::string>& files);

}  // namespace extraction::onenote::testing
