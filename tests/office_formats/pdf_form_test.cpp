/*
 * Builds small PDFs in memory and checks what is read from their forms: the German summary text,
 * the field records behind it and the order of a check box's states. pdf_form_summary takes raw
 * bytes and gives nullopt when it has no field to list, whereas pdf_fields needs a document that
 * load_pdf has opened. The string tests cover the conversion between PDF text strings and UTF-8 in
 * both directions.
 */
#include "office_formats/pdf_form.h"

#include <gtest/gtest.h>

#include <string>

#include "support/extraction/pdf_fixture.h"
#include "office_formats/pdf_objects.h"

namespace office_formats {
namespace {

// A form of a text field with a label, a checkbox with appearance states, a checkbox without,
// a choice field, a signature, a push button and a field tree (person.name) whose widget kid
// carries no name.
std::string form_pdf() {
  // Objects are numbered by their place in this list, from 1, so the references depend on the
  // order: 4 to 10 are the top-level fields, 11 the nested field, 12 the empty appearance stream,
  // 13 the widget and 14 the signature's value. Append new objects at the end, or renumber.
  return pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R] >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
      "<< /FT /Tx /T (Vorname) /TU (Ihr Vorname) /V (Max) >>",
      "<< /FT /Btn /T (Zustimmung) /V /Ja /AP << /N << /Ja 12 0 R /Off 12 0 R >> >> >>",
      "<< /FT /Ch /T (Land) /Opt [(A) [(b) (Bee)] [(x)] [(y) 5] ()] >>",
      "<< /FT /Sig /T (Unterschrift) /V 14 0 R >>",
      "<< /FT /Btn /T (Senden) /Ff 65536 >>",
      "<< /T (person) /FT /Tx /Kids [11 0 R] >>",
      "<< /FT /Btn /T <FEFF00DC0062> /TU (\xDC\x62) /V 2.5 >>",
      "<< /T (name) /V <FEFF004D00FC006C006C00650072> /Kids [13 0 R] >>",
      pdf_fixture::stream("", ""),
      "<< /Type /Annot /Subtype /Widget /Parent 11 0 R >>",
      "(versteckt)",
  });
}

TEST(PdfForm, FieldsSummaryLines) {
  const auto summary = pdf_form_summary(form_pdf());
  ASSERT_TRUE(summary.has_value());
  // A choice given as a pair shows its second string (Bee), a one-element array its only one, and
  // entries without a usable string are left out. Flag 65536 turns the Btn field Senden into a
  // push button. Buttons without appearance states fall back to Yes and Off. The signature reads
  // as empty although its value points to a string.
  EXPECT_EQ(*summary,
            "\n--- Formularfelder ---\n"
            "Ausfüllen mit editDocument (kind: \"pdf\", fields: [{ name, value }]).\n"
            "Vorname (Ihr Vorname) [text]: Max\n"
            "Zustimmung [checkbox]: Ja [möglich: Ja, Off]\n"
            "Land [choice]: [leer] [möglich: A, Bee, x]\n"
            "Unterschrift [signature]: [leer]\n"
            "Senden [button]: [leer] [möglich: Yes, Off]\n"
            "person.name [text]: Müller\n"
            "Üb [checkbox]: 2.5 [möglich: Yes, Off]\n");
}

TEST(PdfForm, FieldRecords) {
  auto loaded = office_formats::load_pdf(form_pdf());
  ASSERT_TRUE(loaded.has_value());
  const auto fields = pdf_fields(**loaded);
  // The parent "person" and the nameless widget give no records of their own. The nested field is
  // recorded as object 11, the one that carries the name and value, and takes its type from the
  // parent.
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[0].object, 4u);
  EXPECT_EQ(fields[5].name, "person.name");
  EXPECT_EQ(fields[5].object, 11u);
  EXPECT_EQ(fields[6].label, "Üb") << "a label equal to the name is no label part";
}

TEST(PdfForm, SummaryLineParts) {
  PdfField field{"Vorname", "text", "", {}, "Vorname", 1, 0};
  EXPECT_EQ(form_field_line(field), "Vorname [text]: [leer]");
  field.label = "Ihr Vorname";
  field.value = "Max";
  EXPECT_EQ(form_field_line(field), "Vorname (Ihr Vorname) [text]: Max");
}

TEST(PdfForm, NoFormOrNoPdfGivesNothing) {
  EXPECT_FALSE(pdf_form_summary("kein PDF").has_value());
  EXPECT_FALSE(pdf_form_summary(pdf_fixture::one_page("", "<< >>")).has_value());
  // /Fields is a number instead of an array, which counts as no fields, not as an error.
  const std::string empty_form = pdf_fixture::build(
      {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields 5 >> >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  EXPECT_FALSE(pdf_form_summary(empty_form).has_value());
}

TEST(PdfForm, DeepAndSelfReferencingTreesEnd) {
  // The field lists itself as its own kid: the depth limit ends the walk.
  const std::string pdf =
      pdf_fixture::build({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [3 0 R] >> >>",
                          "<< /Type /Pages /Kids [] /Count 0 >>", "<< /T (a) /FT /Tx /Kids [3 0 R] >>"});
  EXPECT_FALSE(pdf_form_summary(pdf).has_value());
}

TEST(PdfForm, PdfStrings) {
  // FE FF marks UTF-16, high byte first; the explicit lengths keep the zero bytes. Without the
  // mark each byte is a character of its own, so E4 is ä. A surrogate without its partner becomes
  // U+FFFD, written here as its UTF-8 bytes.
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\x00H\x00i", 6)), "Hi");
  EXPECT_EQ(decode_pdf_string("\xE4"), "ä");
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\xD8\x00", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\x00H\x00", 5)), "H") << "a last odd byte is dropped";
  EXPECT_EQ(decode_pdf_string(""), "");
}

TEST(PdfForm, PdfStringsEncodedAndBack) {
  // ASCII text is written as it is, without a mark. Anything beyond it switches the whole string
  // to marked UTF-16, even ä, and U+1F600 becomes the pair D83D DE00.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hi", "Hi"},
      {"", ""},
      {"Hä", std::string_view("\xFE\xFF\x00H\x00\xE4", 6)},
      {"\xF0\x9F\x98\x80", std::string_view("\xFE\xFF\xD8\x3D\xDE\x00", 6)},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(encode_pdf_string(text), bytes) << text;
    EXPECT_EQ(decode_pdf_string(encode_pdf_string(text)), text) << text;
  }
}

// The states of a check box come in the order the file writes them, not qpdf's sorted order; an
// object stream holds its objects' bytes itself.
TEST(PdfForm, AppearanceStatesKeepTheFileOrder) {
  const std::string pdf = pdf_fixture::build({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [3 0 R 4 0 R] >> >>",
      "<< /Type /Pages /Kids [] /Count 0 >>",
      "<< /FT /Btn /T (a) /AP << /D << /Zz 5 0 R >> /N << /Zed 5 0 R /Off [1 2 3] /Ja << /X /Off >> >> >> >>",
      "<< /FT /Btn /T (b) /AP 6 0 R >>",
      pdf_fixture::stream("", ""),
      "<< /N 7 0 R >>",
      "<< /Off 5 0 R /On 5 0 R >>",
  });
  auto loaded = office_formats::load_pdf(pdf);
  ASSERT_TRUE(loaded.has_value());
  const auto fields = pdf_fields(**loaded);
  ASSERT_EQ(fields.size(), 2u);
  // Sorted, these would read Ja, Off, Zed. The names inside the value of /Ja and the state under
  // /D must not be taken for states, so values have to be skipped whole while reading /N.
  EXPECT_EQ(fields[0].options, (std::vector<std::string>{"Zed", "Off", "Ja"}));
  // Here /AP and its /N are both references, so the order has to be found in object 7 and not in
  // the field's own bytes.
  EXPECT_EQ(fields[1].options, (std::vector<std::string>{"Off", "On"}));
}

// The same for a field kept in an object stream (as most writers of PDF 1.5 and later do): the
// offset counts within the stream's decoded data.
TEST(PdfForm, AppearanceStatesInAnObjectStreamKeepTheFileOrder) {
  const std::string field = "<< /FT /Btn /T (c) /AP << /N << /Zed 1 0 R /Off 1 0 R /Ja 1 0 R >> >> >>";
  // The object stream's index: object 3 starts at offset 0, counted from /First, which is this
  // header's length of 4.
  const std::string header = "3 0 ";
  std::string out = "%PDF-1.7\n";
  // Indexed by object number. Slot 3 stays 0, since that object lives inside stream 4 and has no
  // place of its own in the file.
  std::vector<std::size_t> offsets(6, 0);
  const auto object = [&](int number, const std::string& body) {
    offsets[number] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [3 0 R] >> >>");
  object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  object(4, pdf_fixture::stream("/Type /ObjStm /N 1 /First " + std::to_string(header.size()), header + field));
  // The cross-reference stream lists its own position, so this must be set before the rows are
  // built. object(5, ...) stores the same value again, as nothing is appended to out in between.
  offsets[5] = out.size();
  // Cross-reference stream rows: type (1 byte), offset or stream number (4), generation or index (2).
  std::string rows;
  const auto row = [&](int type, std::uint32_t a, std::uint16_t b) {
    rows.push_back(static_cast<char>(type));
    // High byte first, as the format demands. A row is 1 + 4 + 2 = 7 bytes, matching /W below.
    for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>((a >> shift) & 0xFF));
    rows.push_back(static_cast<char>(b >> 8));
    rows.push_back(static_cast<char>(b & 0xFF));
  };
  // Rows stand for objects 0 to 5 in order. Type 0 is a free entry, type 1 an offset in the file,
  // and type 2 names the containing stream and the index in it: object 3 is entry 0 of stream 4.
  row(0, 0, 65535);
  row(1, static_cast<std::uint32_t>(offsets[1]), 0);
  row(1, static_cast<std::uint32_t>(offsets[2]), 0);
  row(2, 4, 0);
  row(1, static_cast<std::uint32_t>(offsets[4]), 0);
  row(1, static_cast<std::uint32_t>(offsets[5]), 0);
  // This stream also serves as the trailer, which is why it carries /Root.
  object(5, pdf_fixture::stream("/Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R", rows));
  out += "startxref\n" + std::to_string(offsets[5]) + "\n%%EOF\n";

  auto loaded = office_formats::load_pdf(out);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto fields = pdf_fields(**loaded);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].options, (std::vector<std::string>{"Zed", "Off", "Ja"}));
}

}  // namespace
}  // namespace office_formats
