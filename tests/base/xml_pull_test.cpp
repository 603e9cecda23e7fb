// The XML pull tokenizer: events and their spans, references, and the faults it reports.
#include "base/xml_pull.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {
namespace {

// Every event as a short line; an error as "ERR@offset:message".
std::string trace(std::string_view xml) {
  // The result of next() has three states: false is a fault, true but holding nothing is the end
  // of the input, and anything else is an event. Lines are built from the raw views, so references
  // show up as written.
  XmlPull pull(xml);
  std::string out;
  // A tokenizer that stopped advancing would loop here for good. After 1000 events the trace ends
  // in "runaway", which matches no table row, so the test fails instead of hanging.
  for (int guard = 0; guard < 1000; ++guard) {
    auto event = pull.next();
    // The events seen so far stay in front of the error, so one row pins down both what was
    // accepted and where the fault was put.
    if (!event) return out + "ERR@" + std::to_string(event.error().offset) + ":" + event.error().message;
    if (!*event) return out;
    const XmlEvent& e = **event;
    switch (e.kind) {
      case XmlKind::Start:
      case XmlKind::Empty:
        out += e.kind == XmlKind::Start ? "S:" : "M:";
        out += e.name;
        for (const XmlAttribute& a : e.attributes) out += "[" + std::string(a.name) + "=" + std::string(a.value) + "]";
        break;
      case XmlKind::End: out += "E:" + std::string(e.name); break;
      case XmlKind::Text: out += "T:" + std::string(e.content); break;
      case XmlKind::CData: out += "C:" + std::string(e.content); break;
      case XmlKind::Comment: out += "!:" + std::string(e.content); break;
      case XmlKind::Declaration: out += "D:" + std::string(e.content); break;
      case XmlKind::Instruction: out += "P:" + std::string(e.name) + "=" + std::string(e.content); break;
      case XmlKind::Doctype: out += "X:" + std::string(e.content); break;
    }
    out += " | ";
  }
  return out + "runaway";
}

// Error offsets count bytes and name the start of the faulty construct, or the end of the input
// when something is missing altogether. After two open tags of three bytes each, an end tag for
// the wrong element is reported at 6. Attributes without a quoted value or a plain name are
// dropped, not refused: in the long row only c, f, i and l come through.
TEST(XmlPull, EventsTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<?xml version=\"1.0\"?>\n<a x=\"1\" y='2'>t&amp;<b/>u</a>\n",
       "D:version=\"1.0\" | S:a[x=1][y=2] | T:t&amp; | M:b | T:u | E:a | "},
      {"\xEF\xBB\xBF<w:p/>", "M:w:p | "},
      {"<a><!-- c > d --><?pi  data?><![CDATA[<x>&amp;]]></a>", "S:a | !: c > d  | P:pi=data | C:<x>&amp; | E:a | "},
      {"<a b c=\"1\" d=e f = \"2\" 'g'=\"h\" i=\"j>k\" =\"v\" l=\"m\"/>", "M:a[c=1][f=2][i=j>k][l=m] | "},
      {"<!DOCTYPE r [<!ENTITY a \"x>y]\"> <!-- ] > --> ]><r>&a;</r>",
       "X: r [<!ENTITY a \"x>y]\"> <!-- ] > --> ] | S:r | T:&a; | E:r | "},
      {"<a/>\n<!--x-->\n<?pi?>  ", "M:a | !:x | P:pi= | "},
      {"<a\n  x='1'\n></a >", "S:a[x=1] | E:a | "},
      // Failures, with what came before them.
      {"", "ERR@0:no root element"},
      {"  \n ", "ERR@4:no root element"},
      {"<a><b></a>", "S:a | S:b | ERR@6:mismatched end tag </a>, expected </b>"},
      {"<a>text", "S:a | T:text | ERR@7:unexpected end of input inside <a>"},
      {"x<a/>", "ERR@0:text outside the root element"},
      {"<a/>x", "M:a | ERR@4:text outside the root element"},
      {"<a/><b/>", "M:a | ERR@4:a second root element <b>"},
      {"</a>", "ERR@0:end tag </a> without a start tag"},
      {"<a><</a>", "S:a | ERR@3:malformed start tag"},
      {"<a x='<'/>", "M:a[x=<] | "},
      {"<a <b/>", "ERR@3:'<' inside the tag <a>"},
      {"<a x=\"1", "ERR@0:unclosed tag <a>"},
      {"<a><!-- x", "S:a | ERR@3:unclosed comment"},
      {"<a><![CDATA[x", "S:a | ERR@3:unclosed CDATA section"},
      {"<![CDATA[x]]><a/>", "ERR@0:CDATA section outside the root element"},
      {"<!DOCTYPE r [ <!ENTITY a 'x'>", "ERR@0:unclosed DOCTYPE"},
      {"<a/><!DOCTYPE a>", "M:a | ERR@4:DOCTYPE after the root element"},
      {"<!ELEMENT a ANY><a/>", "ERR@0:unknown markup declaration"},
      {"<a><? x?></a>", "S:a | ERR@3:processing instruction without a target"},
      {"<a></a b>", "S:a | ERR@3:malformed end tag"},
  };
  // The whole trace is compared, so an extra or missing event fails a row just as a wrong offset
  // does.
  for (auto [xml, expected] : cases) EXPECT_EQ(trace(xml), expected) << xml;
}

// Joins the gaps and the event bytes together again and expects the input back, which shows that
// spans neither overlap nor lose a byte. The writer's round trip further down needs the same
// property.
TEST(XmlPull, SpansCoverTheInputInOrder) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE d><d:doc xmlns:d=\"u\"><!--c--><d:p a=\"&lt;\">x &#x41;<br/></d:p>"
      "<![CDATA[z]]><?pi x?></d:doc>\n";
  XmlPull pull(xml);
  std::size_t last_end = 0;
  std::string rebuilt;
  while (true) {
    auto event = pull.next();
    ASSERT_TRUE(event) << event.error().text();
    if (!*event) break;
    const XmlEvent& e = **event;
    ASSERT_GE(e.begin, last_end);
    // An empty span would let the tokenizer stand still, so an event has to cover at least one
    // byte.
    ASSERT_LT(e.begin, e.end);
    // What lies between events is only the white space outside the root.
    EXPECT_EQ(xml.substr(last_end, e.begin - last_end).find_first_not_of(" \r\n"), std::string::npos);
    rebuilt += xml.substr(last_end, e.begin - last_end);
    const std::string_view bytes = std::string_view(xml).substr(e.begin, e.end - e.begin);
    if (e.kind == XmlKind::Text) {
      // Text content is the raw source, so a reference in it still takes up its written length.
      EXPECT_EQ(bytes, e.content);
    } else {
      EXPECT_TRUE(bytes.starts_with('<') && bytes.ends_with('>')) << bytes;
    }
    for (const XmlAttribute& a : e.attributes) {
      // Attribute views point into the event's own bytes.
      EXPECT_GE(a.value.data(), bytes.data());
      EXPECT_LE(a.value.data() + a.value.size(), bytes.data() + bytes.size());
    }
    rebuilt += bytes;
    last_end = e.end;
  }
  // The line break after the root yields no event, so the tail has to be added by hand before the
  // comparison.
  rebuilt += xml.substr(last_end);
  EXPECT_EQ(rebuilt, xml);
  // Every start tag was matched by now, and the self-closed br must not have left the depth
  // raised.
  EXPECT_EQ(pull.depth(), 0u);
}

TEST(XmlPull, ErrorPositionAndItSticks) {
  XmlPull pull("<a>\n  <b></c>");
  // The three good events are the a tag, the white space as text, and the b tag: inside the root,
  // white space is content.
  ASSERT_TRUE(pull.next());
  ASSERT_TRUE(pull.next());
  ASSERT_TRUE(pull.next());
  auto bad = pull.next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset, 9u);
  EXPECT_EQ(bad.error().line, 2u);
  EXPECT_EQ(bad.error().column, 6u);
  EXPECT_EQ(bad.error().text(), "mismatched end tag </c>, expected </b> (line 2, column 6)");
  // A further call has to repeat the fault at the same offset, so a caller that carries on after
  // an error gets no events from behind it.
  auto again = pull.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().offset, 9u);
}

// Expanding lol9 would multiply by ten on each of nine levels, up to 10^9 copies of the innermost
// text. xml_unescape knows no name declared in the DOCTYPE, so nothing grows.
TEST(XmlPull, EntitiesOfTheDoctypeAreNeverExpanded) {
  // An entity bomb and an external entity: the references stay as written and resolve to nothing.
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    xml += " <!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 refers to plain lol, hence the empty suffix; level i refers ten times to level i -
    // 1.
    for (int k = 0; k < 10; ++k) xml += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    xml += "\">\n";
  }
  xml += " <!ENTITY xxe SYSTEM \"file:///etc/hostname\">\n]>\n<r><t>&lol9;</t><t>&xxe;</t><t>ok</t></r>";
  XmlPull pull(xml);
  std::string texts;
  while (true) {
    auto event = pull.next();
    ASSERT_TRUE(event) << event.error().text();
    if (!*event) break;
    if ((*event)->kind != XmlKind::Text) continue;
    const auto resolved = xml_unescape((*event)->content);
    // The placeholder keeps a refused reference apart from one that resolved to an empty string.
    texts += resolved ? *resolved : "<none>";
    texts += ";";
  }
  EXPECT_EQ(texts, "<none>;<none>;ok;");
}

// Control characters other than tab, line feed and carriage return are dropped, not escaped.
// Escaping twice is not the same as once: an ampersand that already starts a reference is escaped
// again, so the input must be plain text. The row with a NUL gives its length of 5, since a view
// made from the bare literal would stop after x.
TEST(XmlEscape, Table) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
      {"a\v<b> & \"c\"", "a&lt;b&gt; &amp; &quot;c&quot;"},
      {std::string_view("x\0y\x01\x1F", 5), "xy"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"ü € 😀", "ü € 😀"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::xml_escape(c.in), c.out) << c.in;
}

// Drops the same control characters as xml_escape but leaves markup alone, so the result still
// needs escaping before it goes into a document. 0x7F and the bytes of multi-byte characters lie
// above the filtered range.
TEST(XmlCarriable, OnlyTabLineFeedAndReturnStayOfTheControls) {
  EXPECT_EQ(xml_carriable("a\x0b<b>\x01\t\n\r\x1f"), "a<b>\t\n\r");
  EXPECT_EQ(xml_carriable(std::string_view("x\0y", 3)), "xy");
  EXPECT_EQ(xml_carriable("äöü \x7F"), "äöü \x7F");
}

// One bad reference voids the whole result; there is no partly resolved text. Resolution is a
// single pass, so a doubly escaped ampersand loses only one level. Numeric references must name a
// character XML allows, which rules out 0, 0x1F, the surrogate 0xD800, 0xFFFE and values past
// 0x10FFFF. The hex marker is a small x, and signs, absent digits or an absent semicolon are
// refused.
TEST(XmlUnescape, Table) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#65;&#x42;&#x20AC;&#128512;", "AB€\xF0\x9F\x98\x80"},
      {"&#x9;&#xA;&#xD;", "\t\n\r"},
      {"&amp;amp;", "&amp;"},
      {"&#X41;", std::nullopt},
      {"&#0;", std::nullopt},
      {"&#x1F;", std::nullopt},
      {"&#xD800;", std::nullopt},
      {"&#xFFFE;", std::nullopt},
      {"&#x110000;", std::nullopt},
      {"&#99999999999;", std::nullopt},
      {"&#;", std::nullopt},
      {"&#x;", std::nullopt},
      {"&#+65;", std::nullopt},
      {"&#6a;", std::nullopt},
      {"&nbsp;", std::nullopt},
      {"&AMP;", std::nullopt},
      {"a & b", std::nullopt},
      {"a &amp b", std::nullopt},
  };
  for (auto [raw, expected] : cases) {
    const auto got = xml_unescape(raw);
    if (expected) {
      EXPECT_EQ(got, std::optional<std::string>(std::string(*expected))) << raw;
    } else {
      EXPECT_EQ(got, std::nullopt) << raw;
    }
  }
}

TEST(XmlNames, LocalNameAndAttribute) {
  EXPECT_EQ(xml_local_name("w:p"), "p");
  EXPECT_EQ(xml_local_name("p"), "p");
  // The cut is made at the first colon, so later ones stay in the local name.
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  EXPECT_EQ(xml_local_name(":x"), "x");
  XmlPull pull("<t:table table:name=\"A&amp;B\" name=\"zweiter\" x:style='s'/>");
  auto event = pull.next();
  ASSERT_TRUE(event && *event);
  // Lookup goes by local name and the first match in source order wins: table:name stands before
  // the bare name. The value comes back with its reference unresolved.
  EXPECT_EQ(xml_attribute(**event, "name"), "A&amp;B");
  EXPECT_EQ(xml_attribute(**event, "style"), "s");
  // The wanted name is compared with local names only, so one that carries a prefix finds nothing
  // even though that very attribute is there.
  EXPECT_EQ(xml_attribute(**event, "table:name"), std::nullopt);
  EXPECT_EQ(xml_attribute(**event, "missing"), std::nullopt);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Every event of `xml` handed to `each`, which writes it or not; the writer's finished text.
template <class F>
std::string rewrite(std::string_view xml, F&& each) {
  // Reader and writer get the same view, because the spans in the events are positions in the
  // source the writer copies from.
  XmlPull pull(xml);
  XmlWriter writer(xml);
  while (true) {
    auto event = pull.next();
    // A fault ends the loop in the same way as the end of the input; finish() then adds the source
    // that is left.
    if (!event || !*event) break;
    each(writer, **event);
  }
  return std::move(writer).finish();
}

// White space outside the root has no event, so giving it back requires the writer to copy the
// gaps between spans too. The rows also hold uneven spacing inside tags, both quote styles, CRLF
// and a byte order mark, which names and values alone could not restore.
TEST(XmlWriter, EveryEventWrittenGivesTheSourceBack) {
  const std::string_view cases[] = {
      "<a/>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document "
      "xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t xml:space='preserve'> a &amp; b </w:t></w:r></w:p></w:body>"
      "</w:document>\r\n",
      "<!-- vorher -->\n<?pi x?>\n<!DOCTYPE a [<!ENTITY e \"x\"> <!-- ] > -->]>\n<a>&e;&#x41;<![CDATA[<b>]]>"
      "<!--c--><?q r?></a>\n\n<!-- nachher -->  \n",
      "<a   x = \"1\"\ty='2' ><b/>\n  <c></c>text ä € 😀</a>",
      "  \n<a/>",
  };
  for (std::string_view xml : cases) {
    EXPECT_EQ(rewrite(xml, [](XmlWriter& w, const XmlEvent& e) { w.write_event(e); }), xml) << xml;
  }
}

TEST(XmlWriter, APassedEventIsReplacedByWhatIsWrittenInstead) {
  const std::string_view xml = "<?xml version=\"1.0\"?>\n<r><t a=\"1\">x &amp; y</t><t>z</t></r>\n";
  const std::string out = rewrite(xml, [](XmlWriter& w, const XmlEvent& e) {
    if (e.kind == XmlKind::Text && e.content == "x &amp; y") {
      w.pass(e);
      // The writer does not escape raw text, so the less-than sign has to be an entity already.
      w.write_raw("1 &lt; 2");
    } else if (e.kind == XmlKind::Start && e.name == "t" && e.attributes.empty()) {
      // Only the second t has no attributes, so the first keeps its tag. Without pass() the old
      // tag would still count as unwritten source and follow the new one.
      w.pass(e);
      w.write_raw("<t b=\"neu\">");
    } else {
      w.write_event(e);
    }
  });
  EXPECT_EQ(out, "<?xml version=\"1.0\"?>\n<r><t a=\"1\">1 &lt; 2</t><t b=\"neu\">z</t></r>\n");
}

TEST(XmlWriter, WhatIsNeitherWrittenNorPassedFollowsAtTheEnd) {
  const std::string_view xml = "<r><a/><b/></r>\n";
  XmlPull pull(xml);
  XmlWriter writer(xml);
  auto first = pull.next();
  ASSERT_TRUE(first && *first);
  writer.write_event(**first);
  EXPECT_EQ(writer.output(), "<r>");
  // Writing an event again gives only its own bytes.
  writer.write_event(**first);
  EXPECT_EQ(writer.output(), "<r><r>");
  // The repeated write did not move the source position back: the rest starts behind the first
  // tag, at byte 3, and appears once.
  EXPECT_EQ(std::move(writer).finish(), "<r><r><a/><b/></r>\n");
}

}  // namespace
}  // namespace base
