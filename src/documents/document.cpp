// Kinds, escaping and the block limits: pure steps shared by every document reader, writer and builder.
#include "documents/document.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace documents {
namespace {

// The order must follow DocumentKind, because kind_name and kind_from_name convert between index
// and enumerator by a cast. A kind inserted in one place alone would shift the words after it.
constexpr std::array<std::string_view, 4> kKindNames = {"xlsx", "docx", "pptx", "pdf"};
constexpr std::size_t kMaxBlocks = 5000;
// Both table limits hold per block: two blocks of 1000 rows pass, one block of 1001 doesn't.
constexpr std::size_t kMaxTableRows = 1000;
constexpr std::size_t kMaxTableCells = 256;

}  // namespace

// at() throws for a value outside the enumeration instead of reading past the table.
std::string_view kind_name(DocumentKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

std::optional<DocumentKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<DocumentKind>(i);
  return std::nullopt;
}

base::Result<DocumentKind> read_document_kind(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const std::string word, base::to_variant(value, kKindNames));
  // to_variant has already refused words outside kKindNames, so the lookup finds a kind and the
  // dereference holds.
  return *kind_from_name(word);
}

std::string_view content_label(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::xlsx: return "Die Excel-Datei";
    case DocumentKind::docx: return "Das Word-Dokument";
    case DocumentKind::pptx: return "Die PowerPoint-Datei";
    case DocumentKind::pdf: return "Die PDF-Datei";
  }
  // Reached only by a value that is none of the enumerators; leaving out a default case lets
  // compilers warn when a new kind is missing above.
  return "Die Datei";
}

// Checks counts only, not text lengths; those are left to check_paragraph_lengths. The limits
// themselves are allowed, so 5000 blocks pass and 5001 are refused. A table with no rows passes
// too.
base::Status check_block_limits(std::span<const DocumentBlock> blocks) {
  if (blocks.empty()) return base::fail("blocks darf nicht leer sein (mindestens ein Absatz).");
  if (blocks.size() > kMaxBlocks)
    return base::fail(fmt::format("Zu viele Blöcke ({}, Maximum {}).", blocks.size(), kMaxBlocks));
  for (const DocumentBlock& block : blocks) {
    if (!block.rows) continue;
    if (block.rows->size() > kMaxTableRows)
      return base::fail(fmt::format("Zu viele Tabellenzeilen ({}, Maximum {}).", block.rows->size(), kMaxTableRows));
    for (const auto& row : *block.rows)
      if (row.size() > kMaxTableCells)
        return base::fail(fmt::format("Zu viele Tabellenspalten ({}, Maximum {}).", row.size(), kMaxTableCells));
  }
  return {};
}

// Counts Unicode scalar values, not bytes: 20,000 times "ä" takes 40,000 bytes in UTF-8 and still
// fits.
base::Status check_paragraph_length(std::string_view text) {
  if (const std::size_t chars = base::utf8_scalar_count(text); chars > kMaxParagraphChars)
    return base::fail(
        fmt::format("Ein Absatz ist zu lang ({} Zeichen, Maximum {}) — bitte auf mehrere Absätze verteilen.", chars,
                    kMaxParagraphChars));
  return {};
}

// Every table cell is measured as a paragraph of its own, so a row may hold far more than the
// limit in total. Within a block the text is checked before the cells.
base::Status check_paragraph_lengths(std::span<const DocumentBlock> blocks) {
  for (const DocumentBlock& block : blocks) {
    if (block.text) TRY(check_paragraph_length(*block.text));
    if (block.rows)
      for (const auto& row : *block.rows)
        for (const std::string& cell : row) TRY(check_paragraph_length(cell));
  }
  return {};
}

}  // namespace documents

namespace documents {
namespace {

// The last component's text after its last dot, lower case; empty when there is none (".profile" too).
std::string lower_extension(const std::filesystem::path& path) {
  // "Report.DOCX" gives "docx" and "a.b.pdf" gives "pdf". A name ending in a dot gives an empty
  // extension, just like a name without one.
  const std::string name = base::utf8_lossy(path.filename().native());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base::unicode_lower(std::string_view(name).substr(dot + 1));
}

// The order must follow DocumentWriteOperation, since operation_word uses the enumerator as index.
constexpr std::array<std::string_view, 2> kOperationWords = {"createDocument", "editDocument"};

}  // namespace

std::string_view operation_word(DocumentWriteOperation operation) {
  return kOperationWords.at(static_cast<std::size_t>(operation));
}

base::Result<DocumentWriteOperation> read_document_write_operation(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(const std::string word, base::to_variant(value, kOperationWords));
  // Only two words get past to_variant, so whatever isn't the first is editDocument. A third
  // operation would need its own case here.
  return word == kOperationWords[0] ? DocumentWriteOperation::create_document : DocumentWriteOperation::edit_document;
}

base::Status check_document_extension(const std::filesystem::path& path, documents::DocumentKind kind) {
  const std::string_view word = documents::kind_name(kind);
  // The path's extension has been lowered and the kind's word is lower case, so "Plan.XLSX" is
  // accepted for xlsx.
  if (lower_extension(path) == word) return {};
  return base::fail(fmt::format("Der Dateiname muss auf .{} enden (kind: \"{}\").", word, word));
}

base::Result<documents::DocumentKind> document_kind_of(const std::filesystem::path& path) {
  const std::string extension = lower_extension(path);
  // An empty extension matches no kind and ends in the refusal below.
  if (auto kind = documents::kind_from_name(extension)) return *kind;
  return base::fail(
      fmt::format("Für .{} gibt es hier keinen Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf).", extension));
}

}  // namespace documents
