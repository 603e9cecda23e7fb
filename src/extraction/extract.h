#pragma once
// Turning a file's bytes into text: decode_text for bytes of unknown encoding, read_document for
// files whose kind is recognised (today: text with a byte-order mark; document formats come
// later behind the same answer type).
//
// Thread-safety: pure functions.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace extract {

struct DecodedText {
  std::string text;      // UTF-8; malformed input became U+FFFD
  std::string encoding;  // the encoding's name, e.g. "UTF-8", "UTF-16LE", "windows-1252"
};

// Never fails: a byte-order mark decides, else valid UTF-8 stays UTF-8, else Windows-1252.
[[nodiscard]] DecodedText decode_text(std::string_view bytes);

struct ExtractedDocument {
  std::string kind;  // "pdf", "docx", …
  std::string text;
  bool truncated = false;
  bool ocr = false;
};
// A file of no recognised kind that starts with a byte-order mark, decoded without the mark.
struct BomText {
  std::string text;
  std::string encoding;
};
// The caller treats the bytes itself.
struct NotDocument {};

using DocumentRead = std::variant<ExtractedDocument, BomText, NotDocument>;

[[nodiscard]] DocumentRead read_document(const std::filesystem::path& path, std::string_view bytes);

}  // namespace extract
