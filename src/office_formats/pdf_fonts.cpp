/*
 * Turns the byte strings a PDF shows with a font into glyphs with text and advance widths, and
 * turns text back into such bytes. CMap parses a CMap program into codespace, text and cid ranges,
 * which it sorts once before any lookup. FontMap::build combines two such maps with the encoding
 * tables, glyph names and widths of a FontSpec, and FontMap::glyphs then walks a string code by
 * code. FontEncoder runs single codes through that same glyphs call and inverts the result, so
 * writing follows the rules of reading. Codes carry their byte length throughout, because the same
 * number in one byte and in two is two different codes.
 */
#include "office_formats/pdf_fonts.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "base/utf8.h"
#include "office_formats/pdf_content.h"

namespace office_formats {
namespace {

// Codes 0x80–0x9F of WinAnsi (the Windows code page 1252); 0 where it has no character.
constexpr char32_t kWinAnsiHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Codes 0x80–0xFF of MacRoman.
constexpr char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0,      0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Codes 0x80–0x9F of PDFDocEncoding; 0x18–0x1F are its accents.
constexpr char32_t kPdfDocHigh[32] = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
                                      0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
                                      0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,
                                      0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0};
constexpr char32_t kPdfDocAccents[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};

// StandardEncoding above ASCII, by code.
constexpr std::pair<std::uint8_t, char32_t> kStandardHigh[] = {
    {0xA1, 0x00A1}, {0xA2, 0x00A2}, {0xA3, 0x00A3}, {0xA4, 0x2044}, {0xA5, 0x00A5}, {0xA6, 0x0192}, {0xA7, 0x00A7},
    {0xA8, 0x00A4}, {0xA9, 0x0027}, {0xAA, 0x201C}, {0xAB, 0x00AB}, {0xAC, 0x2039}, {0xAD, 0x203A}, {0xAE, 0xFB01},
    {0xAF, 0xFB02}, {0xB1, 0x2013}, {0xB2, 0x2020}, {0xB3, 0x2021}, {0xB4, 0x00B7}, {0xB6, 0x00B6}, {0xB7, 0x2022},
    {0xB8, 0x201A}, {0xB9, 0x201E}, {0xBA, 0x201D}, {0xBB, 0x00BB}, {0xBC, 0x2026}, {0xBD, 0x2030}, {0xBF, 0x00BF},
    {0xC1, 0x0060}, {0xC2, 0x00B4}, {0xC3, 0x02C6}, {0xC4, 0x02DC}, {0xC5, 0x00AF}, {0xC6, 0x02D8}, {0xC7, 0x02D9},
    {0xC8, 0x00A8}, {0xCA, 0x02DA}, {0xCB, 0x00B8}, {0xCD, 0x02DD}, {0xCE, 0x02DB}, {0xCF, 0x02C7}, {0xD0, 0x2014},
    {0xE1, 0x00C6}, {0xE3, 0x00AA}, {0xE8, 0x0141}, {0xE9, 0x00D8}, {0xEA, 0x0152}, {0xEB, 0x00BA}, {0xF1, 0x00E6},
    {0xF5, 0x0131}, {0xF8, 0x0142}, {0xF9, 0x00F8}, {0xFA, 0x0153}, {0xFB, 0x00DF}};

// The Symbol font's letters (0x41–0x7A) and the common signs above them.
constexpr char32_t kSymbolLetters[58] = {0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1,
                                         0x039A, 0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4,
                                         0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5,
                                         0x005F, 0xF8E5, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3, 0x03B7,
                                         0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1,
                                         0x03C3, 0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6};
constexpr std::pair<std::uint8_t, char32_t> kSymbolOther[] = {
    {0x22, 0x2200}, {0x24, 0x2203}, {0x27, 0x220B}, {0x2A, 0x2217}, {0x2D, 0x2212}, {0x40, 0x2245},
    {0x7E, 0x223C}, {0xA0, 0x20AC}, {0xA1, 0x03D2}, {0xA2, 0x2032}, {0xA3, 0x2264}, {0xA4, 0x2044},
    {0xA5, 0x221E}, {0xA6, 0x0192}, {0xA7, 0x2663}, {0xA8, 0x2666}, {0xA9, 0x2665}, {0xAA, 0x2660},
    {0xAB, 0x2194}, {0xAC, 0x2190}, {0xAD, 0x2191}, {0xAE, 0x2192}, {0xAF, 0x2193}, {0xB0, 0x00B0},
    {0xB1, 0x00B1}, {0xB2, 0x2033}, {0xB3, 0x2265}, {0xB4, 0x00D7}, {0xB5, 0x221D}, {0xB6, 0x2202},
    {0xB7, 0x2022}, {0xB8, 0x00F7}, {0xB9, 0x2260}, {0xBA, 0x2261}, {0xBB, 0x2248}, {0xBC, 0x2026}};

// The few dingbats text uses as marks.
constexpr std::pair<std::uint8_t, char32_t> kDingbats[] = {{0x20, 0x0020}, {0x33, 0x2713}, {0x34, 0x2714},
                                                           {0x6C, 0x25CF}, {0x6E, 0x25A0}, {0x75, 0x25C6}};

// Linear search over a short table. The 0 for an unlisted code is the "no character" value
// encoding_char passes on, so a table cannot map a code to U+0000.
char32_t lookup_pairs(std::span<const std::pair<std::uint8_t, char32_t>> pairs, std::uint8_t code) {
  for (const auto& [c, ch] : pairs) {
    if (c == code) return ch;
  }
  return 0;
}

// Ligature glyphs read as their letters, as a reader of the text expects.
std::u32string expand_ligature(char32_t ch) {
  // Any other character comes back as a string of one, and that includes 0, so callers holding a
  // table result test for 0 first.
  switch (ch) {
    case 0xFB00: return U"ff";
    case 0xFB01: return U"fi";
    case 0xFB02: return U"fl";
    case 0xFB03: return U"ffi";
    case 0xFB04: return U"ffl";
    case 0xFB05:
    case 0xFB06: return U"st";
    default: return std::u32string(1, ch);
  }
}

// Succeeds only if the whole text is one hex number that fits 32 bits: from_chars stops at the
// first foreign character, so the end pointer is checked as well as the error code. Empty text and
// overflow give nullopt.
std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Lower case is refused on purpose of the glyph name syntax: a name such as "uface" is not taken
// for U+FACE.
bool is_hex_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// "uniXXXX…" (code units in groups of four) and "uXXXX[XX]".
std::u32string unicode_name(std::string_view name) {
  std::u32string out;
  // The length test demands at least one full group and no remainder. "uni00410042" has 11
  // characters, 8 after the prefix, and gives the two characters "AB"; "uni00410" fails and ends
  // as empty text.
  if (name.starts_with("uni") && name.size() >= 7 && (name.size() - 3) % 4 == 0 && is_hex_digits(name.substr(3))) {
    for (std::size_t at = 3; at < name.size(); at += 4) {
      const auto unit = parse_hex(name.substr(at, 4));
      // One surrogate unit discards the whole name, including the units already collected, since
      // the groups are not joined into pairs here.
      if (!unit || (*unit >= 0xD800 && *unit <= 0xDFFF)) return {};
      out.push_back(static_cast<char32_t>(*unit));
    }
    return out;
  }
  // The size limits leave four to six digits, as in "u1F600". Six digits can exceed U+10FFFF,
  // hence the range test after parsing.
  if (name.starts_with("u") && name.size() >= 5 && name.size() <= 7 && is_hex_digits(name.substr(1))) {
    const auto value = parse_hex(name.substr(1));
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return {};
    out.push_back(static_cast<char32_t>(*value));
  }
  return out;
}

using office_formats::ContentLexer;
using office_formats::ContentOperand;

// Reads a string operand of one to four bytes as a big-endian number and returns it as a range of
// one code. The byte count is kept: <41> and <0041> both have the value 0x41 but differ in bytes
// and do not match each other in find_range.
std::optional<CMap::CodeRange> code_of(const ContentOperand& token) {
  if (token.kind != ContentOperand::Kind::String || token.text.empty() || token.text.size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : token.text) value = (value << 8) | static_cast<unsigned char>(c);
  return CMap::CodeRange{value, value, static_cast<std::uint8_t>(token.text.size())};
}

std::optional<std::uint32_t> number_of(const ContentOperand& token) {
  // The bounds are tested before the cast, because converting a double outside the target's range
  // is undefined. The comparison after it rejects fractions: 12.5 casts to 12, which is not equal.
  if (token.kind != ContentOperand::Kind::Number || token.number < 0 || token.number > 0xFFFFFFFF ||
      token.number != static_cast<double>(static_cast<std::uint32_t>(token.number))) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(token.number);
}

bool is_text(const ContentOperand& token) {
  return token.kind == ContentOperand::Kind::String || token.kind == ContentOperand::Kind::Name;
}

// A name is resolved as a glyph name, and otherwise the bytes are read as UTF-16BE. Callers check
// is_text first, as no other kind is told apart here.
std::u32string destination_text(const ContentOperand& token) {
  if (token.kind == ContentOperand::Kind::Name) return glyph_text(token.text);
  return utf16be_text(token.text);
}

// Orders by byte length, then by start, which is the order find_range searches in. Stability
// matters: ranges with the same start keep their order in the program, and find_range, walking
// backwards, meets the one defined last first.
template <class Range>
void sort_ranges(std::vector<Range>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.codes.bytes != b.codes.bytes ? a.codes.bytes < b.codes.bytes : a.codes.low < b.codes.low;
  });
}

// The range holding `code`: the nearest one starting at or below it, looking back past a few
// narrower ranges nested inside a wide one.
template <class Range>
const Range* find_range(const std::vector<Range>& ranges, std::uint32_t code, std::uint8_t bytes) {
  // Finds the first range that starts after the code, so every candidate lies before it. With
  // ranges 0x00–0xFF and 0x10–0x1F, code 0x80 tries 0x10–0x1F first, misses, and one step further
  // back finds the wide range.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair{bytes, code}, [](const auto& key, const Range& r) {
    return key.first != r.codes.bytes ? key.first < r.codes.bytes : key.second < r.codes.low;
  });
  // The limit bounds the cost of a miss; a covering range with 64 or more nearer starts in between
  // is not reached. Leaving the group of the same byte length ends the search early.
  for (int look = 0; look < 64 && it != ranges.begin(); ++look) {
    --it;
    if (it->codes.bytes != bytes) break;
    if (it->codes.low <= code && code <= it->codes.high) return &*it;
  }
  return nullptr;
}

}  // namespace

// Decodes big-endian UTF-16 to scalars. An odd byte at the end is dropped, since the loop needs
// two bytes for a unit.
std::u32string utf16be_text(std::string_view bytes) {
  std::u32string out;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto unit =
        static_cast<char32_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
    // A high surrogate is joined only if a whole low one follows: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600. The extra step of 2 skips the low half; the loop itself skips the
    // high one.
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < bytes.size()) {
      const auto low = static_cast<char32_t>((static_cast<unsigned char>(bytes[at + 2]) << 8) |
                                             static_cast<unsigned char>(bytes[at + 3]));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is still decoded on
    // its own, so one broken pair does not swallow the next character.
    out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

// Symbol and ZapfDingbats have no name here; FontMap::build picks them from the font's name.
std::optional<BaseEncoding> encoding_by_name(std::string_view name) {
  if (name == "StandardEncoding") return BaseEncoding::Standard;
  if (name == "WinAnsiEncoding") return BaseEncoding::WinAnsi;
  if (name == "MacRomanEncoding") return BaseEncoding::MacRoman;
  if (name == "PDFDocEncoding") return BaseEncoding::PdfDoc;
  return std::nullopt;
}

// Returns 0 for a code without a character. The high tables are indexed by code minus the start of
// their block, so the range test before each lookup is also its bounds check.
char32_t encoding_char(BaseEncoding encoding, std::uint8_t code) {
  switch (encoding) {
    case BaseEncoding::Standard:
      // The two quote codes must come before the ASCII range, which would otherwise return them as
      // the straight apostrophe and the grave accent.
      if (code == 0x27) return 0x2019;
      if (code == 0x60) return 0x2018;
      if (code >= 0x20 && code < 0x7F) return code;
      return lookup_pairs(kStandardHigh, code);
    case BaseEncoding::WinAnsi:
      if (code >= 0x20 && code < 0x7F) return code;
      if (code >= 0x80 && code < 0xA0) return kWinAnsiHigh[code - 0x80];
      if (code >= 0xA0) return code;
      return 0;
    case BaseEncoding::MacRoman:
      if (code >= 0x20 && code < 0x7F) return code;
      if (code >= 0x80) return kMacRomanHigh[code - 0x80];
      return 0;
    case BaseEncoding::PdfDoc:
      if (code >= 0x18 && code < 0x20) return kPdfDocAccents[code - 0x18];
      if (code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code < 0x7F)) return code;
      if (code >= 0x80 && code < 0xA0) return kPdfDocHigh[code - 0x80];
      if (code == 0xA0) return 0x20AC;
      if (code > 0xA0 && code != 0xAD) return code;
      return 0;
    case BaseEncoding::Symbol:
      if (code >= 0x41 && code <= 0x7A) return kSymbolLetters[code - 0x41];
      // Looked up before the ASCII fallback because it overrides some ASCII codes: 0x22 is the
      // "for all" sign U+2200 here, not a quotation mark. Digits and other codes missing from both
      // tables fall through as ASCII.
      if (const char32_t other = lookup_pairs(kSymbolOther, code)) return other;
      if (code >= 0x20 && code < 0x7F) return code;
      return 0;
    case BaseEncoding::ZapfDingbats: return lookup_pairs(kDingbats, code);
  }
  return 0;
}

std::u32string glyph_text(std::string_view name) {
  // Everything from the first dot on is a variant suffix, so "a.sc" reads as "a". ".notdef"
  // becomes empty and yields no text.
  if (const auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::u32string out;
  while (!name.empty()) {
    const auto cut = name.find('_');
    const std::string_view part = name.substr(0, cut);
    // Parts between underscores are resolved one by one and joined. The glyph list is asked before
    // the "uni" and "u" forms, and a part neither knows adds nothing while the other parts are
    // kept.
    if (const char32_t listed = glyph_list_char(part)) {
      out += expand_ligature(listed);
    } else {
      out += unicode_name(part);
    }
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return out;
}

// Reads the program as a stream of operands and keywords and handles the sections it knows. A
// malformed entry ends the whole parse, but what was read up to there is kept and returned.
CMap CMap::parse(std::string_view program) {
  using Piece = ContentLexer::Piece;
  CMap map;
  ContentLexer lexer(program);
  ContentOperand previous;
  std::size_t entries = 0;
  // Counts code entries of all sections and the elements of bfrange arrays together, so one limit
  // bounds the size of the whole map. Each call counts, so it must be asked exactly once per
  // entry.
  const auto full = [&] { return ++entries > kMaxEntries; };
  // The next code (or code range) of a section; End at the section's end, Bad for what is no code.
  enum class Step { End, Entry, Bad };
  CodeRange codes;
  ContentOperand token;
  std::string keyword;
  const auto next_operand = [&]() -> const ContentOperand* {
    return lexer.next_piece(token, keyword) == Piece::Operand ? &token : nullptr;
  };
  const auto next_codes = [&](std::string_view end, bool range) {
    const Piece piece = lexer.next_piece(token, keyword);
    if (piece == Piece::Keyword && keyword == end) return Step::End;
    if (piece != Piece::Operand) return Step::Bad;
    // Taken before the next operand is read, because next_operand overwrites the shared token.
    // Without a range the same token serves as both ends, which makes low and high equal.
    const auto lo = code_of(token);
    const ContentOperand* high = range ? next_operand() : &token;
    const auto hi = high ? code_of(*high) : std::nullopt;
    // Both ends must have the same byte length. The limit is tested last, so only well-formed
    // codes are counted.
    if (!lo || !hi || lo->bytes != hi->bytes || full()) return Step::Bad;
    codes = {lo->low, hi->low, lo->bytes};
    return Step::Entry;
  };
  for (Piece piece; (piece = lexer.next_piece(token, keyword)) != Piece::End;) {
    if (piece == Piece::Operand) {
      previous = std::move(token);
      continue;
    }
    // A copy is needed: the section loops read further pieces into keyword, while word must keep
    // naming the section that was opened.
    const std::string word = keyword;
    if (word == "usecmap") {
      // The operand just before usecmap names the parent map. The Identity maps are the ones built
      // in here: two-byte codes that are their own cids.
      if (previous.kind == ContentOperand::Kind::Name && previous.text.starts_with("Identity-")) {
        map.add_two_byte_codespace();
      }
    } else if (word == "begincodespacerange") {
      for (Step step; (step = next_codes("endcodespacerange", true)) != Step::End;) {
        // finish runs before the map is returned on this and the other early exits, because the
        // lookups do a binary search and need sorted ranges.
        if (step == Step::Bad) return map.finish(), map;
        // A reversed range is skipped without ending the parse. The other range sections do the
        // same, after reading the entry's target so that the stream stays in step.
        if (codes.low <= codes.high) map.codespace_.push_back(codes);
      }
    } else if (word == "beginbfchar") {
      for (Step step; (step = next_codes("endbfchar", false)) != Step::End;) {
        const ContentOperand* target = step == Step::Bad ? nullptr : next_operand();
        if (!target || !is_text(*target)) return map.finish(), map;
        map.text_.push_back({codes, destination_text(*target), {}});
      }
    } else if (word == "beginbfrange") {
      for (Step step; (step = next_codes("endbfrange", true)) != Step::End;) {
        // The target is either an array with one text per code, or a single text for the first
        // code that CMap::text counts up from. codes was copied by value, so reading on into token
        // does not disturb it.
        const ContentOperand* target = step == Step::Bad ? nullptr : next_operand();
        if (!target) return map.finish(), map;
        TextRange range{codes, {}, {}};
        if (target->kind == ContentOperand::Kind::Array) {
          for (const ContentOperand& item : target->items) {
            if (!is_text(item) || full()) return map.finish(), map;
            range.list.push_back(destination_text(item));
          }
        } else if (is_text(*target)) {
          range.first = destination_text(*target);
        } else {
          return map.finish(), map;
        }
        if (codes.low <= codes.high) map.text_.push_back(std::move(range));
      }
    } else if (word == "begincidrange" || word == "begincidchar") {
      const bool ranges = word == "begincidrange";
      for (Step step; (step = next_codes(ranges ? "endcidrange" : "endcidchar", ranges)) != Step::End;) {
        const ContentOperand* cid_token = step == Step::Bad ? nullptr : next_operand();
        const auto cid = cid_token ? number_of(*cid_token) : std::nullopt;
        if (!cid) return map.finish(), map;
        if (codes.low <= codes.high) map.cid_.push_back({codes, *cid});
      }
    }
    previous = ContentOperand{};
  }
  map.finish();
  return map;
}

// The codespace ranges stay in program order, since code_length scans them all and needs no
// sorting.
void CMap::finish() {
  sort_ranges(text_);
  sort_ranges(cid_);
}

void CMap::add_two_byte_codespace() {
  codespace_.push_back({0, 0xFFFF, 2});
  identity_ = true;
}

// nullopt means the map says nothing about the code, and an empty string means it is mapped to no
// text. FontMap::glyphs relies on the difference: only nullopt lets a simple font fall back to its
// encoding.
std::optional<std::u32string> CMap::text(std::uint32_t code, std::uint8_t bytes) const {
  const TextRange* range = find_range(text_, code, bytes);
  if (range == nullptr) return std::nullopt;
  const std::uint32_t offset = code - range->codes.low;
  if (!range->list.empty() || range->first.empty()) {
    // A code inside the range but past the end of its array counts as unmapped.
    if (offset < range->list.size()) return range->list[offset];
    if (range->list.empty()) return std::u32string{};
    return std::nullopt;
  }
  std::u32string text = range->first;
  // Only the last character is stepped. For <20>–<7E> starting at U+0020, code 0x41 has offset
  // 0x21 and gives U+0041. The sum is 32 bits wide and may wrap, which the test for last < offset
  // below catches.
  const char32_t last = text.back() + offset;
  // Stepping may leave the scalars (into the surrogates, past U+10FFFF).
  text.back() = (last >= 0xD800 && last <= 0xDFFF) || last > 0x10FFFF || last < offset ? char32_t{0xFFFD} : last;
  return text;
}

std::optional<std::uint32_t> CMap::cid(std::uint32_t code, std::uint8_t bytes) const {
  // Explicit ranges win over identity. A range starting at code 0x20 with first cid 1 gives code
  // 0x25 the cid 1 + 5 = 6.
  if (const CidRange* range = find_range(cid_, code, bytes)) return range->first_cid + (code - range->codes.low);
  if (identity_) return code;
  return std::nullopt;
}

std::size_t CMap::code_length(std::string_view bytes, std::size_t fallback) const {
  // Besides being the natural answer, this keeps the clamp at the end valid, whose upper bound
  // must not be below 1.
  if (bytes.empty()) return 0;
  std::uint32_t code = 0;
  std::size_t shortest = 4;
  // Tries one byte first and then longer codes, so the shortest code that lies in a codespace
  // range of its own length wins.
  for (std::size_t n = 1; n <= std::min<std::size_t>(4, bytes.size()); ++n) {
    code = (code << 8) | static_cast<unsigned char>(bytes[n - 1]);
    for (const CodeRange& range : codespace_) {
      if (range.bytes == n && range.low <= code && code <= range.high) return n;
    }
  }
  for (const CodeRange& range : codespace_) shortest = std::min<std::size_t>(shortest, range.bytes);
  const std::size_t length = codespace_.empty() ? fallback : shortest;
  // Without a match the length is the shortest one declared, or the fallback if none is. The clamp
  // keeps it at 1 or more, so the caller's loop advances, and within the bytes left: a two-byte
  // code cut off at the end is read as one byte.
  return std::clamp<std::size_t>(length, 1, bytes.size());
}

// The state of a font nothing is known about: StandardEncoding and a width of 500 for codes
// without one. build starts from it and replaces what the spec provides.
FontMap::FontMap() {
  for (std::size_t code = 0; code < 256; ++code) {
    if (const char32_t ch = encoding_char(BaseEncoding::Standard, static_cast<std::uint8_t>(code))) {
      simple_[code] = expand_ligature(ch);
    }
  }
  missing_width_ = 500;
}

FontMap FontMap::build(const FontSpec& spec) {
  FontMap map;
  map.composite_ = spec.composite;
  map.to_unicode_ = CMap::parse(spec.to_unicode);
  map.width_scale_ = spec.width_scale;
  if (spec.composite) {
    if (!spec.cmap_program.empty()) map.encoding_ = CMap::parse(spec.cmap_program);
    // With no CMap program, or one that declares no codespace, codes are read as two bytes. Cid
    // ranges the program did give still take precedence over the identity this switches on.
    if (map.encoding_.codespace().empty()) map.encoding_.add_two_byte_codespace();
    map.default_width_ = spec.default_width;
    map.cid_widths_ = spec.cid_widths;
    // Sorted by first cid so that glyphs can stop at the first range starting beyond the cid it
    // looks for.
    std::stable_sort(map.cid_widths_.begin(), map.cid_widths_.end(),
                     [](const FontSpec::CidWidth& a, const FontSpec::CidWidth& b) { return a.low < b.low; });
    return map;
  }
  std::string_view base_name = spec.base_font;
  // Drops a subset tag of six characters and a plus sign, so "ABCDEF+Symbol" is recognised as
  // "Symbol".
  if (base_name.size() > 7 && base_name[6] == '+') base_name.remove_prefix(7);
  BaseEncoding base = BaseEncoding::Standard;
  if (spec.base_encoding) {
    base = *spec.base_encoding;
  } else if (base_name == "Symbol") {
    base = BaseEncoding::Symbol;
  } else if (base_name == "ZapfDingbats") {
    base = BaseEncoding::ZapfDingbats;
  }
  // The font program's own encoding applies only when the spec names no base encoding, and then it
  // also outranks the choice made from the font's name.
  if (!spec.base_encoding && spec.program_encoding) {
    // Codes the program leaves out draw nothing.
    map.simple_.fill({});
    for (const auto& [code, name] : *spec.program_encoding) {
      if (code < 256) map.simple_[code] = glyph_text(name);
    }
  } else {
    for (std::size_t code = 0; code < 256; ++code) {
      const char32_t ch = encoding_char(base, static_cast<std::uint8_t>(code));
      map.simple_[code] = ch != 0 ? expand_ligature(ch) : std::u32string{};
    }
  }
  // Applied last, so that these entries override whichever base was filled in above. A name that
  // resolves to nothing clears the code's text.
  for (const auto& [code, name] : spec.differences) {
    if (code < 256) map.simple_[code] = glyph_text(name);
  }
  map.first_char_ = spec.first_char;
  map.widths_ = spec.widths;
  // With a widths list, codes outside it get width 0 unless the spec says otherwise; 500 stands in
  // only when there is no list at all.
  map.missing_width_ = spec.missing_width.value_or(spec.widths.empty() ? 500 : 0);
  return map;
}

std::vector<Glyph> FontMap::glyphs(std::string_view bytes) const {
  std::vector<Glyph> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    Glyph glyph;
    const std::string_view rest = bytes.substr(at);
    std::size_t length = 1;
    if (composite_) {
      length = encoding_.code_length(rest, 2);
    } else if (!to_unicode_.codespace().empty()) {
      // A simple font's codes are single bytes whatever its ToUnicode declares.
      length = 1;
    }
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < length; ++i) code = (code << 8) | static_cast<unsigned char>(rest[i]);
    glyph.code = code;
    glyph.bytes = static_cast<std::uint8_t>(length);
    // A space written as the two-byte code <0020> does not count, only the single byte 32.
    glyph.word_space = length == 1 && code == 32;
    double width = 0;
    if (composite_) {
      const std::uint32_t cid = encoding_.cid(code, glyph.bytes).value_or(code);
      width = default_width_;
      // Does not stop at the first hit: among overlapping ranges the one that starts last wins,
      // and with equal starts the one listed last.
      for (const FontSpec::CidWidth& w : cid_widths_) {
        if (w.low > cid) break;
        if (cid <= w.high) width = w.width;
      }
    } else if (code >= first_char_ && code - first_char_ < widths_.size()) {
      // Indexed from the first character: with first_char_ 32 and three widths, code 34 takes
      // index 2 and code 35 gets the missing width.
      width = widths_[code - first_char_];
    } else {
      width = missing_width_;
    }
    glyph.advance = width * width_scale_;
    // ToUnicode comes first, even over a simple font's encoding. A composite font has no second
    // source, so an unmapped code keeps its advance but has empty text.
    if (auto mapped = to_unicode_.text(code, glyph.bytes)) {
      for (const char32_t ch : *mapped) glyph.text += expand_ligature(ch);
    } else if (!composite_) {
      glyph.text = simple_[code & 0xFF];
    }
    out.push_back(std::move(glyph));
    at += length;
  }
  return out;
}

std::string FontMap::text(std::string_view bytes) const {
  std::string out;
  for (const Glyph& glyph : glyphs(bytes)) {
    for (const char32_t ch : glyph.text) base::append_utf8(out, ch);
  }
  return out;
}

}  // namespace office_formats

namespace office_formats {

// Tells whether the spec itself says how codes map to text. For a composite font only ToUnicode
// counts; an encoding found in the font program is not considered for either kind.
bool FontSpec::has_text_encoding() const {
  if (!to_unicode.empty()) return true;
  if (composite) return false;
  return base_encoding.has_value() || encoding_dictionary || !differences.empty();
}

FontEncoder::FontEncoder(const FontMap& font) {
  if (font.composite_) {
    std::size_t seen = 0;
    // Composite codes are too many to try them all, so the ones with a ToUnicode entry are used,
    // up to kMaxCodes. A simple font has just 256 to try.
    font.to_unicode_.for_each_text_code([&](std::uint32_t code, std::uint8_t bytes) {
      add(font, code, bytes);
      return ++seen < kMaxCodes;
    });
  } else {
    for (std::uint32_t code = 0; code < 256; ++code) add(font, code, 1);
  }
  // The first code of each text wins: a stable sort keeps code order among equal texts.
  std::stable_sort(inverse_.begin(), inverse_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Leaves one entry per text in sorted order, which the binary search in encode depends on.
  inverse_.erase(
      std::unique(inverse_.begin(), inverse_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      inverse_.end());
}

void FontEncoder::add(const FontMap& font, std::uint32_t code, std::uint8_t bytes) {
  std::string encoded;
  // Writes the code high byte first, the order glyphs reads it in: 0x0041 in two bytes becomes 00
  // 41.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    encoded.push_back(static_cast<char>((code >> shift) & 0xFF));
  // Only a code that reads back as one glyph of its own text is a way to write that text.
  std::vector<Glyph> glyphs = font.glyphs(encoded);
  if (glyphs.size() != 1 || glyphs[0].text.empty()) return;
  // Must be read before the text is moved away below. It counts characters, not bytes, and bounds
  // the pieces encode tries.
  longest_ = std::max(longest_, glyphs[0].text.size());
  inverse_.emplace_back(std::move(glyphs[0].text), std::move(encoded));
}

// Decodes the UTF-8 first, with U+FFFD for malformed input, then replaces the text piece by piece
// with the codes found in inverse_.
std::string FontEncoder::encode(std::string_view utf8) const {
  std::u32string text;
  for (std::size_t at = 0; at < utf8.size();) {
    const base::Utf8Step step = base::decode_utf8_step(utf8, at);
    text.push_back(step.scalar.value_or(U'\uFFFD'));
    // Advances by at least one byte, so a step of length 0 cannot stall the loop.
    at += std::max<std::size_t>(step.length, 1);
  }
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t taken = 0;
    // Tries the longest piece first. If the font has a glyph that reads "fi", those two letters
    // are written with its single code, and "f" and "i" are looked up separately only if it has
    // none.
    for (std::size_t length = std::min(longest_, text.size() - at); length > 0 && taken == 0; --length) {
      const std::u32string_view piece(text.data() + at, length);
      const auto found = std::lower_bound(inverse_.begin(), inverse_.end(), piece,
                                          [](const auto& entry, std::u32string_view key) { return entry.first < key; });
      if (found != inverse_.end() && found->first == piece) {
        out += found->second;
        taken = length;
      }
    }
    at += taken == 0 ? 1 : taken;  // a character the font has no code for is left out
  }
  return out;
}

}  // namespace office_formats
