#include "extraction/extract.h"

#include "extraction/archives.h"
#include "extraction/doc_legacy.h"
#include "extraction/email.h"
#include "extraction/extractors.h"
#include "extraction/onenote.h"
#include "extraction/text_limits.h"

namespace extraction {
namespace {

DocumentRead read_pdf(std::string_view bytes, const office_formats::TextLimits& limits) {
  auto text = extract_pdf(bytes, std::nullopt, limits);
  if (!text) return NotDocument{};
  if (is_effectively_empty(*text)) {
    // A scan: its recognised pages, without a form summary. A failed recognition falls back
    // to the blank text layer.
    if (auto ocr = ocr_pdf(bytes, std::nullopt)) {
      Truncated cut = truncate_chars(ocr->text, office_formats::kMaxDocumentChars);
      return ExtractedDocument{std::string(label(DocKind::Pdf)), std::move(cut.text), cut.truncated || ocr->truncated,
                               true};
    }
  }
  return finalize_extracted(with_form_fields(bytes, std::move(*text)), DocKind::Pdf);
}

}  // namespace

ExtractedDocument finalize_extracted(std::string text, DocKind kind) {
  Truncated cut = truncate_chars(text, office_formats::kMaxDocumentChars);
  return {std::string(label(kind)), std::move(cut.text), cut.truncated, false};
}

DocumentRead read_document(const std::filesystem::path& path, std::string_view bytes) {
  const DocKind kind = detect_kind(path, bytes);
  // The inflate budget grows with the file; every extractor stops one character past the cap.
  const office_formats::TextLimits limits = office_formats::TextLimits::for_file(bytes.size());
  // An extractor's message is dropped: the caller's plain-file handling shows the file instead.
  auto finish = [&](base::Result<std::string> text) -> DocumentRead {
    if (!text) return NotDocument{};
    return finalize_extracted(std::move(*text), kind);
  };
  switch (kind) {
    case DocKind::Pdf: return read_pdf(bytes, limits);
    // ---- Office Open XML, OpenDocument ----
    case DocKind::Docx: return finish(extract_docx(bytes, limits));
    case DocKind::Pptx: return finish(extract_pptx(bytes, limits));
    case DocKind::Odt: return finish(extract_odt(bytes, limits));
    case DocKind::Ods: return finish(extract_ods(bytes, std::nullopt, limits));
    case DocKind::Odp: return finish(extract_odp(bytes, std::nullopt, limits));
    // ---- workbooks, legacy Word ----
    case DocKind::Xlsx: return finish(extract_xlsx(bytes, std::nullopt, limits));
    case DocKind::Xls: return finish(extract_xls(bytes, std::nullopt, limits));
    case DocKind::Doc: return finish(extraction::extract_doc(bytes, limits));
    // ---- RTF, e-mail ----
    case DocKind::Rtf: return finish(extract_rtf(bytes, limits));
    case DocKind::Email: return finish(extraction::extract_email(bytes, limits));
    case DocKind::Gz: return finish(extract_gz(bytes, limits));
    case DocKind::Binary:
      if (auto bom = decode_bom_utf(bytes)) return std::move(*bom);
      return NotDocument{};
    // ---- OneNote: what cannot be read is told in the text ----
    case DocKind::OneNote:
    case DocKind::OneToc2: {
      auto text = kind == DocKind::OneNote ? extraction::onenote::extract_section(bytes, path.filename().native())
                                           : extraction::onenote::extract_notebook(path);
      return finalize_extracted(text ? std::move(*text) : "NICHT LESBAR: " + text.error(), kind);
    }
    // Archives, gzip and images are the caller's (or not read as documents yet).
    case DocKind::Zip:
    case DocKind::Tar:
    case DocKind::TarGz:
    case DocKind::Image: return NotDocument{};
  }
  return NotDocument{};
}

}  // namespace extraction
