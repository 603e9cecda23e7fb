/*
 * Checks how the codes in PDF strings become text and advance widths through a font, and how text
 * becomes codes again. The tests go from glyph names and base encodings to FontMap, CMap programs
 * and the encodings read out of embedded Type 1 and CFF programs. A FontSpec is plain input: a
 * test fills in the fields it needs and passes it to FontMap::build, and a FontEncoder is then
 * made from the finished map. The CFF bytes are assembled by cff_program, which computes its
 * offsets from the parts a case passes in.
 */
#include "office_formats/pdf_fonts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace office_formats {
namespace {

TEST(PdfFonts, GlyphNames) {
  struct Case {
    std::string_view name;
    std::u32string text;
  };
  // The rules behind the names: underscores join components (f_f_i gives three letters), a suffix
  // after the dot is dropped (a.sc gives a), and the digits after uni are read four at a time, so
  // uni00480069 is 0048 H and 0069 i. A lone surrogate such as D800 is no character and gives
  // empty text, as do names that only number a glyph.
  const Case cases[] = {
      {"adieresis", U"ä"},
      {"germandbls", U"ß"},
      {"Euro", U"€"},
      {"quotedblleft", U"“"},
      {"fi", U"fi"},
      {"f_f_i", U"ffi"},
      {"uni00E4", U"ä"},
      {"uni00480069", U"Hi"},
      {"u1F600", U"\U0001F600"},
      {"a.sc", U"a"},
      {"uniD800", U""},
      {"g123", U""},
      {"cid00042", U""},
      {"", U""},
      {"zero.oldstyle", U"0"},
      {"afii10017", U"А"},
      // Names of TeX's fonts the glyph list lacks.
      {"lessmuch", U"≪"},
      {"circledot", U"⊙"},
      {"prime", U"′"},
      {"endash", U"–"},
      {"plusminus", U"±"},
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_text(c.name), c.text) << c.name;
}

TEST(PdfFonts, StandardEncodingsDifferWhereTheyShould) {
  struct Case {
    BaseEncoding encoding;
    std::uint8_t code;
    char32_t ch;
  };
  // An expected 0 means the encoding has no character at that code, as for 0x81 in WinAnsi. The
  // same code is asked of two encodings where they part ways: 0x27 is the curly quote in Standard
  // and the straight one in WinAnsi.
  const Case cases[] = {
      {BaseEncoding::Standard, 0x27, U'’'},     {BaseEncoding::WinAnsi, 0x27, U'\''},
      {BaseEncoding::Standard, 0xE8, U'Ł'},     {BaseEncoding::WinAnsi, 0x80, U'€'},
      {BaseEncoding::WinAnsi, 0xE4, U'ä'},      {BaseEncoding::WinAnsi, 0x81, 0},
      {BaseEncoding::MacRoman, 0x8A, U'ä'},     {BaseEncoding::MacRoman, 0xA7, U'ß'},
      {BaseEncoding::PdfDoc, 0xA0, U'€'},       {BaseEncoding::PdfDoc, 0x84, U'—'},
      {BaseEncoding::PdfDoc, 0x18, U'˘'},       {BaseEncoding::Symbol, 0x61, U'α'},
      {BaseEncoding::Symbol, 0x57, U'Ω'},       {BaseEncoding::Symbol, 0x31, U'1'},
      {BaseEncoding::ZapfDingbats, 0x34, U'✔'},
  };
  for (const Case& c : cases) {
    // The casts to int make a failure print numbers; a uint8_t would be streamed as a raw
    // character.
    EXPECT_EQ(encoding_char(c.encoding, c.code), c.ch) << static_cast<int>(c.encoding) << " " << int(c.code);
  }
}

TEST(PdfFonts, DifferencesReplaceTheBaseEncoding) {
  FontSpec spec;
  spec.base_encoding = BaseEncoding::WinAnsi;
  spec.differences = {{65, "odieresis"}, {66, "uni20AC"}, {67, "nonsense"}};
  spec.first_char = 65;
  // Widths count from first_char in thousandths of the font size: code 65 takes 500 and advances
  // 0.5, code 66 takes 600 and advances 0.6. The space, code 32, lies below first_char and so gets
  // no width.
  spec.widths = {500, 600};
  const FontMap map = FontMap::build(spec);
  EXPECT_EQ(map.text("ABCD\xE4"), "ö€Dä");  // C names nothing known; the rest is WinAnsi
  const auto glyphs = map.glyphs("AB ");
  ASSERT_EQ(glyphs.size(), 3u);
  EXPECT_DOUBLE_EQ(glyphs[0].advance, 0.5);
  EXPECT_DOUBLE_EQ(glyphs[1].advance, 0.6);
  EXPECT_TRUE(glyphs[2].word_space);
  EXPECT_EQ(glyphs[2].advance, 0) << "outside Widths without MissingWidth";

  // No base encoding is set here, so the font's name has to choose the Symbol encoding, and the
  // subset tag before the plus sign must not hinder the match.
  FontSpec symbol;
  symbol.base_font = "ABCDEF+Symbol";
  EXPECT_EQ(FontMap::build(symbol).text("abg"), "αβγ");
}

TEST(PdfFonts, ToUnicodeCMapSections) {
  const std::string program = R"(%!PS-Adobe-3.0 Resource-CMap
/CIDInit /ProcSet findresource begin 12 dict begin begincmap
/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def
/CMapName /Adobe-Identity-UCS def
2 begincodespacerange
<00> <7F>
<8000> <FFFF>
endcodespacerange
3 beginbfchar
<41> <0048>
<42> <00660069>
<8001> <D83DDE00>
endbfchar
2 beginbfrange
<60> <62> <0061>
<9000> <9002> [<0058> <0059> <005A>]
endbfrange
endcmap CMapName currentdict /CMap defineresource pop end end)";
  // The plain range form counts up from its start text: 0x61 is one past 0x60, so its text is 0061
  // + 1, the letter b. The array form lists one text per code, so 0x9002 takes the third entry.
  // D83DDE00 is a surrogate pair and must come out as one character, U+1F600.
  const CMap cmap = CMap::parse(program);
  EXPECT_EQ(cmap.text(0x41, 1), U"H");
  EXPECT_EQ(cmap.text(0x42, 1), U"fi");
  EXPECT_EQ(cmap.text(0x8001, 2), U"\U0001F600");
  EXPECT_EQ(cmap.text(0x61, 1), U"b");
  EXPECT_EQ(cmap.text(0x62, 1), U"c");
  EXPECT_EQ(cmap.text(0x9002, 2), U"Z");
  EXPECT_FALSE(cmap.text(0x63, 1).has_value());
  // A code is looked up by value and byte length together; 0x41 was mapped as one byte, so the
  // two-byte code 0x0041 finds nothing.
  EXPECT_FALSE(cmap.text(0x41, 2).has_value()) << "codes keep their length";
  // Code lengths by the code space: one byte below 0x80, two above.
  EXPECT_EQ(cmap.code_length("\x41\x80\x01", 2), 1u);
  // The second argument differs from the expected length both here and in the check above, so code
  // that simply handed it back would fail.
  EXPECT_EQ(cmap.code_length("\x80\x01", 1), 2u);
  // 0x80 opens a two-byte code, but one byte is left, so the length is cut to 1.
  EXPECT_EQ(cmap.code_length("\x80", 1), 1u) << "never past the bytes";

  FontSpec composite;
  composite.composite = true;
  composite.cmap_name = "Identity-H";
  composite.to_unicode =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
      "1 beginbfrange <0003> <0005> <00C4> endbfrange endcmap";
  composite.cid_widths = {{3, 4, 250}, {5, 5, 750}};
  const FontMap map = FontMap::build(composite);
  // The explicit length is needed because the string holds zero bytes. Codes 3, 4 and 5 map to
  // 00C4, 00C5 and 00C6; code 9 is outside the range and adds no text.
  EXPECT_EQ(map.text(std::string("\x00\x03\x00\x04\x00\x05\x00\x09", 8)), "ÄÅÆ");
  const auto glyphs = map.glyphs(std::string("\x00\x04\x00\x05\x00\x09", 6));
  ASSERT_EQ(glyphs.size(), 3u);
  // Each width entry is first CID, last CID, width. With Identity-H the code is the CID, so 4
  // falls into {3, 4, 250} and advances 0.25, while 9 is in no entry and takes the default of a
  // full 1.0.
  EXPECT_DOUBLE_EQ(glyphs[0].advance, 0.25);
  EXPECT_DOUBLE_EQ(glyphs[1].advance, 0.75);
  EXPECT_DOUBLE_EQ(glyphs[2].advance, 1.0) << "DW for a CID without W";
}

TEST(PdfFonts, EmbeddedEncodingCMapGivesCids) {
  FontSpec spec;
  spec.composite = true;
  spec.cmap_program = "/Identity-H usecmap 1 begincidrange <0100> <01FF> 10 endcidrange";
  spec.cid_widths = {{11, 11, 400}};
  const FontMap map = FontMap::build(spec);
  // Code 0x0101 is one past the range's start 0x0100, so its CID is 10 + 1 = 11, which has width
  // 400. Were the embedded program ignored and the code taken as the CID, 257 would have no width
  // and the advance would not be 0.4.
  const auto glyphs = map.glyphs("\x01\x01");
  ASSERT_EQ(glyphs.size(), 1u);
  EXPECT_DOUBLE_EQ(glyphs[0].advance, 0.4);
}

TEST(PdfFonts, MalformedCMapsKeepWhatCameBefore) {
  // The second section has a number where the text should stand; the pair from the section before
  // it survives.
  const CMap cut = CMap::parse("1 beginbfchar <41> <0048> endbfchar 1 beginbfchar <42> 7 endbfchar");
  EXPECT_EQ(cut.text(0x41, 1), U"H");
  EXPECT_FALSE(cut.text(0x42, 1).has_value());
  // One wrong element spoils the whole array: code 0 gets no text although its own entry, 0041, is
  // well formed.
  const CMap open = CMap::parse("1 beginbfrange <00> <01> [<0041> 5] endbfrange");
  EXPECT_FALSE(open.text(0, 1).has_value());
  // The code is five bytes long, more than a CMap code may have, so the entry is dropped and the
  // map stays empty.
  const CMap wide = CMap::parse("1 beginbfchar <0102030405> <0041> endbfchar");
  EXPECT_TRUE(wide.empty());
  // Stepping a range's text never leaves the scalars.
  const CMap stepped =
      CMap::parse("1 beginbfrange <00> <02> <D7FF> endbfrange 1 beginbfrange <10> <11> <DBFFDFFF> endbfrange");
  // D7FF is the last scalar before the surrogates, so the next step would be D800 and becomes
  // U+FFFD. DBFFDFFF is the pair for U+10FFFF, the highest scalar, and one step past it is
  // replaced likewise.
  EXPECT_EQ(stepped.text(0, 1), U"\uD7FF");
  EXPECT_EQ(stepped.text(1, 1), U"\uFFFD");
  EXPECT_EQ(stepped.text(0x11, 1), U"\uFFFD");
  // A range whose end is below its start maps nothing.
  const CMap backwards = CMap::parse("1 beginbfrange <50> <40> <0041> endbfrange");
  EXPECT_FALSE(backwards.text(0x45, 1).has_value());
}

TEST(PdfFontPrograms, Type1ClearTextEncoding) {
  // The clear text as TeX's fonts write it, with a piece of the encrypted part behind it.
  const std::string tex =
      "%!PS-AdobeFont-1.0: CMR10 003.002\n/FontName /CMR10 def\n/Encoding 256 array\n"
      "0 1 255 {1 index exch /.notdef put} for\ndup 11 /ff put\ndup 12 /fi put\ndup 13 /fl put\n"
      "dup 14 /ffi put\ndup 123 /endash put\ndup 6 /plusminus put\ndup 300 /toolarge put\ndup 7 8 put\n"
      "readonly def\ncurrentdict end\ncurrentfile eexec\n\xD9\xD6\x6F dup 65 /A put";
  const auto encoding = type1_program_encoding(tex);
  ASSERT_TRUE(encoding.has_value());
  // What is missing matters as much: 300 is no one-byte code, "dup 7 8 put" names no glyph, the
  // .notdef loop yields no entries, and the entry for 65 stands behind eexec, where the clear text
  // ends.
  EXPECT_EQ(*encoding,
            (ProgramEncoding{{6, "plusminus"}, {11, "ff"}, {12, "fi"}, {13, "fl"}, {14, "ffi"}, {123, "endash"}}));

  struct Case {
    std::string_view program;
    std::string_view why;
  };
  // The result is nullopt rather than an empty map, even for an array that names no glyph. The
  // /Encodings case carries a well-formed entry, so it passes only if the key is matched whole.
  const Case none[] = {
      {"/FontName /NimbusRoman-Regular def\n/Encoding StandardEncoding def\ncurrentdict end\ncurrentfile eexec\n",
       "the standard encoding by name"},
      {"/Encodings 256 array dup 12 /fi put readonly def", "another key"},
      {"/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for readonly def", "no glyph named"},
      {"currentfile eexec /Encoding 256 array dup 12 /fi put readonly def", "behind eexec"},
      {"", "nothing"},
  };
  for (const Case& c : none) EXPECT_FALSE(type1_program_encoding(c.program).has_value()) << c.why;
}

// A CFF program of a simple font: glyphs named through a charset, codes given by an encoding.
std::string cff_program(std::string_view charset, std::string_view encoding, std::size_t glyphs,
                        const std::vector<std::string>& strings, bool cid_keyed = false) {
  // Writes a CFF INDEX: a two-byte count, the offset size, count + 1 offsets, then the data.
  // Offsets start at 1, so items of 4 and 2 bytes give 1, 5, 7. They are one byte wide here, which
  // limits an index to 254 bytes of data. An empty index is just the two count bytes.
  const auto index = [](const std::vector<std::string>& items) {
    std::string out{static_cast<char>(items.size() >> 8), static_cast<char>(items.size() & 0xFF)};
    if (items.empty()) return out;
    out.push_back(1);
    std::size_t offset = 1;
    out.push_back(static_cast<char>(offset));
    for (const std::string& item : items) out.push_back(static_cast<char>(offset += item.size()));
    for (const std::string& item : items) out += item;
    return out;
  };
  // Byte 29 introduces a four-byte big-endian integer. Using this long form even for small values
  // keeps each operand at five bytes, so the top dictionary's size is known before its offsets
  // are.
  const auto int32 = [](std::size_t v) {
    return std::string{29, static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                       static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
  };
  const std::string header("\x01\x00\x04\x01", 4);
  const std::string names = index({"Demo"});
  const std::string string_index = index(strings);
  const std::string global_subrs = index({});
  // The operands 1, 1 and 0 (a byte b in this range means b - 139) followed by the two-byte
  // operator 12 30, ROS, which marks a font as CID-keyed. It has to come first in the dictionary.
  const std::string ros = cid_keyed ? std::string("\x8C\x8C\x8B\x0C\x1E", 5) : "";
  // Five bytes of index overhead for a single item (count, offset size, two offsets), then three
  // entries of a five-byte operand and a one-byte operator: 23 bytes without ROS, 28 with it. This
  // must match what top really holds, or the offsets below point to the wrong place.
  const std::size_t top_size = 2 + 1 + 2 + ros.size() + 3 * 6;
  const std::size_t charset_at = header.size() + names.size() + top_size + string_index.size() + global_subrs.size();
  const std::size_t encoding_at = charset_at + charset.size();
  const std::size_t char_strings_at = encoding_at + encoding.size();
  // Small values are predefined tables, not offsets: an empty charset writes 0, and a one-byte
  // encoding writes that byte as its operand and adds no data of its own. The operators 0x0F, 0x10
  // and 0x11 are charset, Encoding and CharStrings.
  const std::string top = ros + int32(charset.empty() ? 0 : charset_at) + "\x0F" +
                          int32(encoding.size() == 1 ? static_cast<unsigned char>(encoding[0]) : encoding_at) + "\x10" +
                          int32(char_strings_at) + "\x11";
  // The parts must follow in the order the offsets were summed. Each glyph's outline is the single
  // operator endchar; the number of these entries is what tells a reader how many glyphs the font
  // has.
  return header + names + index({top}) + string_index + global_subrs + std::string(charset) +
         std::string(encoding.size() == 1 ? "" : encoding) + index(std::vector<std::string>(glyphs, "\x0E"));
}

TEST(PdfFontPrograms, CffEncodingThroughTheCharset) {
  using namespace std::string_literals;
  struct Case {
    std::string program;
    std::optional<ProgramEncoding> encoding;
    std::string_view why;
  };
  // Glyph 0 is .notdef and is not written in a charset, so the first SID and the first code both
  // belong to glyph 1: 0x6D (109, fi) pairs with 0x0C (12). The s suffix keeps the zero bytes
  // inside the literals. The cut at 40 bytes falls right after the global subroutines (4 + 9 + 23
  // + 2 + 2), so the dictionary is whole but its offsets point past the end.
  const Case cases[] = {
      // Charset format 0 (SIDs 109 fi, 111 endash, 391 the first own string), encoding format 0.
      {cff_program("\x00\x00\x6D\x00\x6F\x01\x87"s, "\x00\x03\x0C\x7B\x2A"s, 4, {"asteriskmath"}),
       ProgramEncoding{{12, "fi"}, {42, "asteriskmath"}, {123, "endash"}}, "formats 0"},
      // Charset format 1 (fi, fl, endash from SID 109), encoding format 1 (codes 12–14) with a
      // supplement: code 177 for SID 156, plusminus.
      {cff_program("\x01\x00\x6D\x02"s, "\x81\x01\x0C\x02\x01\xB1\x00\x9C"s, 4, {}),
       ProgramEncoding{{12, "fi"}, {13, "fl"}, {14, "endash"}, {177, "plusminus"}}, "formats 1 and a supplement"},
      // The ISOAdobe charset (glyph = SID) by its predefined offset 0.
      {cff_program("", "\x00\x02\x41\x61"s, 3, {}), ProgramEncoding{{65, "space"}, {97, "exclam"}}, "ISOAdobe"},
      {cff_program("\x00\x00\x6D"s, "\x00"s, 2, {}), std::nullopt, "the standard encoding"},
      {cff_program("\x00\x00\x6D"s, "\x01"s, 2, {}), std::nullopt, "the expert encoding"},
      {cff_program("\x00\x00\x6D"s, "\x00\x01\x0C"s, 2, {}, true), std::nullopt, "CID-keyed"},
      {cff_program("\x00\x00\x6D"s, "\x00\x01\x0C"s, 2, {}).substr(0, 40), std::nullopt, "cut short"},
      {cff_program("\x00\x00\x6D"s, "\x02\x01\x0C"s, 2, {}), std::nullopt, "an unknown encoding format"},
      {"\x02\x00\x04\x01 no CFF"s, std::nullopt, "another major version"},
  };
  for (const Case& c : cases) EXPECT_EQ(cff_program_encoding(c.program), c.encoding) << c.why;
}

TEST(PdfFonts, AProgramsOwnEncodingIsTheBaseWhereTheDictionaryNamesNone) {
  FontSpec tex;
  tex.base_font = "PWNLKT+CMR10";
  tex.program_encoding = ProgramEncoding{{6, "plusminus"}, {12, "fi"}, {14, "ffi"}, {32, "space"}, {101, "e"},
                                         {99, "c"},        {105, "i"}, {110, "n"},  {116, "t"},    {123, "endash"}};
  // The literal is split because a hex escape swallows every hex digit after it: "\x0Ecient" would
  // start with 0xEC. Code 14 gives ffi, 12 fi, 123 the dash and 6 the plus-minus sign.
  EXPECT_EQ(FontMap::build(tex).text("e\x0E"
                                     "cient \x0C"
                                     "t 1\x7B"
                                     "2 \x06"),
            "efficient fit – ±")
      << "codes the program leaves out (the digits) draw nothing";
  tex.differences = {{49, "one"}, {50, "two"}};
  EXPECT_EQ(FontMap::build(tex).text("1\x7B"
                                     "2"),
            "1–2")
      << "Differences apply on top";
  // The Differences stay set, but code 123 is not among them, so it now reads as the WinAnsi brace
  // instead of the program's dash.
  tex.base_encoding = BaseEncoding::WinAnsi;
  EXPECT_EQ(FontMap::build(tex).text("e\x7B"), "e{") << "an encoding the dictionary names wins";
}

// Encoding is decoding backwards: each character by the first code that reads as it, a character
// the font cannot show left out.
TEST(FontEncoder, FindsTheCodesOfEachEncoding) {
  FontSpec win;
  win.base_encoding = BaseEncoding::WinAnsi;
  FontSpec standard;
  standard.encoding_dictionary = true;
  standard.differences = {{65, "Adieresis"}, {66, "uni20AC"}};
  FontSpec composite;
  composite.composite = true;
  composite.to_unicode =
      "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0102> <00C4> endbfchar "
      "1 beginbfrange <0010> <0012> <0061> endbfrange";
  // Characters without a code vanish rather than turn into a placeholder: 漢 in the first font and
  // ? in the composite one. In the composite font a, b and c are 0x0010 to 0x0012 and Ä is 0x0102,
  // each written as two bytes, high byte first.
  const std::tuple<FontSpec*, std::string_view, std::string> cases[] = {
      {&win, "Grüße €",
       "Gr\xFC\xDF"
       "e \x80"},
      {&win, "a漢b", "ab"},
      {&standard, "ÄB€fi'", std::string("A") + "\x42\xAE\xA9"},  // no B left: its code shows €; fi ligature
      {&composite, "abÄc?", std::string("\x00\x10\x00\x11\x01\x02\x00\x12", 8)},
  };
  for (const auto& [spec, text, codes] : cases) {
    const FontMap font = FontMap::build(*spec);
    const FontEncoder encoder(font);
    EXPECT_EQ(encoder.encode(text), codes) << text;
  }
  EXPECT_TRUE(win.has_text_encoding());
  EXPECT_TRUE(standard.has_text_encoding());
  EXPECT_TRUE(composite.has_text_encoding());
  FontSpec bare;
  bare.base_font = "Helvetica";
  EXPECT_FALSE(bare.has_text_encoding()) << "a font without an encoding of its own is not written to";
  bare.composite = true;
  bare.cmap_name = "Identity-H";
  EXPECT_FALSE(bare.has_text_encoding()) << "a composite font needs its ToUnicode";
}

}  // namespace
}  // namespace office_formats
