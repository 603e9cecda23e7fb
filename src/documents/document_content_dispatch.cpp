// The two dispatchers of the content model: the kind chooses the reader or writer, which runs as
// a job under the content guard; the common limits are checked before any writer opens the file.
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "documents/document_content.h"
#include "documents/internal/content_jobs.h"

namespace documents {
namespace {

// Blocks and cells are each held against this limit, not their sum: 2000 blocks and 2000 cells
// pass together, 2001 of either do not.
constexpr std::size_t kMaxEdits = 2000;
// As long as a builder's paragraphs may be, so that what was made can be edited.
constexpr std::size_t kMaxBlockChars = documents::kMaxParagraphChars;

}  // namespace

base::Result<DocumentContent> read_document_content(documents::DocumentKind kind, std::string_view bytes) {
  // The kind name is pasted in unescaped, so it must contain nothing that JSON would need escaped.
  // content_read_job reads it back through kind_from_name.
  const std::string args = std::string(R"({"kind":")") + std::string(documents::kind_name(kind)) + R"("})";
  ASSIGN_OR_RETURN(const std::string json, documents::guard_content(kind, {kReadJob, bytes, args}));
  return content_from_json(json);
}

base::Result<documents::DocumentEditOutcome> apply_document_content(documents::DocumentKind kind,
                                                                    std::string_view bytes,
                                                                    std::span<const ContentBlockEdit> blocks,
                                                                    std::span<const ContentCellEdit> cells,
                                                                    std::span<const ContentFieldEdit> fields) {
  // Field edits take their own path and return before the limits below are reached.
  if (!fields.empty()) {
    if (kind != documents::DocumentKind::pdf) return base::fail("Formularfelder gibt es nur im PDF.");
    if (!blocks.empty())
      return base::fail("Formularfelder und Textstellen bitte nacheinander speichern, nicht zusammen.");
    // It must start as an array: push_back of two strings on a JSON object would insert them as
    // key and value. Here it appends a pair, giving for example {"edits":[["f:3","Anna"]]}.
    nlohmann::json list = nlohmann::json::array();
    for (const ContentFieldEdit& edit : fields) list.push_back({edit.id, edit.value});
    ASSIGN_OR_RETURN(const std::string wire,
                     documents::guard_content(kind, {kPdfFieldsJob, bytes, nlohmann::json{{"edits", list}}.dump()}));
    return outcome_from_wire(wire);
  }
  if (blocks.size() > kMaxEdits || cells.size() > kMaxEdits)
    return base::fail("Zu viele Änderungen auf einmal (Maximum " + std::to_string(kMaxEdits) + ").");
  // The length counts Unicode characters, not bytes: "äöü" counts as 3 although it takes 6 bytes
  // in UTF-8.
  for (const ContentBlockEdit& block : blocks)
    if (const std::size_t chars = base::utf8_scalar_count(block.text); chars > kMaxBlockChars)
      return base::fail("Ein Abschnitt ist zu lang (" + std::to_string(chars) + " Zeichen, Maximum " +
                        std::to_string(kMaxBlockChars) + ").");
  if (blocks.empty() && cells.empty()) return base::fail("Es gibt keine Änderungen zu speichern.");
  // Workbooks skip guard_content because write_xlsx brings its own guard for each group of cells.
  // content_write_job refuses the kind for that reason.
  if (kind == documents::DocumentKind::xlsx) return write_xlsx(bytes, cells);
  ASSIGN_OR_RETURN(const std::string wire,
                   documents::guard_content(kind, {kWriteJob, bytes, write_job_args(kind, blocks)}));
  return outcome_from_wire(wire);
}

base::Result<documents::DocumentEditOutcome> fill_pdf_form(std::string_view bytes,
                                                           std::span<const DocumentFieldEdit> edits) {
  // The key is "fields" here and "edits" in the field writing above. Each must match the key its
  // job asks for, since pairs_of_args answers an unknown key with an empty list, not an error. An
  // empty edit list travels as [].
  nlohmann::json list = nlohmann::json::array();
  for (const DocumentFieldEdit& edit : edits) list.push_back({edit.name, edit.value});
  ASSIGN_OR_RETURN(const std::string wire,
                   documents::guard_content(documents::DocumentKind::pdf,
                                            {kPdfFillJob, bytes, nlohmann::json{{"fields", list}}.dump()}));
  return outcome_from_wire(wire);
}

}  // namespace documents
