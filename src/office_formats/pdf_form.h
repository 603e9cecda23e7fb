#pragma once
// The reading side of a PDF's interactive form (AcroForm): the field tree walked into a flat list
// of terminal fields with their full names, kinds, values and allowed values, and the summary the
// text extraction appends to a PDF's text; the PDF text strings both ways. A malformed form never
// fails the reading: unreadable parts of the tree are left out.
//
// Thread-safety: pure functions; each call owns its document.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office_formats/pdf_objects.h"

namespace office_formats {

struct PdfField {
  std::string name;   // partial names of the field and its ancestors joined with "."
  std::string kind;   // "text", "choice", "checkbox", "button", "signature" or "unsupported"
  std::string value;  // empty when unset
  std::vector<std::string> options;
  std::optional<std::string> label;  // TU, absent when missing or empty
  std::uint32_t object = 0;
  std::uint16_t generation = 0;
};

// A PDF text string: UTF-16BE after FE FF, otherwise one character per byte (U+0000–U+00FF).
[[nodiscard]] std::string decode_pdf_string(std::string_view bytes);
// Its inverse: pure ASCII unchanged, anything else FE FF and UTF-16BE (invalid UTF-8 as U+FFFD).
[[nodiscard]] std::string encode_pdf_string(std::string_view text);

inline constexpr int kMaxFieldDepth = 8;
inline constexpr std::size_t kMaxFields = 2000;

// The form's terminal fields in tree order; empty without a usable form. The document's bytes are
// read again for the order of appearance states.
[[nodiscard]] std::vector<PdfField> pdf_fields(office_formats::LoadedPdf& pdf);
// One step of the tree walk.
void collect_field(office_formats::LoadedPdf& pdf, QPDFObjectHandle node, std::string_view parent_name,
                   std::string_view inherited_type, int depth, std::vector<PdfField>& out);
[[nodiscard]] std::string field_kind(std::string_view field_type, QPDFObjectHandle node);
[[nodiscard]] std::string field_value(QPDFObjectHandle node);
// A button's options are its appearance states: its own, else those of its widgets (each once, in
// widget order), else "Yes" and "Off".
[[nodiscard]] std::vector<std::string> field_options(office_formats::LoadedPdf& pdf, std::string_view field_type,
                                                     QPDFObjectHandle node);
// The kids that are fields of their own (dictionaries holding "T"); widget annotations are not.
[[nodiscard]] std::vector<QPDFObjectHandle> named_kids(QPDFObjectHandle kids);
// The other kids: a field's widget annotations (dictionaries without "T").
[[nodiscard]] std::vector<QPDFObjectHandle> widget_kids(QPDFObjectHandle kids);
// The state names of an annotation's normal appearance (/AP /N), in the file's order.
[[nodiscard]] std::vector<std::string> appearance_states(office_formats::LoadedPdf& pdf, QPDFObjectHandle annotation);
// The texts of an Opt array: strings, and the display text of export/display pairs.
[[nodiscard]] std::vector<std::string> choice_options(QPDFObjectHandle opt);

// "{name}{ (label)} [{kind}]: {value or [leer]}{ [möglich: …]}".
[[nodiscard]] std::string form_field_line(const PdfField& field);
// The summary appended to a PDF's text; nothing when the bytes do not load or the form has no field.
[[nodiscard]] std::optional<std::string> pdf_form_summary(std::string_view pdf_bytes);

}  // namespace office_formats
