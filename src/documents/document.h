#pragma once
// The document module: the four document kinds, the document model and edit records as the commands
// read them from JSON, the escaping every XML writer of documents shares, the block limits of the
// docx and pdf builders, and the crash guards that run document work in the guard's helper processes.
//
// Records are read the way the front end's arguments are read everywhere: a JSON object (unknown keys
// ignored; a key given twice in the call's text keeps its later value, which the JSON parser already
// did) or an array holding the members by position, with the argument readers' texts ("missing field
// `text`", "invalid length 1, expected struct ContentBlockEdit with 2 elements").
//
// Thread-safety: records are plain values; every function is pure except the guards, which block on a
// helper process (call them from a blocking worker).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace extraction {
struct GuardJobEntry;
}

namespace documents {

// ---- kinds ----

enum class DocumentKind { xlsx, docx, pptx, pdf };

// "xlsx", "docx", "pptx", "pdf": the kind's word, which is also its file-name extension.
[[nodiscard]] std::string_view kind_name(DocumentKind kind);
// The kind of a word; nothing for any other text (the words are case-sensitive).
[[nodiscard]] std::optional<DocumentKind> kind_from_name(std::string_view name);
// The `kind` argument: one of the four words, else "unknown variant `DOCX`, expected one of …".
[[nodiscard]] base::Result<DocumentKind> read_document_kind(const nlohmann::json& value);

// ---- the record layer ----

// How a record is read: its name in messages ("DocumentTextEdit") and its members' keys in the
// order of the positional form. The last `defaulted_tail` members have a default and may be left off
// the positional form.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> members;
  std::size_t defaulted_tail = 0;
};

// One record's members, from its object or its positional form; members are named by their index in
// the shape. Built by open(), which refuses a value that is neither form and an array of the wrong
// length. It points into the value and the shape's member list, which must outlive it.
class RecordReader {
 public:
  [[nodiscard]] static base::Result<RecordReader> open(const nlohmann::json& value, const RecordShape& shape);

  // The member's value, `null` included; nullptr when it is absent (no key, or a defaulted position
  // left off the array).
  [[nodiscard]] const nlohmann::json* get(std::size_t member) const;
  // A required member: absent gives "missing field `{key}`"; null is handed on for the type's reader
  // to refuse.
  [[nodiscard]] base::Result<const nlohmann::json*> required(std::size_t member) const;
  // An optional member: nullptr when absent or null.
  [[nodiscard]] const nlohmann::json* optional(std::size_t member) const;

  [[nodiscard]] base::Result<std::string> text(std::size_t member) const;
  [[nodiscard]] base::Result<std::optional<std::string>> opt_text(std::size_t member) const;
  // A boolean with a default: absent gives `fallback`; null is refused like any other non-boolean.
  [[nodiscard]] base::Result<bool> flag(std::size_t member, bool fallback) const;
  [[nodiscard]] base::Result<std::optional<bool>> opt_flag(std::size_t member) const;
  [[nodiscard]] base::Result<std::optional<double>> opt_number(std::size_t member) const;
  [[nodiscard]] base::Result<std::optional<std::vector<std::string>>> opt_texts(std::size_t member) const;

 private:
  RecordReader(const nlohmann::json* value, const RecordShape& shape) : value_(value), shape_(shape) {}
  const nlohmann::json* value_;
  RecordShape shape_;
};

// A list argument: a JSON array read item by item; the first refused item ends the reading with its
// message. Anything but an array: "invalid type: …, expected a sequence".
template <class T>
using RecordRead = base::Result<T> (*)(const nlohmann::json&);
[[nodiscard]] base::Status check_list(const nlohmann::json& value);
// The list's item at `index`; nullptr past its end.
[[nodiscard]] const nlohmann::json* list_item(const nlohmann::json& list, std::size_t index);
template <class T>
[[nodiscard]] base::Result<std::vector<T>> read_list(const nlohmann::json& value, RecordRead<T> read);

// ---- the document model ----

// One cell's value: a boolean, a number (also when written as an integer), or a text, tried in that
// order; anything else is "data did not match any variant of untagged enum CellValue".
using CellValue = std::variant<bool, double, std::string>;
[[nodiscard]] base::Result<CellValue> read_cell_value(const nlohmann::json& value);
// A cell that may be empty: null is the empty cell.
[[nodiscard]] base::Result<std::optional<CellValue>> read_optional_cell_value(const nlohmann::json& value);

struct CellStyle {
  std::string range;
  std::optional<bool> bold, italic, underline;
  std::optional<double> font_size;
  std::optional<std::string> font_name, color, background, number_format, align, valign;
  std::optional<bool> wrap, border;
};
[[nodiscard]] base::Result<CellStyle> read_cell_style(const nlohmann::json& value);

struct DocumentSheet {
  std::optional<std::string> name;
  std::vector<std::vector<std::optional<CellValue>>> rows;
  bool header_row = false;
  std::optional<std::vector<std::optional<double>>> column_widths, row_heights;
  std::optional<std::vector<CellStyle>> styles;
  std::optional<std::vector<std::string>> merges;
  std::optional<std::string> freeze, autofilter;
};
[[nodiscard]] base::Result<DocumentSheet> read_document_sheet(const nlohmann::json& value);

struct DocumentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::uint8_t> level;  // a whole number 0–255
  std::optional<std::vector<std::vector<std::string>>> rows;
};
[[nodiscard]] base::Result<DocumentBlock> read_document_block(const nlohmann::json& value);

struct DocumentSlide {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> bullets, body;
};
[[nodiscard]] base::Result<DocumentSlide> read_document_slide(const nlohmann::json& value);

// ---- shared by the builders ----

// Nothing when the blocks may be built, else the German refusal (no blocks, more than 5,000 blocks,
// a block with more than 1,000 rows or a row of more than 256 cells; the first found).
[[nodiscard]] base::Status check_block_limits(std::span<const DocumentBlock> blocks);

// The most characters (Unicode scalar values) one paragraph may hold: what the content writers take
// as one block's text, so that every paragraph a builder makes can be edited afterwards.
inline constexpr std::size_t kMaxParagraphChars = 20'000;
// Nothing when `text` fits, else "Ein Absatz ist zu lang ({} Zeichen, Maximum {}) — bitte auf mehrere
// Absätze verteilen."
[[nodiscard]] base::Status check_paragraph_length(std::string_view text);
// The same for every text a Word document is built from (block texts and table cells), the first
// too long one in order.
[[nodiscard]] base::Status check_paragraph_lengths(std::span<const DocumentBlock> blocks);

// ---- crash guards ----

// The readers' and writers' label: "Das Word-Dokument", "Die PowerPoint-Datei", "Die PDF-Datei",
// "Die Excel-Datei".
[[nodiscard]] std::string_view content_label(DocumentKind kind);

// One piece of document work run as a job in a guard helper: `job` names it in guard_jobs(), `input`
// is handed over as bytes and `args` as a JSON object text. The job's value or its own message come
// back unchanged; when the job crashes (or passes the helper's limits) one report_caught line is
// written and the call fails with the guard's sentence.
struct GuardedJob {
  std::string_view job;
  std::string_view input;
  std::string args = "{}";
};

// The content model's guard: site "document_content::guard", the kind's content_label, and
// "{label} konnte nicht gelesen werden, der Aufbau wird nicht unterstützt." (reading and writing alike).
[[nodiscard]] base::Result<std::string> guard_content(DocumentKind kind, const GuardedJob& work);
// The builders' guard: site "guard_build", the kind's word as label, and "Das Dokument ({kind})
// konnte nicht erzeugt werden — die Eingabe wird nicht unterstützt.".
[[nodiscard]] base::Result<std::string> guard_build(DocumentKind kind, const GuardedJob& work);

// The cell patcher's guard: site "guard_edit", the label as given ("xlsx"), and "Die Datei ({label})
// konnte nicht bearbeitet werden — der Aufbau wird nicht unterstützt.".
[[nodiscard]] base::Result<std::string> guard_edit(std::string_view label, const GuardedJob& work);

// The document jobs a guard helper runs beside the text extractors' (each format adds its entries in
// document_jobs.cpp).
[[nodiscard]] std::span<const extraction::GuardJobEntry> guard_jobs();

}  // namespace documents

namespace documents {

// One find-and-replace: {find, replace, replaceAll = false} or [find, replace] / [find, replace, replaceAll].
struct DocumentTextEdit {
  std::string find;
  std::string replace;
  bool replace_all = false;
};
[[nodiscard]] base::Result<DocumentTextEdit> read_document_text_edit(const nlohmann::json& value);

// One cell to set: {cell, value}; an absent or null value means no value.
struct DocumentCellEdit {
  std::string cell;
  std::optional<documents::CellValue> value;
};
[[nodiscard]] base::Result<DocumentCellEdit> read_document_cell_edit(const nlohmann::json& value);

}  // namespace documents

namespace documents {

// The `operation` of a whole-document byte write; its word is also the event's tool name and the
// label of the file-history record.
enum class DocumentWriteOperation { create_document, edit_document };
// "createDocument", "editDocument".
[[nodiscard]] std::string_view operation_word(DocumentWriteOperation operation);
// One of the two words, else "unknown variant `{}`, expected `createDocument` or `editDocument`".
[[nodiscard]] base::Result<DocumentWriteOperation> read_document_write_operation(const nlohmann::json& value);

// Nothing when the path's extension (lower case) is the kind's word, else "Der Dateiname muss auf .{}
// enden (kind: \"{}\")."
[[nodiscard]] base::Status check_document_extension(const std::filesystem::path& path, documents::DocumentKind kind);
// The kind named by the path's extension (lower case), else "Für .{} gibt es hier keinen
// Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf)."
[[nodiscard]] base::Result<documents::DocumentKind> document_kind_of(const std::filesystem::path& path);

}  // namespace documents

// ---- template definitions ----

namespace documents {

template <class T>
base::Result<std::vector<T>> read_list(const nlohmann::json& value, RecordRead<T> read) {
  TRY(check_list(value));
  std::vector<T> out;
  for (std::size_t i = 0;; ++i) {
    const nlohmann::json* item = list_item(value, i);
    if (item == nullptr) return out;
    ASSIGN_OR_RETURN(T record, read(*item));
    out.push_back(std::move(record));
  }
}

}  // namespace documents
