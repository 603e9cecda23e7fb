#include "office_formats/pdf_fonts.h"

#include <gtest/gtest.h>

#include <string>

namespace pdf_fonts {
namespace {

TEST(PdfFonts, GlyphNames) {
  struct Case {
    std::string_view name;
    std::u32string text;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(glyph_text(c.name), c.text) << c.name;
}

TEST(PdfFonts, StandardEncodingsDifferWhereTheyShould) {
  struct Case {
    BaseEncoding encoding;
    std::uint8_t code;
    char32_t ch;
  };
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
    EXPECT_EQ(encoding_char(c.encoding, c.code), c.ch) << static_cast<int>(c.encoding) << " " << int(c.code);
  }
}

TEST(PdfFonts, DifferencesReplaceTheBaseEncoding) {
  FontSpec spec;
  spec.base_encoding = BaseEncoding::WinAnsi;
  spec.differences = {{65, "odieresis"}, {66, "uni20AC"}, {67, "nonsense"}};
  spec.first_char = 65;
  spec.widths = {500, 600};
  const FontMap map = FontMap::build(spec);
  EXPECT_EQ(map.text("ABCD\xE4"), "ö€Dä");  // C names nothing known; the rest is WinAnsi
  const auto glyphs = map.glyphs("AB ");
  ASSERT_EQ(glyphs.size(), 3u);
  EXPECT_DOUBLE_EQ(glyphs[0].advance, 0.5);
  EXPECT_DOUBLE_EQ(glyphs[1].advance, 0.6);
  EXPECT_TRUE(glyphs[2].word_space);
  EXPECT_EQ(glyphs[2].advance, 0) << "outside Widths without MissingWidth";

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
  const CMap cmap = CMap::parse(program);
  EXPECT_EQ(cmap.text(0x41, 1), U"H");
  EXPECT_EQ(cmap.text(0x42, 1), U"fi");
  EXPECT_EQ(cmap.text(0x8001, 2), U"\U0001F600");
  EXPECT_EQ(cmap.text(0x61, 1), U"b");
  EXPECT_EQ(cmap.text(0x62, 1), U"c");
  EXPECT_EQ(cmap.text(0x9002, 2), U"Z");
  EXPECT_FALSE(cmap.text(0x63, 1).has_value());
  EXPECT_FALSE(cmap.text(0x41, 2).has_value()) << "codes keep their length";
  // Code lengths by the code space: one byte below 0x80, two above.
  EXPECT_EQ(cmap.code_length("\x41\x80\x01", 2), 1u);
  EXPECT_EQ(cmap.code_length("\x80\x01", 1), 2u);
  EXPECT_EQ(cmap.code_length("\x80", 1), 1u) << "never past the bytes";

  FontSpec composite;
  composite.composite = true;
  composite.cmap_name = "Identity-H";
  composite.to_unicode =
      "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange "
      "1 beginbfrange <0003> <0005> <00C4> endbfrange endcmap";
  composite.cid_widths = {{3, 4, 250}, {5, 5, 750}};
  const FontMap map = FontMap::build(composite);
  EXPECT_EQ(map.text(std::string("\x00\x03\x00\x04\x00\x05\x00\x09", 8)), "ÄÅÆ");
  const auto glyphs = map.glyphs(std::string("\x00\x04\x00\x05\x00\x09", 6));
  ASSERT_EQ(glyphs.size(), 3u);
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
  const auto glyphs = map.glyphs("\x01\x01");
  ASSERT_EQ(glyphs.size(), 1u);
  EXPECT_DOUBLE_EQ(glyphs[0].advance, 0.4);
}

TEST(PdfFonts, MalformedCMapsKeepWhatCameBefore) {
  const CMap cut = CMap::parse("1 beginbfchar <41> <0048> endbfchar 1 beginbfchar <42> 7 endbfchar");
  EXPECT_EQ(cut.text(0x41, 1), U"H");
  EXPECT_FALSE(cut.text(0x42, 1).has_value());
  const CMap open = CMap::parse("1 beginbfrange <00> <01> [<0041> 5] endbfrange");
  EXPECT_FALSE(open.text(0, 1).has_value());
  const CMap wide = CMap::parse("1 beginbfchar <0102030405> <0041> endbfchar");
  EXPECT_TRUE(wide.empty());
  // Stepping a range's text never leaves the scalars.
  const CMap stepped =
      CMap::parse("1 beginbfrange <00> <02> <D7FF> endbfrange 1 beginbfrange <10> <11> <DBFFDFFF> endbfrange");
  EXPECT_EQ(stepped.text(0, 1), U"\uD7FF");
  EXPECT_EQ(stepped.text(1, 1), U"\uFFFD");
  EXPECT_EQ(stepped.text(0x11, 1), U"\uFFFD");
  // A range whose end is below its start maps nothing.
  const CMap backwards = CMap::parse("1 beginbfrange <50> <40> <0041> endbfrange");
  EXPECT_FALSE(backwards.text(0x45, 1).has_value());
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
}  // namespace pdf_fonts
