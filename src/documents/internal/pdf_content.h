#pragma once
// A PDF in the content model: the text its pages show, one segment per text-showing operation,
// and its form fields, with the steps that write new texts into the operations' strings and new
// values into the fields. Page content is read through qpdf's content parser, so reading and
// writing number the operations alike; every decoded stream counts against the document's budget.
//
// Thread-safety: pure functions; each call owns its document.

#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "documents/document_content.h"
#include "office_formats/pdf_fonts.h"
#include "office_formats/pdf_form.h"
#include "office_formats/pdf_objects.h"

namespace documents {

// Decoded content of one page, and of all pages (with their fonts) of one document.
inline constexpr std::size_t kMaxPageContent = std::size_t{64} << 20;
inline constexpr std::uint64_t kMaxDocumentContent = std::uint64_t{256} << 20;

struct PdfSegment {
  std::string text;         // untrimmed
  std::uint64_t index = 0;  // the operation's number within its page, from 0
  std::uint32_t page = 0;   // from 1
  bool editable = false;
};

// The segments of all pages, pages in page-tree order, each page's in content order. A page whose
// content cannot be read or parsed gives none.
[[nodiscard]] std::vector<PdfSegment> pdf_segments(office_formats::LoadedPdf& pdf);

// Appends the text of one operand: a string decoded with the font, an array element by element,
// nothing for anything else.
void collect_operand_text(std::string& text, const office_formats::FontMap& font, QPDFObjectHandle operand);

// The positions (in `operands`) of the operands that are strings, in order.
[[nodiscard]] std::vector<std::size_t> string_operands(std::span<const QPDFObjectHandle> operands);

[[nodiscard]] std::vector<ContentField> content_fields(const std::vector<office_formats::PdfField>& fields);

// A check box's yes-words become its first state other than "Off", its no-words "Off"; every other
// value, and every value of another kind, comes back unchanged.
[[nodiscard]] std::string normalize_field_value(const office_formats::PdfField& field, std::string_view value);

// (field id, value) for each edit, the field found by name, else by label.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, std::string>>> resolve_field_names(
    const std::vector<office_formats::PdfField>& fields, std::span<const DocumentFieldEdit> edits);

// Sets the values into the loaded document; the change lines.
[[nodiscard]] base::Result<std::vector<std::string>> set_field_values(
    office_formats::LoadedPdf& pdf, const std::vector<office_formats::PdfField>& fields,
    std::span<const std::pair<std::string, std::string>> values);

// The whole document saved anew (no incremental update), else "Das PDF konnte nicht gespeichert
// werden: {error}".
[[nodiscard]] base::Result<std::string> save_pdf(QPDF& qpdf);

// A filled signature field makes the document refuse every change: a full save voids it.
[[nodiscard]] base::Status refuse_signed(office_formats::LoadedPdf& pdf);

// The fill by name, without the guard (what its job runs).
[[nodiscard]] base::Result<documents::DocumentEditOutcome> fill_pdf_form_unguarded(
    std::string_view bytes, std::span<const DocumentFieldEdit> edits);

}  // namespace documents
