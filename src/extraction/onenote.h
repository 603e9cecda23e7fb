#pragma once
// OneNote sections (.one) and notebooks (.onetoc2) as text for the assistant, and a section's
// pictures and attachments offered like archive entries ("{number}/{name}").
//
// Two halves: the revision-store reader turns bytes into the Parsed* tree below; the Walker turns
// that tree into a NoteSection, which the renderer writes out. Reading the file format runs in a
// guard helper; everything here works on bytes in memory except extract_notebook and the folder
// helpers, which read the notebook's folder and write nothing.
//
// Thread-safety: plain functions; the guarded ones block (call them from a blocking worker).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "extraction/archives.h"

namespace extraction::onenote {

// ---- what the reader gives ----
enum class DataStatus : std::uint8_t { Available, NotInFile, Invalid };

struct ParsedTime {
  int year = 1601;
  unsigned month = 1, day = 1, hour = 0, minute = 0;
};

struct ParsedPicture {
  std::optional<std::string> extension;  // ".png", "jpg", …
  std::optional<std::string> alt_text;
  std::optional<std::string> recognised_text;
  std::optional<std::string> file_name;
  std::optional<std::uint32_t> displayed_page;  // printouts of document pages
  std::optional<std::string> hyperlink;
  std::vector<std::string> web_pages;  // each embedded web page's source
  std::optional<std::string> data;     // the first 32 MiB + 1 byte at most
  std::optional<std::uint64_t> size;   // the whole data's size, when the reader cut `data`
  DataStatus status = DataStatus::Available;
};

enum class FileType : std::uint8_t { Attachment = 0, Audio = 1, Video = 2 };
struct ParsedFile {
  std::string file_name;
  FileType type = FileType::Attachment;
  std::uint64_t size = 0;
  std::optional<std::string> data;
  DataStatus status = DataStatus::Available;
};

struct Ink {};
struct Unknown {};

struct RichText {
  std::string text;                      // UTF-8
  std::vector<bool> runs_hidden;         // one per run style: its Hidden property (0x08001E16)
  std::vector<std::uint32_t> run_index;  // run boundaries in UTF-16 units
  std::vector<std::string> hyperlinks;   // URLs the reader derived from the text
};

struct OutlineElement;
struct OutlineGroup;
using OutlineItem = std::variant<OutlineGroup, OutlineElement>;
struct OutlineGroup {
  std::vector<OutlineItem> items;
};
struct Table {
  std::vector<std::vector<std::vector<OutlineElement>>> rows;  // row → cell → elements
};
using Content = std::variant<RichText, Table, ParsedPicture, ParsedFile, Ink, Unknown>;
struct OutlineElement {
  std::vector<Content> contents;
  std::size_t list_entries = 0;  // non-zero: a list item
  std::vector<OutlineItem> children;
};
struct Outline {
  std::vector<OutlineItem> items;
};
using PageContent = std::variant<Outline, ParsedPicture, ParsedFile, Ink, Unknown>;

struct ParsedPage {
  std::optional<std::string> title;
  std::int32_t level = 0;
  ParsedTime created;
  std::optional<ParsedTime> modified;
  std::optional<std::string> handwriting;  // recognised text
  std::vector<PageContent> contents;
};

struct Warning {
  std::string message;
  std::optional<std::string> page_title;
};

struct ParsedSection {
  std::string name;
  std::vector<std::vector<ParsedPage>> series;
  std::vector<Warning> warnings;
};

// A notebook's table of contents, in its order: sections (pages over all their series, the
// reader's warnings for them) and section groups.
struct NotebookSection {
  std::string name;
  std::size_t pages = 0;
  std::size_t unreadable = 0;
};
struct NotebookGroup;
using NotebookEntry = std::variant<NotebookSection, NotebookGroup>;
struct NotebookGroup {
  std::string name;
  std::vector<NotebookEntry> entries;
};

struct ParsedNotebook {
  std::vector<NotebookEntry> entries;
  std::vector<std::string> warnings;
};

// The revision-store reader: a section's bytes, named after `display_name`. The message is the
// reader's own description of what is wrong.
[[nodiscard]] base::Result<ParsedSection> read_revision_store(std::string_view bytes, std::string_view display_name);
// The table of contents of a notebook; the section files it names are opened beneath `folder`.
// Each parse runs in a guard helper; the message is the whole failure text.
[[nodiscard]] base::Result<ParsedNotebook> read_notebook_store(std::string_view toc_bytes, int folder);

// ---- what the program keeps ----
inline constexpr std::uint8_t kKindPicture = 3;
inline constexpr std::uint64_t kMaxObjectBytes = 33'554'432;
inline constexpr std::size_t kMaxSectionFiles = 1'000;
inline constexpr int kMaxFolderDepth = 6;

struct NotePage {
  std::string title;
  std::string created;
  std::string modified;
  std::vector<std::string> lines;
  unsigned level = 0;
};

struct NoteObject {
  std::optional<std::uint64_t> size;
  std::string name;
  std::optional<std::string> unreadable;
  std::optional<std::string> alt_text;
  std::optional<std::string> recognised_text;
  std::optional<std::string> source_file;
  std::uint64_t number = 0;
  std::uint64_t page = 0;
  std::uint8_t kind = 0;  // index into kind_label
};

using Payload = std::variant<ParsedPicture, ParsedFile>;

struct NoteSection {
  std::string name;
  std::vector<NotePage> pages;
  std::vector<NoteObject> objects;
  std::vector<std::string> problems;
  std::vector<Payload> payloads;  // one per object, same index
};

struct PageRange {
  std::uint64_t first = 1;
  std::uint64_t last = 1;
};

// "Anhang", "Audioaufnahme", "Videoaufnahme", "Bild".
[[nodiscard]] std::string_view kind_label(std::uint8_t kind);
[[nodiscard]] std::string format_size(std::uint64_t bytes);
[[nodiscard]] std::string format_time(const ParsedTime& time);
[[nodiscard]] std::string describe(const NoteObject& object);

// One parse's state while its pages are walked.
struct Walker {
  NoteSection section;

  void walk_items(const std::vector<OutlineItem>& items, std::size_t depth, std::uint64_t page,
                  std::vector<std::string>& lines);
  void walk_element(const OutlineElement& element, std::size_t depth, std::uint64_t page,
                    std::vector<std::string>& lines);
  [[nodiscard]] std::string add_picture(const ParsedPicture& picture, std::uint64_t page);
  [[nodiscard]] std::string add_file(const ParsedFile& file, std::uint64_t page);
  [[nodiscard]] std::string push_object(NoteObject object, Payload payload);
};

// The reader's tree as the program keeps it (pages flattened, levels relative, warnings last).
[[nodiscard]] NoteSection build_section(const ParsedSection& parsed);
// The section text of extract_section, on a built section.
[[nodiscard]] std::string render_section(const NoteSection& section, std::optional<PageRange> range);

// Reads and walks `bytes`; the name handed to the reader is the last component of `file_name`
// (when valid UTF-8), else "Abschnitt.one". Runs in the caller's process: the guarded entry
// points below call it inside a helper.
[[nodiscard]] base::Result<NoteSection> parse_section(std::string_view bytes, std::string_view file_name);

// ---- guarded entry points (the parse runs in a helper, label "Der OneNote-Abschnitt") ----
[[nodiscard]] base::Result<std::string> extract_section(std::string_view bytes, std::string_view file_name,
                                                        std::optional<PageRange> range = std::nullopt);
[[nodiscard]] base::Result<std::vector<extraction::ArchiveEntry>> list_objects(std::string_view bytes);
[[nodiscard]] base::Result<extraction::EntryText> extract_object(std::string_view bytes, std::string_view entry);

// ---- objects, in process ----
[[nodiscard]] std::vector<extraction::ArchiveEntry> object_entries(const NoteSection& section);
// The object number an entry name asks for: the part before the first "/", trimmed, "+" allowed,
// not 0. The name after the "/" is not compared.
[[nodiscard]] std::optional<std::uint64_t> entry_number(std::string_view entry);
// The object's name and bytes, or the refusal text; reads the payload through a 32 MiB + 1 limit.
struct ObjectBytes {
  std::string name;
  std::string bytes;
};
[[nodiscard]] base::Result<ObjectBytes> object_bytes(const NoteSection& section, std::string_view entry);

// ---- notebooks ----
void render_entries(const std::vector<NotebookEntry>& entries, std::size_t depth, std::string& text);

struct SectionFiles {
  std::vector<std::string> paths;  // relative, "/"-separated, sorted by bytes
  bool cut = false;
};
// The ".one" files below `folder` (descended at most 6 levels, folders opened O_NOFOLLOW, links
// skipped, at most 1,000); folders or entries that cannot be read are skipped.
[[nodiscard]] SectionFiles collect_section_files(int folder);

// The notebook's folder from the canonical path, with no link on the way; -1 state when it fails.
[[nodiscard]] base::UniqueFd open_notebook_folder(const std::filesystem::path& canonical_folder);
// A section file the table of contents names, beneath the folder and through no link: "..",
// absolute names and links open nothing.
[[nodiscard]] base::UniqueFd open_section_beneath(int folder, std::string_view relative_name);

struct NotebookParts {
  std::string file_name;
  std::vector<NotebookEntry> entries;
  std::vector<std::string> warnings;
  SectionFiles files;
};
[[nodiscard]] std::string render_notebook(const NotebookParts& parts);

// The overview of the notebook whose table of contents is at `canonical_path`.
[[nodiscard]] base::Result<std::string> extract_notebook(const std::filesystem::path& canonical_path);
[[nodiscard]] std::string notebook_without_folder_message();

}  // namespace extraction::onenote
