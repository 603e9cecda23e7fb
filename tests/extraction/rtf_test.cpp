// RTF as text: escapes, skipped groups, breaks and cells, and the run decoding at each flush.
#include "extraction/internal/rtf.h"

#include <gtest/gtest.h>

#include <string>

namespace extraction {
namespace {

// Runs with the default limits, so the cases show parsing alone. The character cap has its own
// test below.
std::string text(std::string_view rtf) { return rtf_text(rtf, office_formats::TextLimits{}); }

TEST(RtfText, Cases) {
  struct Case {
    std::string_view name;
    std::string_view rtf;
    std::string_view text;
  };
  const Case cases[] = {
      {"two paragraphs, tables skipped",
       R"({\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}}{\colortbl;\red255\green0\blue0;}{\stylesheet{\s0 Normal;}})"
       R"({\info{\title Titel}{\author Jemand}}Erste Zeile\par Zweite\par})",
       "Erste Zeile\nZweite\n"},
      {"hex escape", R"({\rtf1 K\'e4se und sch\'f6n})", "Käse und schön"},
      {"hex escape in an ignorable group", R"({\rtf1 a{\*\generator Schreiber \'e4;}b})", "ab"},
      {"unicode with one fallback", R"({\rtf1 Preis 5\u8364?!})", "Preis 5€!"},
      {"uc0 drops nothing", R"({\rtf1\uc0 \u8364?})", "€?"},
      {"uc2 drops two bytes or escapes", R"({\rtf1\uc2 \u8364\'80\'80x \u8364 ab c})", "€x € c"},
      {"negative parameter", R"({\rtf1\u-4064?})", "\xEF\x80\xA0"},
      {"surrogate halves give nothing", R"({\rtf1 a\u-10179?\u-8704?b})", "ab"},
      {"bin passes over braces", "{\\rtf1 a\\bin4 {}}}b}", "ab"},
      {"control symbols", R"({\rtf1 a\~b\-c\\d\{e\}})", "a bc\\d{e}"},
      {"stray close resets skip and uc", R"({\*\x hidden}}\uc3 {}}\u8364?z)", "€z"},
      {"cells and rows", R"({\rtf1\trowd A\cell B\cell\row C\cell D\cell\row})", "A\tB\t\nC\tD\t\n"},
      {"nested cells and tabs", R"({\rtf1 x\tab y\nestcell\nestrow})", "x\ty\t\n"},
      {"line page sect", R"({\rtf1 a\line b\page c\sect d})", "a\nb\nc\nd"},
      {"escaped line break", "{\\rtf1 a\\\nb}", "a\nb"},
      {"raw line breaks are passed over", "{\\rtf1 a\r\nb}", "ab"},
      {"trailing backslash dropped", "abc\\", "abc"},
      {"bad hex escape read as text", R"({\rtf1 \'zz})", "zz"},
      {"hex escape at the end", "x\\'4", "x4"},
      {"space after a word is its delimiter", R"({\rtf1 \b fett\b0  normal})", "fett normal"},
      {"dash without digits consumed", R"({\rtf1 \foo- x})", "x"},
      {"unclosed group ends with the input", R"({\rtf1 {\b offen)", "offen"},
      {"no header required", "nur Text", "nur Text"},
      {"pict skipped", R"({\rtf1 a{\pict\pngblip 89504e47}b})", "ab"},
      {"windows-1252 high bytes", "{\\rtf1 \\'80 \\'81 \\'9f}", "€ \xC2\x81 Ÿ"},
      {"utf-16le run after a flush", "{\\rtf1 \\'ff\\'fe\\'41\\'00\\'e4\\'00}", "Aä"},
      {"utf-16be run", "{\\rtf1 \\'fe\\'ff\\'00\\'41}", "A"},
      {"utf-8 run", "{\\rtf1 \\'ef\\'bb\\'bf\\'c3\\'a4}", "ä"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.rtf), c.text) << c.name;
}

TEST(RtfText, TheDocumentReadersExample) {
  // Umlauts as hex escapes, the euro as a Unicode escape with its fallback, ignorable groups and
  // a table: what a word processor writes.
  const std::string_view rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
      "{\\*\\generator Riched20 10.0;}{\\*\\listtable{\\list x}}\\viewkind4\\uc1\n"
      "\\pard\\f0\\fs20 Gr\\'f6\\'dfe: 5\\u8364? netto\\par\n"
      "\\trowd\\cellx1000\\cellx2000 A\\cell B\\cell\\row\n"
      "{\\*\\bkmkstart x}Ende\\par\n}";
  // The fallback "?" after the euro is dropped, and the raw newlines in the source add nothing:
  // the breaks come from \par and \row alone.
  EXPECT_EQ(text(rtf), "Größe: 5€ netto\nA\tB\t\nEnde\n");
}

TEST(RtfText, StopsOneCharacterPastTheCap) {
  office_formats::TextLimits limits;
  limits.max_chars = 5;
  // Six characters come back for a cap of five: three umlauts, a space, "u" and "n". The extra one
  // lets a caller tell a text that was cut from one that just fits. Characters are counted, not
  // bytes, since the three umlauts alone take six bytes.
  EXPECT_EQ(rtf_text("{\\rtf1 \\'e4\\'e4\\'e4 und noch viel mehr\\par zweite}", limits), "äää un");
  EXPECT_EQ(rtf_text("abc", limits), "abc");
}

TEST(RtfText, FlushDecodesTheRunAndEmptiesIt) {
  std::string out = "x";
  std::string pending = "\x93zitiert\x94";
  // The run is appended to what is already there. Bytes 0x93 and 0x94 are the curly quotes of
  // windows-1252, so they grow to three UTF-8 bytes each.
  flush_rtf_bytes(out, pending);
  EXPECT_EQ(out, "x“zitiert”");
  EXPECT_TRUE(pending.empty());
  // Flushing an empty run must change nothing, or text would be doubled whenever two flushes
  // follow each other.
  flush_rtf_bytes(out, pending);
  EXPECT_EQ(out, "x“zitiert”");
}

}  // namespace
}  // namespace extraction
