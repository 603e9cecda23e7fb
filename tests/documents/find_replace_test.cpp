/*
 * Exercises find and replace in document text at two levels. The planning tests build
 * DocumentContent values in memory and pass them to plan_text_edits, which yields the changed
 * blocks, one line per edit and a change count, or a German message saying why nothing could be
 * replaced. The later tests zip small docx and pptx packages, run edit_document_blocks on their
 * bytes and read the result back, so that searching, writing and reading are checked as one chain.
 */
#include "documents/find_replace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/extraction/real_helper_test.h"
#include "support/office_formats/zip_writer.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

using documents::DocumentKind;
using documents::DocumentTextEdit;
using office_formats::testing::make_zip;
using office_formats::testing::ZipMember;

// The third member says "body" for header blocks made here too, so in these tests a header differs
// from the body only by its group and its id.
ContentBlock block(std::string id, std::string text, bool editable = true) {
  return ContentBlock{std::move(id), std::move(text), "body", editable};
}

// A docx body, one header and one footnote group.
DocumentContent docx_content(std::vector<ContentBlock> body, std::vector<ContentBlock> header = {}) {
  DocumentContent c;
  c.kind = DocumentKind::docx;
  // The body is the group without a label and comes first. The header group is added even when it
  // has no blocks, so an empty header must not disturb the search.
  c.groups.push_back({std::nullopt, std::move(body)});
  c.groups.push_back({"Kopfzeile 1", std::move(header)});
  return c;
}

// Folds id and text into one string, so a single vector comparison checks which blocks changed,
// their new text and their order.
std::vector<std::string> texts_of(const std::vector<ContentBlockEdit>& edits) {
  std::vector<std::string> out;
  for (const ContentBlockEdit& e : edits) out.push_back(e.id + "=" + e.text);
  return out;
}

TEST(PlanTextEdits, LaterEditsSeeEarlierOnesAndChangeLinesCountEach) {
  const auto content = docx_content({block("p:0", "Alpha und mehr"), block("p:1", "nichts")});
  // The original text holds no "Beta", so the second edit can match only what the first one wrote:
  // "Alpha und mehr" becomes "Beta und mehr", then "Gamma und mehr". The plan carries just the
  // final text, and the untouched p:1 is not in it.
  const std::vector<DocumentTextEdit> edits{{"Alpha", "Beta", false}, {"Beta", "Gamma", false}};
  auto plan = plan_text_edits(content, edits);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->applied, (std::vector<std::string>{"'Alpha' → 'Beta' (1×)", "'Beta' → 'Gamma' (1×)"}));
  // Counts replacements, not blocks: two were made although a single block changed.
  EXPECT_EQ(plan->changes, 2u);
  EXPECT_EQ(texts_of(plan->blocks), std::vector<std::string>{"p:0=Gamma und mehr"});
}

TEST(PlanTextEdits, CountsWithoutOverlapAndReplacesLiterally) {
  struct Case {
    std::vector<std::string> texts;
    DocumentTextEdit edit;
    std::vector<std::string> blocks;  // "id=text" of the changed ones, or the error
    std::uint64_t changes;
  };
  // Matching resumes after the end of a hit. "aaaa" therefore holds "aa" twice, which is ambiguous
  // without replaceAll, while "aaa" holds it once and becomes "xa". Word limits play no part:
  // "ein" is also found inside "kein", so that row counts 2 + 1 + 1 = 4.
  const Case cases[] = {
      {{"aaaa"},
       {"aa", "x", false},
       {"'aa' kommt 2 Mal vor. Mach den Suchtext eindeutiger oder setze replaceAll: true."},
       0},
      {{"aaa"}, {"aa", "x", false}, {"p:0=xa"}, 1},
      {{"aaaa"}, {"aa", "b", true}, {"p:0=bb"}, 2},
      // The replacement is never searched again.
      {{"a", "xa"}, {"a", "aa", true}, {"p:0=aa", "p:1=xaa"}, 2},
      {{"ein A, ein B", "kein", "ein"}, {"ein", "1", true}, {"p:0=1 A, 1 B", "p:1=k1", "p:2=1"}, 4},
      // Case, blanks and quotes are compared exactly.
      {{"Hallo Welt"}, {"hallo welt", "x", false}, {"'hallo welt' kommt in der Datei nicht vor."}, 0},
      {{"„Zitat“"}, {"\"Zitat\"", "x", false}, {"'\"Zitat\"' kommt in der Datei nicht vor."}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ContentBlock> body;
    for (std::size_t i = 0; i < c.texts.size(); ++i) body.push_back(block("p:" + std::to_string(i), c.texts[i]));
    auto plan = plan_text_edits(docx_content(body), std::vector<DocumentTextEdit>{c.edit});
    // A plan that succeeds has at least one change, which leaves 0 free to mark the rows expecting
    // an error; the message then sits in blocks[0].
    if (c.changes == 0) {
      ASSERT_FALSE(plan) << c.edit.find;
      EXPECT_EQ(plan.error(), c.blocks[0]);
      continue;
    }
    ASSERT_TRUE(plan) << c.edit.find << ": " << plan.error();
    EXPECT_EQ(texts_of(plan->blocks), c.blocks) << c.edit.find;
    EXPECT_EQ(plan->changes, c.changes) << c.edit.find;
  }
}

// A miss is explained by testing reasons in a fixed order: found outside the body, found in a
// block that is not editable, found across neighbouring blocks, document cut short, and finally
// plain absence. Changing that order changes which message a user gets as soon as two reasons hold
// at once.
TEST(PlanTextEdits, MissesAreExplainedByTheFirstReasonThatApplies) {
  const std::string outside =
      "'X Y' steht nur außerhalb des Textkörpers (Kopfzeile, Fußzeile, Fußnote oder Kommentar). Solche Stellen werden "
      "hier nicht ersetzt, damit eine Ersetzung im Text nicht den Briefkopf mitverändert.";
  const std::string fixed =
      "'X Y' steht an einer Stelle, die sich nicht formatierungserhaltend ändern lässt. Lies die Datei und schreibe "
      "sie mit createDocument (kind: \"docx\", overwrite: true) neu.";
  // Neighbouring blocks are joined without a separator. "a X" and " Y" give "a X Y", which holds
  // the search text, but "a X" and "Y" give "a XY", which does not; that one blank separates this
  // reason from the next two.
  const std::string across =
      "'X Y' verteilt sich über mehrere Textabschnitte und lässt sich nicht am Stück ersetzen. Ersetze die Abschnitte "
      "einzeln oder schreibe die Datei mit createDocument (kind: \"docx\", overwrite: true) neu.";
  // With a truncated document the message may not claim that the text is absent, because the part
  // beyond the limit was not searched.
  const std::string cut =
      "Diese Datei ist zu groß, um sie vollständig zu durchsuchen (Maximum 5000 Textabschnitte). 'X Y' kommt im "
      "gelesenen Teil nicht vor, weiter hinten kann der Text trotzdem stehen. Lies die Datei und schreibe sie mit "
      "createDocument (kind: \"docx\", overwrite: true) neu.";
  const std::string absent = "'X Y' kommt in der Datei nicht vor.";
  struct Case {
    std::vector<ContentBlock> body;
    std::vector<ContentBlock> header;
    bool truncated;
    std::string message;
  };
  // Each case also holds every reason below its own, so the order is what picks the message.
  const Case cases[] = {
      {{block("p:0", "a X"), block("p:1", " Y"), block("p:2", "X Y", false)}, {block("x:h/p:0", "X Y")}, true, outside},
      {{block("p:0", "a X"), block("p:1", " Y"), block("p:2", "X Y", false)}, {}, true, fixed},
      {{block("p:0", "a X"), block("p:1", " Y")}, {}, true, across},
      {{block("p:0", "a X"), block("p:1", "Y")}, {}, true, cut},
      {{block("p:0", "a X"), block("p:1", "Y")}, {}, false, absent},
  };
  for (const Case& c : cases) {
    DocumentContent content = docx_content(c.body, c.header);
    // The flag is set by hand, so the reason can be tested without building thousands of blocks.
    content.truncated = c.truncated;
    auto plan = plan_text_edits(content, std::vector<DocumentTextEdit>{{"X Y", "Z", false}});
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error(), c.message);
  }
}

TEST(PlanTextEdits, OnlyEditableBodyBlocksAreSearched) {
  // Once in the body, once in the header, once where it cannot be rewritten: the body's is the one.
  const auto content = docx_content({block("p:0", "Anna", false), block("p:1", "Anna")}, {block("x:h/p:0", "Anna")});
  auto plan = plan_text_edits(content, std::vector<DocumentTextEdit>{{"Anna", "Berta", false}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(texts_of(plan->blocks), std::vector<std::string>{"p:1=Berta"});

  // The page group has a label, like the header of a docx, yet its text is reported as not
  // changeable in place and not as outside the body. The message also names the document's own
  // kind, here pdf.
  DocumentContent pdf;
  pdf.kind = DocumentKind::pdf;
  pdf.groups.push_back({"Seite 1", {block("p:1/t:0", "Anna", false)}});
  auto refused = plan_text_edits(pdf, std::vector<DocumentTextEdit>{{"Anna", "Berta", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "'Anna' steht an einer Stelle, die sich nicht formatierungserhaltend ändern lässt. Lies die Datei und "
            "schreibe sie mit createDocument (kind: \"pdf\", overwrite: true) neu.");
}

// Slides are labelled groups as well, but for a presentation each of them counts as body text.
// What lies outside is thus decided by the document kind together with the group, not by the label
// alone.
TEST(PlanTextEdits, EveryGroupOfAPresentationIsSearchedAndNoneIsOutside) {
  DocumentContent pptx;
  pptx.kind = DocumentKind::pptx;
  pptx.groups.push_back({"Folie 1", {block("s:1/t:0/p:0", "Umsatz 1")}});
  pptx.groups.push_back({"Folie 2", {block("s:2/t:0/p:0", "Umsatz 2")}});
  auto plan = plan_text_edits(pptx, std::vector<DocumentTextEdit>{{"Umsatz", "Ertrag", true}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(texts_of(plan->blocks), (std::vector<std::string>{"s:1/t:0/p:0=Ertrag 1", "s:2/t:0/p:0=Ertrag 2"}));
  EXPECT_TRUE(outside_body_texts(pptx.groups, DocumentKind::pptx).empty());
  EXPECT_EQ(outside_body_texts(docx_content({}, {block("x:h/p:0", "Kopf")}).groups, DocumentKind::docx),
            std::vector<std::string_view>{"Kopf"});
}

TEST(PlanTextEdits, NothingSearchableOrNothingChanged) {
  // Headers do not count as searchable text.
  auto none = plan_text_edits(docx_content({}, {block("x:h/p:0", "Kopf")}),
                              std::vector<DocumentTextEdit>{{"Kopf", "x", false}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "In dieser docx-Datei gibt es keinen bearbeitbaren Text.");
  // A page group without blocks is treated like a document without text: the answer is the general
  // message, not one about the search text "a".
  DocumentContent scanned;
  scanned.kind = DocumentKind::pdf;
  scanned.groups.push_back({"Seite 1", {}});
  auto empty_pdf = plan_text_edits(scanned, std::vector<DocumentTextEdit>{{"a", "b", false}});
  ASSERT_FALSE(empty_pdf);
  EXPECT_EQ(empty_pdf.error(), "In dieser pdf-Datei gibt es keinen bearbeitbaren Text.");

  const auto content = docx_content({block("p:0", "gleich")});
  // The second list does replace twice, "gleich" to "anders" and back again. It is still refused,
  // because the final text is compared with the original one and not the number of replacements.
  for (const std::vector<DocumentTextEdit>& edits :
       {std::vector<DocumentTextEdit>{{"gleich", "gleich", false}},
        std::vector<DocumentTextEdit>{{"gleich", "anders", false}, {"anders", "gleich", false}}}) {
    auto plan = plan_text_edits(content, edits);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "Die Ersetzung würde nichts ändern, der neue Text ist der alte.");
  }
}

TEST(ChangedBlocks, OnlyDifferingBlocksInBlockOrder) {
  const auto content = docx_content({block("p:0", "a"), block("p:1", "b"), block("p:2", "c")});
  // The working texts run parallel to the selected blocks: entry i belongs to block i, and nothing
  // else links the two. Reordering or filtering only one of them would assign texts to the wrong
  // ids.
  const auto selected = searchable_blocks(content.groups, DocumentKind::docx);
  auto working = working_texts(selected);
  EXPECT_EQ(working, (std::vector<std::string>{"a", "b", "c"}));
  // Changed from back to front on purpose: the result must still follow the order of the blocks
  // and not that of the assignments.
  working[2] = "C";
  working[0] = "A";
  EXPECT_EQ(texts_of(changed_blocks(selected, working)), (std::vector<std::string>{"p:0=A", "p:2=C"}));
}

// ---- on real files, through the guard's helper ----

constexpr std::string_view kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Declares the w prefix on the root element; without that binding the prefixed names inside the
// part would belong to no namespace.
std::string wpart(std::string_view root, std::string_view body) {
  return "<w:" + std::string(root) + " " + std::string(kW) + ">" + std::string(body) + "</w:" + std::string(root) + ">";
}
std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }

// A minimal package: the content types are empty and no relationship parts exist, so body and
// header can be recognised only by their part names.
std::string docx(std::string_view body, std::string_view header) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", wpart("document", "<w:body>" + std::string(body) + "</w:body>")},
                   {"word/header1.xml", wpart("hdr", para(header))}});
}

class EditDocumentBlocks : public extraction::testing::RealHelperTest {};

TEST_F(EditDocumentBlocks, TheEditListIsCheckedBeforeTheFileIsRead) {
  // These bytes are no zip archive, so reading them must fail. Getting a message about the edit
  // list instead shows that the list was examined first.
  const std::string not_a_file = "kein Archiv";
  const std::vector<DocumentTextEdit> hundred_one(101, {"a", "b", false});
  // One empty find refuses the whole list, even behind a valid edit. 101 entries are one more than
  // the limit, and the hundred used further down are exactly at it.
  const std::pair<std::vector<DocumentTextEdit>, std::string> cases[] = {
      {{}, "edits darf nicht leer sein (mindestens eine Ersetzung)."},
      {hundred_one, "Zu viele Ersetzungen (101, Maximum 100)."},
      {{{"a", "b", false}, {"", "b", false}}, "Der zu ersetzende Text (find) ist leer."},
  };
  for (const auto& [edits, message] : cases) {
    auto outcome = edit_document_blocks(DocumentKind::docx, not_a_file, edits);
    ASSERT_FALSE(outcome) << message;
    EXPECT_EQ(outcome.error(), message);
  }
  // A hundred pass the check; the read then fails with the reader's own message.
  auto read =
      edit_document_blocks(DocumentKind::docx, not_a_file, std::vector<DocumentTextEdit>(100, {"a", "b", false}));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Kein gültiges DOCX")) << read.error();
}

TEST_F(EditDocumentBlocks, DocxBodyIsChangedAndTheHeaderKept) {
  // The paragraph's text is split over a bold and a plain run but is read as one block, "Sehr
  // geehrte Alpha". The header holds "Alpha" too; if it were searched, the edit without replaceAll
  // would find two places and be refused.
  const std::string bytes = docx(
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Sehr geehrte </w:t></w:r><w:r><w:t>Alpha</w:t></w:r></w:p>)",
      "Alpha GmbH");
  const std::vector<DocumentTextEdit> edits{{"Alpha", "Beta", false}, {"Beta", "Gamma", false}};
  auto outcome = edit_document_blocks(DocumentKind::docx, bytes, edits);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->applied, (std::vector<std::string>{"'Alpha' → 'Beta' (1×)", "'Beta' → 'Gamma' (1×)"}));
  EXPECT_EQ(outcome->changes, 2u);
  // Reads the written bytes afresh; group 0 is the body and group 1 the header, which must still
  // say "Alpha".
  auto again = read_docx(outcome->bytes);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->groups[0].blocks[0].text, "Sehr geehrte Gamma");
  EXPECT_EQ(again->groups[1].blocks[0].text, "Alpha GmbH");
  // The bold run keeps its text; only the plain one took the change.
  auto archive = office_formats::ZipArchive::open(outcome->bytes);
  ASSERT_TRUE(archive);
  auto part = office_formats::read_part(*archive, "word/document.xml");
  ASSERT_TRUE(part) << part.error();
  EXPECT_NE(part->find("<w:b/></w:rPr><w:t xml:space=\"preserve\">Sehr geehrte </w:t>"), std::string::npos) << *part;

  // Works on the untouched input again. "GmbH" occurs only in the header, so this also shows the
  // outside-the-body message for a file that was really read.
  auto header_only =
      edit_document_blocks(DocumentKind::docx, bytes, std::vector<DocumentTextEdit>{{"GmbH", "AG", false}});
  ASSERT_FALSE(header_only);
  EXPECT_TRUE(header_only.error().starts_with("'GmbH' steht nur außerhalb des Textkörpers")) << header_only.error();
}

// The smallest slide with one paragraph: a single shape whose text body holds one run.
std::string slide(std::string_view text) {
  return R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
         R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p>)"
         "<a:r><a:t>" +
         std::string(text) + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The count is summed over the slides: one hit on the first and two on the third make "(3×)" in a
// single line, since there is one edit. The second slide has no hit and must come back as it was.
TEST_F(EditDocumentBlocks, PptxTextOnEverySlide) {
  const std::string bytes = make_zip({{"ppt/slides/slide1.xml", slide("Plan 2025")},
                                      {"ppt/slides/slide2.xml", slide("kein Treffer")},
                                      {"ppt/slides/slide3.xml", slide("2025 und 2025")}});
  auto outcome = edit_document_blocks(DocumentKind::pptx, bytes, std::vector<DocumentTextEdit>{{"2025", "2026", true}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->applied, std::vector<std::string>{"'2025' → '2026' (3×)"});
  EXPECT_EQ(outcome->changes, 3u);
  auto again = read_pptx(outcome->bytes);
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> texts;
  for (const ContentGroup& g : again->groups)
    for (const ContentBlock& b : g.blocks) texts.push_back(b.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Plan 2026", "kein Treffer", "2026 und 2026"}));
}

}  // namespace
}  // namespace documents
