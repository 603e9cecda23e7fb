// The page fetch against a real loopback server: redirects, content kinds, the limits, the pinned
// address and the app's own ports.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/line_child.h"
#include "web_fetch/own_ports.h"
#include "web_fetch/web_fetch.h"

namespace {

// Fetches pages from a local Python server through fetch_blocking and checks the outcome's fields
// or the exact error sentence. One server process serves the whole fixture; its paths and query
// parameters choose the type, body, length, status or redirect of each answer. Two tests pass a
// resolver of their own, to control which address a name leads to without real DNS. Registered
// ports are state shared by the process, so the test that adds them takes them out again before it
// asserts.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(WEB_FETCH_GOLDEN) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Fetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once and shared by the tests of the fixture, which therefore must not change it for
    // one another.
    server_ = new test_support::LineChild(
        {"/usr/bin/python3", std::string(WEB_FETCH_TEST_DIR) + "/fetch_server.py", WEB_FETCH_GOLDEN});
    // The server reports its port on its first line, and requests can only be built after that.
    // line() is called again for the number, so it has to return the same line each time.
    ASSERT_TRUE(server_->line().starts_with("PORT ")) << server_->line();
    // Skips the five characters of "PORT ": "PORT 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(server_->line().substr(5)));
  }
  // Deleting null does nothing, so this also holds when the server was never created.
  static void TearDownTestSuite() { delete server_; }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  static std::string url(const std::string& path) { return origin() + path; }

  static base::Result<web_fetch::FetchUrlOutcome> fetch(const std::string& text,
                                                        std::uint32_t max = web_fetch::kDefaultMaxChars) {
    // No resolver is passed, so these requests use the built-in lookup.
    return web_fetch::fetch_blocking(text, max);
  }

  static test_support::LineChild* server_;
  static std::uint16_t port_;
};
test_support::LineChild* Fetch::server_ = nullptr;
std::uint16_t Fetch::port_ = 0;

TEST_F(Fetch, AnHtmlPageComesAsMarkdownUnderItsTitle) {
  // White space around the URL goes, Unicode's included.
  auto got = fetch("\u00a0 " + url("/file?name=page.html&type=text/HTML;%20charset=UTF-8") + "\t\u3000");
  ASSERT_TRUE(got) << got.error();
  // The URL comes back trimmed but otherwise as it was written, its upper-case letters and escapes
  // included.
  EXPECT_EQ(got->url, url("/file?name=page.html&type=text/HTML;%20charset=UTF-8"));
  EXPECT_EQ(got->status, 200);
  // The type is lower-cased with its parameters; the server was asked for text/HTML and UTF-8.
  EXPECT_EQ(got->content_type, "text/html; charset=utf-8");
  std::string markdown = golden("page.md");
  while (markdown.ends_with('\n')) markdown.pop_back();
  // The title becomes a first-level heading, then a blank line, then the converted page, whose
  // trailing line breaks are dropped.
  EXPECT_EQ(got->content, "# Release notes & more\n\n" + markdown);
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->redirect_to, std::nullopt);

  // Markdown that begins with a heading gets no second one.
  auto headed =
      fetch(url("/typed?type=text/html&body=%3Chead%3E%3Ctitle%3ET%3C/title%3E%3C/head%3E%3Ch1%3EOwn%3C/h1%3E"));
  ASSERT_TRUE(headed) << headed.error();
  // The page has the title "T" and an h1 "Own"; the heading wins and the title is left out.
  EXPECT_EQ(headed->content, "# Own");
  auto only_title = fetch(
      url("/typed?type=text/html&body=%3Chead%3E%3Ctitle%3ET%3C/title%3E%3C/head%3E%3Cscript%3Ex()%3C/script%3E"));
  ASSERT_TRUE(only_title) << only_title.error();
  // A script contributes no text, so only the title's heading and its blank line remain.
  EXPECT_EQ(only_title->content, "# T\n\n");
}

TEST_F(Fetch, TheKindOfContentFollowsItsTypeOrItsFirstBytes) {
  struct Case {
    std::string path;
    // An empty optional means the fetch must fail; such a row needs a type, because the expected
    // error quotes it.
    std::optional<std::string> content;  // none: refused as not text
    // None when the answer has no type, which is not the same as a type that is empty.
    std::optional<std::string> type;
  };
  // Without a type the first bytes decide: white space is skipped and the doctype matches in any
  // case, while a bare <p> stays plain text. With a type, the +xml and +json endings count as
  // text, xhtml is converted like HTML, and image/png is refused even though its body is a
  // readable "x".
  const Case cases[] = {
      {"/typed?type=-&body=%20%0A%3C!DOCTYPE%20HTML%3E%3Cp%3Ea%20%3Cb%3Eb%3C/b%3E", "a **b**", std::nullopt},
      {"/typed?type=-&body=%3Cp%3Eplain%3C/p%3E", "<p>plain</p>", std::nullopt},
      {"/typed?type=&body=%3Cp%3Eplain%3C/p%3E", "<p>plain</p>", ""},
      {"/binary", "\xEF\xBF\xBDPNG\r\n\x1a\n\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
      {"/typed?type=application/xhtml%2Bxml&body=%3Cem%3Ex%3C/em%3E", "_x_", "application/xhtml+xml"},
      {"/typed?type=application/ld%2Bjson;%20charset=utf-8&body=%3Cem%3E", "<em>",
       "application/ld+json; charset=utf-8"},
      {"/typed?type=text/csv&body=a,b", "a,b", "text/csv"},
      {"/typed?type=image/svg%2Bxml&body=%3Csvg/%3E", "<svg/>", "image/svg+xml"},
      {"/typed?type=Application/YAML&body=a:%201", "a: 1", "application/yaml"},
      {"/typed?type=text/javascript&body=x()", "x()", "text/javascript"},
      {"/typed?type=application/javascript&body=x()", "x()", "application/javascript"},
      {"/typed?type=application/octet-stream&body=x", std::nullopt, "application/octet-stream"},
      {"/typed?type=image/png&body=x", std::nullopt, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch(url(c.path));
    if (!c.content) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), url(c.path) + " answered with " + *c.type + ", which is not text, so nothing is shown.");
      // A refused fetch has no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->content, *c.content);
    EXPECT_EQ(got->content_type, c.type);
  }
}

TEST_F(Fetch, TheTextIsCutToMaxCharsAndTheBodyToItsLimit) {
  struct Case {
    // Bytes the server sends, then the character limit asked for, then the expected length, cut
    // mark and total.
    std::size_t bytes;
    std::uint32_t max;
    std::size_t content;
    bool truncated;
    std::size_t total;
  };
  // The total counts the text before the character cut: 11 characters with a limit of 10 give 10
  // and a total of 11. It cannot pass the body limit, so one byte more than kMaxBody still gives
  // kMaxBody.
  const Case cases[] = {
      {10, 10, 10, false, 10},
      {11, 10, 10, true, 11},
      {5, 1, 1, true, 5},
      {web_fetch::kMaxBody, web_fetch::kMostMaxChars, web_fetch::kMostMaxChars, true, web_fetch::kMaxBody},
      {web_fetch::kMaxBody + 1, web_fetch::kMostMaxChars, web_fetch::kMostMaxChars, true, web_fetch::kMaxBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto got = fetch(url("/chars?n=" + std::to_string(c.bytes)), c.max);
    ASSERT_TRUE(got) << got.error();
    // size() counts bytes, which equals characters here because the served text has one byte for
    // each.
    EXPECT_EQ(got->content.size(), c.content);
    EXPECT_EQ(got->truncated, c.truncated);
    EXPECT_EQ(got->total_chars, c.total);
  }
  // Past the body limit the page is cut even when its text is short.
  for (const auto& [bytes, truncated] :
       {std::pair{web_fetch::kMaxBody, false}, std::pair{web_fetch::kMaxBody + 1, true}}) {
    // The body is long but its text is only "hi", so the character limit plays no part and the
    // mark can come only from the body limit.
    auto got = fetch(url("/scripted?n=" + std::to_string(bytes)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->content, "hi");
    EXPECT_EQ(got->truncated, truncated) << bytes;
  }
  // A body of exactly the limit is whole: only the character cut marks it.
  auto whole = fetch(url("/chars?n=" + std::to_string(web_fetch::kMaxBody)), web_fetch::kMostMaxChars);
  auto over = fetch(url("/chars?n=" + std::to_string(web_fetch::kMaxBody + 1)), web_fetch::kMostMaxChars);
  ASSERT_TRUE(whole && over);
  EXPECT_EQ(whole->total_chars, over->total_chars) << "the byte past the limit is not read into the text";

  // The default is 50,000. Zero is raised to 1, so a fetch can always return something, and larger
  // wishes are lowered to 100,000.
  EXPECT_EQ(web_fetch::effective_max_chars(std::nullopt), 50'000u);
  EXPECT_EQ(web_fetch::effective_max_chars(0), 1u);
  EXPECT_EQ(web_fetch::effective_max_chars(250'000), 100'000u);
}

TEST_F(Fetch, SameOriginRedirectsAreFollowedAndOthersHandedBack) {
  // Five redirects, from n=5 down to n=0, are the most that are followed; the outcome carries the
  // last URL, not the one asked for.
  auto chain = fetch(url("/chain?n=5"));
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->url, url("/chain?n=0"));
  EXPECT_EQ(chain->status, 200);
  EXPECT_EQ(chain->content, R"({"cookie": null})") << "no cookie is kept between hops";

  // The sixth redirect is the one refused, and the error names its target, n=0, which is never
  // requested.
  auto too_many = fetch(url("/chain?n=6"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), url("/chain?n=0") + " redirected more than 5 times.");

  // The origin is scheme, host and port together: one target differs only in its port, the other
  // only in its scheme. Neither is contacted, so nothing has to listen there.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/x";
  const std::string https = "https://127.0.0.1:" + std::to_string(port_) + "/x";
  for (const auto& [target, code] : {std::pair{other_port, 301}, std::pair{https, 302}}) {
    const std::string from = url("/redirect?to=" + target + "&code=" + std::to_string(code));
    auto away = fetch(from);
    // A redirect to another origin is a success with the original URL, the 3xx status, no content
    // and the target, so the caller decides whether to go on.
    ASSERT_TRUE(away) << away.error();
    EXPECT_EQ(away->url, from);
    EXPECT_EQ(away->status, code);
    EXPECT_EQ(away->content_type, std::nullopt);
    EXPECT_EQ(away->content, "");
    EXPECT_EQ(away->total_chars, 0u);
    EXPECT_EQ(away->redirect_to, target);
  }

  // A 3xx answer without a target can be neither followed nor handed back, so it is an error.
  auto no_location = fetch(url("/redirect?code=304"));
  ASSERT_FALSE(no_location);
  EXPECT_EQ(no_location.error(), url("/redirect?code=304") + " answered 304 Not Modified without a Location.");
  auto bad_location = fetch(url("/redirect?to=http://%5B::1/"));
  ASSERT_FALSE(bad_location);
  EXPECT_TRUE(bad_location.error().starts_with(url("/redirect?to=http://%5B::1/") + " redirected to an invalid URL: "))
      << bad_location.error();
}

TEST_F(Fetch, ErrorStatusesAreContentAndRefusalsAreSentences) {
  auto missing = fetch(url("/status?code=404"));
  // An HTTP error status is no failed fetch: the caller gets the status and the page's text.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->content, "status 404");

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"not a url", "Not a valid URL: invalid URL: not a url"},
      {"ftp://127.0.0.1/", "Only http and https URLs can be fetched."},
      {"http://user@127.0.0.1/", "URLs with a user name or password are not fetched."},
      {"http://:secret@127.0.0.1/", "URLs with a user name or password are not fetched."},
      {"http://8.8.8.8/",
       "fetchUrl only reaches this device and the company network (localhost, private and link-local addresses, "
       "intranet names). This address is on the public internet, so it was not fetched. Use the webscrape tool for "
       "public pages; do not fetch it another way."},
      {"http://169.254.169.254/latest/meta-data/",
       "fetchUrl only reaches this device and the company network (localhost, private and link-local addresses, "
       "intranet names). This address is on the public internet, so it was not fetched. Use the webscrape tool for "
       "public pages; do not fetch it another way."},
      {"http://0.0.0.0:8080/", "0.0.0.0 resolves to an unspecified address."},
      {"http://[::]:8080/", "[::] resolves to an unspecified address."},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
  // User information that is present but empty is no user name.
  auto empty_userinfo = fetch("http://@127.0.0.1:" + std::to_string(port_) + "/status?code=200");
  ASSERT_TRUE(empty_userinfo) << empty_userinfo.error();
  EXPECT_EQ(empty_userinfo->status, 200);

  // A refused connection, unlike an error status, makes the fetch fail. The end of the message is
  // left open because it comes from below.
  auto closed = fetch("http://127.0.0.1:1/");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("The request to http://127.0.0.1:1/ failed: ")) << closed.error();
}

TEST_F(Fetch, ANameGoesToTheAddressThatWasChecked) {
  // The name resolves (once, here) to loopback; no other lookup could send the request elsewhere.
  int lookups = 0;
  const web_fetch::Resolver once = [&](const std::string& host,
                                       std::uint16_t port) -> base::Result<std::vector<web_fetch::SocketAddress>> {
    // Counted, so that a second lookup shows up; the address checked has to be the one connected
    // to.
    ++lookups;
    if (host != "intranet.test") return base::fail("unexpected lookup of " + host);
    return std::vector{web_fetch::SocketAddress{web_fetch::Ipv4{127, 0, 0, 1}, port}};
  };
  // Names under .test are reserved and do not exist in public DNS, so the page can be reached only
  // through the resolver above.
  const std::string page = "http://intranet.test:" + std::to_string(port_) + "/echo";
  auto got = web_fetch::fetch_blocking(page, 10'000, once);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(lookups, 1);
  const auto headers = nlohmann::json::parse(got->content);
  EXPECT_EQ(headers["host"], "intranet.test:" + std::to_string(port_));
  EXPECT_EQ(headers["user-agent"], "Ambrel-Desktop/0.1.3");
  EXPECT_EQ(headers["accept"], "text/markdown, text/html;q=0.9, text/plain;q=0.8, application/json;q=0.8, */*;q=0.5");
  EXPECT_FALSE(headers.contains("cookie"));
}

TEST_F(Fetch, TheAppsOwnPortsAreNotFetched) {
  const std::string own =
      "This address belongs to the app's own preview (its file server or a preview proxy), so it was not fetched.";
  for (auto role : {web_fetch::PortRole::page, web_fetch::PortRole::inner}) {
    // Either role alone must block the port, so they are tried one at a time.
    web_fetch::add_own_port(port_, role);
    auto refused = fetch(url("/status?code=200"));
    // localhost is refused as well, so writing a name in place of the address does not get round
    // the check.
    auto by_name = fetch("http://localhost:" + std::to_string(port_) + "/status?code=200");
    // Removed before the assertions: a failed ASSERT leaves the test at once, and a port still
    // registered would make later tests of this fixture fail too.
    web_fetch::remove_own_port(port_, role);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), own);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(), own);
  }
  // The same port on an address of the company network is someone else's.
  const web_fetch::Resolver intranet = [](const std::string&,
                                          std::uint16_t port) -> base::Result<std::vector<web_fetch::SocketAddress>> {
    return std::vector{web_fetch::SocketAddress{web_fetch::Ipv4{10, 0, 0, 8}, port}};
  };
  // Registers the port as a page, as the matching removal below shows.
  web_fetch::register_own_port(port_);
  auto elsewhere = web_fetch::fetch_blocking("http://intranet.test:" + std::to_string(port_) + "/", 10, intranet);
  web_fetch::remove_own_port(port_, web_fetch::PortRole::page);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error(), own);
  EXPECT_TRUE(elsewhere.error().starts_with("The request to ")) << elsewhere.error();

  EXPECT_TRUE(fetch(url("/status?code=200"))) << "the port is free again";
}

TEST(FetchOutcome, KeysInTheirOrder) {
  web_fetch::FetchUrlOutcome outcome;
  outcome.url = "http://127.0.0.1/";
  outcome.status = 302;
  outcome.redirect_to = "http://127.0.0.1:81/";
  // Compared as text, not as parsed JSON, because the order of the keys is part of the result.
  // Fields left unset show their defaults: a missing type is written as null, not left out.
  EXPECT_EQ(web_fetch::outcome_json(outcome),
            R"({"url":"http://127.0.0.1/","status":302,"contentType":null,"content":"","truncated":false,)"
            R"("totalChars":0,"redirectTo":"http://127.0.0.1:81/"})");
}

}  // namespace
