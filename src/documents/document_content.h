#pragma once
// The editable content model of an existing office document: a docx, pptx or pdf as labelled
// groups of addressable text blocks, an xlsx as worksheets of cell texts, a pdf form as fields;
// and the way edited blocks, cells and fields go back into the file. The readers give every block
// an id ("p:12", "x:header1/p:0", "s:3/t:1/p:0") that the writer of the same kind resolves again.
//
// read_document_content and apply_document_content run the format work as jobs in the crash
// guard's helper processes (a crash there becomes "{label} konnte nicht gelesen werden, der Aufbau
// wird nicht unterstützt."); the unguarded readers and writers are what those jobs run.
// Everything works on bytes in memory and touches no file; the input bytes are never changed.
//
// Thread-safety: values and pure functions; the guarded dispatchers block on a helper (call them
// from a blocking worker).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "documents/document.h"

namespace documents {

// What every writer returns: the whole new file, one line per change, and their count.
struct DocumentEditOutcome {
  std::string bytes;
  std::vector<std::string> applied;
  std::uint64_t changes = 0;
};

}  // namespace documents

namespace documents {

// The most blocks a read gives of one document (paragraphs, slide texts, PDF text operations).
inline constexpr std::size_t kMaxContentBlocks = 5000;

struct ContentBlock {
  std::string id;
  std::string text;
  std::string style;  // "heading", "listItem" or "body"
  bool editable = true;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};
struct ContentGroup {
  std::optional<std::string> label;  // none for a docx body
  std::vector<ContentBlock> blocks;
  friend bool operator==(const ContentGroup&, const ContentGroup&) = default;
};
struct ContentSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool truncated = false;
  friend bool operator==(const ContentSheet&, const ContentSheet&) = default;
};
struct ContentField {
  std::string id;  // "f:{}"
  std::string name;
  std::optional<std::string> label;
  std::string kind;  // "text", "choice", "checkbox", "button", "signature", "unsupported"
  std::string value;
  std::vector<std::string> options;
  bool editable = false;
  friend bool operator==(const ContentField&, const ContentField&) = default;
};
struct DocumentContent {
  documents::DocumentKind kind = documents::DocumentKind::docx;
  std::vector<ContentField> fields;
  bool editable = true;
  std::optional<std::string> note;
  std::vector<ContentSheet> sheets;
  std::vector<ContentGroup> groups;
  bool truncated = false;
  std::optional<std::uint64_t> source_modified_ms;  // filled in by the read command
  std::optional<std::uint64_t> source_size;
  friend bool operator==(const DocumentContent&, const DocumentContent&) = default;
};

// The JSON object with the keys kind, fields, editable, note, sheets, groups, truncated,
// sourceModifiedMs, sourceSize, in that order, every key always written.
[[nodiscard]] std::string content_json(const DocumentContent& content);
// The same object read back (what the guarded jobs hand over).
[[nodiscard]] base::Result<DocumentContent> content_from_json(std::string_view json);

// ---- edit records ----

struct ContentBlockEdit {
  std::string id;
  std::string text;
};
struct ContentCellEdit {
  std::string sheet;
  std::string cell;
  std::string value;
};
struct ContentFieldEdit {
  std::string id;
  std::string value;
};
struct DocumentFieldEdit {
  std::string name;
  std::string value;
};
// {id, text} or [id, text], and so on; the record layer's texts ("missing field `text`").
[[nodiscard]] base::Result<ContentBlockEdit> read_content_block_edit(const nlohmann::json& value);
[[nodiscard]] base::Result<ContentCellEdit> read_content_cell_edit(const nlohmann::json& value);
[[nodiscard]] base::Result<ContentFieldEdit> read_content_field_edit(const nlohmann::json& value);
[[nodiscard]] base::Result<DocumentFieldEdit> read_document_field_edit(const nlohmann::json& value);

// ---- ids ----

// The number of one id piece "{prefix}:{decimal}" (one leading "+", leading zeros allowed, at most
// 18446744073709551615), else "Unbekannte Textstelle '{piece}'.".
[[nodiscard]] base::Result<std::uint64_t> parse_address(std::string_view piece, char prefix);

// ---- the dispatchers (guarded) ----

[[nodiscard]] base::Result<DocumentContent> read_document_content(documents::DocumentKind kind, std::string_view bytes);
// Checks the common limits (field edits only for a pdf and alone, at most 2,000 block and cell
// edits, at most 20,000 characters a block, something to do), then hands the edits to the kind's
// writer and returns its outcome or error unchanged.
[[nodiscard]] base::Result<documents::DocumentEditOutcome> apply_document_content(
    documents::DocumentKind kind, std::string_view bytes, std::span<const ContentBlockEdit> blocks,
    std::span<const ContentCellEdit> cells, std::span<const ContentFieldEdit> fields);

// ---- the readers and writers the guarded jobs run ----

[[nodiscard]] base::Result<DocumentContent> read_docx(std::string_view bytes);
[[nodiscard]] base::Result<DocumentContent> read_pptx(std::string_view bytes);
[[nodiscard]] base::Result<DocumentContent> read_xlsx(std::string_view bytes);
// A PDF's page text as groups "Seite {n}" of blocks "p:{page}/t:{operation}", its form fields and
// the note that says what can be changed.
[[nodiscard]] base::Result<DocumentContent> read_pdf(std::string_view bytes);

[[nodiscard]] base::Result<documents::DocumentEditOutcome> write_docx(std::string_view bytes,
                                                                      std::span<const ContentBlockEdit> edits);
[[nodiscard]] base::Result<documents::DocumentEditOutcome> write_pptx(std::string_view bytes,
                                                                      std::span<const ContentBlockEdit> edits);
// Cell edits grouped by their sheet text (byte order), each group through the cell patcher on the
// bytes the previous group left; a value text becomes a number, no value or a text (see
// documents/xlsx_cells.h). Runs its groups under the patcher's guard, so call it in the program.
[[nodiscard]] base::Result<documents::DocumentEditOutcome> write_xlsx(std::string_view bytes,
                                                                      std::span<const ContentCellEdit> edits);
// New texts into the strings of the operations the ids name; the document is saved whole. A signed
// PDF is refused ("Das PDF ist digital signiert; …").
[[nodiscard]] base::Result<documents::DocumentEditOutcome> write_pdf(std::string_view bytes,
                                                                     std::span<const ContentBlockEdit> edits);
// New values into the fields the ids ("f:{n}") name; the form is marked for new appearances.
[[nodiscard]] base::Result<documents::DocumentEditOutcome> write_pdf_fields(std::string_view bytes,
                                                                            std::span<const ContentFieldEdit> edits);

// ---- filling a PDF form by field name or label (guarded) ----

// Each edit's field is the first of that name, else of that label; a check box takes yes- and
// no-words ("ja", "nein", …). Runs as a job under the content guard, as the dispatchers do.
[[nodiscard]] base::Result<documents::DocumentEditOutcome> fill_pdf_form(std::string_view bytes,
                                                                         std::span<const DocumentFieldEdit> edits);

}  // namespace documents
