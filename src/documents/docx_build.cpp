// New Word documents: one paragraph of one run per text block, one table per table block, and our
// own WordprocessingML writer under them (document, styles, numbering).
#include <fmt/format.h>

#include <algorithm>

#include "base/xml_pull.h"
#include "documents/internal/build_steps.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

constexpr std::string_view kDeclaration = kXmlDeclaration;
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Each number serves as both the definition's id and its first instance's id in numbering_xml.
// write_docx relies on further instances starting at kNumberedList + 1.
constexpr int kBulletList = 1;
constexpr int kNumberedList = 2;

// The text is escaped here, but `properties` goes in as it is, so callers must pass finished
// markup or nothing.
void run(std::string& out, std::string_view text, std::string_view properties) {
  out += "<w:r>";
  out += properties;
  // Without xml:space="preserve" Word drops spaces at the start and end of the text.
  out += R"(<w:t xml:space="preserve">)";
  out += base::xml_escape(text);
  out += "</w:t></w:r>";
}

// The paragraph properties must come before the run, as the format requires them to be the first
// child. Empty text still gives a paragraph, which shows as a blank line.
void paragraph(std::string& out, std::string_view text, std::string_view paragraph_properties,
               std::string_view run_properties) {
  out += "<w:p>";
  out += paragraph_properties;
  run(out, text, run_properties);
  out += "</w:p>";
}

// Points at level 0, the single level that level_xml defines. The instance must be one that
// numbering_xml writes, or the paragraph refers to a list that isn't there.
std::string numbering_properties(int instance) {
  return fmt::format(R"(<w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="{}"/></w:numPr></w:pPr>)", instance);
}

// The widest row sets the grid: rows of 2 and 3 cells give three grid columns, and the shorter row
// is written with its 2 cells, not filled up.
void table(std::string& out, const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  out += R"(<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>)";
  for (std::size_t i = 0; i < columns; ++i) out += R"(<w:gridCol w:w="2000"/>)";
  out += "</w:tblGrid>";
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const std::string& cell : row) {
      out += R"(<w:tc><w:tcPr><w:tcW w:w="0" w:type="auto"/></w:tcPr>)";
      // A table cell must contain at least one paragraph, so an empty cell gets an empty one.
      paragraph(out, cell, {}, {});
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl>";
}

// Both arguments go into attributes unescaped. In the decimal list's "%1." Word puts the current
// number for %1, so the third item reads "3."; fmt leaves the percent sign alone.
std::string level_xml(std::string_view format, std::string_view text) {
  return fmt::format(R"(<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="{}"/><w:lvlText w:val="{}"/>)"
                     R"(<w:lvlJc w:val="left"/></w:lvl>)",
                     format, text);
}

// The bullet and decimal definitions, their instances 1 and 2, and one more instance of the decimal
// list, restarting at 1, for every numbered list after the first.
std::string numbering_xml(int restarts) {
  std::string out(kDeclaration);
  out += fmt::format(R"(<w:numbering xmlns:w="{}">)", kWordNs);
  // Both definitions come before the first instance, since the format wants every abstractNum
  // ahead of the num elements.
  out += fmt::format(R"(<w:abstractNum w:abstractNumId="{}">{}</w:abstractNum>)", kBulletList,
                     level_xml("bullet", "\u2022"));
  out += fmt::format(R"(<w:abstractNum w:abstractNumId="{}">{}</w:abstractNum>)", kNumberedList,
                     level_xml("decimal", "%1."));
  out += fmt::format(R"(<w:num w:numId="{0}"><w:abstractNumId w:val="{0}"/></w:num>)", kBulletList);
  out += fmt::format(R"(<w:num w:numId="{0}"><w:abstractNumId w:val="{0}"/></w:num>)", kNumberedList);
  // With 2 restarts this writes instances 3 and 4. Each needs the start override, because
  // instances sharing a definition would otherwise go on counting from one another.
  for (int i = 0; i < restarts; ++i)
    out += fmt::format(R"(<w:num w:numId="{}"><w:abstractNumId w:val="{}"/>)"
                       R"(<w:lvlOverride w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride></w:num>)",
                       kNumberedList + 1 + i, kNumberedList);
  out += "</w:numbering>";
  return out;
}

std::string styles_xml() {
  std::string out(kDeclaration);
  out += fmt::format(R"(<w:styles xmlns:w="{}">)", kWordNs);
  out += R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:eastAsia="Calibri" w:hAnsi="Calibri" )"
         R"(w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="de-DE" w:eastAsia="en-US" )"
         R"(w:bidi="ar-SA"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" )"
         R"(w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)";
  out +=
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)";
  out +=
      R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/>)"
      R"(<w:uiPriority w:val="99"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/>)"
      R"(<w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/>)"
      R"(<w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)";
  // table() refers to this style by its id "TableGrid", and it builds on "TableNormal" above;
  // renaming either id means changing the reference too. The border size 4 is in eighths of a
  // point, so half a point.
  out += R"(<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/>)"
         R"(<w:uiPriority w:val="39"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>)"
         R"(<w:tblPr><w:tblBorders>)";
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    out += fmt::format(R"(<w:{} w:val="single" w:sz="4" w:space="0" w:color="auto"/>)", side);
  out += "</w:tblBorders></w:tblPr></w:style></w:styles>";
  return out;
}

}  // namespace

// A missing level and 0 count as 1, and anything above 3 counts as 3. The results 36, 30 and 26
// are half-points, so 18, 15 and 13 pt.
unsigned heading_half_points(std::optional<std::uint8_t> level) {
  const unsigned effective = std::clamp<unsigned>(level.value_or(1), 1, 3);
  return effective == 1 ? 36 : effective == 2 ? 30 : 26;
}

// Writes the body in one pass over the blocks, counting the numbered lists on the way, because the
// numbering part can be written only once that count is known. The first unusable block ends the
// call without a package.
base::Result<std::string> write_docx(std::span<const DocumentBlock> blocks) {
  std::string body(kDeclaration);
  body += fmt::format(R"(<w:document xmlns:w="{}" xmlns:r="{}"><w:body>)", kWordNs, kRelNs);
  int lists = 0;          // numbered lists begun so far
  // For the blocks numbered, numbered, paragraph, numbered: the first takes instance 2 + 0 = 2,
  // the second keeps it, the paragraph resets this to 0, and the last takes 2 + 1 = 3.
  int list_instance = 0;  // of the numbered list running now; 0 between lists
  for (const DocumentBlock& block : blocks) {
    // A block without text is written as an empty paragraph, not refused; a table block's text is
    // ignored.
    const std::string_view text = block.text ? std::string_view(*block.text) : std::string_view();
    if (block.type != "numbered") list_instance = 0;
    if (block.type == "heading") {
      const unsigned size = heading_half_points(block.level);
      // Headings are plain paragraphs with bold, enlarged runs; styles_xml defines no heading
      // style they could refer to.
      paragraph(body, text, {},
                fmt::format(R"(<w:rPr><w:b/><w:bCs/><w:sz w:val="{0}"/><w:szCs w:val="{0}"/></w:rPr>)", size));
    } else if (block.type == "paragraph") {
      paragraph(body, text, {}, {});
    } else if (block.type == "bullet") {
      paragraph(body, text, numbering_properties(kBulletList), {});
    } else if (block.type == "numbered") {
      // Each run of numbered blocks is a list of its own, counting from 1.
      if (list_instance == 0) list_instance = kNumberedList + lists++;
      paragraph(body, text, numbering_properties(list_instance), {});
    } else if (block.type == "table") {
      // Missing rows and an empty list of rows are told apart, so the message names what has to be
      // added.
      if (!block.rows) return base::fail("Ein table-Block benötigt rows (Zeilen mit Zellentexten).");
      if (block.rows->empty()) return base::fail("Ein table-Block benötigt mindestens eine Zeile.");
      table(body, *block.rows);
    } else {
      return base::fail(fmt::format(
          "Unbekannter Blocktyp '{}' — erlaubt sind heading, paragraph, bullet, numbered und table.", block.type));
    }
  }
  // The section properties must be the last child of the body. The page is A4 in twentieths of a
  // point, 11906 by 16838, with margins of 2.5 cm and 2 cm at the bottom.
  body += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1417" w:right="1417" w:bottom="1134" )"
          R"(w:left="1417" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>)";

  // Part names here start with a slash, while the package entries below name the same parts
  // without one; a part added to one list needs its partner in the other.
  const ContentOverride overrides[] = {
      {"/word/document.xml", "wordprocessingml.document.main+xml"},
      {"/word/styles.xml", "wordprocessingml.styles+xml"},
      {"/word/numbering.xml", "wordprocessingml.numbering+xml"},
  };
  const std::string types = content_types_xml(overrides);
  const Relationship root[] = {{"rId1", "/officeDocument", "word/document.xml"}};
  const std::string root_rels = relationships_xml(root);
  // These targets are relative to the word folder, where the document lies, unlike the root
  // relationship above, which starts at the package root.
  const Relationship parts[] = {{"rId1", "/styles", "styles.xml"}, {"rId2", "/numbering", "numbering.xml"}};
  const std::string document_rels = relationships_xml(parts);
  const std::string styles = styles_xml();
  // The first numbered list uses the fixed instance 2, so three lists need two restarts. max keeps
  // a document without numbered lists at 0 instead of -1.
  const std::string numbering = numbering_xml(std::max(lists - 1, 0));
  const office_formats::PackageEntry entries[] = {
      {"[Content_Types].xml", types}, {"_rels/.rels", root_rels},
      {"word/document.xml", body},    {"word/_rels/document.xml.rels", document_rels},
      {"word/styles.xml", styles},    {"word/numbering.xml", numbering},
  };
  return office_formats::write_package(entries);
}

}  // namespace documents
