/*
 * Reads small documents made in memory into labelled, addressable blocks, writes edits back by
 * those addresses and compares the result. It begins with the building blocks: parsing addresses,
 * spreading new text over existing runs, and walking the XML parts. Word, presentation and
 * spreadsheet tests follow, where a write is mostly checked by reading the new bytes again. The
 * last tests go through the dispatchers with the helper process and through the wire format that
 * carries results. Block ids are the link between reading and writing, so an id from a read has to
 * name the same place in a write.
 */
#include "documents/document_content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/extraction/real_helper_test.h"
#include "support/office_formats/zip_writer.h"
#include "base/log_capture.h"
#include "documents/internal/content_jobs.h"
#include "documents/internal/part_walk.h"
#include "documents/internal/run_text.h"
#include "documents/internal/sheet_content.h"
#include "extraction/workbook.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

using office_formats::testing::make_zip;
using office_formats::testing::ZipMember;

constexpr std::string_view kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The body goes in as it is, so callers pass XML that is already escaped.
std::string wdoc(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n<w:document " +
         std::string(kW) + "><w:body>" + std::string(body) + "</w:body></w:document>";
}
// Gives parts other than the main one, such as headers or footnotes, their own root element with
// the same namespace.
std::string wpart(std::string_view root, std::string_view body) {
  return "<w:" + std::string(root) + " " + std::string(kW) + ">" + std::string(body) + "</w:" + std::string(root) + ">";
}
// Without a style the paragraph has no properties element at all. The text isn't escaped here, so
// tests write entities themselves.
std::string para(std::string_view text, std::string_view style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += R"(<w:pPr><w:pStyle w:val=")" + std::string(style) + R"("/></w:pPr>)";
  return p + "<w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>";
}

// ---- id pieces ----

TEST(ParseAddress, Table) {
  // An address is its letter, a colon and decimal digits, with at most one plus sign and any
  // leading zeros. The largest unsigned 64-bit number is accepted, and one more is refused instead
  // of wrapping round to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"p:0", 0},
      {"p:+7", 7},
      {"p:007", 7},
      {"p:18446744073709551615", 18446744073709551615ULL},
      {"p:", std::nullopt},
      {"p:+", std::nullopt},
      {"p:-", std::nullopt},
      {"p:-1", std::nullopt},
      {"p:1a", std::nullopt},
      {"p: 1", std::nullopt},
      {"p1", std::nullopt},
      {"q:1", std::nullopt},
      {"p:++1", std::nullopt},
      {"p:18446744073709551616", std::nullopt},
  };
  for (const auto& [piece, expected] : cases) {
    const auto got = parse_address(piece, 'p');
    if (expected) {
      ASSERT_TRUE(got) << piece << ": " << got.error();
      EXPECT_EQ(*got, *expected) << piece;
    } else {
      ASSERT_FALSE(got) << piece;
      // The refusal repeats the piece exactly as it came in.
      EXPECT_EQ(got.error(), "Unbekannte Textstelle '" + std::string(piece) + "'.");
    }
  }
}

TEST(StyleRole, Table) {
  // Headings are found in English and German without regard to case, the umlaut included. "Title"
  // counts as a heading, "Titel" and "Subtitle" don't. List paragraphs are recognised even inside
  // a longer style name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Heading1", "heading"},      {"heading 2", "heading"},
      {"Überschrift2", "heading"},  {"ÜBERSCHRIFT1", "heading"},
      {"Title", "heading"},         {"Titel", "body"},
      {"Subtitle", "body"},         {"ListParagraph", "listItem"},
      {"Listenabsatz", "listItem"}, {"MyListParagraphX", "listItem"},
      {"Normal", "body"},           {"", "body"},
  };
  for (const auto& [style, role] : cases) EXPECT_EQ(docx_style_role(style), role) << style;
}

// ---- run texts ----

struct SpanCase {
  // Run texts before the edit, the new text of the whole paragraph, and the run texts expected
  // after it. The number of runs stays the same, because runs are emptied and not removed.
  std::vector<std::string> runs;
  std::string text;
  std::vector<std::string> expected;
};

TEST(SetSpanText, Table) {
  // The common beginning and end stay in their runs, and the rest goes into the run where the
  // change starts. For "ab", "cd", "ef" and "aXf", "a" and "f" are kept, X joins the first run and
  // the second is left empty. Where two runs meet, inserted text goes into the later one, as with
  // "there World".
  const SpanCase cases[] = {
      {{"Hallo ", "Welt"}, "Hallo Erde", {"Hallo ", "Erde"}},
      {{"Der ", "rote", " Ball"}, "Der blaue Ball", {"Der ", "blaue", " Ball"}},
      {{"Hello ", "World"}, "Hello there World", {"Hello ", "there World"}},
      {{"ab", "cd", "ef"}, "aXf", {"aX", "", "f"}},
      {{"abc"}, "abcd", {"abcd"}},
      {{"abc", "abc"}, "abc", {"abc", ""}},
      {{"a", "b"}, "ab", {"a", "b"}},
      {{"", ""}, "neu", {"neu", ""}},
      {{"", "xy", "z"}, "Q", {"", "Q", ""}},
      {{"Grüße", " aus"}, "Grüße nach", {"Grüße", " nach"}},
      // Prefix and suffix are measured in whole characters: "ä" and "ö" share their first byte.
      {{"ä"}, "ö", {"ö"}},
      {{"xä", "y"}, "xöy", {"xö", "y"}},
  };
  for (const SpanCase& c : cases) {
    std::vector<std::string> texts = c.runs;
    std::vector<std::size_t> indices(texts.size());
    // The indices say which entries of the list form the paragraph. Here that is all of them, in
    // order.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    set_span_text(texts, indices, c.text);
    EXPECT_EQ(texts, c.expected) << c.text;
    // However the text is divided, the runs joined together must give exactly the new text.
    std::string joined;
    for (const auto& t : texts) joined += t;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(SpreadOverRuns, KeptRangesAndTheMiddle) {
  const std::vector<std::string> runs{"Der ", "rote", " Ball"};
  // The old text has 13 bytes. Bytes 0 to 4 and 7 to 13 are kept, so "rot" is replaced by "blau"
  // in run 1, and the kept "e" behind it makes "blaue".
  EXPECT_EQ(spread_over_runs(runs, 4, 7, 13, 1, "blau"), (std::vector<std::string>{"Der ", "blaue", " Ball"}));
  EXPECT_EQ(text_into_run(runs, 0, "neu"), (std::vector<std::string>{"neu", "", ""}));
  // The texts come back in the order of the indices, not in the order of the list.
  EXPECT_EQ(run_texts(std::vector<std::size_t>{2, 0}, runs), (std::vector<std::string>{" Ball", "Der "}));
}

TEST(RunPart, ClampsToTheRun) {
  // The run starts at offset 2 of the whole text, so it covers 2 to 6. Range 0 to 4 overlaps it in
  // its first two characters, and ranges that only touch its edge give nothing.
  EXPECT_EQ(run_part("cdef", 2, 0, 4), "cd");
  EXPECT_EQ(run_part("cdef", 2, 3, 10), "def");
  EXPECT_EQ(run_part("cdef", 2, 0, 2), "");
  EXPECT_EQ(run_part("cdef", 2, 6, 9), "");
}

// ---- walks and writing back ----

TEST(WalkDocx, TextBoxInsideParagraphClosesTheOuterOne) {
  // The text box holds a paragraph inside a run of another paragraph, as Word writes it.
  const std::string xml = wdoc(
      R"(<w:p><w:r><w:t>vor</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>Box</w:t></w:r></w:p></w:txbxContent></w:pict></w:r><w:r><w:t>nach</w:t></w:r></w:p>)");
  auto walk = walk_docx(xml);
  ASSERT_TRUE(walk) << walk.error();
  ASSERT_EQ(walk->paragraphs.size(), 2u);
  EXPECT_EQ(walk->texts, (std::vector<std::string>{"vor", "Box", "nach"}));
  // The outer paragraph ends where the inner one begins. "nach" comes after both, so it stays in
  // the list of texts but belongs to no paragraph and can't be reached by an id.
  EXPECT_EQ(walk->paragraphs[0].text_indices, (std::vector<std::size_t>{0}));
  EXPECT_EQ(walk->paragraphs[1].text_indices, (std::vector<std::size_t>{1}));
  // Every text keeps its event position even without a paragraph, since writing back pairs texts
  // and positions one by one.
  EXPECT_EQ(text_event_positions(walk->events).size(), 3u);
}

TEST(WalkDocx, DeclaredEntitiesAreNeverExpanded) {
  // Nested entities could grow a tiny part into a huge text. The walk has to fail at the reference
  // and not replace it.
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>)"
      "<w:document " +
      std::string(kW) + "><w:body><w:p><w:r><w:t>&lol2;</w:t></w:r></w:p></w:body></w:document>";
  const auto walk = walk_docx(bomb);
  ASSERT_FALSE(walk);
  EXPECT_NE(walk.error().find("line 1"), std::string::npos) << walk.error();
  const std::string external = R"(<!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                               "<w:document " +
                               std::string(kW) + "><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>";
  // A reference to an external entity fails the walk too, so no text for it can appear in a
  // document.
  EXPECT_FALSE(walk_docx(external));
}

TEST(RenderWithRuns, UnchangedTextsGiveThePartBackAndEscapesAreWritten) {
  const std::string xml =
      wdoc(para("a &amp; b") + "<!-- c --><w:p><w:r><w:t xml:space=\"preserve\"> x </w:t></w:r></w:p>");
  auto walk = walk_docx(xml);
  ASSERT_TRUE(walk) << walk.error();
  const auto positions = text_event_positions(walk->events);
  // The walk hands out decoded text, "a & b" here. Rendered without a change, it must give the
  // part back byte for byte, with the comment and the space attribute.
  auto same = render_with_runs(xml, walk->events, positions, walk->texts);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, xml);
  // Only the first text changes. All five characters that XML reserves are escaped, quotes
  // included, and the comment behind it stays.
  walk->texts[0] = "<b> & \"c\" 'd'";
  auto changed = render_with_runs(xml, walk->events, positions, walk->texts);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("<w:t>&lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</w:t>"), std::string::npos) << *changed;
  EXPECT_NE(changed->find("<!-- c -->"), std::string::npos);
}

TEST(WalkSlide, ShapesFieldsAndTables) {
  // The texts are numbered through the whole slide: 0 title, 1 to 3 the line with the date, 4 the
  // table cell, 5 the slide number.
  const std::string xml =
      R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>)"
      R"(<p:sp><p:txBody><a:p><a:r><a:t>Titel</a:t></a:r></a:p><a:p><a:r><a:t>vor </a:t></a:r><a:fld type="datetime"><a:t>1.1.2026</a:t></a:fld><a:r><a:t> nach</a:t></a:r></a:p></p:txBody></p:sp>)"
      R"(<p:graphicFrame><a:tbl><a:tc><a:txBody><a:p><a:r><a:t>Zelle</a:t></a:r></a:p></a:txBody></a:tc></a:tbl></p:graphicFrame>)"
      R"(<p:sp><p:txBody><a:p><a:fld type="slidenum"><a:t>7</a:t></a:fld></a:p><a:p/></p:txBody></p:sp>)"
      R"(</p:spTree></p:cSld></p:sld>)";
  auto walk = walk_slide(xml);
  ASSERT_TRUE(walk) << walk.error();
  ASSERT_EQ(walk->shapes.size(), 2u);
  ASSERT_EQ(walk->shapes[0].paragraphs.size(), 2u);
  // Text 2 belongs to the date field, so it's missing from the run texts that an edit may change,
  // but it still counts among all texts.
  EXPECT_EQ(walk->shapes[0].paragraphs[1].run_texts, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(walk->shapes[0].paragraphs[1].all_texts, (std::vector<std::size_t>{1, 2, 3}));
  ASSERT_EQ(walk->shapes[1].paragraphs.size(), 1u);  // the empty <a:p/> opens no paragraph
  EXPECT_TRUE(walk->shapes[1].paragraphs[0].run_texts.empty());
  // The table cell has its place in the list of texts but isn't part of either shape.
  EXPECT_EQ(walk->texts[4], "Zelle");
  // A shape that holds nothing but a field still lists its text, though its paragraph has no run
  // to write into.
  EXPECT_EQ(walk->shapes[1].texts, (std::vector<std::size_t>{5}));
}

// ---- docx ----

std::string rels_for_docx() {
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)";
}

// The parts cover several reading rules at once. The body starts with an empty paragraph that
// takes number 0, the headers are packed as 10, 2, 1 to test sorting by number, and header 2 has
// no text. Footnote 0 is only a separator line, but its paragraph is counted too.
std::string sample_docx() {
  std::vector<ZipMember> m;
  m.push_back({"[Content_Types].xml", "<Types/>"});
  m.push_back({"_rels/.rels", rels_for_docx()});
  m.push_back({"word/document.xml", wdoc("<w:p><w:pPr/></w:p>" +
                                         std::string("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hallo "
                                                     "</w:t></w:r><w:r><w:t>Welt</w:t></w:r></w:p>") +
                                         para("Kapitel", "Heading1") + para("Punkt", "ListParagraph") +
                                         para("Name", "Titel") + para("Teil", "Überschrift2"))});
  m.push_back({"word/header10.xml", wpart("hdr", para("Kopf zehn"))});
  m.push_back({"word/header2.xml", wpart("hdr", "<w:p></w:p>")});
  m.push_back({"word/header1.xml", wpart("hdr", para("Kopf eins"))});
  m.push_back({"word/footer1.xml", wpart("ftr", para("Fuß"))});
  m.push_back({"word/footnotes.xml",
               wpart("footnotes", R"(<w:footnote w:id="0"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>)"
                                  R"(<w:footnote w:id="1"><w:p><w:r><w:t>Notiz</w:t></w:r></w:p></w:footnote>)")});
  m.push_back({"word/comments.xml", wpart("comments", R"(<w:comment w:id="0">)" + para("Anmerkung") + "</w:comment>")});
  return make_zip(m);
}

TEST(ReadDocx, GroupsLabelsIdsAndStyles) {
  auto content = read_docx(sample_docx());
  ASSERT_TRUE(content) << content.error();
  // Each group becomes one line, so a single comparison covers labels, ids, texts, styles and
  // order. The body group has no label and shows as "null".
  std::vector<std::string> seen;
  for (const ContentGroup& g : content->groups) {
    std::string line = g.label.value_or("null") + ":";
    for (const ContentBlock& b : g.blocks) line += " " + b.id + "=" + b.text + "/" + b.style;
    seen.push_back(line);
  }
  // Empty paragraphs aren't shown but keep their number, which is why the body starts at p:1 and
  // the footnote is p:1. Header 10 comes after header 1, and the empty header 2 gives no group.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "null: p:1=Hallo Welt/body p:2=Kapitel/heading p:3=Punkt/listItem p:4=Name/body p:5=Teil/heading",
                      "Kopfzeile 1: x:header1/p:0=Kopf eins/body",
                      "Kopfzeile 10: x:header10/p:0=Kopf zehn/body",
                      "Fußzeile 1: x:footer1/p:0=Fuß/body",
                      "Fußnoten: x:footnotes/p:1=Notiz/body",
                      "Kommentare: x:comments/p:0=Anmerkung/body",
                  }));
  EXPECT_FALSE(content->truncated);
  EXPECT_EQ(content_json(*content).substr(0, 40), R"({"kind":"docx","fields":[],"editable":tr)");
}

TEST(ReadDocx, ParagraphBudgetSpansParts) {
  std::string body;
  // An empty-element <w:p/> is no paragraph of the walk; an open and closed one is.
  for (int i = 0; i < 4999; ++i) body += "<w:p></w:p><w:p/>";
  // The 4999 empty paragraphs take the numbers 0 to 4998, so "letzter" is the 5000th and the last
  // one inside the budget.
  body += para("letzter") + para("zu viel");
  auto content =
      read_docx(make_zip({{"word/document.xml", wdoc(body)}, {"word/header1.xml", wpart("hdr", para("K"))}}));
  ASSERT_TRUE(content) << content.error();
  // The budget is used up in the body, so the header gives no group, and the cut is reported as
  // truncated.
  ASSERT_EQ(content->groups.size(), 1u);
  ASSERT_EQ(content->groups[0].blocks.size(), 1u);
  EXPECT_EQ(content->groups[0].blocks[0].id, "p:4999");
  EXPECT_TRUE(content->truncated);
}

TEST(ReadDocx, MissingBodyAndNoZip) {
  // A package with only a header has no main part and is refused by name. Bytes that are no ZIP
  // get a different message.
  auto missing = read_docx(make_zip({{"word/header1.xml", wpart("hdr", para("K"))}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Der Teil 'word/document.xml' fehlt im Dokument.");
  auto bad = read_docx("kein zip");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Kein gültiges DOCX: ")) << bad.error();
}

// Errors come back as text in angle brackets instead of failing here, so they show up in the
// message of the comparison that follows.
std::string part_of(const std::string& zip, std::string_view name) {
  auto archive = office_formats::ZipArchive::open(zip);
  if (!archive) return "<no zip>";
  auto text = office_formats::read_part(*archive, name);
  return text ? *text : "<" + text.error() + ">";
}

TEST(WriteDocx, RunsKeepTheirFormattingAndChangeLinesFollowKeyOrder) {
  const std::string input = sample_docx();
  // Paragraph p:1 is edited twice, and the second edit works on the result of the first. The
  // header edit comes first in the list to show that the order of the parts decides.
  const std::vector<ContentBlockEdit> edits{
      {"x:header1/p:0", "Kopf 1"}, {"p:1", "Hallo Erde"}, {"p:2", "Kapitel & <Anhang>"}, {"p:1", "Hallo Erde!"}};
  auto outcome = write_docx(input, edits);
  ASSERT_TRUE(outcome) << outcome.error();
  // The body's edits are reported before the header's, and within the body they keep the order
  // given. Numbers in the text count from one, so p:1 is "Absatz 2". Both edits of that paragraph
  // count as changes.
  EXPECT_EQ(outcome->applied, (std::vector<std::string>{"Absatz 2 geändert", "Absatz 3 geändert", "Absatz 2 geändert",
                                                        "Absatz 1 geändert"}));
  EXPECT_EQ(outcome->changes, 4u);
  const std::string body = part_of(outcome->bytes, "word/document.xml");
  // "Hallo " is the common beginning, so it stays in the bold run, and only the second run takes
  // the new word.
  EXPECT_NE(body.find(R"(<w:b/></w:rPr><w:t xml:space="preserve">Hallo </w:t>)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(<w:t xml:space="preserve">Erde!</w:t>)"), std::string::npos) << body;
  EXPECT_NE(body.find("Kapitel &amp; &lt;Anhang&gt;"), std::string::npos);
  // Each text element of a rewritten part carries the space attribute, also those no edit touched.
  // Without it, blanks at the edges of a run could get lost.
  EXPECT_EQ(body.find("<w:t>"), std::string::npos);
  auto reread = read_docx(outcome->bytes);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->groups[0].blocks[1].text, "Kapitel & <Anhang>");
  EXPECT_EQ(reread->groups[1].blocks[0].text, "Kopf 1");
  // The same edits on a copy give the same bytes.
  auto again = write_docx(std::string(input), edits);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, outcome->bytes);
}

TEST(WriteDocx, ControlCharactersAreDroppedAndTheRestEscaped) {
  // XML 1.0 can't hold a vertical tab, so it's dropped. The rest of the text is escaped in the
  // part and comes back unchanged on the next read.
  auto outcome = write_docx(sample_docx(), std::vector<ContentBlockEdit>{{"p:4", "a\x0b<b> & \"c\""}});
  ASSERT_TRUE(outcome) << outcome.error();
  const std::string body = part_of(outcome->bytes, "word/document.xml");
  EXPECT_NE(body.find(R"(<w:t xml:space="preserve">a&lt;b&gt; &amp; &quot;c&quot;</w:t>)"), std::string::npos) << body;
  EXPECT_EQ(body.find('\x0b'), std::string::npos);
  auto reread = read_docx(outcome->bytes);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->groups[0].blocks[3].text, "a<b> & \"c\"");
}

TEST(WriteDocx, Refusals) {
  const std::string input = sample_docx();
  // The sample body has paragraphs 0 to 5. Number 0 exists but has no run for text, while 6 and
  // the third header aren't there, which is taken as a document changed since it was opened. Ids
  // of the wrong form are refused as unknown, with either the whole id or just its last piece
  // quoted.
  const std::pair<ContentBlockEdit, std::string> cases[] = {
      {{"p:0", "x"}, "Dieser leere Absatz lässt sich nicht befüllen. Schreib den Text in einen vorhandenen Absatz."},
      {{"p:6", "x"}, "Das Dokument hat sich geändert, seit es geöffnet wurde. Bitte neu laden."},
      {{"x:header3/p:0", "x"}, "Das Dokument hat sich geändert, seit es geöffnet wurde. Bitte neu laden."},
      {{"x:header 1/p:0", "x"}, "Unbekannte Textstelle 'x:header 1/p:0'."},
      {{"x:/p:0", "x"}, "Unbekannte Textstelle 'x:/p:0'."},
      {{"x:header1", "x"}, "Unbekannte Textstelle 'x:header1'."},
      {{"x:header1/q:0", "x"}, "Unbekannte Textstelle 'q:0'."},
      {{"p:-1", "x"}, "Unbekannte Textstelle 'p:-1'."},
      {{"s:1/t:0", "x"}, "Unbekannte Textstelle 's:1/t:0'."},
  };
  for (const auto& [edit, message] : cases) {
    auto outcome = write_docx(input, std::vector<ContentBlockEdit>{edit});
    ASSERT_FALSE(outcome) << edit.id;
    EXPECT_EQ(outcome.error(), message) << edit.id;
  }
  auto none = write_docx(input, {});
  // A call without edits is refused and doesn't return the document unchanged.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Es gibt keine geänderten Abschnitte zu speichern.");
}

// ---- pptx ----

std::string slide(std::string_view shapes) {
  return R"(<?xml version="1.0"?><p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>)" + std::string(shapes) +
         "</p:spTree></p:cSld></p:sld>";
}
// Each string is the inner XML of one paragraph, so a test can mix runs and fields in it.
std::string shape(std::vector<std::string> paragraphs) {
  std::string out = "<p:sp><p:txBody>";
  for (const auto& p : paragraphs) out += "<a:p>" + p + "</a:p>";
  return out + "</p:txBody></p:sp>";
}
std::string run(std::string_view text) { return "<a:r><a:t>" + std::string(text) + "</a:t></a:r>"; }

// Slide 10 is packed first and slides 3 to 9 don't exist, which separates the order in the
// package, the order by number and the position in the presentation. Slide 2 is empty, and the
// notes part must not show up as a slide.
std::string sample_pptx() {
  return make_zip({
      {"ppt/slides/slide10.xml", slide(shape({run("Zehn")}) + shape({run("a"), run("b"), run("c")}))},
      {"ppt/slides/slide2.xml", slide("")},
      {"ppt/slides/slide1.xml",
       slide(shape({run("Titel"), run("vor ") + R"(<a:fld type="datetime1"><a:t>1.1.2026</a:t></a:fld>)" + run(" nach"),
                    R"(<a:fld type="slidenum"><a:t>1</a:t></a:fld>)"}) +
             R"(<p:graphicFrame><a:tbl><a:tc><a:txBody><a:p>)" + run("Zelle") +
             "</a:p></a:txBody></a:tc></a:tbl></p:graphicFrame>")},
      {"ppt/notesSlides/notesSlide1.xml", slide(shape({run("Notiz")}))},
  });
}

TEST(ReadPptx, SlideOrderLabelsIdsAndFields) {
  auto content = read_pptx(sample_pptx());
  ASSERT_TRUE(content) << content.error();
  std::vector<std::string> seen;
  for (const ContentGroup& g : content->groups) {
    std::string line = *g.label + ":";
    for (const ContentBlock& b : g.blocks)
      line += " " + b.id + "=" + b.text + "/" + b.style + (b.editable ? "" : "/fixed");
    seen.push_back(line);
  }
  // The label counts positions, so slide10.xml is "Folie 3", but its ids keep the number of the
  // part. The date is left out of the shown text, which leaves two blanks in "vor  nach". A
  // paragraph with only a field is shown but can't be edited. Slide 2 keeps its group although it
  // has no blocks.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Folie 1: s:1/t:0/p:0=Titel/heading s:1/t:0/p:1=vor  nach/body s:1/t:0/p:2=1/body/fixed",
                      "Folie 2:",
                      "Folie 3: s:10/t:0/p:0=Zehn/heading s:10/t:1/p:0=a/body s:10/t:1/p:1=b/body s:10/t:1/p:2=c/body",
                  }));
}

TEST(WritePptx, ParagraphTextBoxAndSlideTenInSlideOrder) {
  // An id without a paragraph, s:10/t:1, replaces the text of the whole box: the new text goes
  // into one paragraph and the others are emptied. Slide 1 is reported first although its edit
  // stands second, and edits of one slide keep the order given.
  const std::vector<ContentBlockEdit> edits{
      {"s:10/t:1", "neu"}, {"s:1/t:0/p:1", "vorher  nach"}, {"s:10/t:0/p:0", "Zehn!"}};
  auto outcome = write_pptx(sample_pptx(), edits);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->applied,
            (std::vector<std::string>{"Folie 1, Textfeld 1, Absatz 2 geändert", "Folie 10, Textfeld 2 geändert",
                                      "Folie 10, Textfeld 1, Absatz 1 geändert"}));
  const std::string one = part_of(outcome->bytes, "ppt/slides/slide1.xml");
  EXPECT_NE(one.find("<a:t>1.1.2026</a:t>"), std::string::npos) << one;
  // The shown text leaves out the date, so the edit is compared with "vor  nach". Only "her" is
  // new and goes into the first run, while the field and the run behind it stay as they are.
  EXPECT_NE(one.find("<a:t>vorher </a:t>"), std::string::npos) << one;
  EXPECT_NE(one.find("<a:t> nach</a:t>"), std::string::npos) << one;
  auto reread = read_pptx(outcome->bytes);
  ASSERT_TRUE(reread) << reread.error();
  ASSERT_EQ(reread->groups[2].blocks.size(), 2u);  // the box's other paragraphs are empty now
  EXPECT_EQ(reread->groups[2].blocks[1].text, "neu");
  EXPECT_EQ(reread->groups[2].blocks[0].text, "Zehn!");
}

TEST(WritePptx, Refusals) {
  const std::string input = sample_pptx();
  // 4294967296 is one more than 32 bits can hold, so it's refused as an unknown id. Paragraph 2 of
  // the first box has only a field and can't be filled. A box or paragraph past the end means a
  // changed presentation, but a slide whose part isn't there is reported by its part name.
  const std::pair<std::string, std::string> cases[] = {
      {"s:-1/t:0/p:0", "Unbekannte Textstelle 's:-1/t:0/p:0'."},
      {"s:/t:0", "Unbekannte Textstelle 's:/t:0'."},
      {"s:1", "Unbekannte Textstelle 's:1'."},
      {"s:4294967296/t:0", "Unbekannte Textstelle 's:4294967296/t:0'."},
      {"s:1/x:0", "Unbekannte Textstelle 'x:0'."},
      {"s:1/t:0/q:0", "Unbekannte Textstelle 'q:0'."},
      {"s:1/t:0/p:2", "Dieses Textfeld lässt sich nicht befüllen."},
      {"s:1/t:5/p:0", "Die Präsentation hat sich geändert, seit sie geöffnet wurde. Bitte neu laden."},
      {"s:1/t:0/p:9", "Die Präsentation hat sich geändert, seit sie geöffnet wurde. Bitte neu laden."},
      {"s:3/t:0/p:0", "Der Teil 'ppt/slides/slide3.xml' fehlt im Dokument."},
  };
  for (const auto& [id, message] : cases) {
    auto outcome = write_pptx(input, std::vector<ContentBlockEdit>{{id, "x"}});
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error(), message) << id;
  }
}

// ---- xlsx ----

std::string workbook_zip(std::vector<std::pair<std::string, std::string>> sheets) {
  // Links each sheet the way a real workbook does: the name points to a relationship id, and that
  // points to the worksheet part. Sheet number, id and part name all use the same count from 1.
  std::string book = R"(<workbook xmlns="x" xmlns:r="r"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<ZipMember> m;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += R"(<sheet name=")" + sheets[i].first + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
    rels +=
        R"(<Relationship Id="rId)" + n +
        R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" +
        n + R"(.xml"/>)";
    m.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i].second});
  }
  m.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
  m.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  return make_zip(m);
}
std::string sheet_xml(std::string_view data) {
  return R"(<worksheet xmlns="x"><sheetData>)" + std::string(data) + "</sheetData></worksheet>";
}

TEST(ReadXlsx, UsedRangeFormulasAndLimits) {
  // One row more than the 2000 shown, so the last sheet has to be cut.
  std::string tall;
  for (int r = 1; r <= 2001; ++r)
    tall += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>1</v></c></row>";
  auto content = read_xlsx(workbook_zip({
      {"Bereich",
       sheet_xml(
           R"(<row r="5"><c r="C5" t="inlineStr"><is><t>x</t></is></c><c r="D5"><f>SUM(A1:A3)</f><v>6</v></c></row><row r="6"><c r="D6"><v>45292</v></c></row>)")},
      {"Leer", sheet_xml("")},
      {"Lang", sheet_xml(tall)},
  }));
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->sheets.size(), 3u);
  const ContentSheet& range = content->sheets[0];
  // The first used cell is C5, but the rows begin at A1, so ids and positions match the sheet.
  // That gives six rows of four columns, filled with empty texts.
  ASSERT_EQ(range.rows.size(), 6u);
  for (const auto& row : range.rows) EXPECT_EQ(row.size(), 4u);
  // A formula is shown as written, with an equals sign in front, and not as its stored result 6.
  EXPECT_EQ(range.rows[4], (std::vector<std::string>{"", "", "x", "=SUM(A1:A3)"}));
  EXPECT_EQ(range.rows[5][3], "45292");
  EXPECT_FALSE(range.truncated);
  EXPECT_TRUE(content->sheets[1].rows.empty());
  EXPECT_FALSE(content->sheets[1].truncated);
  EXPECT_EQ(content->sheets[2].rows.size(), 2000u);
  EXPECT_TRUE(content->sheets[2].truncated);
  // One cut sheet is enough to mark the whole content as truncated, although the other two are
  // complete.
  EXPECT_TRUE(content->truncated);
  EXPECT_EQ(content->note,
            "Sehr große Tabelle: es werden die ersten 2000 Zeilen und 100 Spalten angezeigt. Alles "
            "darüber bleibt unverändert.");
}

TEST(ReadXlsx, FarCornerCostsTwoCells) {
  const auto started = std::chrono::steady_clock::now();
  // Two cells in opposite corners span 1,048,576 rows and 16,384 columns, about 17 billion cells.
  // The reader may not build that grid, only the 2000 by 100 cells it shows.
  auto content = read_xlsx(workbook_zip(
      {{"Weit",
        sheet_xml(
            R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)")}}));
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->sheets[0].rows.size(), 2000u);
  EXPECT_EQ(content->sheets[0].rows[0].size(), 100u);
  EXPECT_EQ(content->sheets[0].rows[0][0], "1");
  EXPECT_TRUE(content->sheets[0].truncated);
  (void)started;
}

TEST(ReadXlsx, SheetPartsAreReadUpToThePartLimit) {
  // 17 MiB of sheet: past what plain text extraction reads of one part, within the package limit.
  const std::string padding(std::size_t{17} << 20, ' ');
  // The second filled cell stands behind the 17 MiB of blanks, so it's found only if the part is
  // read to its end. Row 2 is missing in the XML and comes out as an empty row.
  auto content = read_xlsx(workbook_zip({{"Gross", sheet_xml(R"(<row r="1"><c r="A1"><v>1</v></c></row>)" + padding +
                                                             R"(<row r="3"><c r="B3"><v>2</v></c></row>)")}}));
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->sheets[0].rows.size(), 3u);
  EXPECT_EQ(content->sheets[0].rows[2][1], "2");
}

TEST(ReadXlsx, BytesThatAreNoUtf8ComeOutReplaced) {
  auto content = read_xlsx(
      workbook_zip({{"Blatt", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a\xff</t></is></c></row>")}}));
  ASSERT_TRUE(content) << content.error();
  const std::string json = content_json(*content);
  // The byte FF can't occur in UTF-8. It's replaced by the character U+FFFD, which is EF BF BD in
  // bytes, so the JSON stays valid text.
  EXPECT_NE(json.find("\"a\xEF\xBF\xBD\""), std::string::npos) << json;
}

TEST(ReadXlsx, BrokenSecondSheetFailsTheRead) {
  // The first sheet is fine, but the read fails as a whole and names the sheet that couldn't be
  // read, instead of leaving it out quietly.
  auto content = read_xlsx(workbook_zip({{"Gut", sheet_xml("")}, {"Kaputt", "<worksheet><sheetData></worksheet>"}}));
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().starts_with("Tabellenblatt 'Kaputt' konnte nicht gelesen werden: ")) << content.error();
}

// ---- dispatchers (through the guard's helper) ----

class Dispatch : public extraction::testing::RealHelperTest {};

TEST_F(Dispatch, CommonLimitsComeFirst) {
  using documents::DocumentKind;
  const std::string docx = sample_docx();
  const std::vector<ContentFieldEdit> field{{"f:0", "x"}};
  const std::vector<ContentBlockEdit> block{{"p:1", "y"}};
  // One more than the 2000 changes allowed at once.
  const std::vector<ContentCellEdit> many_cells(2001, {"A", "B1", "1"});
  const std::vector<ContentCellEdit> one_cell{{"A", "B1", "1"}};
  const std::vector<ContentBlockEdit> too_long{{"p:1", std::string(20001, 'a')}};
  std::string umlauts;
  // 20,000 umlauts take 40,000 bytes and are accepted, because the limit counts characters.
  for (int i = 0; i < 20000; ++i) umlauts += "ä";
  const std::vector<ContentBlockEdit> long_ok{{"p:1", umlauts}};

  // The same Word bytes are passed for each kind, even for PDF. The refusals about fields
  // therefore have to come before the document is opened.
  auto expect_error = [&](DocumentKind kind, std::span<const ContentBlockEdit> b, std::span<const ContentCellEdit> c,
                          std::span<const ContentFieldEdit> f, std::string_view message) {
    auto outcome = apply_document_content(kind, docx, b, c, f);
    ASSERT_FALSE(outcome) << message;
    EXPECT_EQ(outcome.error(), message);
  };
  expect_error(DocumentKind::docx, block, {}, field, "Formularfelder gibt es nur im PDF.");
  expect_error(DocumentKind::pdf, block, {}, field,
               "Formularfelder und Textstellen bitte nacheinander speichern, nicht zusammen.");
  expect_error(DocumentKind::docx, {}, many_cells, {}, "Zu viele Änderungen auf einmal (Maximum 2000).");
  expect_error(DocumentKind::docx, too_long, {}, {}, "Ein Abschnitt ist zu lang (20001 Zeichen, Maximum 20000).");
  expect_error(DocumentKind::docx, {}, {}, {}, "Es gibt keine Änderungen zu speichern.");
  // A cell edit is enough to pass the check for no changes at all, but the Word writer looks only
  // at blocks and then refuses for lack of them.
  expect_error(DocumentKind::docx, {}, one_cell, {}, "Es gibt keine geänderten Abschnitte zu speichern.");
  auto written = apply_document_content(DocumentKind::docx, docx, long_ok, {}, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->applied, (std::vector<std::string>{"Absatz 2 geändert"}));
  auto reread = read_document_content(DocumentKind::docx, written->bytes);
  ASSERT_TRUE(reread) << reread.error();
  // The comparison stands inside EXPECT_TRUE, so a failure doesn't print both long texts.
  EXPECT_TRUE(reread->groups[0].blocks[0].text == umlauts);
}

TEST(ContentJobs, OutcomeTravelsWhole) {
  // The length is given because the bytes contain a zero, where a plain C string would end after
  // three characters. The line break and the zero must survive the transport.
  documents::DocumentEditOutcome outcome{std::string("PK\n\0\x01", 5), {"Absatz 1 geändert"}, 1};
  auto back = outcome_from_wire(outcome_wire(outcome));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bytes, outcome.bytes);
  EXPECT_EQ(back->applied, outcome.applied);
  EXPECT_EQ(back->changes, 1u);
  DocumentContent content;
  content.kind = documents::DocumentKind::pptx;
  // The text has an umlaut and a quote, and the block is marked as not editable, so escaping and
  // the flag are both tested on the way through JSON.
  content.groups.push_back({"Folie 1", {{"s:1/t:0/p:0", "ä\"", "heading", false}}});
  content.note = "n";
  auto parsed = content_from_json(content_json(content));
  ASSERT_TRUE(parsed) << parsed.error();
  // Compares the whole structure. A new field is covered only if the content above gives it a
  // value other than its default.
  EXPECT_EQ(*parsed, content);
}

}  // namespace
}  // namespace documents
