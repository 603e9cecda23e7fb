#pragma once
// The reading side of a PDF's interactive form (AcroForm): the field tree walked into a flat list
// of terminal fields with their full names, kinds, values and allowed values, and the summary the
// text extraction appends to a PDF's text. A malformed form never fails the reading: unreadable
// parts of the tree are left out.
//
// Thread-safety: pure functions; each call owns its document.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace document_content {

struct PdfField {
  std::string name;   // partial names of the field and its ancestors joined with "."
  std::string kind;   // "text", "choice", "checkbox", "button", "signature" or "unsupported"
  std::string value;  // empty when unset
  std::vector<std::string> options;
  std::optional<std::string> label;  // TU, absent when missing or empty
  std::uint32_t object = 0;
  std::uint16_t generation = 0;
};

struct ContentField {
  std::string id;  // "f:{position}"
  std::string name;
  std::optional<std::string> label;
  std::string kind;
  std::string value;
  std::vector<std::string> options;
  bool editable = false;
};

// A PDF text string: UTF-16BE after FE FF, otherwise one character per byte (U+0000–U+00FF).
[[nodiscard]] std::string decode_pdf_string(std::string_view bytes);

inline constexpr int kMaxFieldDepth = 8;
inline constexpr std::size_t kMaxFields = 2000;

// The form's terminal fields in tree order; empty without a usable form.
[[nodiscard]] std::vector<PdfField> pdf_fields(QPDF& pdf);
// One step of the tree walk.
void collect_field(QPDFObjectHandle node, std::string_view parent_name, std::string_view inherited_type, int depth,
                   std::vector<PdfField>& out);
[[nodiscard]] std::string field_kind(std::string_view field_type, QPDFObjectHandle node);
[[nodiscard]] std::string field_value(QPDFObjectHandle node);
[[nodiscard]] std::vector<std::string> field_options(std::string_view field_type, QPDFObjectHandle node);
// The kids that are fields of their own (dictionaries holding "T"); widget annotations are not.
[[nodiscard]] std::vector<QPDFObjectHandle> named_kids(QPDFObjectHandle kids);
// The state names of a normal appearance dictionary.
[[nodiscard]] std::vector<std::string> appearance_states(QPDFObjectHandle normal);
// The texts of an Opt array: strings, and the display text of export/display pairs.
[[nodiscard]] std::vector<std::string> choice_options(QPDFObjectHandle opt);

[[nodiscard]] std::vector<ContentField> content_fields(const std::vector<PdfField>& fields);
// "{name}{ (label)} [{kind}]: {value or [leer]}{ [möglich: …]}".
[[nodiscard]] std::string form_field_line(const PdfField& field);
// The summary appended to a PDF's text; nothing when the bytes do not load or the form has no field.
[[nodiscard]] std::optional<std::string> pdf_form_summary(std::string_view pdf_bytes);

}  // namespace document_content
