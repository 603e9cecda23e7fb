// The guarded side of archives: listing and entry reading run in helpers; an entry's content then
// goes to the extractor of its own kind, each under its own guard.
#include "extraction/archives.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "extraction/internal/archive_jobs.h"
#include "extraction/doc_legacy.h"
#include "extraction/email.h"
#include "extraction/extract.h"
#include "extraction/extractors.h"
#include "extraction/guard.h"
#include "extraction/image_text.h"
#include "extraction/onenote.h"

namespace extraction {
namespace {

// Sends archive work to helper jobs by name, parses the reply and picks an extractor for an
// entry's bytes. Requests for zip, tar and gzip all go through archive_job; a reply that cannot be
// parsed is reported like a crash of the helper. Reading an entry takes two stages: the job
// returns raw bytes, possibly cut, and extract_entry_bytes then chooses by detected kind. Job
// names and the argument keys "name" and "gzip" must match what the jobs read.
constexpr std::string_view kZipLabel = "Das ZIP-Archiv";
constexpr std::string_view kTarLabel = "Das TAR-Archiv";

// Takes limits by value because it raises the budget. In the jobs the smaller of budget and cap
// wins, so a lower budget would shorten tar and gzip output below kMaxTarBytes.
base::Result<std::string> archive_job(std::string_view job, std::string_view label, std::string_view bytes,
                                      const nlohmann::json& args, office_formats::TextLimits limits) {
  // The Part's caps bound the output; the job's budget is never below them.
  limits.inflate_budget = std::max<std::uint64_t>(limits.inflate_budget, kMaxTarBytes);
  JobRequest request;
  request.job = job;
  request.input = bytes;
  // Entry names may hold invalid UTF-8, on which dump would throw by default; the replace handler
  // writes replacement characters instead.
  request.args = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.label = label;
  request.limits = limits;
  return run_job(request);
}

// For calls without limits of their own: derives them from the size of the archive, not of an
// entry.
base::Result<std::string> archive_job(std::string_view job, std::string_view label, std::string_view bytes,
                                      const nlohmann::json& args) {
  return archive_job(job, label, bytes, args, office_formats::TextLimits::for_file(bytes.size()));
}

base::Result<std::vector<ArchiveEntry>> parse_listing(base::Result<std::string> reply, std::string_view label) {
  if (!reply) return base::fail(std::move(reply.error()));
  auto entries = entries_from_wire(*reply);
  if (!entries) return base::fail(guard_crash_message(label));
  return std::move(*entries);
}

// Adds the kind's label to extracted text and passes a failure on unchanged.
base::Result<EntryText> labelled(base::Result<std::string> text, DocKind kind) {
  if (!text) return base::fail(std::move(text.error()));
  return EntryText{std::move(*text), std::string(label(kind))};
}

}  // namespace

base::Result<std::vector<ArchiveEntry>> list_zip(std::string_view bytes) {
  return parse_listing(archive_job("zip_list", kZipLabel, bytes, nlohmann::json::object()), kZipLabel);
}

// The caller decides whether the bytes are gzipped; nothing is detected here.
base::Result<std::vector<ArchiveEntry>> list_tar(std::string_view bytes, bool gzip) {
  return parse_listing(archive_job("tar_list", kTarLabel, bytes, {{"gzip", gzip}}), kTarLabel);
}

namespace {

// A text entry may be shown cut at the cap; any other kind cut there is no longer what it was.
base::Result<EntryText> entry_text(base::Result<std::string> reply, std::string_view name, std::string_view job_label) {
  if (!reply) return base::fail(std::move(reply.error()));
  auto content = entry_content_from_wire(*std::move(reply));
  if (!content) return base::fail(guard_crash_message(job_label));
  // Text without a more specific kind is detected as Binary and may go on shortened. A cut
  // document or image would be incomplete for its extractor, so it fails with the declared size.
  if (content->cut && detect_kind(std::filesystem::path(std::string(name)), content->bytes) != DocKind::Binary)
    return base::fail(part_too_large(name, content->declared_size, kMaxEntryBytes));
  return extract_entry_bytes(name, content->bytes);
}

}  // namespace

// The name must be the path as listed; it selects the entry in the job and afterwards helps to
// detect its kind.
base::Result<EntryText> extract_zip_entry(std::string_view bytes, std::string_view name) {
  return entry_text(archive_job("zip_entry", kZipLabel, bytes, {{"name", std::string(name)}}), name, kZipLabel);
}

base::Result<EntryText> extract_tar_entry(std::string_view bytes, bool gzip, std::string_view name) {
  return entry_text(archive_job("tar_entry", kTarLabel, bytes, {{"name", std::string(name)}, {"gzip", gzip}}), name,
                    kTarLabel);
}

// Yields the unpacked content as text. The limits come from the caller, and their max_chars bounds
// the result.
base::Result<std::string> extract_gz(std::string_view bytes, const office_formats::TextLimits& limits) {
  return archive_job("gz", "Die gzip-Datei", bytes, nlohmann::json::object(), limits);
}

base::Result<EntryText> extract_entry_bytes(std::string_view name, std::string_view bytes) {
  // A name that is no valid path component still names a kind by its ending.
  const DocKind kind = detect_kind(std::filesystem::path(std::string(name)), bytes);
  // Based on the entry's unpacked size, since the extractors see the entry as a file of its own.
  const office_formats::TextLimits limits = office_formats::TextLimits::for_file(bytes.size());
  switch (kind) {
    case DocKind::Pdf: return labelled(extract_pdf(bytes, std::nullopt, limits), kind);
    case DocKind::Docx: return labelled(extract_docx(bytes, limits), kind);
    case DocKind::Xlsx: return labelled(extract_xlsx(bytes, std::nullopt, limits), kind);
    case DocKind::Pptx: return labelled(extract_pptx(bytes, limits), kind);
    case DocKind::Xls: return labelled(extract_xls(bytes, std::nullopt, limits), kind);
    case DocKind::Doc: return labelled(extraction::extract_doc(bytes, limits), kind);
    case DocKind::Odt: return labelled(extract_odt(bytes, limits), kind);
    case DocKind::Ods: return labelled(extract_ods(bytes, std::nullopt, limits), kind);
    case DocKind::Odp: return labelled(extract_odp(bytes, std::nullopt, limits), kind);
    case DocKind::Rtf: return labelled(extract_rtf(bytes, limits), kind);
    case DocKind::Email: return labelled(extraction::extract_email(bytes, limits), kind);
    case DocKind::OneNote: return labelled(extraction::onenote::extract_section(bytes, name), kind);
    case DocKind::OneToc2: return base::fail(extraction::onenote::notebook_without_folder_message());
    // Nested archives are refused rather than opened, so extraction does not recurse from archive
    // to archive.
    case DocKind::Zip:
    case DocKind::Tar:
    case DocKind::TarGz:
      return base::fail(
          "Der Eintrag ist selbst ein Archiv. Bitte das äußere Archiv extrahieren und den Eintrag separat "
          "verarbeiten.");
    // A plain gzip entry is still unpacked, one layer deep, and its content is treated as text.
    case DocKind::Gz: return labelled(extract_gz(bytes), kind);
    case DocKind::Image: return labelled(ocr_standalone_image(bytes), kind);
    // Leaves the switch for the plain text attempt below, which fails if the bytes cannot be
    // decoded.
    case DocKind::Binary: break;
  }
  auto text = decode_bytes_as_text(bytes);
  if (!text) return base::fail(std::move(text.error()));
  return EntryText{std::move(*text), "text"};
}

}  // namespace extraction
