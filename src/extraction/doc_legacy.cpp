#include "base/little_endian.h"
#include "extraction/doc_legacy.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "office_formats/ole2.h"
#include "extraction/extract.h"
#include "extraction/text_limits.h"

namespace extraction {
namespace {

using base::le16;
using base::le32;

std::uint32_t fib32(std::string_view stream, std::size_t at) { return stream.size() >= at + 4 ? le32(stream, at) : 0; }

// A piece's bytes with byte-order-mark sniffing, else its own encoding.
std::string decode_piece(std::string_view bytes, bool compressed) {
  if (auto marked = extraction::decode_bom_utf(bytes)) return std::move(marked->text);
  return compressed ? extraction::decode_windows_1252(bytes)
                    : extraction::decode_utf16(bytes, extraction::Utf16Order::LittleEndian);
}

// The pieces of the Clx, or nothing when it is malformed.
std::vector<Piece> piece_table(std::string_view clx) {
  std::size_t at = 0;
  while (at < clx.size()) {
    const auto kind = static_cast<unsigned char>(clx[at]);
    if (kind == 0x01) {
      if (clx.size() - at < 3) return {};
      at += 3 + std::size_t{le16(clx, at + 1)};
      if (at >= clx.size()) return {};
    } else if (kind == 0x02) {
      if (clx.size() - at < 5) return {};
      const std::uint32_t lcb = le32(clx, at + 1);
      if (clx.size() - at - 5 < lcb || lcb < 16) return {};
      const std::string_view plc = clx.substr(at + 5, lcb);
      const std::size_t n = (lcb - 4) / 12;
      std::vector<Piece> pieces;
      for (std::size_t i = 0; i < n; ++i) {
        Piece piece;
        piece.first = le32(plc, i * 4);
        piece.end = le32(plc, (i + 1) * 4);
        if (piece.first >= piece.end) continue;
        const std::uint32_t fc = le32(plc, (n + 1) * 4 + i * 8 + 2);
        piece.compressed = (fc & 0x40000000U) != 0;
        piece.offset = piece.compressed ? (fc >> 1) & 0x1FFFFFFFU : fc;
        pieces.push_back(piece);
      }
      return pieces;
    } else {
      return {};
    }
  }
  return {};
}

// Field instructions dropped, cell and row marks as tabs and line feeds, breaks as line feeds;
// stops once `max_chars` characters are written.
std::string clean_up(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool in_field = false;
  std::size_t at = 0;
  auto put = [&](std::string_view ch) {
    out.append(ch);
    ++chars;
  };
  while (at < text.size() && chars < max_chars) {
    const base::Utf8Step step = base::decode_utf8_step(text, at);
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    const std::string_view raw = text.substr(at, length);
    at += length;
    const char32_t ch = step.scalar.value_or(0xFFFD);
    if (ch == 0x13) {
      in_field = true;
    } else if (ch == 0x14 || ch == 0x15) {
      in_field = false;
    } else if (in_field) {
      // the field's instruction
    } else if (ch == 0x07) {
      // A cell's mark after a tab is a row's end (or an empty cell's): the tab becomes a line feed.
      if (out.empty() || out.back() == '\n') continue;
      if (out.back() == '\t') {
        out.back() = '\n';
      } else {
        put("\t");
      }
    } else if (ch == 0x09 || ch == 0x0A) {
      put(raw);
    } else if (ch == 0x0B || ch == 0x0C || ch == 0x0D) {
      put("\n");
    } else if (ch == 0x1E) {
      put("-");
    } else if (ch == 0xA0) {
      put(" ");
    } else if (ch < 0x20) {
      // anchors, optional hyphens and the like
    } else {
      put(step.scalar ? raw : std::string_view("\xEF\xBF\xBD"));
    }
  }
  return out;
}

}  // namespace

bool is_word_document(std::string_view bytes) {
  auto file = office_formats::CompoundFile::open(bytes);
  return file && file->has_stream("WordDocument");
}

base::Result<std::optional<std::string>> read_stream(const office_formats::CompoundFile& file, std::string_view path,
                                                     std::size_t cap) {
  if (!file.has_stream(path)) return std::optional<std::string>();
  auto bytes = file.read(path, cap);
  if (!bytes)
    return base::fail("Der Datenstrom " + std::string(path) + " konnte nicht gelesen werden: " + bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::string collect_pieces(std::string_view word_document, const std::vector<Piece>& pieces, std::uint64_t char_limit) {
  std::string text;
  // Pieces of a sound table do not overlap; a hostile one may list the same range again and again,
  // so all pieces together give at most char_limit characters.
  std::uint64_t left = char_limit;
  for (const Piece& piece : pieces) {
    if (piece.first >= char_limit || left == 0) break;
    if (piece.offset > word_document.size()) continue;
    std::uint64_t count = std::min(std::min(char_limit, piece.end) - piece.first, left);
    left -= count;
    if (!piece.compressed) count *= 2;
    count = std::min<std::uint64_t>(count, word_document.size() - piece.offset);
    text += decode_piece(word_document.substr(piece.offset, count), piece.compressed);
  }
  return text;
}

base::Result<std::string> parse_doc(std::string_view bytes, const office_formats::TextLimits& limits) {
  auto file = office_formats::CompoundFile::open(bytes);
  if (!file) {
    return base::fail(
        "Der innere Aufbau dieser Word-Datei lässt sich nicht lesen. Bitte in Word öffnen und als .docx speichern, "
        "dann lässt sie sich verarbeiten.");
  }
  // Like every container part, a stream is read only up to the job's part cap.
  const std::size_t cap = std::min(kStreamCap, limits.part_cap);
  ASSIGN_OR_RETURN(const std::optional<std::string> main, read_stream(*file, "/WordDocument", cap));
  if (!main) return base::fail("Die Datei enthält keinen Word-Datenstrom und ist damit kein Word-Dokument.");
  const std::string_view word = *main;
  if (word.size() < 2) return base::fail("Die Word-Datei ist unvollständig (Kopfdaten fehlen).");
  if (le16(word, 0) != 0xA5EC) return base::fail("Die Datei ist kein Word-Dokument (Kennung fehlt).");
  if (word.size() < 4 || le16(word, 2) < 0x00C1) {
    return base::fail(
        "Das Dokument stammt aus Word 6 oder Word 95. Bitte in Word öffnen und als .docx speichern, dann lässt es "
        "sich lesen.");
  }
  const bool table1 = word.size() >= 12 && (static_cast<unsigned char>(word[11]) & 0x02) != 0;
  const std::uint64_t ccp_text = fib32(word, 76);
  const std::uint64_t fc_clx = fib32(word, 418);
  const std::uint64_t lcb_clx = fib32(word, 422);
  ASSIGN_OR_RETURN(const std::optional<std::string> table_stream,
                   read_stream(*file, table1 ? "/1Table" : "/0Table", cap));
  const std::string_view table = table_stream ? std::string_view(*table_stream) : std::string_view();
  if (ccp_text == 0) return std::string();
  const std::uint64_t char_limit = std::min(ccp_text, kMaxTextChars);
  // Streams longer than the cap were read only to it: where that loses what the text needs, the
  // stream is too large, rather than the text silently short or read from the wrong place.
  const auto too_large = [&](std::string_view path) {
    return base::fail(extraction::part_too_large(path.substr(1), file->find(path)->size, cap));
  };
  const std::string_view table_path = table1 ? "/1Table" : "/0Table";
  if (lcb_clx != 0 && table_stream && table.size() < fc_clx + lcb_clx && file->find(table_path)->size > cap)
    return too_large(table_path);

  std::vector<Piece> pieces;
  if (lcb_clx != 0 && table.size() >= fc_clx + lcb_clx) pieces = piece_table(table.substr(fc_clx, lcb_clx));
  std::string raw;
  std::uint64_t needed = 0;  // where the text's bytes in the main stream end
  if (!pieces.empty()) {
    raw = collect_pieces(word, pieces, char_limit);
    for (const Piece& piece : pieces)
      if (piece.first < char_limit)
        needed = std::max(needed,
                          piece.offset + (std::min(char_limit, piece.end) - piece.first) * (piece.compressed ? 1 : 2));
  } else if (word.size() >= 512) {
    const std::string_view rest = word.substr(512, std::min<std::uint64_t>(char_limit, word.size() - 512));
    raw = decode_piece(rest, true);
    needed = 512 + char_limit;
  }
  std::string text = clean_up(raw, limits.max_chars + 1);
  const bool filled = base::utf8_scalar_count(text) > limits.max_chars;
  if (!filled && needed > word.size() && file->find("/WordDocument")->size > cap) return too_large("/WordDocument");
  // A cut text keeps its end, so the caller still sees that it was cut.
  if (base::utf8_scalar_count(text) <= limits.max_chars) text.resize(base::trim_unicode_white_space_end(text).size());
  return text;
}

base::Result<std::string> doc_job(const extraction::JobInput& input) { return parse_doc(input.bytes, input.limits); }

}  // namespace extraction
