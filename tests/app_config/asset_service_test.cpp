/*
 * Checks how a request path turns into a response: serve_asset looks for a key in an asset table,
 * falls back to related names and then to the index page, and adds a content security policy to
 * pages. Lists of requests run through check_rows, which compares the body with the file in the
 * table's folder and the policy with one that expected_policy puts together separately. The
 * parameterised tests run on a real and a fixture table, and skip keys that a table not marked as
 * known lacks. Other tests build small or altered tables from raw bytes, or call the content type
 * and percent decoding functions directly.
 */
#include "app_config/asset_service.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include <mutex>
#include <string>
#include <vector>

#include "app_config/internal/asset_format.h"
#include "app_config/internal/csp.h"
#include "base/log.h"
#include "support/app_config/tables.h"

namespace {

using app_config::kContentSecurityPolicy;
using app_config::serve_asset;
using app_config_test::as_text;
using app_config_test::Table;

// Debug lines are on for this test program (read once, on first use).
const bool kDebugOn = [] {
  ::setenv("AMBREL_LOG", "debug", 1);
  // The value itself does not matter: initialising a constant at namespace scope runs the lambda
  // ahead of the tests, so the variable is set before the first log line reads it.
  // FallbacksAreDebugLines depends on that.
  return true;
}();

// The policy a page of `table` must get, built from the settings text by hand: the script-src
// directive with the page's own hashes and then every script hash appended (csp_test checks those
// hashes against openssl); the pages of both tables carry no nonce tokens.
std::string expected_policy(const app_config::AssetSource& assets, std::string_view key) {
  std::string policy(kContentSecurityPolicy);
  // The trailing space keeps the search from stopping at a longer directive name such as
  // script-src-elem.
  const std::size_t at = policy.find("script-src ");
  // This can't be an ASSERT, which returns without a value and so does not compile in a function
  // that returns a string.
  EXPECT_NE(at, std::string::npos);
  // If script-src is the last directive there is no semicolon after it and find gives npos; min
  // then turns that into the end of the text.
  const std::size_t end = std::min(policy.find(';', at), policy.size());
  std::string added;
  // Each hash brings its own leading space, so the joined text fits straight behind the last
  // source. The page's hashes come before the script hashes, and the comparison in check_rows
  // depends on that order.
  for (std::string_view h : assets.page_hashes(key)) added += " " + std::string(h);
  for (std::string_view h : assets.script_hashes()) added += " " + std::string(h);
  policy.insert(end, added);
  return policy;
}

// The key starts with a slash, as in the table, and policy says whether the response must carry a
// policy at all.
struct Row {
  const char* request;
  const char* key;
  const char* content_type;
  bool policy;
};

void check_rows(const Table& t, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // A table marked as known gets no such leniency: a missing key there fails the row.
    if (!t.known && !t.source->contains(row.key)) continue;  // another export: only the keys it has
    SCOPED_TRACE(std::string(t.name) + " table, request \"" + row.request + "\"");
    auto r = serve_asset(*t.source, row.request, kContentSecurityPolicy);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.key, row.key);
    EXPECT_EQ(r.content_type, row.content_type);
    // Has to be an ASSERT, since the next step dereferences the policy. It leaves check_rows, so
    // the rows after a failing one are not run.
    ASSERT_EQ(r.csp.has_value(), row.policy);
    if (row.policy) {
      EXPECT_EQ(*r.csp, expected_policy(*t.source, row.key));
    }
    // The leading slash must go: joining a path with an absolute one discards the left side, so
    // "/index.html" would be looked up at the file system's root instead of in t.dir.
    auto source = app_config_test::read_file(t.dir / std::string(std::string_view(row.key).substr(1)));
    // Comparing inside EXPECT_TRUE keeps whole file bodies, some of them binary, out of the
    // failure message.
    EXPECT_TRUE(as_text(r.body) == source) << "body differs from " << row.key;
  }
}

class ServingTest : public ::testing::TestWithParam<Table> {};

TEST_P(ServingTest, SharedRows) {
  // A path that matches nothing gets the index page with status 200, even when it names a script,
  // and its type is then that of the page. Query and fragment play no part in the lookup, and a
  // missing leading slash is made up for.
  check_rows(GetParam(), {
                             {"/quick-input", "/quick-input.html", "text/html", true},
                             {"/quick-input/", "/quick-input.html", "text/html", true},
                             {"/quick-input?x=1#y", "/quick-input.html", "text/html", true},
                             {"/", "/index.html", "text/html", true},
                             {"", "/index.html", "text/html", true},
                             {"index.html", "/index.html", "text/html", true},
                             {"/no/such", "/index.html", "text/html", true},
                             {"/_next/static/chunks/gone.js", "/index.html", "text/html", true},
                             {"/js/app.js", "/js/app.js", "text/javascript", false},
                             {"/logo.svg", "/logo.svg", "image/svg+xml", false},
                             {"/404.html", "/404.html", "text/html", true},
                             {"/404", "/404.html", "text/html", true},
                         });
}

TEST_P(ServingTest, PageOf404HasItsOwnHashes) {
  const Table& t = GetParam();
  if (!t.known && !t.source->contains("/404.html")) GTEST_SKIP() << "the export has no /404.html";
  auto r = serve_asset(*t.source, "/404.html", kContentSecurityPolicy);
  ASSERT_TRUE(r.csp.has_value());
  auto page = t.source->page_hashes("/404.html");
  ASSERT_FALSE(page.empty());
  auto directives = app_config::parse_csp(*r.csp);
  // The count and the position of script-src belong to the policy text, so adding or moving a
  // directive there means changing this test too. The ASSERT also guards the index below.
  ASSERT_EQ(directives.size(), 13u);
  const auto& src = directives[1].sources;
  ASSERT_EQ(directives[1].name, "script-src");
  std::vector<std::string> expected{"'self'", "'wasm-unsafe-eval'"};
  for (auto h : page) expected.emplace_back(h);
  for (auto h : t.source->script_hashes()) expected.emplace_back(h);
  EXPECT_EQ(src, expected);
  auto index = serve_asset(*t.source, "/", kContentSecurityPolicy);
  // Script hashes are the same for all pages of a table, so the two policies can differ only
  // through the page hashes.
  EXPECT_NE(index.csp, r.csp) << "the index page has other page hashes";
}

TEST_P(ServingTest, WithoutPolicyPagesHaveNoHeader) {
  if (!GetParam().known && !GetParam().source->contains("/quick-input.html")) GTEST_SKIP();
  // With nullopt as policy there is no text to add hashes to, so even a page that has hashes goes
  // out without one.
  auto r = serve_asset(*GetParam().source, "/quick-input", std::nullopt);
  EXPECT_EQ(r.key, "/quick-input.html");
  EXPECT_FALSE(r.csp.has_value());
}

TEST_P(ServingTest, FallbacksAreDebugLines) {
  // Capturing has to begin before the request, or the fallback lines are missed.
  base::LogCapture captured;
  auto r = serve_asset(*GetParam().source, "/_next/static/chunks/gone.js", kContentSecurityPolicy);
  EXPECT_EQ(r.key, "/index.html");
  // Four names are tried, so there are three lines, each naming the next candidate without its
  // leading slash: the path itself, then with ".html", then with "/index.html", and last the index
  // page. Any additional captured line fails the comparison.
  EXPECT_EQ(
      captured.lines(),
      (std::vector<std::string>{
          "[assets] Asset `_next/static/chunks/gone.js` not found; fallback to _next/static/chunks/gone.js.html",
          "[assets] Asset `_next/static/chunks/gone.js` not found; fallback to _next/static/chunks/gone.js/index.html",
          "[assets] Asset `_next/static/chunks/gone.js` not found; fallback to index.html"}));
}

// The lambda turns the table's name into the test's suffix, so names must be unique and made of
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Tables, ServingTest,
                         ::testing::Values(app_config_test::real_table(), app_config_test::fixture_table()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ServingFixtureTest, FixtureRows) {
  // Escapes are decoded before the lookup: %2D is "-" and %64 is "d", so "/%64ocs" finds the same
  // page as "/docs". That page is reached through the "/index.html" fallback.
  check_rows(
      app_config_test::fixture_table(),
      {
          {"/pdfjs/cmaps/UniJIS%2DUTF16%2DH.bcmap?v=1#x", "/pdfjs/cmaps/UniJIS-UTF16-H.bcmap",
           "application/octet-stream", false},
          {"/pdfjs/cmaps/UniJIS-UTF16-H.bcmap", "/pdfjs/cmaps/UniJIS-UTF16-H.bcmap", "application/octet-stream", false},
          {"/pdfjs/wasm/openjpeg.mjs", "/pdfjs/wasm/openjpeg.mjs", "text/javascript", false},
          {"/_next/static/chunks/main-4f2a.js", "/_next/static/chunks/main-4f2a.js", "text/javascript", false},
          {"/styles/app.css", "/styles/app.css", "text/css", false},
          {"/data/items.json", "/data/items.json", "application/json", false},
          {"/data/long.txt", "/data/long.txt", "text/plain", false},
          {"/data/random.bin", "/data/random.bin", "application/octet-stream", false},
          {"/images/pixel.png", "/images/pixel.png", "image/png", false},
          {"/docs", "/docs/index.html", "text/html", true},
          {"/docs/", "/docs/index.html", "text/html", true},
          {"/%64ocs", "/docs/index.html", "text/html", true},
      });
}

TEST(ServingFixtureTest, EmptyTableServesNotFound) {
  // The smallest blob that from_blob accepts here: a header of zeros with just the magic and the
  // total size filled in, so the table has no entries.
  std::vector<std::uint8_t> blob(app_config::asset_format::kHeaderSize, 0);
  std::copy(app_config::asset_format::kMagic.begin(), app_config::asset_format::kMagic.end(), blob.begin());
  // Only the first byte of the size field is written, which holds as long as kHeaderSize is below
  // 256.
  blob[app_config::asset_format::kBlobSizeAt] = static_cast<std::uint8_t>(blob.size());
  auto table = app_config::AssetSource::from_blob(blob);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_FALSE(table->get("/index.html").has_value());
  EXPECT_TRUE(table->policy_hashes("/index.html").empty());
  // The last fallback is an ordinary lookup too, so without an index page even "/" ends in 404.
  EXPECT_EQ(serve_asset(*table, "/", kContentSecurityPolicy).status, 404);
}

TEST(ServingFixtureTest, NotFoundWithoutIndex) {
  // A table without "/index.html": a copy of the fixture blob whose index key is renamed.
  const auto& fixture = app_config_test::fixture_assets();
  // The fixture is shared with other tests, so the change is made to a copy.
  std::vector<std::uint8_t> copy(fixture.blob().begin(), fixture.blob().end());
  for (std::size_t slot = 0; slot < fixture.size(); ++slot) {
    // The entry's key points into the blob, so subtracting the blob's start gives its offset, and
    // adding 1 skips the slash. "/index.html" becomes "/Xndex.html", with the length unchanged so
    // that the other entries stay where they are.
    auto e = fixture.entry(slot);
    if (e.key == "/index.html")
      copy[static_cast<std::size_t>(e.key.data() - reinterpret_cast<const char*>(fixture.blob().data())) + 1] = 'X';
  }
  auto table = app_config::AssetSource::from_blob(copy);
  ASSERT_TRUE(table);
  auto r = serve_asset(*table, "/nothing", kContentSecurityPolicy);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.key.empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.csp.has_value());
  // The ".html" fallback comes before the index page, so this request does not need the renamed
  // key.
  EXPECT_EQ(serve_asset(*table, "/quick-input", kContentSecurityPolicy).status, 200);
}

// A literal passed directly ends at its first zero byte, so signatures containing zeros are given
// below with an explicit length. "none" stands for an empty result.
std::string_view sniff(std::string_view bytes) {
  auto r = app_config::sniff_content_type({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return r ? *r : "none";
}

TEST(ContentTypeTest, SnifferKnowsHtmlAndCommonSignatures) {
  EXPECT_EQ(sniff("<!DOCTYPE html><html>"), "text/html");
  EXPECT_EQ(sniff("  \n<!doctype HTML>"), "text/html");
  EXPECT_EQ(sniff("\xEF\xBB\xBF<html lang=\"de\">"), "text/html");
  EXPECT_EQ(sniff("<html>"), "text/html");
  EXPECT_EQ(sniff("<p>x"), "text/html");
  EXPECT_EQ(sniff("<!-- c -->"), "text/html");
  // A tag counts only if its name ends there: "<p>" is HTML, but "<pre>" and "<htmlx>" merely
  // begin like known tags.
  EXPECT_EQ(sniff("<pre>"), "none");
  EXPECT_EQ(sniff("<htmlx>"), "none");
  EXPECT_EQ(sniff("<?xml version=\"1.0\"?>"), "text/xml");
  EXPECT_EQ(sniff("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(sniff("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(sniff("GIF89a"), "image/gif");
  EXPECT_EQ(sniff(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff("wOF2...."), "font/woff2");
  EXPECT_EQ(sniff("wOFF...."), "font/woff");
  EXPECT_EQ(sniff(std::string_view("\0\x01\0\0\0\x10", 6)), "font/ttf");
  EXPECT_EQ(sniff(std::string_view("\0asm\x01\0\0\0", 8)), "application/wasm");
  EXPECT_EQ(sniff("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(sniff("PK\x03\x04"), "application/zip");
  // The literal is split because a hex escape takes in all hex digits that follow: joined up, the
  // "f" of "ftyp" would become part of \x18.
  EXPECT_EQ(sniff(std::string_view("\0\0\0\x18"
                                   "ftypmp42",
                                   12)),
            "video/mp4");
  EXPECT_EQ(sniff(std::string_view("\0\0\x01\0\x01\0", 6)), "image/vnd.microsoft.icon");
  // The text starts with "BM" like a bitmap file, so those two letters alone must not decide the
  // type.
  EXPECT_EQ(sniff("BMW ist eine Automarke, kein Bild."), "none");
  EXPECT_EQ(sniff("console.log(1)"), "none");
  EXPECT_EQ(sniff(""), "none");
}

TEST(ContentTypeTest, ExtensionsDecideWhenSniffingGivesNothing) {
  auto type = [](std::string_view body, std::string_view path) {
    return app_config::content_type({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, path);
  };
  EXPECT_EQ(type("a{}", "a.css"), "text/css");
  EXPECT_EQ(type("a{}", "a.less"), "text/css");
  EXPECT_EQ(type("a{}", "a.sass"), "text/css");
  EXPECT_EQ(type("a{}", "a.styl"), "text/css");
  EXPECT_EQ(type("a,b", "a.csv"), "text/csv");
  EXPECT_EQ(type("x", "a.html"), "text/html");
  EXPECT_EQ(type("x", "favicon.ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(type("x", "a.js"), "text/javascript");
  EXPECT_EQ(type("x", "a.mjs"), "text/javascript");
  EXPECT_EQ(type("{}", "a.json"), "application/json");
  EXPECT_EQ(type("{}", "a.jsonld"), "application/ld+json");
  EXPECT_EQ(type("x", "a.mp4"), "video/mp4");
  EXPECT_EQ(type("x", "a.bin"), "application/octet-stream");
  EXPECT_EQ(type("x", "a.rtf"), "application/rtf");
  EXPECT_EQ(type("x", "a.svg"), "image/svg+xml");
  // Sniffing finds XML here, as the sniffer test shows, but the .svg extension has to win over
  // that general type.
  EXPECT_EQ(type("<?xml version=\"1.0\"?><svg/>", "a.svg"), "image/svg+xml");
  EXPECT_EQ(type("x", "a.txt"), "text/plain");
  EXPECT_EQ(type("x", "a.unknown"), "application/octet-stream");
  EXPECT_EQ(type("x", "quick-input"), "application/octet-stream");
  EXPECT_EQ(type("<!DOCTYPE html>", "quick-input"), "text/html");
  // HTML found in the body beats the extension, so a page sent in place of a missing script is not
  // labelled as JavaScript.
  EXPECT_EQ(type("<!DOCTYPE html>", "gone.js"), "text/html");
  // Only a dot in the last path segment starts an extension; the one in "dir.d" does not count.
  EXPECT_EQ(type("x", "dir.d/file"), "application/octet-stream");
}

TEST(PercentDecodeTest, DecodesLossily) {
  // Hex digits are accepted in either case, and %2f becomes a real slash, so decoding can add path
  // segments.
  EXPECT_EQ(app_config::percent_decode_lossy("/a%2Db%2fc"), "/a-b/c");
  EXPECT_EQ(app_config::percent_decode_lossy("/%C3%A4"), "/\xC3\xA4");
  // A lone 0xFF is not valid UTF-8 and is replaced by U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(app_config::percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");
  // Escapes with wrong digits or cut off at the end stay as they are, so decoding never fails on
  // them.
  EXPECT_EQ(app_config::percent_decode_lossy("/%zz%4"), "/%zz%4");
  EXPECT_EQ(app_config::percent_decode_lossy("%"), "%");
}

}  // namespace
