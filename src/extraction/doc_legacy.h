#pragma once
// Word 97-2003 documents (.doc in a compound file): the main text through the piece table, field
// instructions dropped, table cells as tabs and rows as line feeds. Word 6 and 95 files are refused
// with a hint to convert them.
//
// Thread-safety: pure functions of their arguments, except extract_doc, which blocks on a guard
// helper (call it from a blocking worker).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extraction/guard.h"
#include "office_formats/ole2.h"
#include "office_formats/text_limits.h"

namespace extraction {

// A stream is read up to this much; the rest is not read.
inline constexpr std::size_t kStreamCap = std::size_t{128} << 20;
// The main text is read below this character position.
inline constexpr std::uint64_t kMaxTextChars = 4'000'000;

struct Piece {
  std::uint64_t first = 0;  // character positions [first, end)
  std::uint64_t end = 0;
  std::uint64_t offset = 0;  // of its text in the WordDocument stream
  bool compressed = false;   // one byte a character (windows-1252), else UTF-16LE
};

// The bytes open as a compound file holding a stream "/WordDocument".
[[nodiscard]] bool is_word_document(std::string_view bytes);

// The stream's bytes (at most `cap`), nothing when it does not exist, or
// "Der Datenstrom {path} konnte nicht gelesen werden: {error}".
[[nodiscard]] base::Result<std::optional<std::string>> read_stream(const office_formats::CompoundFile& file,
                                                                   std::string_view path, std::size_t cap = kStreamCap);

// The decoded text of the pieces below `char_limit`, before the clean-up.
[[nodiscard]] std::string collect_pieces(std::string_view word_document, const std::vector<Piece>& pieces,
                                         std::uint64_t char_limit);

// The main text, or a German message; in process, unguarded (the helper's "doc" job). Streams are
// read up to the smaller of kStreamCap and limits.part_cap; the text stops once it holds
// limits.max_chars + 1 characters.
[[nodiscard]] base::Result<std::string> parse_doc(std::string_view bytes,
                                                  const office_formats::TextLimits& limits = {});

// The helper's "doc" job.
[[nodiscard]] base::Result<std::string> doc_job(const extraction::JobInput& input);

// parse_doc in a guard helper under the label "Das Word-Dokument".
[[nodiscard]] base::Result<std::string> extract_doc(std::string_view bytes,
                                                    const office_formats::TextLimits& limits = {});

}  // namespace extraction
