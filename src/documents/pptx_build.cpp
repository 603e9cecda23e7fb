// New presentations: every part written here as text, one master, one layout, one theme and a
// title box (and a body box when there are lines) on each slide.
#include <fmt/format.h>

#include "base/xml_pull.h"
#include "documents/internal/build_steps.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

constexpr std::size_t kMaxSlides = 200;
constexpr std::size_t kMaxLines = 60;

constexpr std::string_view kDeclaration = kXmlDeclaration;
constexpr std::string_view kNamespaces =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr std::string_view kGroupHeader =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>)"
    R"(<a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";

std::size_t line_count(const DocumentSlide& slide) {
  return (slide.bullets ? slide.bullets->size() : 0) + (slide.body ? slide.body->size() : 0);
}

std::string content_types(std::size_t slides) {
  std::vector<ContentOverride> list = {
      {"/ppt/presentation.xml", "presentationml.presentation.main+xml"},
      {"/ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml"},
      {"/ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml"},
      {"/ppt/theme/theme1.xml", "theme+xml"},
  };
  for (std::size_t n = 1; n <= slides; ++n)
    list.push_back({fmt::format("/ppt/slides/slide{}.xml", n), "presentationml.slide+xml"});
  return content_types_xml(list);
}

std::string presentation_xml(std::size_t slides) {
  std::string out(kDeclaration);
  out += fmt::format("<p:presentation {}>", kNamespaces);
  out += R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>)";
  for (std::size_t i = 0; i < slides; ++i) out += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + i, i + 2);
  out += R"(</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)";
  return out;
}

std::string presentation_rels(std::size_t slides) {
  std::vector<Relationship> list = {{"rId1", "/slideMaster", "slideMasters/slideMaster1.xml"}};
  for (std::size_t i = 0; i < slides; ++i)
    list.push_back({fmt::format("rId{}", i + 2), "/slide", fmt::format("slides/slide{}.xml", i + 1)});
  list.push_back({fmt::format("rId{}", slides + 2), "/theme", "theme/theme1.xml"});
  return relationships_xml(list);
}

std::string slide_master_xml() {
  return fmt::format(
      R"({}<p:sldMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld>)"
      R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" )"
      R"(accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
      R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>)",
      kDeclaration, kNamespaces, kGroupHeader);
}

std::string slide_xml(const DocumentSlide& slide) {
  const std::string title[] = {slide_paragraph(slide.title.value_or(""), 4000, Bold::yes, Bulleted::no)};
  std::vector<std::string> lines;
  if (slide.bullets)
    for (const std::string& text : *slide.bullets)
      lines.push_back(slide_paragraph(text, 1800, Bold::no, Bulleted::yes));
  if (slide.body)
    for (const std::string& text : *slide.body) lines.push_back(slide_paragraph(text, 1800, Bold::no, Bulleted::no));
  std::string out(kDeclaration);
  out += fmt::format("<p:sld {}><p:cSld><p:spTree>", kNamespaces);
  out += kGroupHeader;
  out += text_box_shape(2, "Titel", 365125, 1325563, title);
  if (!lines.empty()) out += text_box_shape(3, "Inhalt", 1825625, 4351338, lines);
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return out;
}

}  // namespace

base::Status check_slides(std::span<const DocumentSlide> slides) {
  if (slides.empty()) return base::fail("slides darf nicht leer sein (mindestens eine Folie).");
  if (slides.size() > kMaxSlides) return base::fail(fmt::format("Zu viele Folien ({}, Maximum 200).", slides.size()));
  for (const DocumentSlide& slide : slides) {
    const std::size_t lines = line_count(slide);
    if (lines > kMaxLines)
      return base::fail(
          fmt::format("Zu viel Text auf einer Folie ({} Zeilen, Maximum 60) — auf mehrere Folien verteilen.", lines));
    if (!slide.title && lines == 0)
      return base::fail("Jede Folie braucht mindestens einen title oder Text (bullets/body).");
    if (slide.title) TRY(check_paragraph_length(*slide.title));
    for (const auto* texts : {&slide.bullets, &slide.body})
      if (*texts)
        for (const std::string& text : **texts) TRY(check_paragraph_length(text));
  }
  return {};
}

std::string slide_layout_xml() {
  return fmt::format(R"({}<p:sldLayout {} type="obj" preserve="1"><p:cSld name="Titel und Inhalt"><p:spTree>{})"
                     R"(</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)",
                     kDeclaration, kNamespaces, kGroupHeader);
}

std::string slide_layout_rels_xml() {
  const Relationship list[] = {{"rId1", "/slideMaster", "../slideMasters/slideMaster1.xml"}};
  return relationships_xml(list);
}

std::string theme_xml() {
  std::string out(kDeclaration);
  out += R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Ambrel"><a:themeElements>)";
  out += R"(<a:clrScheme name="Ambrel"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
         R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)";
  constexpr std::pair<std::string_view, std::string_view> kColors[] = {
      {"dk2", "44546A"},     {"lt2", "E7E6E6"},      {"accent1", "4472C4"}, {"accent2", "ED7D31"},
      {"accent3", "A5A5A5"}, {"accent4", "FFC000"},  {"accent5", "5B9BD5"}, {"accent6", "70AD47"},
      {"hlink", "0563C1"},   {"folHlink", "954F72"},
  };
  for (const auto& [slot, color] : kColors) out += fmt::format(R"(<a:{0}><a:srgbClr val="{1}"/></a:{0}>)", slot, color);
  out += "</a:clrScheme>";
  out += R"(<a:fontScheme name="Ambrel">)";
  for (std::string_view slot : {"majorFont", "minorFont"})
    out += fmt::format(R"(<a:{0}><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:{0}>)", slot);
  out += "</a:fontScheme>";
  constexpr std::string_view kSolid = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
  out += R"(<a:fmtScheme name="Ambrel"><a:fillStyleLst>)";
  for (int i = 0; i < 3; ++i) out += kSolid;
  out += "</a:fillStyleLst><a:lnStyleLst>";
  for (int i = 0; i < 3; ++i)
    out += fmt::format(R"(<a:ln w="9525" cap="flat" cmpd="sng" algn="ctr">{}<a:prstDash val="solid"/></a:ln>)", kSolid);
  out += "</a:lnStyleLst><a:effectStyleLst>";
  for (int i = 0; i < 3; ++i) out += "<a:effectStyle><a:effectLst/></a:effectStyle>";
  out += "</a:effectStyleLst><a:bgFillStyleLst>";
  for (int i = 0; i < 3; ++i) out += kSolid;
  out += "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
  return out;
}

std::string text_box_shape(std::uint32_t id, std::string_view name, std::int64_t y, std::int64_t cy,
                           std::span<const std::string> paragraphs) {
  std::string out = fmt::format(
      R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
      R"(<p:spPr><a:xfrm><a:off x="838200" y="{}"/><a:ext cx="10515600" cy="{}"/></a:xfrm><a:prstGeom prst="rect">)"
      R"(<a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square"><a:normAutofit/></a:bodyPr>)"
      R"(<a:lstStyle/>)",
      id, name, y, cy);
  for (const std::string& each : paragraphs) out += each;
  out += "</p:txBody></p:sp>";
  return out;
}

std::string slide_paragraph(std::string_view text, std::uint32_t size, Bold bold, Bulleted bulleted) {
  const std::string_view properties =
      bulleted == Bulleted::yes
          ? R"(<a:pPr marL="285750" indent="-285750"><a:buFont typeface="Arial"/><a:buChar char="&#8226;"/></a:pPr>)"
          : "<a:pPr><a:buNone/></a:pPr>";
  return fmt::format(R"(<a:p>{}<a:r><a:rPr lang="de-DE" sz="{}"{} dirty="0"/><a:t>{}</a:t></a:r></a:p>)", properties,
                     size, bold == Bold::yes ? R"( b="1")" : "", base::xml_escape(text));
}

base::Result<std::string> write_pptx(std::span<const DocumentSlide> slides) {
  const std::size_t n = slides.size();
  std::vector<std::string> names;
  std::vector<std::string> parts;
  auto add = [&](std::string name, std::string part) {
    names.push_back(std::move(name));
    parts.push_back(std::move(part));
  };
  add("[Content_Types].xml", content_types(n));
  const Relationship root[] = {{"rId1", "/officeDocument", "ppt/presentation.xml"}};
  add("_rels/.rels", relationships_xml(root));
  add("ppt/presentation.xml", presentation_xml(n));
  add("ppt/_rels/presentation.xml.rels", presentation_rels(n));
  add("ppt/slideMasters/slideMaster1.xml", slide_master_xml());
  const Relationship master[] = {{"rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"},
                                 {"rId2", "/theme", "../theme/theme1.xml"}};
  add("ppt/slideMasters/_rels/slideMaster1.xml.rels", relationships_xml(master));
  add("ppt/slideLayouts/slideLayout1.xml", slide_layout_xml());
  add("ppt/slideLayouts/_rels/slideLayout1.xml.rels", slide_layout_rels_xml());
  add("ppt/theme/theme1.xml", theme_xml());
  const Relationship layout[] = {{"rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"}};
  const std::string slide_rels = relationships_xml(layout);
  for (std::size_t i = 0; i < n; ++i) {
    add(fmt::format("ppt/slides/slide{}.xml", i + 1), slide_xml(slides[i]));
    add(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), slide_rels);
  }
  std::vector<office_formats::PackageEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) entries.push_back({names[i], parts[i]});
  return office_formats::write_package(entries);
}

}  // namespace documents
