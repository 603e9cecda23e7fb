#include "extraction/extract.h"

#include "extraction/text_limits.h"

namespace extract {

ExtractedDocument finalize_extracted(std::string text, DocKind kind) {
  Truncated cut = truncate_chars(text, kMaxDocumentChars);
  return {std::string(label(kind)), std::move(cut.text), cut.truncated, false};
}

DocumentRead read_document(const std::filesystem::path& /*path*/, std::string_view bytes) {
  if (auto bom = decode_bom_utf(bytes)) return std::move(*bom);
  return NotDocument{};
}

}  // namespace extract
