// The encodings embedded font programs carry: the clear-text part of a Type 1 program, and the
// charset and encoding of a CFF program (FontFile3 of subtype Type1C).
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "office_formats/pdf_content.h"
#include "office_formats/pdf_fonts.h"

namespace office_formats {
namespace {

using office_formats::ContentLexer;
using office_formats::ContentOperand;

// What one program may name: the encoding has 256 codes, and a hostile clear text is read only so far.
constexpr std::size_t kMaxType1Pieces = 100'000;

// The strings every CFF program shares, in the order of their string ids (SIDs), one blank between two.
constexpr std::string_view kCffStandardStrings =
    ".notdef space exclam quotedbl numbersign dollar percent ampersand quoteright parenleft parenright "
    "asterisk plus comma hyphen period slash zero one two three four five six seven eight nine colon "
    "semicolon less equal greater question at A B C D E F G H I J K L M N O P Q R S T U V W X Y Z "
    "bracketleft backslash bracketright asciicircum underscore quoteleft a b c d e f g h i j k l m n o p q r "
    "s t u v w x y z braceleft bar braceright asciitilde exclamdown cent sterling fraction yen florin "
    "section currency quotesingle quotedblleft guillemotleft guilsinglleft guilsinglright fi fl endash "
    "dagger daggerdbl periodcentered paragraph bullet quotesinglbase quotedblbase quotedblright "
    "guillemotright ellipsis perthousand questiondown grave acute circumflex tilde macron breve dotaccent "
    "dieresis ring cedilla hungarumlaut ogonek caron emdash AE ordfeminine Lslash Oslash OE ordmasculine ae "
    "dotlessi lslash oslash oe germandbls onesuperior logicalnot mu trademark Eth onehalf plusminus Thorn "
    "onequarter divide brokenbar degree thorn threequarters twosuperior registered minus eth multiply "
    "threesuperior copyright Aacute Acircumflex Adieresis Agrave Aring Atilde Ccedilla Eacute Ecircumflex "
    "Edieresis Egrave Iacute Icircumflex Idieresis Igrave Ntilde Oacute Ocircumflex Odieresis Ograve Otilde "
    "Scaron Uacute Ucircumflex Udieresis Ugrave Yacute Ydieresis Zcaron aacute acircumflex adieresis agrave "
    "aring atilde ccedilla eacute ecircumflex edieresis egrave iacute icircumflex idieresis igrave ntilde "
    "oacute ocircumflex odieresis ograve otilde scaron uacute ucircumflex udieresis ugrave yacute ydieresis "
    "zcaron exclamsmall Hungarumlautsmall dollaroldstyle dollarsuperior ampersandsmall Acutesmall "
    "parenleftsuperior parenrightsuperior twodotenleader onedotenleader zerooldstyle oneoldstyle twooldstyle "
    "threeoldstyle fouroldstyle fiveoldstyle sixoldstyle sevenoldstyle eightoldstyle nineoldstyle "
    "commasuperior threequartersemdash periodsuperior questionsmall asuperior bsuperior centsuperior "
    "dsuperior esuperior isuperior lsuperior msuperior nsuperior osuperior rsuperior ssuperior tsuperior ff "
    "ffi ffl parenleftinferior parenrightinferior Circumflexsmall hyphensuperior Gravesmall Asmall Bsmall "
    "Csmall Dsmall Esmall Fsmall Gsmall Hsmall Ismall Jsmall Ksmall Lsmall Msmall Nsmall Osmall Psmall "
    "Qsmall Rsmall Ssmall Tsmall Usmall Vsmall Wsmall Xsmall Ysmall Zsmall colonmonetary onefitted rupiah "
    "Tildesmall exclamdownsmall centoldstyle Lslashsmall Scaronsmall Zcaronsmall Dieresissmall Brevesmall "
    "Caronsmall Dotaccentsmall Macronsmall figuredash hypheninferior Ogoneksmall Ringsmall Cedillasmall "
    "questiondownsmall oneeighth threeeighths fiveeighths seveneighths onethird twothirds zerosuperior "
    "foursuperior fivesuperior sixsuperior sevensuperior eightsuperior ninesuperior zeroinferior oneinferior "
    "twoinferior threeinferior fourinferior fiveinferior sixinferior seveninferior eightinferior "
    "nineinferior centinferior dollarinferior periodinferior commainferior Agravesmall Aacutesmall "
    "Acircumflexsmall Atildesmall Adieresissmall Aringsmall AEsmall Ccedillasmall Egravesmall Eacutesmall "
    "Ecircumflexsmall Edieresissmall Igravesmall Iacutesmall Icircumflexsmall Idieresissmall Ethsmall "
    "Ntildesmall Ogravesmall Oacutesmall Ocircumflexsmall Otildesmall Odieresissmall OEsmall Oslashsmall "
    "Ugravesmall Uacutesmall Ucircumflexsmall Udieresissmall Yacutesmall Thornsmall Ydieresissmall 001.000 "
    "001.001 001.002 001.003 Black Bold Book Light Medium Regular Roman Semibold";
// Strings of a program's own are numbered from 391 on, right after these. A word lost or added in
// the table would shift every later id to the wrong glyph name, so the count is checked at compile
// time.
static_assert(std::ranges::count(kCffStandardStrings, ' ') + 1 == 391);

// Splits the table on first use and keeps the result, so a string id is a plain vector index. The
// views point into the constant's static storage and stay valid for the whole run.
const std::vector<std::string_view>& cff_standard_strings() {
  static const std::vector<std::string_view> strings = [] {
    std::vector<std::string_view> out;
    for (std::string_view rest = kCffStandardStrings; !rest.empty();) {
      // The last word has no blank after it: find() then returns npos, and the minimum turns that
      // into the rest of the text.
      const std::size_t blank = std::min(rest.find(' '), rest.size());
      out.push_back(rest.substr(0, blank));
      rest.remove_prefix(std::min(blank + 1, rest.size()));
    }
    return out;
  }();
  return strings;
}

// The structures of a CFF program, every read checked against its length.
class Cff {
 public:
  // Keeps only a view, so the program's bytes must outlive this object and every item it returns.
  explicit Cff(std::string_view bytes) : bytes_(bytes) {}

  struct Index {
    std::size_t count = 0;
    std::size_t offset_size = 0;
    std::size_t offsets_at = 0;
    std::size_t end = 0;  // the first byte after the INDEX
  };

  // Reads a big-endian unsigned number of `size` bytes; more than four would not fit the result.
  // Nothing is returned when the bytes run past the program, which is how truncated input is
  // noticed throughout.
  [[nodiscard]] std::optional<std::uint32_t> card(std::size_t at, std::size_t size) const {
    // Subtracting after the first test, instead of adding at and size, keeps a huge position from
    // wrapping round and passing.
    if (at > bytes_.size() || size > bytes_.size() - at) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }

  // Reads the frame of an INDEX: a two-byte count, the width of one offset, count + 1 offsets,
  // then the data. Only the last offset is checked here, to find the end; item() checks the others
  // when they are used.
  [[nodiscard]] std::optional<Index> index(std::size_t at) const {
    const auto count = card(at, 2);
    if (!count) return std::nullopt;
    // An empty INDEX is just its count, with no offset width or offsets, so the next structure
    // starts two bytes on.
    if (*count == 0) return Index{0, 0, at + 2, at + 2};
    const auto offset_size = card(at + 2, 1);
    if (!offset_size || *offset_size < 1 || *offset_size > 4) return std::nullopt;
    Index index{*count, *offset_size, at + 3, 0};
    const auto last = offset(index, *count);
    if (!last || *last == 0) return std::nullopt;
    // Offsets count from 1, so data_at is the byte before the data. With the INDEX at 4, one item,
    // one-byte offsets 1 and 5: the offsets start at 7, data_at is 7 + 2 - 1 = 8, the data fills 9
    // to 12 and end is 13.
    const std::size_t data_at = index.offsets_at + (*count + 1) * *offset_size - 1;
    if (*last > bytes_.size() - std::min(bytes_.size(), data_at)) return std::nullopt;
    index.end = data_at + *last;
    return index;
  }

  [[nodiscard]] std::optional<std::string_view> item(const Index& index, std::size_t i) const {
    if (i >= index.count) return std::nullopt;
    const auto from = offset(index, i);
    const auto to = offset(index, i + 1);
    const std::size_t data_at = index.offsets_at + (index.count + 1) * index.offset_size - 1;
    // Offsets come from the program and need not ascend. Without these checks the length below
    // could wrap round or the item reach beyond its INDEX; equal offsets are allowed and give an
    // empty item.
    if (!from || !to || *from == 0 || *from > *to || data_at + *to > index.end) return std::nullopt;
    return bytes_.substr(data_at + *from, *to - *from);
  }

 private:
  [[nodiscard]] std::optional<std::uint32_t> offset(const Index& index, std::size_t i) const {
    return card(index.offsets_at + i * index.offset_size, index.offset_size);
  }

  std::string_view bytes_;
};

// The operators of a Top DICT with their last operand, as far as the encoding needs them.
struct TopDict {
  std::optional<double> charset;
  std::optional<double> encoding;
  std::optional<double> char_strings;
  bool cid_keyed = false;
};

// A DICT writes operands before their operator, so numbers are collected until an operator byte (0
// to 21) uses and clears them. A truncated or reserved encoding fails the whole dictionary, since
// the start of the next token would be unknown.
std::optional<TopDict> read_top_dict(std::string_view dict) {
  TopDict top;
  std::vector<double> operands;
  for (std::size_t at = 0; at < dict.size();) {
    const auto b0 = static_cast<unsigned char>(dict[at]);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(dict[at + i]); };
    const auto need = [&](std::size_t n) { return dict.size() - at >= n; };
    if (b0 <= 21) {
      int op = b0;
      if (b0 == 12) {
        if (!need(2)) return std::nullopt;
        // Operator 12 is an escape whose second byte selects the operator. Adding 1200 keeps these
        // apart from the one-byte ones: 12 30, which marks a CID-keyed font, becomes 1230.
        op = 1200 + byte(1);
        ++at;
      }
      ++at;
      // An operator without operands stores nothing, as if it were absent.
      const std::optional<double> last = operands.empty() ? std::nullopt : std::optional(operands.back());
      if (op == 15) top.charset = last;
      if (op == 16) top.encoding = last;
      if (op == 17) top.char_strings = last;
      if (op == 1230) top.cid_keyed = true;
      operands.clear();
      continue;
    }
    // Operators empty the list, so this limits an unbroken run of operands: the fiftieth in a row
    // fails the dictionary.
    if (operands.size() > 48) return std::nullopt;
    if (b0 == 28) {
      if (!need(3)) return std::nullopt;
      // The cast to 16 bits restores the sign: FF FE is 65534 and becomes -2.
      operands.push_back(static_cast<std::int16_t>(byte(1) << 8 | byte(2)));
      at += 3;
    } else if (b0 == 29) {
      if (!need(5)) return std::nullopt;
      operands.push_back(static_cast<std::int32_t>(std::uint32_t{byte(1)} << 24 | std::uint32_t{byte(2)} << 16 |
                                                   std::uint32_t{byte(3)} << 8 | byte(4)));
      at += 5;
    } else if (b0 == 30) {
      // A real number, nibble by nibble up to the end nibble; no operator here takes one.
      ++at;
      // The end nibble F may sit in either half of a byte, so both halves are tested.
      while (at < dict.size() && (static_cast<unsigned char>(dict[at]) & 0x0F) != 0x0F &&
             (static_cast<unsigned char>(dict[at]) & 0xF0) != 0xF0)
        ++at;
      if (at == dict.size()) return std::nullopt;
      ++at;
      // The zero only holds the operand's place; the digits are not evaluated.
      operands.push_back(0);
    } else if (b0 >= 32 && b0 <= 246) {
      // One byte covers -107 to 107: 32 gives -107, 139 gives 0 and 246 gives 107.
      operands.push_back(b0 - 139);
      ++at;
    } else if (b0 >= 247 && b0 <= 250) {
      if (!need(2)) return std::nullopt;
      // Continues where the one-byte form stops: 247 0 gives 108, and 250 255 gives 768 + 255 +
      // 108 = 1131.
      operands.push_back((b0 - 247) * 256 + byte(1) + 108);
      at += 2;
    } else if (b0 >= 251 && b0 <= 254) {
      if (!need(2)) return std::nullopt;
      // The mirror image for negative numbers: 251 0 gives -108 and 254 255 gives -1131.
      operands.push_back(-(b0 - 251) * 256 - byte(1) - 108);
      at += 2;
    } else {
      // Bytes 22 to 27, 31 and 255 start no token in a DICT.
      return std::nullopt;
    }
  }
  return top;
}

// Turns a DICT operand into a position inside the program. The range is tested before the cast
// because converting a negative or too large double to an unsigned integer is undefined.
std::optional<std::size_t> offset_of(std::optional<double> value, std::size_t size) {
  if (!value || *value < 0 || *value >= static_cast<double>(size)) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

}  // namespace

std::optional<ProgramEncoding> type1_program_encoding(std::string_view program) {
  // Only the clear text: what follows "eexec" is encrypted.
  if (const auto cut = program.find("eexec"); cut != std::string_view::npos) program = program.substr(0, cut);
  // A longer name that merely begins with "/Encoding" is passed over: the match counts only if no
  // letter, digit or dot follows its nine characters.
  std::size_t at = program.find("/Encoding");
  while (at != std::string_view::npos && at + 9 < program.size() &&
         (base::ascii_is_alnum(program[at + 9]) || program[at + 9] == '.'))
    at = program.find("/Encoding", at + 9);
  if (at == std::string_view::npos) return std::nullopt;
  // The array is PostScript, whose numbers, names and words ContentLexer splits just as well;
  // braces arrive as operands of kind Other.
  ContentLexer lexer(program.substr(at + 9));
  ContentOperand operand;
  std::string keyword;
  std::array<std::string, 256> names;
  bool any = false;
  // "dup <code> /<name> put" entries up to the "def" that ends the array.
  enum class Step { Dup, Code, Name, Put } step = Step::Put;
  std::uint32_t code = 0;
  std::string name;
  for (std::size_t pieces = 0; pieces < kMaxType1Pieces; ++pieces) {
    const auto piece = lexer.next_piece(operand, keyword);
    if (piece == ContentLexer::Piece::End) break;
    if (piece == ContentLexer::Piece::Keyword) {
      // Only the first piece after "/Encoding" can name a predefined encoding; such a program
      // lists no codes of its own.
      if (pieces == 0 && keyword.ends_with("Encoding")) return std::nullopt;  // StandardEncoding and its kind
      if (keyword == "def") break;
      // For "dup 65 /A put" the steps run Dup, Code, Name, and this stores "A" at 65. If a code
      // comes twice the later name wins, but a later .notdef does not remove an earlier name.
      if (keyword == "put" && step == Step::Name) {
        if (name != ".notdef") {
          names[code] = std::move(name);
          any = true;
        }
      }
      step = keyword == "dup" ? Step::Dup : Step::Put;
      continue;
    }
    // The range test comes before the cast to int, which would be undefined for a huge number; the
    // comparison then rejects fractions such as 65.5.
    if (step == Step::Dup && operand.kind == ContentOperand::Kind::Number && operand.number >= 0 &&
        operand.number < 256 && operand.number == static_cast<int>(operand.number)) {
      code = static_cast<std::uint32_t>(operand.number);
      step = Step::Code;
    } else if (step == Step::Code && operand.kind == ContentOperand::Kind::Name) {
      name = operand.text;
      step = Step::Name;
    } else {
      step = Step::Put;
    }
  }
  // A program that gives no code a name, or only .notdef, counts as having no encoding.
  if (!any) return std::nullopt;
  ProgramEncoding encoding;
  for (std::uint32_t c = 0; c < 256; ++c) {
    if (!names[c].empty()) encoding.emplace_back(c, std::move(names[c]));
  }
  return encoding;
}

std::optional<ProgramEncoding> cff_program_encoding(std::string_view program) {
  const Cff cff(program);
  // Byte 0 is the major version, and only 1 is read. Byte 2 is the header's length, and the name
  // INDEX begins right after the header.
  const auto header_size = cff.card(2, 1);
  if (cff.card(0, 1) != 1u || !header_size) return std::nullopt;
  // The name, Top DICT and string INDEXes follow one another without any table of positions, so
  // each is found from the end of the one before. A failure passes down the chain as an empty
  // optional and is caught by one test below.
  const auto names = cff.index(*header_size);
  const auto tops = names ? cff.index(names->end) : std::nullopt;
  const auto strings = tops ? cff.index(tops->end) : std::nullopt;
  const auto top_bytes = tops ? cff.item(*tops, 0) : std::nullopt;
  const auto top = top_bytes ? read_top_dict(*top_bytes) : std::nullopt;
  // A CID-keyed program has no encoding; 0 and 1 are the standard and the expert encoding.
  if (!strings || !top || top->cid_keyed || !top->encoding || *top->encoding <= 1) return std::nullopt;
  const auto char_strings_at = offset_of(top->char_strings, program.size());
  const auto char_strings = char_strings_at ? cff.index(*char_strings_at) : std::nullopt;
  if (!char_strings || char_strings->count == 0) return std::nullopt;
  // Charset and encoding do not state how many glyphs there are; the number of char strings does,
  // and it bounds the loops below.
  const std::size_t glyphs = char_strings->count;

  // Ids from 391 on index the program's own strings: 393 is item 2 there. An id beyond them has no
  // name.
  const auto sid_name = [&](std::uint32_t sid) -> std::optional<std::string_view> {
    const auto& standard = cff_standard_strings();
    if (sid < standard.size()) return standard[sid];
    return cff.item(*strings, sid - standard.size());
  };
  // Glyph → SID by the charset; ISOAdobe (charset 0) is SID = glyph.
  std::vector<std::uint32_t> sids(glyphs, 0);
  const double charset = top->charset.value_or(0);
  if (charset == 0) {
    // ISOAdobe covers the ids 0 to 228. Glyphs from 229 on keep id 0, which is .notdef, and so get
    // no name.
    for (std::size_t gid = 0; gid < glyphs && gid < 229; ++gid) sids[gid] = static_cast<std::uint32_t>(gid);
  } else {
    const auto at = offset_of(charset, program.size());
    // Charset values 1 and 2 select predefined expert charsets instead of giving a position; with
    // them no encoding is returned.
    const auto format = at && *at > 2 ? cff.card(*at, 1) : std::nullopt;
    if (!format) return std::nullopt;
    std::size_t pos = *at + 1;
    // Glyph 0 is always .notdef and is left out of the charset, so the first id belongs to glyph
    // 1.
    for (std::size_t gid = 1; gid < glyphs;) {
      if (*format == 0) {
        const auto sid = cff.card(pos, 2);
        if (!sid) return std::nullopt;
        sids[gid++] = *sid;
        pos += 2;
      } else if (*format == 1 || *format == 2) {
        const auto first = cff.card(pos, 2);
        const auto left = cff.card(pos + 2, *format == 1 ? 1 : 2);
        if (!first || !left) return std::nullopt;
        // A range gives its first id and how many follow: 34 with 25 left names 26 glyphs, ids 34
        // to 59, A to Z. Each range covers at least one glyph, so the outer loop ends, and a range
        // too long is clipped at the glyph count.
        for (std::uint32_t i = 0; i <= *left && gid < glyphs; ++i) sids[gid++] = *first + i;
        pos += *format == 1 ? 3u : 4u;
      } else {
        return std::nullopt;
      }
    }
  }

  std::array<std::string, 256> by_code;
  // Drops what has no place or name: codes above 255, which a range such as 250 with 10 left can
  // reach, id 0, and ids without a string. A code named twice keeps the later name.
  const auto name_code = [&](std::uint32_t code, std::uint32_t sid) {
    const auto name = sid_name(sid);
    if (code < 256 && sid != 0 && name) by_code[code] = std::string(*name);
  };
  const auto at = offset_of(top->encoding, program.size());
  const auto format = at ? cff.card(*at, 1) : std::nullopt;
  if (!format) return std::nullopt;
  std::size_t pos = *at + 1;
  const auto count = cff.card(pos++, 1);
  if (!count) return std::nullopt;
  // As in the charset, glyph 0 has no entry; the codes belong to glyphs 1, 2 and so on.
  std::size_t gid = 1;
  // The low seven bits are the format; the high bit only says that supplements follow, so it is
  // masked off here and tested afterwards.
  if ((*format & 0x7F) == 0) {
    for (std::uint32_t i = 0; i < *count; ++i, ++gid) {
      const auto code = cff.card(pos++, 1);
      if (!code) return std::nullopt;
      // Codes beyond the last glyph are still read, because pos must arrive at the supplements
      // behind them.
      if (gid < glyphs) name_code(*code, sids[gid]);
    }
  } else if ((*format & 0x7F) == 1) {
    for (std::uint32_t i = 0; i < *count; ++i) {
      const auto first = cff.card(pos, 1);
      const auto left = cff.card(pos + 1, 1);
      if (!first || !left) return std::nullopt;
      pos += 2;
      // A range gives consecutive codes to consecutive glyphs: first 65 with 2 left puts the next
      // three glyphs at 65, 66 and 67.
      for (std::uint32_t c = *first; c <= *first + *left; ++c, ++gid) {
        if (gid < glyphs) name_code(c, sids[gid]);
      }
    }
  } else {
    return std::nullopt;
  }
  if ((*format & 0x80) != 0) {
    // Supplements: further codes for glyphs named by their SID.
    const auto supplements = cff.card(pos++, 1);
    for (std::uint32_t i = 0; supplements && i < *supplements; ++i, pos += 3) {
      const auto code = cff.card(pos, 1);
      const auto sid = cff.card(pos + 1, 2);
      // Supplements cut short end the loop but keep the names found so far, whereas a truncated
      // main table gives up the whole encoding.
      if (!code || !sid) break;
      // Supplements are applied last, so they replace a name the main table gave the same code.
      name_code(*code, *sid);
    }
  }
  ProgramEncoding encoding;
  for (std::uint32_t code = 0; code < 256; ++code) {
    // Id 0 was dropped earlier; the comparison catches a string of the program's own that spells
    // .notdef. The result is in ascending order of code.
    if (!by_code[code].empty() && by_code[code] != ".notdef") encoding.emplace_back(code, std::move(by_code[code]));
  }
  if (encoding.empty()) return std::nullopt;
  return encoding;
}

}  // namespace office_formats
