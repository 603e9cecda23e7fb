#include "office_formats/pdf_form.h"

#include <gtest/gtest.h>

#include <string>

#include "extraction/pdf_fixture.h"
#include "office_formats/pdf_objects.h"

namespace document_content {
namespace {

// A form of a text field with a label, a checkbox with appearance states, a checkbox without,
// a choice field, a signature, a push button and a field tree (person.name) whose widget kid
// carries no name.
std::string form_pdf() {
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
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\x00H\x00i", 6)), "Hi");
  EXPECT_EQ(decode_pdf_string("\xE4"), "ä");
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\xD8\x00", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_pdf_string(std::string("\xFE\xFF\x00H\x00", 5)), "H") << "a last odd byte is dropped";
  EXPECT_EQ(decode_pdf_string(""), "");
}

TEST(PdfForm, PdfStringsEncodedAndBack) {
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
  EXPECT_EQ(fields[0].options, (std::vector<std::string>{"Zed", "Off", "Ja"}));
  EXPECT_EQ(fields[1].options, (std::vector<std::string>{"Off", "On"}));
}

}  // namespace
}  // namespace document_content
