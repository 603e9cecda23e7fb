#pragma once
// Office packages (docx, pptx, xlsx, OpenDocument): ZIP archives read from memory, and which parts of
// a docx or pptx hold its text, in reading order.
//
// A part read counts actual output, never the sizes the archive declares: at most the part cap (the
// rest is not read), never more than the entry's declared size (a longer stream is a read error),
// and every byte taken from the job's InflateBudget, so overlapping entries or a lying directory
// cannot make one small file inflate without end.
//
// Entry names are only ever looked up in the archive, never joined to a path: "../x", "/x" and
// entries marked as links are parts like any other. Every name the archive gives or looks up is the
// entry's name as text (zip_name_text), so a listing's names find their entries.
//
// The package operations of document_edit rebuild a package with one part replaced: every other
// entry is copied raw (its compressed data, method, times, attributes and extra fields as stored,
// nothing inflated or deflated again), so the same input and edits give the same bytes; and they
// write a new package from its parts, for the document builders.
//
// Thread-safety: a ZipArchive belongs to one thread; the free functions are pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/xml_pull.h"
#include "office_formats/text_limits.h"

struct zip;

namespace office_formats {
class ZipArchive;
}
namespace office_formats {
// Below, with the other package operations; it copies entries through the archive's handle.
[[nodiscard]] base::Result<std::string> replace_part_dropping(const office_formats::ZipArchive& archive,
                                                              std::string_view name, std::string_view new_bytes,
                                                              std::span<const std::string> drop);
}  // namespace office_formats

namespace office_formats {

// No part is ever inflated past this, whatever cap a caller asks for.
inline constexpr std::size_t kMaxPartBytes = 33'554'432;

struct PartError {
  enum class Kind {
    Missing,     // no entry of that name, or it cannot be opened
    Unreadable,  // a read or inflate error, a stream longer than declared, the budget spent
  };
  Kind kind = Kind::Unreadable;
  std::string message;        // the reader's own words
  bool budget_spent = false;  // unreadable because the job's InflateBudget ran out
};

// A ZIP archive over bytes the caller keeps alive for the archive's lifetime (they are not copied).
class ZipArchive {
 public:
  // Fails with the ZIP reader's message when the bytes are no ZIP archive. Bytes in front of the
  // archive (the stub of a self-extracting program) are stepped over, whether the archive's offsets
  // count from the start of the file or from its own.
  [[nodiscard]] static base::Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // The archive's own bytes: those it was opened over, less a stub in front whose length its
  // offsets do not count.
  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] std::size_t entry_count() const;
  // The entry's name, or nothing when there is no entry at that index.
  [[nodiscard]] std::optional<std::string> entry_name(std::size_t index) const;
  [[nodiscard]] bool has_entry(std::string_view name) const;
  struct EntryStat {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
  };
  // The entry's directory record, or nothing when the entry cannot be opened (a password, an
  // unknown method).
  [[nodiscard]] std::optional<EntryStat> entry_stat(std::size_t index) const;
  // The inflated content of the entry named exactly `name` (the first of that name), at most `cap`
  // bytes (and never more than kMaxPartBytes).
  [[nodiscard]] std::expected<std::string, PartError> read(std::string_view name, std::size_t cap,
                                                           office_formats::InflateBudget& budget) const;
  [[nodiscard]] std::expected<std::string, PartError> read_index(std::size_t index, std::size_t cap,
                                                                 office_formats::InflateBudget& budget) const;
  // The same, saying whether the entry goes on past the cap: a reader that parses the part must not
  // take the first bytes of a longer one for all of it.
  struct CappedPart {
    std::string bytes;
    bool cut = false;
    std::uint64_t declared_size = 0;  // what the archive says the entry holds
  };
  [[nodiscard]] std::expected<CappedPart, PartError> read_capped(std::string_view name, std::size_t cap,
                                                                 office_formats::InflateBudget& budget) const;

 private:
  friend base::Result<std::string> office_formats::replace_part_dropping(const ZipArchive&, std::string_view,
                                                                         std::string_view,
                                                                         std::span<const std::string>);
  struct Closer {
    void operator()(zip* archive) const;
  };
  ZipArchive(zip* archive, std::string_view bytes, std::vector<std::string> names);
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  [[nodiscard]] std::expected<CappedPart, PartError> read_index_capped(std::size_t index, std::size_t cap,
                                                                       office_formats::InflateBudget& budget) const;
  std::unique_ptr<zip, Closer> archive_;
  std::string_view bytes_;
  std::vector<std::string> names_;    // by index
  std::vector<std::size_t> by_name_;  // indices sorted by name, stably
};

// An entry's name as text: UTF-8 when the entry says so (general purpose flag bit 11) or when an
// Info-ZIP Unicode path field (0x7075) among its extra fields still matches the stored name by its
// check sum; any other name is CP437, as the format has it. Invalid UTF-8 is replaced (U+FFFD).
[[nodiscard]] std::string zip_name_text(std::string_view stored, std::uint16_t flags, std::string_view extra_fields);

// Whether every entry's data lies inside the archive on bytes of its own: the local entries named by
// the directory must not share or overlap bytes, nor run past the directory (so the compressed sizes
// cannot add up past the archive's length). Copying such an archive raw would multiply it. Fails with
// a text naming the first entry at fault, which callers put after their "Kein gültiges DOCX: ".
[[nodiscard]] base::Status check_entry_layout(const ZipArchive& archive);

}  // namespace office_formats

namespace office_formats {

// A part is read only when its entry declares at most this many bytes.
inline constexpr std::size_t kPartLimit = office_formats::kMaxPartBytes;

// The entry named exactly `name`, inflated to at most its declared size, as UTF-8 text. Fails with
// "Der Teil '{}' fehlt im Dokument.", "'{}' ist zu groß für eine gezielte Änderung ({} Bytes, Maximum
// {})." (declared size above kPartLimit) or "'{}' ist kein lesbares XML: {}".
[[nodiscard]] base::Result<std::string> read_part(const office_formats::ZipArchive& archive, std::string_view name);

// A new package: every entry of `archive` in directory order copied raw, except `name` and the names
// in `drop`; then `name` with `new_bytes` as the last entry (deflated, 1980-01-01 00:00:00, external
// attributes 0), added when the archive had no such entry. Names in `drop` that the archive lacks are
// ignored. Fails with the ZIP reader's or writer's own text, also for an archive that fails
// check_entry_layout.
[[nodiscard]] base::Result<std::string> replace_part_dropping(const office_formats::ZipArchive& archive,
                                                              std::string_view name, std::string_view new_bytes,
                                                              std::span<const std::string> drop);

// One part of a new package: its entry name and its bytes.
struct PackageEntry {
  std::string_view name;
  std::string_view bytes;
};
// A new package holding `entries` in the order given, each deflated (zlib level 3) and dated 1980-01-01 00:00:00
// with external attributes 0, so equal parts give equal bytes. Fails with the ZIP writer's own text.
[[nodiscard]] base::Result<std::string> write_package(std::span<const PackageEntry> entries);

// Every literal "<w:t>" becomes "<w:t xml:space=\"preserve\">"; a w:t start tag with attributes stays.
[[nodiscard]] std::string preserve_space_on_runs(std::string_view text);

// The part of a qualified name after its first ":", or the whole name.
[[nodiscard]] inline std::string_view local_name(std::string_view qualified) { return base::xml_local_name(qualified); }

// The value of the attribute of a Start or Empty event whose qualified name equals `qualified` byte
// for byte ("r:id"), references resolved; nothing when absent or its value cannot be unescaped.
[[nodiscard]] std::optional<std::string> attribute(const base::XmlEvent& start_tag, std::string_view qualified);

// Writes `text` into the output unchanged, without escaping.
inline void write_raw(base::XmlWriter& writer, std::string_view text) { writer.write_raw(text); }

}  // namespace office_formats

namespace office_formats {

// One text part of a docx.
struct DocxPart {
  std::string path;                  // entry name, "word/header2.xml"
  std::string name;                  // used in block ids, "header2"
  std::optional<std::string> label;  // the group's heading, "Kopfzeile 2"; none for the body
};

// The archive's entry names in archive order; entries that cannot be opened are left out.
[[nodiscard]] std::vector<std::string> package_entry_names(const office_formats::ZipArchive& archive);
// The entries "word/{prefix}{number}.xml" sorted stably by number, labelled "{label} {number}": the
// key is the name without every leading "word/" and trailing ".xml", the number what is left of
// the key without every leading prefix (4294967295 when that is no unsigned 32-bit decimal).
[[nodiscard]] std::vector<DocxPart> numbered_docx_parts(std::span<const std::string> entry_names,
                                                        std::string_view prefix, std::string_view label);
// The body (always listed), the headers, the footers, then footnotes, endnotes and comments when
// present. Fails with "Kein gültiges DOCX: {error}" when the bytes are no ZIP archive.
[[nodiscard]] base::Result<std::vector<DocxPart>> docx_parts(std::string_view bytes);
// The entry names "ppt/slides/slide{n}.xml", stably sorted by slide number.
[[nodiscard]] std::vector<std::string> slide_parts(const office_formats::ZipArchive& archive);
// The name with every leading "ppt/slides/slide" and every trailing ".xml" removed, read as an
// unsigned 32-bit decimal (one leading "+"); 4294967295 when it is none.
[[nodiscard]] std::uint32_t slide_number(std::string_view part_name);

}  // namespace office_formats
