#pragma once
// Office packages (docx, pptx, xlsx, OpenDocument): ZIP archives read from memory, and which parts of
// a docx or pptx hold its text, in reading order.
//
// A part read counts actual output, never the sizes the archive declares: at most the part cap (the
// rest is not read), never more than the entry's declared size (a longer stream is a read error),
// and every byte taken from the job's InflateBudget, so overlapping entries or a lying directory
// cannot make one small file inflate without end.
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
#include "office_formats/text_limits.h"

struct zip;

namespace office_formats {

struct PartError {
  enum class Kind {
    Missing,     // no entry of that name, or it cannot be opened
    Unreadable,  // a read or inflate error, a stream longer than declared, the budget spent
  };
  Kind kind = Kind::Unreadable;
  std::string message;  // the reader's own words
};

// A ZIP archive over bytes the caller keeps alive for the archive's lifetime (they are not copied).
class ZipArchive {
 public:
  // Fails with the ZIP reader's message when the bytes are no ZIP archive.
  [[nodiscard]] static base::Result<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  [[nodiscard]] std::size_t entry_count() const;
  // The entry's name as stored, or nothing when the entry cannot be opened by its index.
  [[nodiscard]] std::optional<std::string> entry_name(std::size_t index) const;
  [[nodiscard]] bool has_entry(std::string_view name) const;
  struct EntryStat {
    std::string name;  // as stored
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
  };
  // The entry's directory record, or nothing when the entry cannot be opened (a password, an
  // unknown method).
  [[nodiscard]] std::optional<EntryStat> entry_stat(std::size_t index) const;
  // The inflated content of the entry named exactly `name`, at most `cap` bytes.
  [[nodiscard]] std::expected<std::string, PartError> read(std::string_view name, std::size_t cap,
                                                           extract::InflateBudget& budget) const;
  [[nodiscard]] std::expected<std::string, PartError> read_index(std::size_t index, std::size_t cap,
                                                                 extract::InflateBudget& budget) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

}  // namespace office_formats

namespace document_content {

// One text part of a docx.
struct DocxPart {
  std::string path;                  // entry name, "word/header2.xml"
  std::string name;                  // used in block ids, "header2"
  std::optional<std::string> label;  // the group's heading, "Kopfzeile 2"; none for the body
};

// The archive's entry names in archive order; entries that cannot be opened are left out.
[[nodiscard]] std::vector<std::string> package_entry_names(const office_formats::ZipArchive& archive);
// The entries "word/{prefix}{number}.xml" sorted stably by number, labelled "{label} {number}".
[[nodiscard]] std::vector<DocxPart> numbered_docx_parts(std::span<const std::string> entry_names,
                                                        std::string_view prefix, std::string_view label);
// The body (always listed), the headers, the footers, then footnotes, endnotes and comments when
// present. Fails with "Kein gültiges DOCX: {error}" when the bytes are no ZIP archive.
[[nodiscard]] base::Result<std::vector<DocxPart>> docx_parts(std::string_view bytes);
// The entry names "ppt/slides/slide{n}.xml", stably sorted by slide number.
[[nodiscard]] std::vector<std::string> slide_parts(const office_formats::ZipArchive& archive);
// The number after the first "ppt/slides/slide" (or the whole name), trailing ".xml" removed;
// 4294967295 when that is no unsigned 32-bit decimal.
[[nodiscard]] std::uint32_t slide_number(std::string_view part_name);

}  // namespace document_content
