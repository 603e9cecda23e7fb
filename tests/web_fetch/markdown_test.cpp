/*
 * Pins the Markdown, the titles and the helper results that the HTML converter must give. The
 * outer tests convert a stored page and a table of one-point snippets; the inner ones call entity
 * decoding, attribute reading and the output builder directly, so a failure there points at the
 * step behind a wrong page. Tables drive the snippet, entity and attribute tests, while the
 * builder tests push one object through successive calls and check its output after nearly every
 * one. The tests share no changing state and can run in any order.
 */
#include "web_fetch/internal/markdown.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace web_fetch {
namespace {

// Binary mode keeps the line ends as stored, so the comparison is byte for byte. A missing file
// records a failure with its name and then reads as an empty string, since a function that returns
// a value cannot use the ASSERT macros to stop.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(WEB_FETCH_GOLDEN) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HtmlToMarkdown, PageMatchesItsGoldenMarkdown) {
  const auto page = read_golden("page.html");
  auto expected = read_golden("page.md");
  // The converter ends its text without a line feed, while the stored file may close with one.
  // Only one is taken off, so a second would still fail the comparison. The empty check matters
  // because back() on an empty string is undefined.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(html_to_markdown(page), expected);
  EXPECT_EQ(page_title(page), "Release notes & more");
}

// One snippet and its exact result; the label serves both as the printed value and as the source
// of the test name.
struct Case {
  const char* what;
  std::string html;
  std::string markdown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it, failures would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Conversion : public testing::TestWithParam<Case> {};

TEST_P(Conversion, GivesItsMarkdown) { EXPECT_EQ(html_to_markdown(GetParam().html), GetParam().markdown); }

// Several rows hold for reasons that are easy to miss. In "x < y <b>z</b> w" the stray sign opens
// a tag that runs to the next closing bracket, so "< y <b>" vanishes and only the end tag leaves
// its two stars. A slash in an svg tag does not end the skipping; the closing tag does. Entities
// decode once, so "&amp;lt;" becomes "&lt;" and no further. Link targets are judged after
// decoding, which is why "&#106;avascript:" loses its link.
INSTANTIATE_TEST_SUITE_P(
    Edges, Conversion,
    testing::Values(
        Case{"heading between paragraphs", "<p>One</p><h2>Intro</h2><p>Two</p>", "One\n\n## Intro\n\nTwo"},
        Case{"link as written", "<a href=\"../docs/x.html\">Docs</a>", "[Docs](../docs/x.html)"},
        Case{"link without href", "<a name=\"top\">Docs</a>", "Docs"},
        Case{"empty href", "<a href=\"\">Docs</a>", "Docs"},
        Case{"attribute merely ending in href", "<a xhref=\"/x\">Docs</a>", "Docs"},
        Case{"script link", "<a href=\"javascript:alert(1)\">Go</a>", "Go"},
        Case{"script link in capitals", "<a href=\"JavaScript:alert(1)\">Go</a>", "Go"},
        Case{"script link after blanks", "<a href=\"  javascript:alert(1)\">Go</a>", "Go"},
        Case{"script link after a control", "<a href=\"\x01\x1fjavascript:alert(1)\">Go</a>", "Go"},
        Case{"script link split by a tab", "<a href=\"java&#9;script:alert(1)\">Go</a>", "Go"},
        Case{"script link through a reference", "<a href=\"&#106;avascript:alert(1)\">Go</a>", "Go"},
        Case{"other scheme kept", "<a href=\"javascripts.html\">Go</a>", "[Go](javascripts.html)"},
        Case{"nested list", "<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>",
             "- a\n  - b\n    - c\n- d"},
        Case{"ordered list", "<ol><li>one</li><li>two</li></ol>", "- one\n- two"},
        Case{"table row", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><th>d</th></tr></table>", "a | b\nc | d"},
        Case{"stray less-than", "x < y <b>z</b> w", "x z** w"},
        Case{"only a script", "<script>let a = '<p>x</p>';</script>", ""},
        Case{"unclosed script", "a<script>b<p>c</p>", "a"},
        Case{"skip ends at its closing tag", "a<style>p{}</style >b", "ab"},
        Case{"self-closing svg skips", "a<svg/>b</svg>c", "ac"},
        Case{"entities one level deep", "&amp;lt; &bogus; &#169;&#xA9; &#x110000; &#xD800;",
             "&lt; &bogus; \u00a9\u00a9 &#x110000; &#xD800;"},
        Case{"blank run between tags", "<b>one</b>   <i>two</i>", "**one** _two_"},
        Case{"empty lines collapse", "<p>a</p><br><br><br><br><p>b</p>", "a\n\nb"},
        Case{"closing pre alone", "a</pre>b", "a\n```\n\nb"},
        Case{"pre keeps its layout", "<pre>  x &lt; 1\n    y</pre>", "```\n  x < 1\n    y\n```"},
        Case{"tags inside pre still count", "<pre><b>x</b>  <code>y</code></pre>", "```\n**x**  y\n```"},
        Case{"image inside a link", "<a href=\"/i\"><img src=\"i.png\" alt=\"Logo\"></a>", "[[Image: Logo]](/i)"},
        Case{"image without alt", "a <img src=\"i.png\"> b", "a b"},
        Case{"comment dropped", "a<!-- <p>x</p> -->b", "ab"}, Case{"shortest comments", "a<!-->b<!--->c", "abc"},
        Case{"unclosed comment drops the rest", "a<!-- b", "a"}, Case{"no closing bracket", "a <b c", "a <b c"},
        Case{"doctype and instruction dropped", "<!DOCTYPE html><?xml version=\"1.0\"?>x", "x"},
        Case{"unknown tags vanish", "<custom-tag data-x=1>kept</custom-tag>", "kept"},
        Case{"upper-case names", "<H3>T</H3><P>x</P>", "### T\n\nx"},
        Case{"horizontal rule", "a<hr/>b", "a\n\n---\n\nb"}, Case{"line break", "a<br>b<br/>c", "a\nb\nc"},
        Case{"inline code", "run <code>make</code> now", "run `make` now"},
        Case{"unicode white space splits words", "a\u00a0\u3000b\u2028c", "a b c"},
        Case{"bad UTF-8 reads as replacement", "a\xff<b>c\xe2\x82</b>", "a\ufffd**c\ufffd**"},
        Case{"sections break before only", "<section>a</section>b<article>c</article>", "ab\n\nc"},
        Case{"block breaks", "<div>a</div><div>b</div><blockquote>c</blockquote>", "a\nb\n\nc"},
        Case{"nbsp is a plain blank", "a&nbsp;b", "a b"},
        Case{"trailing blanks off each line", "<p>a   </p>   <p>b</p>", "a\n\nb"}),
    [](const testing::TestParamInfo<Case>& param) {
      // GoogleTest accepts only letters, digits and underscores here and needs each name to be
      // unique, so labels must differ in more than punctuation: "pre-x" and "pre x" would both
      // become "pre_x".
      std::string name;
      // The cast is needed because isalnum is undefined for a negative char.
      for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(DecodeEntities, NumericAndNamedReferences) {
  struct Row {
    std::string in, out;
  };
  // A reference may hold at most ten characters between the ampersand and the semicolon:
  // "#000000065" has ten and decodes, one more zero makes eleven and the text stays. Unknown
  // names, surrogates and numbers past 10FFFF also stay as written. The name runs to the next
  // semicolon, so in "&a&lt;" the candidate is "a&lt", which is unknown, and the inner reference
  // is not tried on its own.
  const Row rows[] = {
      {"no references", "no references"},
      {"&lt;&gt;&amp;&quot;&apos;&#39;&nbsp;", "<>&\"'' "},
      {"&LT;", "&LT;"},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#0065;", "A"},
      {"&#x1F600;", "\U0001F600"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#-65;&#x;&#;&#6a;", "&#-65;&#x;&#;&#6a;"},
      {"&;&", "&;&"},
      {"&amp", "&amp"},
      {"&abcdefghij;", "&abcdefghij;"},
      {"&#000000065;", "A"},
      {"&#0000000065;", "&#0000000065;"},
      {"&abcdefghijk;&lt;", "&abcdefghijk;<"},
      {"&a&lt;", "&a&lt;"},
      {"& &lt;", "& &lt;"},
      {"&amp;&lt;", "&<"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_entities(row.in), row.out) << row.in;
}

TEST(Attribute, ReadsOneValue) {
  // No value means that the attribute was not found or could not be read; an empty string means
  // that it is there but empty.
  struct Row {
    std::string text, name;
    std::optional<std::string> value;
  };
  // The name matches in either case, but only at the start or after white space, so "xhref" and
  // "data-href" do not count as "href". A quoted value needs its closing quote and may contain the
  // other kind; an unquoted one ends at a blank or a closing bracket, so "/a>b c" gives "/a".
  const Row rows[] = {
      {"href=\"/a\" class=x", "href", "/a"},
      {"class=x HREF='/B'", "href", "/B"},
      {"data-href=\"/a\" href=/b", "href", "/b"},
      {"xhref=/a", "href", std::nullopt},
      {"href = \"/a\"", "href", std::nullopt},
      {"href=", "href", std::nullopt},
      {"href=\"/a", "href", std::nullopt},
      {"href=\"\"", "href", ""},
      {"href=/a>b c", "href", "/a"},
      {"href=/a&amp;b", "href", "/a&b"},
      {"\u00a0href=/a", "href", "/a"},
      {"alt=\"it's\"", "alt", "it's"},
      {"title=x", "href", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(attribute(row.text, row.name), row.value) << row.text;
}

TEST(PageTitle, FirstTitleTrimmedAndDecoded) {
  EXPECT_EQ(page_title("<TITLE lang=en>\n  A &amp; B \t</Title>"), "A & B");
  EXPECT_EQ(page_title("<body><title>late</title></body>"), "late");
  // A title of blanks alone counts as none, so callers never get an empty string from it.
  EXPECT_EQ(page_title("<title>   </title>"), std::nullopt);
  EXPECT_EQ(page_title("<title>open"), std::nullopt);
  EXPECT_EQ(page_title("<title"), std::nullopt);
  EXPECT_EQ(page_title("no title"), std::nullopt);
  EXPECT_EQ(page_title("<title>one</title><title>two</title>"), "one");
}

TEST(MarkdownBuilder, EnsureBreakCountsExistingLineFeeds) {
  Markdown md;
  // Nothing is added at the very start, which keeps a page from opening with empty lines.
  md.ensure_break(2);
  EXPECT_EQ(md.out, "");
  // Blanks at the end go before the line feeds are counted: "a \t" becomes "a" and then gets its
  // one line feed. Asking for two afterwards adds just the one that is lacking.
  md.out = "a \t";
  md.ensure_break(1);
  EXPECT_EQ(md.out, "a\n");
  md.ensure_break(2);
  EXPECT_EQ(md.out, "a\n\n");
  // The number is a minimum, so asking again, or for fewer, changes nothing.
  md.ensure_break(2);
  md.ensure_break(1);
  EXPECT_EQ(md.out, "a\n\n");
}

TEST(MarkdownBuilder, PushTextCollapsesWhiteSpaceOutsidePre) {
  Markdown md;
  md.push_text("  ");
  EXPECT_EQ(md.out, "");
  md.push_text("a");
  md.push_text("   ");
  EXPECT_EQ(md.out, "a ");
  // The output already ends in a blank, so the leading one here is dropped; the run " \n " shrinks
  // to a single blank, and the last blank stays for whatever text follows.
  md.push_text(" b \n c ");
  EXPECT_EQ(md.out, "a b c ");
  // Appending directly leaves the blank before the line feed in place, as only ensure_break takes
  // it off. The next text loses its leading blank because it starts a line.
  md.out += '\n';
  md.push_text(" d");
  EXPECT_EQ(md.out, "a b c \nd");
  // With a depth above zero blanks and line feeds pass through untouched, yet entities are still
  // decoded.
  md.pre_depth = 1;
  md.push_text("  e &amp;\n");
  EXPECT_EQ(md.out, "a b c \nd  e &\n");
}

}  // namespace
}  // namespace web_fetch
