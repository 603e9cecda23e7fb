#pragma once
// The extraction core behind the two extraction commands: a whole file (at most 64 MiB) turned
// into text by its kind, an archive listed or one of its entries read, the text cut to the
// character budget and the note that explains an empty or recognised text.
//
// Thread-safety: the parsers of arguments are pure; the extraction blocks on guard helpers, so
// call it from a blocking worker. Calls share no state.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "extraction/archives.h"
#include "extraction/extract.h"
#include "extraction/extractors.h"

namespace documents {

inline constexpr std::uint64_t kExtractFileLimit = 67'108'864;
inline constexpr std::size_t kDefaultCharBudget = 200'000;
inline constexpr std::size_t kMaxCharBudget = 300'000;

inline constexpr std::string_view kEntryRequired = "Für mode 'archiveEntry' ist der Parameter 'entry' erforderlich.";
inline constexpr std::string_view kNotAnArchive =
    "Die Datei ist kein unterstütztes Archiv (ZIP, TAR, TAR.GZ oder OneNote-Abschnitt).";
inline constexpr std::string_view kNoTextNote =
    "Kein extrahierbarer Text gefunden. Das Dokument enthält keinen eingebetteten Text (z. B. ein Scan), und die "
    "Texterkennung (OCR) des Betriebssystems lieferte ebenfalls kein Ergebnis — etwa weil die Seitenbilder in einem "
    "nicht unterstützten Format vorliegen (JPEG 2000, CCITT-Fax) oder keine lesbare Schrift enthalten.";
inline constexpr std::string_view kOcrNote =
    "Der Text stammt aus einer Texterkennung (OCR) der Seitenbilder, nicht aus eingebettetem Text. Einzelne Zeichen "
    "können falsch erkannt sein und Tabellen- oder Spaltenlayout ist verloren; bei wichtigen Zahlen und Namen "
    "entsprechend vorsichtig formulieren.";

// What the caller asked for besides the file.
struct ExtractRequest {
  std::optional<std::string> mode;  // "auto", "listArchive", "archiveEntry"; anything else is "auto"
  std::optional<std::string> entry;
  std::optional<std::string> page;
  std::optional<std::string> sheet;
  std::optional<std::uint64_t> max_chars;
  bool notebook_folder = false;  // whether a notebook's table of contents may read the folder around it
};

struct ZorivuExtractedDocument {
  std::string path;
  std::string kind;
  std::string content;
  bool truncated = false;
  bool ocr = false;
  std::optional<std::vector<extraction::ArchiveEntry>> entries;
  std::uint64_t size = 0;
  std::optional<std::string> note;
};

// An extraction before the budget.
struct AutoExtraction {
  std::string text;
  std::string kind;
  std::optional<std::vector<extraction::ArchiveEntry>> entries;
  bool ocr = false;
  bool truncated = false;

  [[nodiscard]] static AutoExtraction of_text(std::string text, std::string_view kind);
};

// "a", "a-b" (blanks around either side, a leading "+"), 1 <= a <= b; anything else is the whole document.
[[nodiscard]] std::optional<extraction::PageRange> parse_page_range(std::optional<std::string_view> page);
[[nodiscard]] std::optional<std::string_view> extraction_note(std::string_view content, bool ocr);
// Absent: 200,000; otherwise clamped to 1 … 300,000.
[[nodiscard]] std::size_t character_budget(std::optional<std::uint64_t> max_chars);

[[nodiscard]] base::Result<std::vector<extraction::ArchiveEntry>> list_archive(extraction::DocKind kind,
                                                                               std::string_view bytes);
[[nodiscard]] base::Result<extraction::EntryText> extract_archive_entry(extraction::DocKind kind,
                                                                        std::string_view bytes, std::string_view name);
[[nodiscard]] base::Result<AutoExtraction> extract_pdf_with_ocr_fallback(std::string_view bytes,
                                                                         std::optional<std::string_view> page);

// The file at `path`, opened once (links followed); metadata and bytes come from that descriptor.
// With `allowed`, the real path of the opened file must pass it, else the hand-over refusal.
[[nodiscard]] base::Result<ZorivuExtractedDocument> extract_resolved_file(
    const std::filesystem::path& path, const ExtractRequest& request,
    const std::function<bool(const std::filesystem::path&)>& allowed = {});
// The same for a file the caller opened, `st` being that descriptor's status.
[[nodiscard]] base::Result<ZorivuExtractedDocument> extract_opened_file(const std::filesystem::path& path,
                                                                        base::UniqueFd fd, const struct stat& st,
                                                                        const ExtractRequest& request);

// Keys "path", "kind", "content", "truncated", "ocr", ["entries"], "size", ["note"], in that order.
[[nodiscard]] std::string extracted_document_json(const ZorivuExtractedDocument& document);

}  // namespace documents
