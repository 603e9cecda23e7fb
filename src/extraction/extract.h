#pragma once
// Turning a file's bytes into text: the file kinds (detect_kind), the decoders of bytes of unknown
// encoding, and read_document, the document reader behind the file-read tool, which extracts the
// text of a recognised document through the guarded extractors.
//
// Thread-safety: the decoders are pure; detect_kind and read_document may ask a guard helper
// (they block: call them from a blocking worker).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace extraction {

// The numbering is fixed: 0–10 documents, 11–12 OneNote, 13–16 archives and compression, 17 images.
enum class DocKind : std::uint8_t {
  Pdf,
  Docx,
  Xlsx,
  Pptx,
  Xls,
  Doc,
  Odt,
  Ods,
  Odp,
  Rtf,
  Email,
  OneNote,
  OneToc2,
  Zip,
  Tar,
  TarGz,
  Gz,
  Image,
  Binary,
};
// "pdf", "docx", …, "binary".
[[nodiscard]] std::string_view label(DocKind kind);

// The kind by the final component of `path` (an archive entry's name too), else by the content.
[[nodiscard]] DocKind detect_kind(const std::filesystem::path& path, std::string_view bytes);
// The content step alone (the helper's "detect" job): magic bytes, our ZIP and OLE2 checks.
[[nodiscard]] DocKind detect_kind_by_content(std::string_view bytes);

struct DecodedText {
  std::string text;      // UTF-8; malformed input became U+FFFD
  std::string encoding;  // the WHATWG name, e.g. "UTF-8", "UTF-16LE", "windows-1252"
};

// Never fails: a byte-order mark decides, else the encoding detector's guess.
[[nodiscard]] DecodedText decode_text(std::string_view bytes);
// Only by a byte-order mark, which is removed.
[[nodiscard]] std::optional<DecodedText> decode_bom_utf(std::string_view bytes);
// The bytes as text, or the German refusal for content that is not text.
[[nodiscard]] base::Result<std::string> decode_bytes_as_text(std::string_view bytes);

// The two decoders the WHATWG standard gives no choice in; malformed input becomes U+FFFD.
[[nodiscard]] std::string decode_windows_1252(std::string_view bytes);  // 0x81 is U+0081, …
enum class Utf16Order { LittleEndian, BigEndian };
[[nodiscard]] std::string decode_utf16(std::string_view bytes, Utf16Order order);
// Bytes in the code page office files name by its Windows number (1250–1258, 874, the DOS pages,
// 932/936/949/950, Mac Roman as 10000 or 32768, 1200 for UTF-16LE, 65001 for UTF-8); a number no
// converter knows is read as windows-1252. Malformed input becomes U+FFFD.
[[nodiscard]] std::string decode_code_page(std::string_view bytes, std::uint32_t code_page);

struct Truncated {
  std::string text;
  bool truncated = false;
};
// The first `max_chars` Unicode scalar values of valid UTF-8 `text`.
[[nodiscard]] Truncated truncate_chars(std::string_view text, std::size_t max_chars);

struct ExtractedDocument {
  std::string kind;  // the kind's label: "pdf", "docx", …
  std::string text;
  bool truncated = false;
  bool ocr = false;
};
// A file of kind "binary" that starts with a byte-order mark, decoded without the mark.
using BomText = DecodedText;
// The caller treats the bytes itself.
struct NotDocument {};

using DocumentRead = std::variant<ExtractedDocument, BomText, NotDocument>;

// Never fails: an extractor's failure is NotDocument.
[[nodiscard]] DocumentRead read_document(const std::filesystem::path& path, std::string_view bytes);
// The text cut to 2,000,000 characters under the kind's label, "ocr" clear.
[[nodiscard]] ExtractedDocument finalize_extracted(std::string text, DocKind kind);

}  // namespace extraction
