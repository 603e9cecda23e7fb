/*
 * Tells a file's kind from its bytes alone, as the work behind the detection and sniffing jobs.
 * The leading signature picks a container check first, ZIP or OLE2, which looks for the entries or
 * streams that mark a document format. Where no check applies or the container cannot be opened,
 * libmagic names a media type, which is mapped to a kind. The libmagic handle is the one piece of
 * state kept between calls; it is loaded on first use.
 */
#include "extraction/internal/detect_content.h"

#include <magic.h>

#include <array>

#include "extraction/doc_legacy.h"
#include "office_formats/ole2.h"
#include "office_formats/package_parts.h"

namespace extraction {
namespace {

// Returned by reference so that load_sniffer can fill it in; null until a database has been
// loaded.
magic_t& cookie() {
  static magic_t c = nullptr;
  return c;
}

// Nothing only when the archive cannot be opened, which leaves the decision to the sniffer. An
// archive that opens but matches no document format is a plain Zip.
std::optional<DocKind> zip_package_kind(std::string_view bytes, const office_formats::TextLimits& limits) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return std::nullopt;
  if (archive->has_entry("word/document.xml")) return DocKind::Docx;
  if (archive->has_entry("xl/workbook.xml")) return DocKind::Xlsx;
  if (archive->has_entry("ppt/presentation.xml")) return DocKind::Pptx;
  // A budget of its own for this one small read, with 128 bytes as the cap for the entry; the
  // OpenDocument type strings are far shorter.
  office_formats::InflateBudget budget(limits.inflate_budget);
  if (auto mimetype = archive->read("mimetype", 128, budget)) {
    if (*mimetype == "application/vnd.oasis.opendocument.text") return DocKind::Odt;
    if (*mimetype == "application/vnd.oasis.opendocument.spreadsheet") return DocKind::Ods;
    if (*mimetype == "application/vnd.oasis.opendocument.presentation") return DocKind::Odp;
  }
  return DocKind::Zip;
}

// Binary is a final answer here, unlike nothing: an OLE2 file that opens but holds neither Word
// nor Excel streams does not reach the sniffer.
std::optional<DocKind> compound_file_kind(std::string_view bytes) {
  auto file = office_formats::CompoundFile::open(bytes);
  if (!file) return std::nullopt;
  // A Word file only when the stream the Word reader needs is there.
  if (extraction::is_word_document(bytes)) return DocKind::Doc;
  // Excel 97 and later name the stream "Workbook", Excel 5 and 95 "Book".
  if (file->has_stream("Workbook") || file->has_stream("Book")) return DocKind::Xls;
  return DocKind::Binary;
}

DocKind kind_of_media_type(std::string_view media) {
  if (media.starts_with("image/")) return DocKind::Image;
  if (media == "application/pdf") return DocKind::Pdf;
  // A gzip stream known only by its content is taken to be a compressed tar archive.
  if (media == "application/gzip" || media == "application/x-gzip") return DocKind::TarGz;
  if (media == "application/x-tar" || media == "application/x-gtar") return DocKind::Tar;
  if (media == "text/rtf" || media == "application/rtf") return DocKind::Rtf;
  // The packages as the sniffer tells them from their first entries, for a head too short for
  // the ZIP directory (the overwrite guard reads 8 KiB).
  if (media == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") return DocKind::Docx;
  if (media == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") return DocKind::Xlsx;
  if (media == "application/vnd.openxmlformats-officedocument.presentationml.presentation") return DocKind::Pptx;
  if (media == "application/vnd.oasis.opendocument.text") return DocKind::Odt;
  if (media == "application/vnd.oasis.opendocument.spreadsheet") return DocKind::Ods;
  if (media == "application/vnd.oasis.opendocument.presentation") return DocKind::Odp;
  if (media == "application/zip") return DocKind::Zip;
  return DocKind::Binary;
}

DocKind content_kind(std::string_view bytes, const office_formats::TextLimits& limits) {
  // PK 05 06 is the end record, with which a ZIP file without entries begins.
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06"))
    if (auto kind = zip_package_kind(bytes, limits)) return *kind;
  if (office_formats::has_ole2_signature(bytes))
    if (auto kind = compound_file_kind(bytes)) return *kind;
  const auto media = sniff_media_type(bytes);
  return media ? kind_of_media_type(*media) : DocKind::Binary;
}

}  // namespace

std::string_view label(DocKind kind) {
  // Indexed by the value of DocKind, so the order must follow the enum. kind_by_label compares
  // with the same strings, so a kind and its label survive the trip through the job's answer.
  static constexpr std::array<std::string_view, 19> kLabels = {
      "pdf",   "docx",    "xlsx",    "pptx", "xls", "doc",    "odt", "ods",   "odp",   "rtf",
      "email", "onenote", "onetoc2", "zip",  "tar", "tar.gz", "gz",  "image", "binary"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kLabels.size() ? kLabels[i] : "binary";
}

void load_sniffer() {
  // Calling it again costs nothing once the handle is set. After a failed load the handle stays
  // null, so the next call tries again.
  if (cookie()) return;
  magic_t c = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
  if (!c) return;
  if (magic_load(c, nullptr) != 0) {
    magic_close(c);
    return;
  }
  cookie() = c;
}

std::optional<std::string> sniff_media_type(std::string_view bytes) {
  load_sniffer();
  if (!cookie() || bytes.empty()) return std::nullopt;
  // The string belongs to the handle and lasts only until its next use, so it is copied before it
  // is returned.
  const char* type = magic_buffer(cookie(), bytes.data(), bytes.size());
  if (!type) return std::nullopt;
  std::string media = type;
  // libmagic's answer for unknown data counts as no answer, so callers need to handle just one
  // case.
  if (media.empty() || media == "application/octet-stream") return std::nullopt;
  return media;
}

DocKind detect_kind_by_content(std::string_view bytes) {
  return content_kind(bytes, office_formats::TextLimits::for_file(bytes.size()));
}

// Has no failure of its own: content that nothing recognizes gets the label "binary".
base::Result<std::string> detect_job(const JobInput& input) {
  return std::string(label(content_kind(input.bytes, input.limits)));
}

base::Result<std::string> sniff_job(const JobInput& input) {
  // PowerPoint 97-2003 by its stream, which the magic database does not always look for.
  if (office_formats::has_ole2_signature(input.bytes))
    if (auto file = office_formats::CompoundFile::open(input.bytes); file && file->has_stream("PowerPoint Document"))
      return std::string("application/vnd.ms-powerpoint");
  // Not recognizing the bytes is no error for the job; decode_bytes_as_text then leaves the type
  // out of its message.
  return sniff_media_type(input.bytes).value_or("");
}

}  // namespace extraction
