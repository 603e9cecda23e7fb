// E-mail files as text: MIME messages parsed by GMime, the rendering, and the HTML reduction.
#include "extraction/email.h"

#include <gtest/gtest.h>

#include <string>

#include "support/extraction/ole2_fixture.h"

namespace extraction {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// caller gets an empty string and goes on to its own comparison.
std::string eml_text(std::string_view eml) {
  auto text = extract_eml(eml);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

TEST(Eml, HeadersGroupsDateAndAttachments) {
  // The To line holds a group, whose name disappears while its members stay in order. The PDF is
  // named by its disposition, the image only by an encoded name parameter without any disposition,
  // and the last part has no name and is left out of the list.
  const std::string eml =
      "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
      "To: Team: anna@example.org, Bernd <bernd@example.org>;, carla@example.org\r\n"
      "Cc: \"Dora D.\" <dora@example.org>\r\n"
      "Date: Mon, 15 Jan 2024 10:30:00 +0100\r\n"
      "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
      "\r\n"
      "--XX\r\n"
      "Content-Type: text/plain; charset=ISO-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "\r\n  Hallo zusammen,\r\nanbei die Unterlagen f=FCr Montag.\r\n\r\n\r\n"
      "--XX\r\n"
      "Content-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"Bericht 2024.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "JVBERi0xLjQK\r\n"
      "--XX\r\n"
      "Content-Type: image/png; name=\"=?UTF-8?Q?Gr=C3=BC=C3=9Fe.png?=\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "iVBORw0KGgo=\r\n"
      "--XX\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment\r\n"
      "\r\n"
      "ohne Namen\r\n"
      "--XX--\r\n";
  // The header block uses plain line feeds, but the CRLF inside the body is kept. Blank space is
  // trimmed at both ends of the body only.
  EXPECT_EQ(eml_text(eml),
            "Von: Jürgen Müller <juergen@example.org>\n"
            "An: anna@example.org, Bernd <bernd@example.org>, carla@example.org\n"
            "Kopie: Dora D. <dora@example.org>\n"
            "Datum: 2024-01-15T10:30:00+01:00\n"
            "Betreff: Grüße aus Köln\n"
            "Anhänge: Bericht 2024.pdf, Grüße.png\n"
            "\n"
            "Hallo zusammen,\r\nanbei die Unterlagen für Montag.");
}

// The clock time stays as written and only the offset is reformatted; nothing is converted to UTC.
// A zero offset becomes "Z", and -0530 becomes "-05:30".
TEST(Eml, DateOffsets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Mon, 15 Jan 2024 09:30:00 +0000", "2024-01-15T09:30:00Z"},
      {"Mon, 15 Jan 2024 09:30:00 GMT", "2024-01-15T09:30:00Z"},
      {"15 Jan 2024 04:05:06 -0530", "2024-01-15T04:05:06-05:30"},
  };
  for (const auto& [header, rendered] : cases)
    EXPECT_EQ(eml_text("Date: " + std::string(header) + "\r\n\r\nx"), "Datum: " + std::string(rendered) + "\n\nx")
        << header;
  // A date that cannot be read drops its whole line, and the other headers are unaffected.
  EXPECT_EQ(eml_text("Date: irgendwann\r\nSubject: s\r\n\r\nx"), "Betreff: s\n\nx");
}

// The end of a paragraph gives a line feed and the double <br> a blank line. The line feed left at
// the end is trimmed when the message is rendered.
TEST(Eml, HtmlOnlyBodyIsReduced) {
  const std::string eml =
      "From: a@example.org\r\n"
      "Subject: Nur HTML\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "\r\n"
      "<html><body><p>Hallo</p><p>Welt &amp; mehr</p><div>a<br><br>b</div></body></html>\r\n";
  EXPECT_EQ(eml_text(eml), "Von: a@example.org\nBetreff: Nur HTML\n\nHallo\nWelt & mehr\na\n\nb");
}

// The HTML part comes first in the message, so the plain text wins by its type and not by its
// position.
TEST(Eml, PlainBodyWinsOverHtml) {
  const std::string eml =
      "Subject: beides\r\n"
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>HTML</p>\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nText\r\n"
      "--b--\r\n";
  EXPECT_EQ(eml_text(eml), "Betreff: beides\n\nText");
}

// The first empty line ends an empty header block. The two line feeds before the body are written
// even then.
TEST(Eml, NoHeaderFields) { EXPECT_EQ(eml_text("\r\nNur ein Text.\r\n"), "\n\nNur ein Text."); }

// Of the names a0 to a59 the first fifty are kept. The line feed straight after "a49.bin" shows
// that it is the last one.
TEST(Eml, AtMostFiftyAttachmentNames) {
  std::string eml = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 60; ++i)
    eml += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=a" +
           std::to_string(i) + ".bin\r\n\r\nx\r\n";
  eml += "--b--\r\n";
  const std::string text = eml_text(eml);
  EXPECT_NE(text.find(", a49.bin\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a50.bin"), std::string::npos);
}

// The cap counts characters: "Betreff: Grüß" has 13, one more than 12, though it takes 15 bytes.
// With that extra character truncate_chars at 12 still reports a cut.
TEST(Eml, JobStopsOneCharacterPastTheCap) {
  office_formats::TextLimits limits;
  limits.max_chars = 12;
  const std::string eml = "Subject: Grüße\r\n\r\nein langer Text";
  EXPECT_EQ(eml_job({eml, "{}", limits}).value(), "Betreff: Grüß");
  // With a cap above the full length the text comes out whole.
  limits.max_chars = 100;
  EXPECT_EQ(eml_job({eml, "{}", limits}).value(), "Betreff: Grüße\n\nein langer Text");
}

// Only filled fields get a line. The body is trimmed and set off by a blank line, and with no
// fields at all that separator is everything that remains.
TEST(Render, LayoutOfTheHeaderBlock) {
  EmailFields fields;
  fields.from = "a";
  fields.subject = "s";
  EXPECT_EQ(render(fields, "  body \n"), "Von: a\nBetreff: s\n\nbody");
  fields.attachments = {"x.pdf", "y.png"};
  EXPECT_EQ(render(fields, "body"), "Von: a\nBetreff: s\nAnhänge: x.pdf, y.png\n\nbody");
  EXPECT_EQ(render(EmailFields{}, ""), "\n\n");
}

// A missing name leaves the bare address, a missing address the bare name. An entry with neither
// is skipped without leaving a stray comma.
TEST(JoinAddresses, NamesAddressesAndEmptyOnes) {
  EXPECT_EQ(join_addresses({{"A", "a@x"}, {std::nullopt, "b@x"}, {"C", std::nullopt}, {std::nullopt, std::nullopt}}),
            "A <a@x>, b@x, C");
  EXPECT_EQ(join_addresses({}), "");
}

TEST(HtmlToText, Cases) {
  // Entities are decoded once, so "&amp;amp;" ends as "&amp;" and not "&". Unknown or invalid ones
  // such as "&auml;", "&#0;" and "&#xZZ;" stay as written. Longer runs of line feeds shrink to one
  // blank line, and leading blank lines go. Tags are removed but their content stays, even that of
  // <style>. A final line feed is kept here, since trimming belongs to render.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>Hallo</p><p>Welt</p>", "Hallo\nWelt\n"},
      {"a<br><br>b", "a\n\nb"},
      {"a<BR/><br />b", "a\n\nb"},
      {"5 &lt; 6 &amp;amp; 7", "5 < 6 &amp; 7"},
      {"&quot;x&quot;&nbsp;&#39;y&#39; &gt; &auml;", "\"x\" 'y' > &auml;"},
      {"&apos;&#x20AC;&#8364; &#0; &#xZZ; & &&amp;; a&b;c", "'€€ &#0; &#xZZ; & &&; a&b;c"},
      {"eins\n\n\n\n\nzwei", "eins\n\nzwei"},
      {"\n\n  \nerste  \r\nzweite", "erste\nzweite"},
      {"a > b", "a > b"},
      {"<ul><li>x</li><li>y</li></ul>", "x\ny\n"},
      {"<table><tr><td>1</td></tr><tr><td>2</td></tr></table>", "1\n2\n"},
      {"<style>p{}</style>Text", "p{}Text"},
      {"<pre>code</pre>", "code\n"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

// Writes each unit low byte first, without a mark or terminator. Characters outside the basic
// plane pass through as their two surrogates.
std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The top-level property stream: its 32-byte header, then one PT_SYSTIME entry for the delivery time.
std::string delivery_time_stream(std::uint64_t filetime) {
  std::string out(32, '\0');
  // The upper half is the property number 0E06, the lower half the type 0040. The string form of
  // the same property appears below as the stream "0E06001E".
  const std::uint32_t tag = 0x0E060040;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(tag >> (8 * i)));
  // The flags field of the entry. It has to be there, because the 8-byte value is expected after
  // tag and flags.
  out.append(4, '\0');
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(filetime >> (8 * i)));
  return out;
}

// 2024-01-15T09:30:00Z in 100 ns steps since 1601.
constexpr std::uint64_t kFiletime = (1'705'311'000ULL + 11'644'473'600ULL) * 10'000'000ULL;

TEST(Msg, PropertiesAttachmentsAndTheDeliveryTime) {
  // The last eight digits of a stream name are the property number and its type: 001F is UTF-16,
  // 001E an 8-bit string. The UTF-16 subject wins over the 8-bit one, and its odd last byte is
  // dropped. Attachment 0 shows its long name (3707) instead of the short one (3704), attachment 1
  // has only a short one, and attachment 2 has data but no name and is not listed.
  const std::string msg = test_support::make_compound_file({
      {"__substg1.0_0037001F", utf16(u"Betreff \u03A9") + "x"},  // an odd last byte
      {"__substg1.0_0037001E", "8-bit subject"},
      {"__substg1.0_0C1A001F", utf16(u"Anna Beispiel")},
      {"__substg1.0_0C1F001E", "anna@example.org"},
      {"__substg1.0_0E04001F", utf16(u"Bernd; Carla")},
      {"__substg1.0_1000001F", utf16(u"  Hallo Bernd.\r\n  ")},
      {"__properties_version1.0", delivery_time_stream(kFiletime)},
      {"__attach_version1.0_#00000000/__substg1.0_3707001F", utf16(u"Bericht.pdf")},
      {"__attach_version1.0_#00000000/__substg1.0_3704001F", utf16(u"BERICHT.PDF")},
      {"__attach_version1.0_#00000001/__substg1.0_3704001E", "KURZ.TXT"},
      {"__attach_version1.0_#00000002/__substg1.0_37010102", "bytes without a name"},
  });
  // An empty result means that the fixture failed, not the reader.
  ASSERT_FALSE(msg.empty());
  auto text = extract_msg(msg);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "Von: Anna Beispiel <anna@example.org>\n"
            "An: Bernd; Carla\n"
            "Datum: 2024-01-15T09:30:00Z\n"
            "Betreff: Betreff \u03A9\n"
            "Anhänge: Bericht.pdf, KURZ.TXT\n"
            "\n"
            "Hallo Bernd.");
}

TEST(Msg, BlankUnicodeSubjectFallsBackAndAStringDateWins) {
  // A subject of spaces counts as missing, so the 8-bit one is used: it is read as UTF-8, and the
  // stray FF becomes U+FFFD. The string date is taken word for word and beats the delivery time in
  // the property stream.
  const std::string msg = test_support::make_compound_file({
      {"__substg1.0_0037001F", utf16(u"   ")},
      {"__substg1.0_0037001E",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xFF"},
      {"__substg1.0_0C1A001E", "Nur Name"},
      {"__substg1.0_0E06001E", "gestern"},
      {"__properties_version1.0", delivery_time_stream(kFiletime)},
  });
  ASSERT_FALSE(msg.empty());
  auto text = extract_msg(msg);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Von: Nur Name\nDatum: gestern\nBetreff: Grüße \xEF\xBF\xBD\n\n");
}

// A readable compound file without any message property is no error: the result is the bare
// separator with no headers and no body.
TEST(Msg, NoPropertiesAtAll) {
  const std::string msg = test_support::make_compound_file({{"__nameid_version1.0/x", "y"}});
  ASSERT_FALSE(msg.empty());
  auto text = extract_msg(msg);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "\n\n");
}

TEST(Msg, NoCompoundFile) {
  // The signature is that of a compound file but the rest is filler, so the failure comes from
  // reading the structure.
  auto text = extract_msg(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, 'x'));
  ASSERT_FALSE(text);
  // Only the fixed start of the message is checked; the detail after the colon is left open.
  EXPECT_TRUE(text.error().starts_with("Keine gültige .msg-Datei: ")) << text.error();
}

}  // namespace
}  // namespace extraction
