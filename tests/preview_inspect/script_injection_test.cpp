// Where the page scripts go into a document and what the inserted elements hold.
#include "preview_inspect/internal/script_injection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview_inspect {
namespace {

// The document with "|" where the head block goes.
std::string marked(const std::string& document) {
  // The position is computed from the untouched document while the insert changes only this copy,
  // so the marker can't shift the result it shows.
  std::string out = document;
  return out.insert(script_insertion_point(document), "|");
}

// The rows show a candidate that moves forward as the scan reads: document start, then after a
// byte order mark, after the doctype, after the html tag, and at last after the head tag, where it
// ends. In the first row it passes the doctype and the html tag and stops behind "<head>". An
// element such as "<p>", "<header>" or "<body>" ends the search and leaves the candidate where it
// was, while plain text, as in "hello <html><head>", doesn't.
TEST(ScriptInjection, InsertionTable) {
  // Three bytes that must stay first in the document, so even an otherwise empty one gets its
  // scripts at offset 3 and not at 0.
  const std::string bom = "\xEF\xBB\xBF";
  // Several rows turn on where a tag ends. A ">" inside a quoted attribute value doesn't close the
  // tag, but a quote in the middle of an unquoted value, as in title=a"b>c, opens nothing, so the
  // first ">" closes it. A tag or comment that never closes doesn't count, and the candidate
  // before it stands.
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\">",
       "<!DOCTYPE html><html lang=\"de\"><head>|<meta charset=\"utf-8\">"},
      {"<HEAD data-x='a>b'><title>t</title>", "<HEAD data-x='a>b'>|<title>t</title>"},
      {"<p class=x \"a>b\">text</p>", "|<p class=x \"a>b\">text</p>"},
      {"<!DOCTYPE html><html><body>x</body></html>", "<!DOCTYPE html><html>|<body>x</body></html>"},
      {"<!-- note --><!DOCTYPE html><title>t</title>", "<!-- note --><!DOCTYPE html>|<title>t</title>"},
      {"hello <html><head><title>", "hello <html><head>|<title>"},
      {"<header>x</header><head>", "|<header>x</header><head>"},
      {"<!DOCTYPE html><html-abc><head>", "<!DOCTYPE html>|<html-abc><head>"},
      {bom + "plain text", bom + "|plain text"},
      {bom, bom + "|"},
      {"", "|"},
      {"\t\n <?xml version=\"1.0\"?>\n<!DOCTYPE html>\n<body>",
       "\t\n <?xml version=\"1.0\"?>\n<!DOCTYPE html>|\n<body>"},
      // Vertical tab is not prolog white space; text after it keeps the candidate where it was.
      {"<!DOCTYPE html>\v<!-- c -->x", "<!DOCTYPE html>|\v<!-- c -->x"},
      {"<html><html lang=x><body>", "<html>|<html lang=x><body>"},
      {"<html></html><head>", "<html></html><head>|"},
      {"<!DOCTYPE html><html><head", "<!DOCTYPE html><html>|<head"},
      {"<!DOCTYPE html><!-- unclosed", "<!DOCTYPE html>|<!-- unclosed"},
      {"<!--x", "|<!--x"},
      {"<!-- --><a href=\"x\">", "<!-- -->|<a href=\"x\">"},
      {"<1 and <html><head>", "<1 and <html><head>|"},
      {"<head title=a\"b>c\">", "<head title=a\"b>|c\">"},
      {"<head title = 'x>y'>", "<head title = 'x>y'>|"},
      {"<head a='1''>'>", "<head a='1''>|'>"},
      {"<html x='unclosed><head>", "|<html x='unclosed><head>"},
      {"<!DOCTYPE html>", "<!DOCTYPE html>|"},
      {"</div><!DOCTYPE html><head>", "</div><!DOCTYPE html><head>|"},
  };
  // The raw document is the failure message, since the rows carry no names.
  for (const auto& [document, expected] : cases) EXPECT_EQ(marked(document), expected) << document;
}

// The limit of 65536 bytes bounds the work on large documents. Reaching it is no error: the best
// candidate found so far is returned.
TEST(ScriptInjection, ScanStopsAt64KiB) {
  // Behind the 6 bytes of "<html>", these 65516 spaces put the next tag at offset 65522, which is
  // 14 bytes before the limit.
  const std::string pad(65536 - 20, ' ');
  // The comment ends past the limit: the scan stops, the candidate stays after the doctype.
  const std::string comment = "<!DOCTYPE html><!--" + std::string(65536, 'x') + "--><head>";
  // 15 is the length of "<!DOCTYPE html>".
  EXPECT_EQ(script_insertion_point(comment), 15U);
  // A head tag that starts before the limit but ends after it is not found.
  const std::string head_late = "<html>" + pad + "<head data-long=\"" + std::string(100, 'y') + "\">";
  // The head tag is 119 bytes long and runs from 65522 to 65641, past the limit, so the place
  // after "<html>" stays.
  EXPECT_EQ(script_insertion_point(head_late), 6U);
  // The whole head tag before the limit is found.
  const std::string head_in = "<html>" + std::string(65536 - 20, 'z') + "<head>" + std::string(1000, 'w');
  // Here the tag ends at 65528, 8 bytes before the limit. What follows it may run past the limit,
  // because the scan has its answer by then.
  EXPECT_EQ(script_insertion_point(head_in), 6 + (65536 - 20) + 6U);
}

// The endpoint and the navigation parameter each stand twice in their script, and so does the
// origins marker in the bridge. This lets the tests tell a replacement of every occurrence from a
// replacement of the first alone.
constexpr PageScripts kFixture{
    .console_recorder = "/* to __ZORV_CONSOLE_ENDPOINT__ */ var E = '__ZORV_CONSOLE_ENDPOINT__';",
    .agent_bridge = "var A = /*zorv-host-origins*/ []; var B = /*zorv-host-origins*/ [];",
    .element_inspector = "var I = /*zorv-host-origins*/ [];",
    .cookie_shim = "var COOKIES;",
    .nav_token_strip = "// __ZORV_NAV_PARAM__\nvar P = '__ZORV_NAV_PARAM__=';",
};

// The endpoint is replaced in both places, but the origins marker only once per script, so the
// second one in the bridge must survive. The recorder and the bridge go in behind the head tag,
// while the inspector is appended after the whole document.
TEST(ScriptInjection, ElementsAndPlaceholders) {
  const std::string got = inject_scripts(kFixture, "<html><head><title>T</title></head></html>",
                                         "/0123abcd/__zorv-preview-console/tab-1", host_origins(std::nullopt), false);
  EXPECT_EQ(got,
            "<html><head>"
            "\n<script>/*zorv-preview-console*/\n"
            "/* to /0123abcd/__zorv-preview-console/tab-1 */ var E = '/0123abcd/__zorv-preview-console/tab-1';"
            "\n</script>\n"
            "\n<script>/*zorv-preview-agent*/\n"
            "var A = [\"ambrel://localhost\",\"http://ambrel.localhost\",\"https://ambrel.localhost\"]; "
            "var B = /*zorv-host-origins*/ [];"
            "\n</script>\n"
            "<title>T</title></head></html>"
            "\n<script>/*zorv-inspector*/\n"
            "var I = [\"ambrel://localhost\",\"http://ambrel.localhost\",\"https://ambrel.localhost\"];"
            "\n</script>\n");
}

// With the last argument true, the cookie shim and the parameter script share one element, joined
// by a line break, ahead of the recorder. Missing origins are written as null, which differs from
// an empty list. In an empty document the head block and the appended inspector simply follow each
// other.
TEST(ScriptInjection, NetworkShimsComeFirstAndOriginsMayBeNull) {
  const std::string got = inject_scripts(kFixture, "", "/t/__zorv-preview-console", std::nullopt, true);
  EXPECT_EQ(got,
            "\n<script>/*zorv-preview-nav*/\n"
            "var COOKIES;\n// __zorv_nav\nvar P = '__zorv_nav=';"
            "\n</script>\n"
            "\n<script>/*zorv-preview-console*/\n"
            "/* to /t/__zorv-preview-console */ var E = '/t/__zorv-preview-console';"
            "\n</script>\n"
            "\n<script>/*zorv-preview-agent*/\n"
            "var A = null; var B = /*zorv-host-origins*/ [];"
            "\n</script>\n"
            "\n<script>/*zorv-inspector*/\n"
            "var I = null;"
            "\n</script>\n");
}

// A build whose front end is served from the development URL answers that front end's pages too,
// and only them; every other build answers the app's own origins alone.
TEST(ScriptInjection, TheDevelopmentFrontEndIsAHostOnlyWhereTheBuildServesItsFrontEndFromThere) {
  // The brackets are left out so that both rows can build their list from this text.
  const std::string ours = R"("ambrel://localhost","http://ambrel.localhost","https://ambrel.localhost")";
  struct Case {
    std::optional<std::string_view> dev_front_end;
    std::string written;
  };
  const Case cases[] = {{std::nullopt, "[" + ours + "]"},
                        {"http://localhost:3030", "[" + ours + R"(,"http://localhost:3030"])"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The document can be empty because only the two origin variables matter here.
    const std::string got =
        inject_scripts(kFixture, "", "/t/__zorv-preview-console", host_origins(c.dev_front_end), false);
    // The brackets and the semicolon are part of the search text, so an extra origin in the list
    // makes it fail.
    EXPECT_NE(got.find("var A = " + c.written + ";"), std::string::npos) << got;
    EXPECT_NE(got.find("var I = " + c.written + ";"), std::string::npos) << got;
  }
  // This build's own list.
  std::vector<std::string> built = {"ambrel://localhost", "http://ambrel.localhost", "https://ambrel.localhost"};
  // The flag belongs to the build of the test, so the same test holds for both kinds of build. The
  // development URL comes last, as in the table above.
  if (AMBREL_TEST_FRONTEND_FROM_DEV_URL) built.emplace_back("http://localhost:3030");
  EXPECT_EQ(app_host_origins(), built);
}

TEST(ScriptInjection, BytesOutsideTheBlocksAreCopiedUnchanged) {
  std::string document = "<html><head>\xff\xfe\0tail";
  // The length of 2 carries the NUL byte into the document; a constructor given only the pointer
  // would stop in front of it.
  document += std::string("\0\x80", 2);
  const std::string got = inject_preview_scripts(document, "/x/__zorv-preview-console/default", true, false);
  const std::size_t head = got.find("\n<script>/*zorv-preview-console*/");
  // 12 is the length of "<html><head>", so the block starts directly behind the head tag.
  ASSERT_EQ(head, 12U);
  // The search for the closing tag starts at the agent's marker, or the recorder's closing tag
  // would be found first. 11 is the length of the closing text with its two line breaks.
  const std::size_t after_agent = got.find("\n</script>\n", got.find("/*zorv-preview-agent*/")) + 11;
  const std::size_t inspector = got.find("\n<script>/*zorv-inspector*/");
  EXPECT_EQ(got.substr(after_agent, inspector - after_agent), document.substr(12));
}

// Runs the built-in scripts instead of the fixture, so a placeholder renamed on one side only
// shows up here.
TEST(ScriptInjection, BuiltinScriptsLeaveNoPlaceholder) {
  const std::string endpoint = "/0123456789abcdef0123456789abcdef/__zorv-preview-console/tab-1_A";
  const std::string got =
      inject_preview_scripts("<!DOCTYPE html><html><head></head><body></body></html>", endpoint, true, true);
  for (const std::string_view placeholder : {"__ZORV_CONSOLE_ENDPOINT__", "__ZORV_NAV_PARAM__"})
    EXPECT_EQ(got.find(placeholder), std::string::npos) << placeholder;
  std::size_t endpoints = 0;
  // Moving on by one byte after each hit ends the loop once find returns npos.
  for (auto at = got.find(endpoint); at != std::string::npos; at = got.find(endpoint, at + 1)) ++endpoints;
  EXPECT_EQ(endpoints, 2U);  // the recorder's comment and its variable
  // Both branches supply the closing bracket, so the text matches the complete list of this build.
  const std::string origins =
      std::string(R"(["ambrel://localhost","http://ambrel.localhost","https://ambrel.localhost")") +
      (AMBREL_TEST_FRONTEND_FROM_DEV_URL ? R"(,"http://localhost:3030"])" : "]");
  const std::size_t agent = got.find("/*zorv-preview-agent*/");
  const std::size_t inspector = got.find("/*zorv-inspector*/");
  // Without a marker the position would be npos, and the substr calls below would throw instead of
  // reporting a plain failure.
  ASSERT_NE(agent, std::string::npos);
  ASSERT_NE(inspector, std::string::npos);
  // Cutting at the inspector's marker makes each of the two scripts prove its own list; a single
  // search over the whole text would pass with one of them.
  EXPECT_NE(got.substr(agent, inspector - agent).find(origins), std::string::npos);
  EXPECT_NE(got.substr(inspector).find(origins), std::string::npos);
  // Order of the head block: nav, console, agent, right after <head>.
  const std::size_t nav = got.find("/*zorv-preview-nav*/");
  const std::size_t console = got.find("/*zorv-preview-console*/");
  // Equality rather than an order check: nothing may stand between the head tag and the first
  // script element.
  EXPECT_EQ(nav, std::string("<!DOCTYPE html><html><head>\n<script>").size());
  EXPECT_LT(nav, console);
  EXPECT_LT(console, agent);
  EXPECT_GT(inspector, got.find("</html>"));
}

}  // namespace
}  // namespace preview_inspect
