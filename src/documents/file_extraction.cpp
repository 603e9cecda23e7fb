/*
 * Turns a file into text or an archive listing, within a size limit and a character budget.
 * extract_resolved_file opens the path and hands the descriptor with its status to
 * extract_opened_file, which reads the bytes, detects the kind and branches on the mode. The
 * automatic branch goes through extract_auto, which chooses the extractor by kind; the other two
 * go straight to list_archive or extract_archive_entry. The cut to the budget and the note come
 * last, so the note describes the text that is really returned. Refusals travel up as base::Result
 * errors.
 */
#include "documents/file_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "extraction/doc_legacy.h"
#include "extraction/email.h"
#include "extraction/image_text.h"
#include "extraction/onenote.h"
#include "extraction/text_limits.h"
#include "workspace_core/hand_over.h"

namespace documents {
namespace {

using extraction::DocKind;

std::string too_large(std::uint64_t size) {
  return "Die Datei ist zu groß (" + std::to_string(size) + " Bytes); das Limit liegt bei " +
         std::to_string(kExtractFileLimit) +
         " Bytes (64 MB). Bitte eine kleinere Datei oder einen Ausschnitt verwenden.";
}

enum class Mode { Auto, ListArchive, ArchiveEntry };

// The comparison is exact, so "listarchive" runs as Auto. An absent mode equals neither string and
// ends there too.
Mode mode_of(const std::optional<std::string>& mode) {
  if (mode == "listArchive") return Mode::ListArchive;
  if (mode == "archiveEntry") return Mode::ArchiveEntry;
  return Mode::Auto;
}

// An unsigned decimal number with an optional leading "+"; nothing for anything else.
std::optional<std::uint64_t> page_number(std::string_view text) {
  // Trimming happens here, once per side of a range, which is why "2 - 5" is accepted.
  text = base::trim_unicode_white_space(text);
  // from_chars takes no leading plus. Only one is removed, so "++3" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Two separate failures: a number beyond 64 bits shows up in ec, while "12a" parses as 12
  // without error and is caught only because the end pointer stops before the "a".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Passes an extractor's error through untouched and otherwise wraps its text with the label of the
// kind, so the cases below stay one line each.
base::Result<AutoExtraction> labelled(base::Result<std::string> text, DocKind kind) {
  if (!text) return std::unexpected(std::move(text.error()));
  return AutoExtraction::of_text(std::move(*text), extraction::label(kind));
}

base::Result<AutoExtraction> extract_auto(const std::filesystem::path& path, DocKind kind, std::string_view bytes,
                                          const ExtractRequest& request, std::size_t budget) {
  const auto limits = office_formats::TextLimits::for_file(bytes.size(), budget);
  // Both views borrow the strings of the request, which outlives this call.
  const std::optional<std::string_view> sheet =
      request.sheet ? std::optional<std::string_view>(*request.sheet) : std::nullopt;
  const std::optional<std::string_view> page =
      request.page ? std::optional<std::string_view>(*request.page) : std::nullopt;
  // The sheet reaches only Xlsx, Xls and Ods, the page only Pdf, Odp and OneNote; the remaining
  // kinds ignore both without an error.
  switch (kind) {
    case DocKind::Pdf: return extract_pdf_with_ocr_fallback(bytes, page);
    case DocKind::Docx: return labelled(extraction::extract_docx(bytes, limits), kind);
    case DocKind::Xlsx: return labelled(extraction::extract_xlsx(bytes, sheet, limits), kind);
    case DocKind::Pptx: return labelled(extraction::extract_pptx(bytes, limits), kind);
    case DocKind::Xls: return labelled(extraction::extract_xls(bytes, sheet, limits), kind);
    case DocKind::Doc: return labelled(extraction::extract_doc(bytes, limits), kind);
    case DocKind::Odt: return labelled(extraction::extract_odt(bytes, limits), kind);
    case DocKind::Ods: return labelled(extraction::extract_ods(bytes, sheet, limits), kind);
    case DocKind::Odp: return labelled(extraction::extract_odp(bytes, parse_page_range(page), limits), kind);
    case DocKind::Rtf: return labelled(extraction::extract_rtf(bytes, limits), kind);
    case DocKind::Email: return labelled(extraction::extract_email(bytes, limits), kind);
    case DocKind::Zip:
    case DocKind::Tar:
    case DocKind::TarGz: {
      ASSIGN_OR_RETURN(auto entries, list_archive(kind, bytes));
      // The text stays empty; the entries carry the answer, and their presence later keeps the
      // no-text note away.
      AutoExtraction out = AutoExtraction::of_text("", extraction::label(kind));
      out.entries = std::move(entries);
      return out;
    }
    case DocKind::OneNote: {
      std::optional<extraction::onenote::PageRange> range;
      // The OneNote extractor has its own range type, hence the field-by-field copy. A page that
      // does not parse leaves the range unset.
      if (auto pages = parse_page_range(page)) range = extraction::onenote::PageRange{pages->first, pages->last};
      return labelled(extraction::onenote::extract_section(bytes, base::utf8_lossy(path.filename().native()), range),
                      kind);
    }
    case DocKind::OneToc2:
      // A handed-over table of contents never opens the folder around it.
      if (!request.notebook_folder)
        return AutoExtraction::of_text(extraction::onenote::notebook_without_folder_message(), "onetoc2");
      return labelled(extraction::onenote::extract_notebook(path), kind);
    case DocKind::Gz: return labelled(extraction::extract_gz(bytes, limits), kind);
    case DocKind::Image: {
      ASSIGN_OR_RETURN(auto out, labelled(extraction::ocr_standalone_image(bytes), kind));
      // Set by hand because labelled leaves the flag false; without it the OCR note would be
      // missing.
      out.ocr = true;
      return out;
    }
    // Leaves the switch for the plain-text attempt below, whose result is labelled "text". If the
    // bytes cannot be decoded, that error is the answer.
    case DocKind::Binary: break;
  }
  ASSIGN_OR_RETURN(auto text, extraction::decode_bytes_as_text(bytes));
  return AutoExtraction::of_text(std::move(text), "text");
}

}  // namespace

AutoExtraction AutoExtraction::of_text(std::string text, std::string_view kind) {
  return AutoExtraction{std::move(text), std::string(kind), std::nullopt, false, false};
}

// "3" gives 3 to 3 and " 2 - 5 " gives 2 to 5. "0", "5-2", "3-" and "1-2-3" all give nothing, the
// last because only the first dash splits and "2-3" is no number. The upper end is not checked
// against the document's length.
std::optional<extraction::PageRange> parse_page_range(std::optional<std::string_view> page) {
  if (!page) return std::nullopt;
  const std::string_view text = base::trim_unicode_white_space(*page);
  if (text.empty()) return std::nullopt;
  std::optional<std::uint64_t> first, last;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    first = page_number(text.substr(0, dash));
    last = page_number(text.substr(dash + 1));
  } else {
    first = last = page_number(text);
  }
  if (!first || !last || *first < 1 || *first > *last) return std::nullopt;
  return extraction::PageRange{*first, *last};
}

std::optional<std::string_view> extraction_note(std::string_view content, bool ocr) {
  // Blank text is tested before the OCR flag, so a recognition that found nothing gets the no-text
  // note and not the OCR one.
  if (base::trim_unicode_white_space(content).empty()) return kNoTextNote;
  if (ocr) return kOcrNote;
  return std::nullopt;
}

std::size_t character_budget(std::optional<std::uint64_t> max_chars) {
  if (!max_chars) return kDefaultCharBudget;
  // Clamped in 64 bits before the cast, so a huge value cannot wrap in a narrower size_t. 0
  // becomes 1 and 1,000,000 becomes 300,000.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_chars, 1, kMaxCharBudget));
}

// A OneNote section counts as an archive of its objects here, although automatic mode reads it as
// text. Both tar kinds share one reader, told by the flag whether the data is gzipped.
base::Result<std::vector<extraction::ArchiveEntry>> list_archive(DocKind kind, std::string_view bytes) {
  switch (kind) {
    case DocKind::OneNote: return extraction::onenote::list_objects(bytes);
    case DocKind::Zip: return extraction::list_zip(bytes);
    case DocKind::Tar:
    case DocKind::TarGz: return extraction::list_tar(bytes, kind == DocKind::TarGz);
    default: return base::fail(std::string(kNotAnArchive));
  }
}

// Accepts the same kinds as list_archive; keep the two switches in step, so that what can be
// listed can also be read.
base::Result<extraction::EntryText> extract_archive_entry(DocKind kind, std::string_view bytes, std::string_view name) {
  switch (kind) {
    case DocKind::OneNote: return extraction::onenote::extract_object(bytes, name);
    case DocKind::Zip: return extraction::extract_zip_entry(bytes, name);
    case DocKind::Tar:
    case DocKind::TarGz: return extraction::extract_tar_entry(bytes, kind == DocKind::TarGz, name);
    default: return base::fail(std::string(kNotAnArchive));
  }
}

base::Result<AutoExtraction> extract_pdf_with_ocr_fallback(std::string_view bytes,
                                                           std::optional<std::string_view> page) {
  const auto range = parse_page_range(page);
  // The caller's budget is not a parameter here, so the limits come from the file size alone;
  // extract_opened_file cuts the text to the budget afterwards.
  ASSIGN_OR_RETURN(auto text,
                   extraction::extract_pdf(bytes, range, office_formats::TextLimits::for_file(bytes.size())));
  // Embedded text wins and gets the form fields added; OCR runs only when the pages gave
  // practically nothing.
  if (!extraction::is_effectively_empty(text))
    return AutoExtraction::of_text(extraction::with_form_fields(bytes, std::move(text)), "pdf");
  auto recognised = extraction::ocr_pdf(bytes, range);
  // A failed recognition is no error: the blank text then carries the no-text note.
  if (!recognised) return AutoExtraction::of_text(std::move(text), "pdf");
  AutoExtraction out = AutoExtraction::of_text(std::move(recognised->text), "pdf");
  out.ocr = true;
  // Carried along because the later character cut cannot see that the recognition itself was
  // incomplete.
  out.truncated = recognised->truncated;
  return out;
}

// Takes over the descriptor; `st` must be its status, since the folder and size checks rely on it
// before anything is read.
base::Result<ZorivuExtractedDocument> extract_opened_file(const std::filesystem::path& path, base::UniqueFd fd,
                                                          const struct stat& st, const ExtractRequest& request) {
  if (S_ISDIR(st.st_mode)) return base::fail("Pfad ist ein Ordner, keine Datei.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses early without reading. The file may still grow after the status was taken, so the read
  // below is capped as well.
  if (size > kExtractFileLimit) return base::fail(too_large(size));
  auto read = base::read_capped_regular(std::move(fd), kExtractFileLimit);
  if (!read) {
    switch (read.error().kind) {
      // The real size is unknown here, so the message names the smallest size that is too large,
      // 67,108,865 bytes.
      case base::CappedReadError::Kind::TooLarge: return base::fail(too_large(kExtractFileLimit + 1));
      case base::CappedReadError::Kind::NotRegular: return base::fail(std::string(workspace_core::kNotRegular));
      case base::CappedReadError::Kind::Io: return base::fail(read.error().error.text());
    }
  }
  const std::string& bytes = *read;
  ZorivuExtractedDocument doc;
  doc.path = base::utf8_lossy(path.native());
  doc.size = size;
  const DocKind kind = extraction::detect_kind(path, bytes);
  const std::size_t budget = character_budget(request.max_chars);
  switch (mode_of(request.mode)) {
    case Mode::ArchiveEntry: {
      // The entry is demanded only in this mode; the others ignore it.
      if (!request.entry) return base::fail(std::string(kEntryRequired));
      ASSIGN_OR_RETURN(auto entry, extract_archive_entry(kind, bytes, *request.entry));
      auto cut = extraction::truncate_chars(entry.text, budget);
      // Has to come before the next line, which moves entry.kind away.
      doc.ocr = entry.kind == "image";
      doc.kind = std::move(entry.kind);
      doc.content = std::move(cut.text);
      doc.truncated = cut.truncated;
      if (auto note = extraction_note(doc.content, doc.ocr)) doc.note = std::string(*note);
      return doc;
    }
    case Mode::ListArchive: {
      ASSIGN_OR_RETURN(auto entries, list_archive(kind, bytes));
      // A listing is not cut to the budget and keeps its content empty, without a note.
      doc.kind = std::string(extraction::label(kind));
      doc.entries = std::move(entries);
      return doc;
    }
    case Mode::Auto: break;
  }
  ASSIGN_OR_RETURN(auto extracted, extract_auto(path, kind, bytes, request, budget));
  auto cut = extraction::truncate_chars(extracted.text, budget);
  doc.kind = std::move(extracted.kind);
  doc.content = std::move(cut.text);
  // Either cause counts: the cut to the budget, or a recognition that was already incomplete.
  doc.truncated = cut.truncated || extracted.truncated;
  doc.ocr = extracted.ocr;
  doc.entries = std::move(extracted.entries);
  // An archive's content is empty on purpose, so a note about missing text would mislead.
  if (!doc.entries)
    if (auto note = extraction_note(doc.content, doc.ocr)) doc.note = std::string(*note);
  return doc;
}

base::Result<ZorivuExtractedDocument> extract_resolved_file(
    const std::filesystem::path& path, const ExtractRequest& request,
    const std::function<bool(const std::filesystem::path&)>& allowed) {
  // Non-blocking, so a FIFO never holds the worker; a folder opens and is refused with its sentence.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  // The default argument is an empty function, which tests false and skips the check.
  if (allowed) {
    // What was opened, not what the path named a moment before, has to pass.
    auto opened = base::canonicalize("/proc/self/fd/" + std::to_string(fd.get()));
    // A descriptor whose real path cannot be resolved is refused just like one that is not
    // allowed.
    if (!opened || !allowed(*opened)) return base::fail(std::string(workspace_core::kNotHandedOver));
  }
  struct stat st {};
  // Asks the descriptor and not the path, so the status belongs to the very file that passed the
  // check.
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::IoError::last().text());
  return extract_opened_file(path, std::move(fd), st, request);
}

std::string extracted_document_json(const ZorivuExtractedDocument& document) {
  nlohmann::ordered_json out;
  out["path"] = document.path;
  out["kind"] = document.kind;
  out["content"] = document.content;
  out["truncated"] = document.truncated;
  out["ocr"] = document.ocr;
  // An empty archive still gets an "entries" key with no elements, while a document without a
  // listing has no such key at all.
  if (document.entries) out["entries"] = extraction::entries_json(*document.entries);
  out["size"] = document.size;
  if (document.note) out["note"] = *document.note;
  return out.dump();
}

}  // namespace documents
