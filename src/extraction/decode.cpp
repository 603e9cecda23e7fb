// Byte-order marks, the encoding detector (uchardet) and the decoders. Detector names become the
// WHATWG Encoding Standard's names through its label table; the legacy encodings decode through
// ICU's converters, windows-1252 and UTF-16 through our own tables.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <uchardet/uchardet.h>

#include <array>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/utf8.h"
#include "extraction/extract.h"

namespace extraction {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Bom { None, Utf8, Utf16Le, Utf16Be };

// Input shorter than a whole mark gives None. Both sides of the two-byte tests are plain char, so
// they compare right whether char is signed or not.
Bom bom_of(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return Bom::Utf8;
  if (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') return Bom::Utf16Le;
  if (b.size() >= 2 && b[0] == '\xFE' && b[1] == '\xFF') return Bom::Utf16Be;
  return Bom::None;
}

// Decodes from the first byte on and does not look for a byte-order mark; decode_bom_utf cuts the
// mark off before calling this. Broken input does not stop the decoding, it leaves U+FFFD in the
// output.
std::string utf16_to_utf8(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  // Reads the bytes at i and i + 1, so the caller must have checked that i + 1 lies inside b. The
  // unsigned casts keep bytes from 0x80 up from turning negative before the shift.
  auto unit = [&](std::size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(b[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[i + (little ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  while (i + 1 < b.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        // The second unit is only peeked at; i moves past it once it completes the pair. D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, while D83D 0041 gives U+FFFD and the
        // next round still reads 0041 as "A".
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      base::append_utf8(out, kReplacement);
      // A lead surrogate and a lone byte at the end are one error together.
      if (i + 1 == b.size()) return out;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      base::append_utf8(out, kReplacement);
    } else {
      base::append_utf8(out, u);
    }
  }
  if (i < b.size()) base::append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

// 0x80–0x9F of windows-1252; 0 marks the five bytes the standard maps to the same C1 control.
constexpr std::array<char16_t, 32> kCp1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// Cannot fail, since each byte becomes exactly one character, so decode_as and decode_code_page
// can end with it. 0x80 becomes U+20AC through the table; 0x81 has a 0 there and stays U+0081.
std::string decode_windows_1252(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  for (char c : b) {
    auto byte = static_cast<unsigned char>(c);
    char32_t ch = byte;
    if (byte >= 0x80 && byte <= 0x9F && kCp1252High[byte - 0x80]) ch = kCp1252High[byte - 0x80];
    base::append_utf8(out, ch);
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, Utf16Order order) {
  return utf16_to_utf8(bytes, order == Utf16Order::LittleEndian);
}

namespace {

// The WHATWG name of a detector's answer, by the Encoding Standard's labels (the detector's
// answers that are labels there); anything else is windows-1252.
struct Label {
  std::string_view label;  // lower case
  std::string_view name;
};
// Each name must be one that decode_as handles itself or that ICU can open, through icu_name where
// the names differ; with any other name the text is decoded as windows-1252.
constexpr Label kLabels[] = {
    {"utf-8", "UTF-8"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"ascii", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-9", "windows-1254"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"tis-620", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"ibm866", "IBM866"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"shift_jis", "Shift_JIS"},
    {"euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"big5", "Big5"},
    {"euc-kr", "EUC-KR"},
    {"gb2312", "GBK"},
    {"gbk", "GBK"},
    {"gb18030", "gb18030"},
};

// Case is folded because the labels are lower case: "SHIFT_JIS" finds "shift_jis". The empty
// answer of a failed detection matches no label and gives windows-1252 as well.
std::string_view whatwg_name(std::string_view detected) {
  const std::string folded = base::ascii_lower(detected);
  for (const Label& l : kLabels)
    if (l.label == folded) return l.name;
  return "windows-1252";
}

// ICU's converter for a WHATWG name where the names differ.
std::string_view icu_name(std::string_view whatwg) {
  // Only the converter is swapped: decode_as still reports the WHATWG name, so text read through
  // windows-949 is labelled EUC-KR.
  if (whatwg == "EUC-KR") return "windows-949";
  if (whatwg == "Big5") return "windows-950";
  if (whatwg == "GBK") return "windows-936";
  return whatwg;
}

std::string detect(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> d(uchardet_new(), uchardet_delete);
  if (!d) return {};
  if (uchardet_handle_data(d.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(d.get());
  // The name belongs to the detector, so it must be copied into the returned string before d is
  // destroyed. It is asked for only after uchardet_data_end, which settles the guess.
  const char* name = uchardet_get_charset(d.get());
  return name ? name : "";
}

// Malformed sequences become U+FFFD (ICU's default substitution on the way to Unicode).
std::optional<std::string> decode_icu(std::string_view bytes, std::string_view whatwg) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open wants a zero-terminated name, which a string_view does not promise, hence the
  // temporary string.
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(std::string(icu_name(whatwg)).c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Two units per input byte plus 16 spare. If that were too little, ICU would report an overflow,
  // which counts as a failure below and returns nothing instead of a shortened text.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  const char* src = bytes.data();
  UChar* dst = reinterpret_cast<UChar*>(units.data());
  // The true is the flush flag: no more input follows, so a sequence cut off at the end is dealt
  // with now instead of being held back in the converter. dst is moved past the last unit written,
  // which gives the length below.
  ucnv_toUnicode(conv.get(), &dst, dst + units.size(), &src, bytes.data() + bytes.size(), nullptr, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(static_cast<std::size_t>(dst - reinterpret_cast<UChar*>(units.data())));
  std::string out;
  out.reserve(units.size() * 3 / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[++i]) - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    base::append_utf8(out, u);
  }
  return out;
}

// The name returned is the encoding really used: when ICU cannot open or run the converter, the
// result says windows-1252, not the name asked for.
DecodedText decode_as(std::string_view bytes, std::string_view whatwg) {
  if (whatwg == "UTF-8") return {base::utf8_lossy(bytes), "UTF-8"};
  if (whatwg == "UTF-16LE") return {utf16_to_utf8(bytes, true), "UTF-16LE"};
  if (whatwg == "UTF-16BE") return {utf16_to_utf8(bytes, false), "UTF-16BE"};
  if (whatwg != "windows-1252")
    if (auto text = decode_icu(bytes, whatwg)) return {std::move(*text), std::string(whatwg)};
  return {decode_windows_1252(bytes), "windows-1252"};
}

// ICU's name for a Windows code page number.
std::string code_page_converter(std::uint32_t code_page) {
  switch (code_page) {
    case 10000:
    case 32768: return "macintosh";
    case 10006: return "x-mac-greek";
    case 10007: return "x-mac-cyrillic";
    case 10029: return "x-mac-centraleurroman";
    case 10081: return "x-mac-turkish";
    case 874:
    case 932:
    case 936:
    case 949:
    case 950: return "windows-" + std::to_string(code_page);
    default: break;
  }
  if (code_page >= 1250 && code_page <= 1258) return "windows-" + std::to_string(code_page);
  // A guess at ICU's alias, such as "cp437" for 437. If ICU does not know it, decode_code_page
  // falls back to windows-1252.
  return "cp" + std::to_string(code_page);
}

}  // namespace

// Trusts the number it is given: no detection and no byte-order mark handling of its own. It has
// no failure result, as each path ends in some text.
std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
  switch (code_page) {
    case 1200: return utf16_to_utf8(bytes, true);
    case 65001: return base::utf8_lossy(bytes);
    case 367:  // US-ASCII
    case 1252:
    case 32769:  // Windows ANSI as older workbooks write it
      return decode_windows_1252(bytes);
    default: break;
  }
  if (auto text = decode_icu(bytes, code_page_converter(code_page))) return std::move(*text);
  return decode_windows_1252(bytes);
}

// Nothing means that there is no mark, not that the text is empty: input of just EF BB BF gives an
// empty text named UTF-8.
std::optional<DecodedText> decode_bom_utf(std::string_view bytes) {
  switch (bom_of(bytes)) {
    case Bom::Utf8: return DecodedText{base::utf8_lossy(bytes.substr(3)), "UTF-8"};
    case Bom::Utf16Le: return DecodedText{utf16_to_utf8(bytes.substr(2), true), "UTF-16LE"};
    case Bom::Utf16Be: return DecodedText{utf16_to_utf8(bytes.substr(2), false), "UTF-16BE"};
    case Bom::None: break;
  }
  return std::nullopt;
}

// The order matters: a mark outranks any guess, and the detector is asked only about bytes that
// are not valid UTF-8, such as "caf" followed by a lone 0xE9.
DecodedText decode_text(std::string_view bytes) {
  if (auto bom = decode_bom_utf(bytes)) return std::move(*bom);
  // Valid UTF-8, pure ASCII included, stays UTF-8 whatever the detector would guess.
  if (base::is_valid_utf8(bytes)) return {std::string(bytes), "UTF-8"};
  return decode_as(bytes, whatwg_name(detect(bytes)));
}

// The limit counts characters, but the cut is noticed by comparing bytes: "äöü" with a limit of 2
// keeps 4 of 6 bytes and is marked as cut, while a limit of 3 keeps all 6 and is not.
Truncated truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string_view head = base::utf8_first_scalars(text, max_chars);
  return {std::string(head), head.size() < text.size()};
}

}  // namespace extraction
