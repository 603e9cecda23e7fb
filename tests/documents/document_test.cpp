// The document module: kinds, the records as the commands read them, escaping, the block limits and
// the crash guards.
#include "documents/document.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "extraction/guard.h"

namespace documents {
namespace {

using nlohmann::json;

// What a reader made of a JSON text: the record's debug form, or "ERR " and the message.
template <class T, class Show>
std::string read_as(base::Result<T> (*read)(const json&), std::string_view text, Show&& show) {
  // The text must be valid JSON: parse throws on a syntax error, which would end the test instead
  // of giving an "ERR " string. T is deduced from the reader's signature, so callers pass just its
  // address.
  auto record = read(json::parse(text));
  return record ? show(*record) : "ERR " + record.error();
}

// The prefixes keep values apart that would print alike: the number 3 becomes "num:3.0" and the
// string "3" becomes "text:3". Numbers go through json's dump, which writes a whole double with
// ".0". Whatever is neither bool nor double must be a string, or std::get throws.
std::string show_cell(const std::optional<CellValue>& cell) {
  if (!cell) return "null";
  if (const bool* b = std::get_if<bool>(&*cell)) return *b ? "bool:true" : "bool:false";
  if (const double* d = std::get_if<double>(&*cell)) return "num:" + json(*d).dump();
  return "text:" + std::get<std::string>(*cell);
}

// The form is type|text|level|rows, with "-" for an absent text or level, so a level of 0 stays
// distinct from none. Rows follow each other without a separator: [["a","b"],[]] prints as
// ["a","b"][]. Absent rows and an empty list of rows both print nothing.
std::string show_block(const DocumentBlock& b) {
  std::string out = b.type + "|" + b.text.value_or("-") + "|" + (b.level ? std::to_string(*b.level) : "-") + "|";
  if (b.rows)
    for (const auto& row : *b.rows) out += json(row).dump();
  return out;
}

TEST(DocumentRecords, BlocksLevelsAndTables) {
  // A level must be a whole number from 0 to 255, so 0 and 255 pass while -1, 256 and 2.5 are
  // refused. For the optional text and level, null reads like a missing key; for the required
  // type, null and missing give two different errors. Unknown keys such as "extra" are ignored.
  // The positional form must hold exactly four elements, with null standing for an absent one.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"({"type":"heading","text":"T","level":0})", "heading|T|0|"},
      {R"({"type":"heading","level":255,"extra":[1]})", "heading|-|255|"},
      {R"({"type":"paragraph","text":null,"level":null})", "paragraph|-|-|"},
      {R"({"type":"heading","level":2.5})", "ERR invalid type: floating point `2.5`, expected u8"},
      {R"({"type":"heading","level":-1})", "ERR invalid value: integer `-1`, expected u8"},
      {R"({"type":"heading","level":256})", "ERR invalid value: integer `256`, expected u8"},
      {R"({"type":"heading","level":300})", "ERR invalid value: integer `300`, expected u8"},
      {R"({"text":"x"})", "ERR missing field `type`"},
      {R"({"type":null})", "ERR invalid type: null, expected a string"},
      {R"({"type":5})", "ERR invalid type: integer `5`, expected a string"},
      {R"({"type":"table","rows":[["a","b"],[]]})", R"(table|-|-|["a","b"][])"},
      {R"({"type":"table","rows":[["a",5]]})", "ERR invalid type: integer `5`, expected a string"},
      {R"({"type":"table","rows":[["a",null]]})", "ERR invalid type: null, expected a string"},
      {R"({"type":"table","rows":["a"]})", "ERR invalid type: string \"a\", expected a sequence"},
      {R"(["heading","T",1,null])", "heading|T|1|"},
      {R"(["heading","T",1])", "ERR invalid length 3, expected struct DocumentBlock with 4 elements"},
      {R"(["heading","T",1,null,null])", "ERR invalid length 5, expected fewer elements in array"},
      {R"("heading")", "ERR invalid type: string \"heading\", expected struct DocumentBlock"},
      {"null", "ERR invalid type: null, expected struct DocumentBlock"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(&read_document_block, c.in, show_block), c.out) << c.in;
}

TEST(DocumentRecords, SheetsAndTheirCells) {
  // Each cell ends in "," and each row in ";", so row borders stay visible. A width is followed by
  // a space and a null width prints "- ", which turns [12,null,3.5] into "12.0 - 3.5 ". Of the
  // styles only the number is shown, and only if the list is present.
  const auto show = [](const DocumentSheet& s) {
    std::string out = s.name.value_or("-") + "|" + (s.header_row ? "header" : "plain") + "|";
    for (const auto& row : s.rows) {
      for (const auto& cell : row) out += show_cell(cell) + ",";
      out += ";";
    }
    if (s.column_widths)
      for (const auto& w : *s.column_widths) out += w ? json(*w).dump() + " " : "- ";
    if (s.styles) out += "styles:" + std::to_string(s.styles->size());
    return out;
  };
  // A formula such as "=A1*2" arrives as plain text, and 42 and 42.0 read as the same number. A
  // missing headerRow means plain, yet an explicit null is refused, unlike null widths or a null
  // bold in a style. A cell that is an array or object fits none of the cell kinds.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"({"rows":[[true,3,"3","=A1*2",null]]})", "-|plain|bool:true,num:3.0,text:3,text:=A1*2,null,;"},
      {R"({"rows":[[42,42.0,-0.5]],"headerRow":true})", "-|header|num:42.0,num:42.0,num:-0.5,;"},
      {R"({"name":"A","rows":[],"columnWidths":[12,null,3.5]})", "A|plain|12.0 - 3.5 "},
      {R"({"name":"A"})", "ERR missing field `rows`"},
      {R"({"rows":null})", "ERR invalid type: null, expected a sequence"},
      {R"({"rows":[],"headerRow":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"rows":[[[1]]]})", "ERR data did not match any variant of untagged enum CellValue"},
      {R"({"rows":[[{"v":1}]]})", "ERR data did not match any variant of untagged enum CellValue"},
      {R"({"rows":[],"styles":[{"range":"A1","bold":null,"shadow":true}]})", "-|plain|styles:1"},
      {R"({"rows":[],"styles":[{"bold":true}]})", "ERR missing field `range`"},
      {R"({"rows":[],"styles":{"range":"A1"}})", "ERR invalid type: map, expected a sequence"},
      {R"({"rows":[],"rows":[[1]]})", "-|plain|num:1.0,;"},  // a repeated key keeps the later value
      {R"(["S",[[1]],true,null,null,null,null,null,null])", "S|header|num:1.0,;"},
      {R"(["S",[[1]]])", "ERR invalid length 2, expected struct DocumentSheet with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(&read_document_sheet, c.in, show), c.out) << c.in;
}

TEST(DocumentRecords, StylesSlidesAndEdits) {
  auto style = read_cell_style(json::parse(R"({"range":"B2:D5","bold":false,"fontSize":11,"align":"weird"})"));
  ASSERT_TRUE(style) << style.error();
  EXPECT_EQ(style->range, "B2:D5");
  // Comparing an optional with false fails if it is empty, so this proves that a written false is
  // kept apart from the missing italic below.
  EXPECT_EQ(style->bold, false);
  EXPECT_EQ(style->italic, std::nullopt);
  EXPECT_EQ(style->font_size, 11.0);
  // The reader takes any text for align and does not check the word.
  EXPECT_EQ(style->align, "weird");
  // A number in quotes is not converted.
  EXPECT_EQ(read_cell_style(json::parse(R"({"range":"A1","fontSize":"11"})")).error(),
            "invalid type: string \"11\", expected f64");

  auto slide = read_document_slide(json::parse("{}"));
  ASSERT_TRUE(slide);
  // The optionals are tested for presence, not content, so an empty but present list would count
  // as set.
  EXPECT_FALSE(slide->title || slide->bullets || slide->body);
  EXPECT_EQ(read_document_slide(json::parse(R"({"bullets":["a",1]})")).error(),
            "invalid type: integer `1`, expected a string");

  const auto show_edit = [](const documents::DocumentTextEdit& e) {
    return e.find + ">" + e.replace + (e.replace_all ? " all" : " one");
  };
  // The positional form may stop after two elements because replaceAll has a default: ["a","b"]
  // reads as a single replacement. The error for one element still speaks of all three. Leaving
  // replaceAll out is fine, but null in its place is refused.
  const struct {
    std::string_view in, out;
  } edits[] = {
      {R"({"find":"a","replace":"b"})", "a>b one"},
      {R"({"find":"a","replace":"b","replaceAll":true})", "a>b all"},
      {R"({"find":"a","replace":"b","replaceAll":null})", "ERR invalid type: null, expected a boolean"},
      {R"(["a","b"])", "a>b one"},
      {R"(["a","b",true])", "a>b all"},
      {R"(["a"])", "ERR invalid length 1, expected struct DocumentTextEdit with 3 elements"},
      {R"(["a","b",true,1])", "ERR invalid length 4, expected fewer elements in array"},
      {R"({"find":"a"})", "ERR missing field `replace`"},
  };
  for (const auto& c : edits) EXPECT_EQ(read_as(&documents::read_document_text_edit, c.in, show_edit), c.out) << c.in;

  // In the object form a missing value and a null value give the same empty cell. The positional
  // form is stricter and needs both elements, although the second may be null. The string "42"
  // stays text and does not become a number.
  const auto show_cell_edit = [](const documents::DocumentCellEdit& e) { return e.cell + "=" + show_cell(e.value); };
  EXPECT_EQ(read_as(&documents::read_document_cell_edit, R"({"cell":"B3","value":null})", show_cell_edit), "B3=null");
  EXPECT_EQ(read_as(&documents::read_document_cell_edit, R"({"cell":"B3"})", show_cell_edit), "B3=null");
  EXPECT_EQ(read_as(&documents::read_document_cell_edit, R"(["B3","42"])", show_cell_edit), "B3=text:42");
  EXPECT_EQ(read_as(&documents::read_document_cell_edit, R"(["B3"])", show_cell_edit),
            "ERR invalid length 1, expected struct DocumentCellEdit with 2 elements");
}

// The record layer as the content edits use it: two required texts.
constexpr auto kPairMembers = std::to_array<std::string_view>({"id", "text"});
// The numbers 0 and 1 index kPairMembers, so its order is also the order of the positional form;
// swapping the names would swap what ["p:1","x"] means. Opening comes first and rejects a wrong
// shape or array length before a member is read. The id is read before the text, so with both at
// fault the id's error is the one returned.
base::Result<std::string> read_pair(const json& value) {
  ASSIGN_OR_RETURN(const RecordReader record, RecordReader::open(value, {"ContentBlockEdit", kPairMembers}));
  ASSIGN_OR_RETURN(std::string id, record.text(0));
  ASSIGN_OR_RETURN(std::string text, record.text(1));
  return id + "=" + text;
}

TEST(RecordLayer, ObjectAndPositionalFormsReadAlike) {
  const auto same = [](const std::string& s) { return s; };
  // Key order does not matter in the object form, and an extra key is ignored, whereas an extra
  // array element is an error. A wrong type gives the same message in both forms, as the two cases
  // with the number 1 show.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"({"id":"p:1","text":"x"})", "p:1=x"},
      {R"(["p:1","x"])", "p:1=x"},
      {R"({"text":"x","id":"p:1","more":1})", "p:1=x"},
      {R"({"id":"p:1"})", "ERR missing field `text`"},
      {R"(["p:1"])", "ERR invalid length 1, expected struct ContentBlockEdit with 2 elements"},
      {R"([])", "ERR invalid length 0, expected struct ContentBlockEdit with 2 elements"},
      {R"(["p:1","x","y"])", "ERR invalid length 3, expected fewer elements in array"},
      {R"([1,"x"])", "ERR invalid type: integer `1`, expected a string"},
      {R"({"id":1,"text":"x"})", "ERR invalid type: integer `1`, expected a string"},
      {R"({"id":"p:1","text":null})", "ERR invalid type: null, expected a string"},
      {R"(true)", "ERR invalid type: boolean `true`, expected struct ContentBlockEdit"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(&read_pair, c.in, same), c.out) << c.in;

  // The form is chosen per element, so one list may mix both, and the order of the input is kept.
  auto list = read_list<std::string>(json::parse(R"([["p:1","a"],{"id":"p:2","text":"b"}])"), &read_pair);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<std::string>{"p:1=a", "p:2=b"}));
  // The second and third elements are both faulty. The message is the second one's, so the first
  // fault in list order wins; the empty array would have given "invalid length 0".
  EXPECT_EQ(read_list<std::string>(json::parse(R"([["p:1","a"],{"id":"p:2"},[]])"), &read_pair).error(),
            "missing field `text`");
  EXPECT_EQ(read_list<std::string>(json::parse(R"({"id":"p:2"})"), &read_pair).error(),
            "invalid type: map, expected a sequence");
}

TEST(DocumentKinds, WordsAndExtensions) {
  // Each word is read and named again, which ties the reader and kind_name to the same spelling.
  for (std::string_view word : {"xlsx", "docx", "pptx", "pdf"}) {
    auto kind = read_document_kind(json(word));
    ASSERT_TRUE(kind) << word;
    EXPECT_EQ(kind_name(*kind), word);
  }
  // Kind words are case-sensitive, unlike the file extensions checked further down.
  EXPECT_EQ(read_document_kind(json("DOCX")).error(),
            "unknown variant `DOCX`, expected one of `xlsx`, `docx`, `pptx`, `pdf`");
  EXPECT_FALSE(read_document_kind(json(5)));

  for (auto operation :
       {documents::DocumentWriteOperation::create_document, documents::DocumentWriteOperation::edit_document})
    EXPECT_EQ(documents::read_document_write_operation(json(documents::operation_word(operation))).value(), operation);
  EXPECT_EQ(documents::operation_word(documents::DocumentWriteOperation::edit_document), "editDocument");
  EXPECT_EQ(documents::read_document_write_operation(json("EditDocument")).error(),
            "unknown variant `EditDocument`, expected `createDocument` or `editDocument`");

  // Only the file name's own extension counts: the dot in the directory "b.c" has no effect, and
  // case is ignored.
  EXPECT_TRUE(documents::check_document_extension("/a/Bericht.DOCX", DocumentKind::docx));
  EXPECT_TRUE(documents::check_document_extension("/a/b.c/Bericht.Pdf", DocumentKind::pdf));
  // A name that is nothing but ".docx" has no extension, as in std::filesystem, and so is refused
  // like the plain "docx".
  for (const char* path : {"/a/Bericht.doc", "/a/Bericht", "/a/.docx", "/a/docx"})
    EXPECT_EQ(documents::check_document_extension(path, DocumentKind::docx).error(),
              "Der Dateiname muss auf .docx enden (kind: \"docx\").")
        << path;
  EXPECT_EQ(documents::document_kind_of("/a/Tabelle.XLSX").value(), DocumentKind::xlsx);
  EXPECT_EQ(documents::document_kind_of("/a/Bericht.doc").error(),
            "Für .doc gibt es hier keinen Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf).");
  // Without an extension nothing follows the dot in the message, hence "Für . gibt".
  EXPECT_EQ(documents::document_kind_of("/a/Bericht").error(),
            "Für . gibt es hier keinen Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf).");
  // Lowercasing reaches beyond ASCII: "Ä" comes back as "ä" in the message.
  EXPECT_EQ(documents::document_kind_of("/a/B.ÄPFEL").error(),
            "Für .äpfel gibt es hier keinen Dokument-Editor (unterstützt: docx, xlsx, pptx, pdf).");
}

TEST(BlockLimits, CountsRowsAndCellsOfEveryBlock) {
  const auto blocks = [](std::size_t n) { return std::vector<DocumentBlock>(n, DocumentBlock{"paragraph"}); };
  EXPECT_EQ(check_block_limits({}).error(), "blocks darf nicht leer sein (mindestens ein Absatz).");
  // The maximum itself is allowed; 5001 is the first count refused.
  EXPECT_TRUE(check_block_limits(blocks(5000)));
  EXPECT_EQ(check_block_limits(blocks(5001)).error(), "Zu viele Blöcke (5001, Maximum 5000).");

  std::vector<DocumentBlock> table = blocks(2);
  // 1000 rows of 256 cells sit exactly on both table limits, so one more of either must fail.
  table[1].rows = std::vector<std::vector<std::string>>(1000, std::vector<std::string>(256, "x"));
  EXPECT_TRUE(check_block_limits(table));
  // An empty row counts as well and makes this row 1001.
  table[1].rows->push_back({});
  EXPECT_EQ(check_block_limits(table).error(), "Zu viele Tabellenzeilen (1001, Maximum 1000).");
  // A paragraph with rows counts like a table; the first fault in list order is told.
  table[0].rows = std::vector<std::vector<std::string>>{{}, std::vector<std::string>(257, "x")};
  // Block 1 still has 1001 rows, but block 0 comes first and its fault is told. The 257 cells are
  // in its second row, after an empty one, so looking at the first row alone would miss them.
  EXPECT_EQ(check_block_limits(table).error(), "Zu viele Tabellenspalten (257, Maximum 256).");
}

// Without the variable the helper is looked up relative to the working directory, so the tests
// must then be started from the build directory.
std::filesystem::path build_dir() {
  const char* dir = std::getenv("AMBREL_BUILD_DIR");
  return dir ? dir : ".";
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The searched text must not be
// empty, since an empty match would never move the position on and the loop would not end.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
  return n;
}

// Jobs of a helper that misbehaves on purpose, under the document guards.
class DocumentGuards : public ::testing::Test {
 protected:
  // The guard's settings outlast a single test object, so they are set before each test and put
  // back in TearDown; otherwise later tests in this process would run with the misbehaving helper.
  void SetUp() override {
    extraction::GuardOptions options;
    options.limits.wall = std::chrono::seconds(5);
    // 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
    options.limits.memory_bytes = std::uint64_t{256} << 20;
    options.helper_program = build_dir() / "tests" / "extraction_guard_test_helper";
    // A fatal failure in SetUp skips the test body, so a wrong build directory shows up as this
    // path and not as a puzzling guard error.
    ASSERT_TRUE(std::filesystem::exists(options.helper_program)) << options.helper_program;
    extraction::configure_guard(options);
  }
  void TearDown() override { extraction::configure_guard({}); }
};

TEST_F(DocumentGuards, ACrashIsTheGuardsSentenceAndOneReportLine) {
  // The build flag picks the guard: false for reading content, true for building a document.
  // Reading names the format in the user's sentence and reuses that name in the report, while
  // building puts the kind's word, such as "pdf", in both.
  const struct {
    DocumentKind kind;
    bool build;
    std::string_view sentence, report;
  } cases[] = {
      {DocumentKind::docx, false, "Das Word-Dokument konnte nicht gelesen werden, der Aufbau wird nicht unterstützt.",
       "document_content::guard: caught a panic in Das Word-Dokument at "},
      {DocumentKind::pptx, false,
       "Die PowerPoint-Datei konnte nicht gelesen werden, der Aufbau wird nicht unterstützt.",
       "document_content::guard: caught a panic in Die PowerPoint-Datei at "},
      {DocumentKind::pdf, true, "Das Dokument (pdf) konnte nicht erzeugt werden — die Eingabe wird nicht unterstützt.",
       "guard_build: caught a panic in pdf at "},
      {DocumentKind::xlsx, true,
       "Das Dokument (xlsx) konnte nicht erzeugt werden — die Eingabe wird nicht unterstützt.",
       "guard_build: caught a panic in xlsx at "},
  };
  for (const auto& c : cases) {
    const GuardedJob crash{"segfault", "bytes"};
    ::testing::internal::CaptureStderr();
    // Just this one call runs under the capture, so the text holds only its own report.
    auto result = c.build ? guard_build(c.kind, crash) : guard_content(c.kind, crash);
    // The capture is closed before the first assertion that can leave the test, because GoogleTest
    // allows only one stderr capture at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << c.sentence;
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(count(err, c.report), 1u) << err;
    // The count above proves that the expected line is there once; this one proves that no second
    // report with another label stands beside it.
    EXPECT_EQ(count(err, "caught a panic"), 1u) << err;
    // The next job runs in a fresh helper, and a job's own answer and refusal pass unchanged.
    auto answer = guard_content(c.kind, GuardedJob{"echo", "in", R"({"a":1})"});
    ASSERT_TRUE(answer) << answer.error();
    // The first two parts are the job's own texts, "in" and the JSON, which shows that both reach
    // the helper unchanged.
    EXPECT_EQ(*answer, R"(in|{"a":1}|2000000)");
    auto refused = guard_build(c.kind, GuardedJob{"refuse", "kaputt"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "abgelehnt: kaputt");
  }
}

}  // namespace
}  // namespace documents
