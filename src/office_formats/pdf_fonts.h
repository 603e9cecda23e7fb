#pragma once
// The font layer of PDF text: what the bytes of a shown string mean as characters, how far each
// glyph advances, and the way back from characters to a font's codes (FontEncoder). A FontSpec holds what a font
// dictionary says (read by the caller from its PDF object reader); FontMap turns it into code → text and code → width
// lookups. The standard encodings, Differences with glyph names, ToUnicode CMaps, two-byte CIDs (Identity-H) and the
// encodings embedded Type 1 and CFF programs carry are ours: no PDF library's font code is used.
//
// Thread-safety: pure values; a built FontMap may be read from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace office_formats {

enum class BaseEncoding { Standard, WinAnsi, MacRoman, PdfDoc, Symbol, ZapfDingbats };

// The encoding of a name in a font's Encoding entry ("WinAnsiEncoding", …).
[[nodiscard]] std::optional<BaseEncoding> encoding_by_name(std::string_view name);
// The character of `code` in a standard encoding; 0 where the encoding leaves it undefined.
[[nodiscard]] char32_t encoding_char(BaseEncoding encoding, std::uint8_t code);
// The text of a glyph name: the glyph list, "uniXXXX…", "uXXXX[XX]"; a suffix after "." is dropped
// and parts joined by "_" are read one by one. Ligature glyphs come back as their letters ("fi").
// Empty when the name means nothing known.
[[nodiscard]] std::u32string glyph_text(std::string_view name);
// UTF-16 big-endian bytes as text: a last odd byte is dropped, an unpaired surrogate is U+FFFD.
[[nodiscard]] std::u32string utf16be_text(std::string_view bytes);
// The glyph list alone (with the names TeX's fonts use): the character of a listed name, 0 for any other.
[[nodiscard]] char32_t glyph_list_char(std::string_view name);

// The encoding an embedded font program carries itself: code → glyph name, for the codes it gives a glyph.
using ProgramEncoding = std::vector<std::pair<std::uint32_t, std::string>>;
// The Encoding array of a Type 1 program's clear-text part (FontFile); nothing when the program
// names an encoding (StandardEncoding) instead, or no glyph.
[[nodiscard]] std::optional<ProgramEncoding> type1_program_encoding(std::string_view program);
// The encoding of a CFF program (FontFile3 of subtype Type1C) through its charset; nothing for the
// standard and the expert encoding, a CID-keyed program, or bytes that are no CFF program.
[[nodiscard]] std::optional<ProgramEncoding> cff_program_encoding(std::string_view program);

// A CMap program (ToUnicode, or an embedded encoding CMap): code space ranges, code → text and
// code → CID mappings. Codes are up to four bytes, kept with their length.
class CMap {
 public:
  struct CodeRange {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint8_t bytes = 1;
  };

  // Reads what it can: a malformed section ends the reading, what came before stays. At most
  // kMaxEntries mappings are kept, so a hostile program costs bounded memory.
  [[nodiscard]] static CMap parse(std::string_view program);
  static constexpr std::size_t kMaxEntries = 200'000;

  [[nodiscard]] const std::vector<CodeRange>& codespace() const { return codespace_; }
  [[nodiscard]] bool empty() const { return text_.empty() && cid_.empty() && codespace_.empty(); }
  // The text of a code; nothing when the CMap does not map it.
  [[nodiscard]] std::optional<std::u32string> text(std::uint32_t code, std::uint8_t bytes) const;
  [[nodiscard]] std::optional<std::uint32_t> cid(std::uint32_t code, std::uint8_t bytes) const;
  // The length of the code at the start of `bytes` by the code space ranges; `fallback` when no
  // range holds it (or no range is declared). Never more than bytes.size(), never 0 for input.
  [[nodiscard]] std::size_t code_length(std::string_view bytes, std::size_t fallback) const;
  // Adds the two-byte code space of the Identity CMaps ("usecmap" of Identity-H, Identity-H itself).
  void add_two_byte_codespace();
  // Every code the text mappings hold, range by range, until `visit` returns false.
  template <class Visit>
  void for_each_text_code(Visit&& visit) const {
    for (const TextRange& range : text_) {
      for (std::uint64_t code = range.codes.low; code <= range.codes.high; ++code) {
        if (!visit(static_cast<std::uint32_t>(code), range.codes.bytes)) return;
      }
    }
  }

 private:
  struct TextRange {
    CodeRange codes;
    std::u32string first;              // text of `low`; later codes step its last character
    std::vector<std::u32string> list;  // or one text per code (bfrange with an array)
  };
  struct CidRange {
    CodeRange codes;
    std::uint32_t first_cid = 0;
  };
  void finish();

  std::vector<CodeRange> codespace_;
  std::vector<TextRange> text_;
  std::vector<CidRange> cid_;
  bool identity_ = false;  // codes without a CID range are their own CID
};

// What a font dictionary says, as far as text needs it.
struct FontSpec {
  bool composite = false;                     // Type0
  std::string base_font;                      // BaseFont, subset prefix kept ("ABCDEF+Times-Roman")
  std::optional<BaseEncoding> base_encoding;  // Encoding name or its BaseEncoding
  bool encoding_dictionary = false;           // Encoding was a dictionary
  std::vector<std::pair<std::uint32_t, std::string>> differences;  // code → glyph name
  // The embedded program's own encoding, read where the dictionary names no base encoding: then it
  // is the base (TeX's fonts rely on it), instead of StandardEncoding.
  std::optional<ProgramEncoding> program_encoding;
  std::string to_unicode;  // the ToUnicode stream's data, empty when absent
  // Composite fonts: the Encoding's CMap name ("Identity-H") or its embedded program.
  std::string cmap_name;
  std::string cmap_program;
  // Widths in glyph space, scaled by width_scale into text space (0.001, or FontMatrix a of Type3).
  std::uint32_t first_char = 0;
  std::vector<double> widths;
  std::optional<double> missing_width;
  double default_width = 1000;  // DW of a CID font
  struct CidWidth {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    double width = 0;
  };
  std::vector<CidWidth> cid_widths;  // W of a CID font
  double width_scale = 0.001;

  // Whether the dictionary says what its codes mean: a standard encoding by name, an encoding
  // dictionary with a base or Differences, or a ToUnicode CMap (a composite font needs the CMap).
  // A font without any of these draws by its own built-in table, which text cannot rely on.
  [[nodiscard]] bool has_text_encoding() const;
};

struct Glyph {
  std::uint32_t code = 0;
  std::uint8_t bytes = 1;
  std::u32string text;      // empty: the font says nothing about this code
  double advance = 0;       // in text space, for a font size of 1
  bool word_space = false;  // the single-byte code 32, which Tw widens
};

class FontMap {
 public:
  [[nodiscard]] static FontMap build(const FontSpec& spec);
  // A font the page names but could not be read: one-byte codes read as Standard encoding.
  FontMap();

  // The glyphs of a shown string, in order.
  [[nodiscard]] std::vector<Glyph> glyphs(std::string_view bytes) const;
  // The string's text as UTF-8.
  [[nodiscard]] std::string text(std::string_view bytes) const;

 private:
  friend class FontEncoder;
  bool composite_ = false;
  CMap to_unicode_;
  CMap encoding_;                           // composite: code → CID
  std::array<std::u32string, 256> simple_;  // simple: code → text from the encoding
  std::vector<double> widths_;
  std::uint32_t first_char_ = 0;
  double missing_width_ = 0;
  double default_width_ = 1000;
  std::vector<FontSpec::CidWidth> cid_widths_;
  double width_scale_ = 0.001;
};

// The inverse of a FontMap: each text the font can show → the first code (in code order) whose
// glyph reads as it. Built once per font; encoding is greedy on the longest known text, and a
// character without a code is left out, so decoding what encode() gives returns the text minus
// those characters.
class FontEncoder {
 public:
  explicit FontEncoder(const FontMap& font);
  // At most this many codes of a composite font are looked at, so a hostile CMap costs bounded time.
  static constexpr std::size_t kMaxCodes = std::size_t{1} << 20;

  [[nodiscard]] std::string encode(std::string_view utf8) const;

 private:
  void add(const FontMap& font, std::uint32_t code, std::uint8_t bytes);
  std::vector<std::pair<std::u32string, std::string>> inverse_;  // sorted by text
  std::size_t longest_ = 0;
};

}  // namespace office_formats
