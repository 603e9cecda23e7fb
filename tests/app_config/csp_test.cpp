/*
 * Checks how the content security policy is parsed, extended for a page and written back as text.
 * serve_asset and apply_csp put fresh nonces in place of the page's tokens and return a policy
 * that lists the same nonces, followed by the hashes. The cases parse that policy again and
 * compare its sources with the page text, so header and body are checked as a pair. The recorded
 * hashes are compared with those openssl computes from the same script text, which makes the
 * openssl command a requirement.
 */
#include "app_config/internal/csp.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

#include "app_config/asset_service.h"
#include "support/app_config/tables.h"

namespace {

using app_config::apply_csp;
using app_config::kContentSecurityPolicy;
using app_config_test::as_text;
using app_config_test::ScratchDir;

// Throws for a missing name, which GoogleTest reports as a failure of that test. The reference
// points into ds, so ds must be a named object that outlives it, not a temporary.
const app_config::CspDirective& directive(const app_config::CspDirectives& ds, std::string_view name) {
  for (const auto& d : ds)
    if (d.name == name) return d;
  throw std::runtime_error("no directive " + std::string(name));
}

std::vector<std::string> nonces_in(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  // The prefix has 7 characters and the closing quote 1: "'nonce-42'" has 10 characters, so
  // substr(7, 2) yields "42".
  for (const auto& s : sources)
    if (s.starts_with("'nonce-")) out.push_back(s.substr(7, s.size() - 8));
  return out;
}

TEST(CspTest, PageWithTwoNonceTokens) {
  const auto& assets = app_config_test::fixture_assets();
  std::set<std::string> seen;
  // Three nonces per request over 1000 requests must give 3000 distinct values, which is the count
  // checked at the end.
  for (int request = 0; request < 1000; ++request) {
    auto r = app_config::serve_asset(assets, "/nonce", kContentSecurityPolicy);
    ASSERT_EQ(r.key, "/nonce.html");
    ASSERT_TRUE(r.csp.has_value());
    auto ds = app_config::parse_csp(*r.csp);
    ASSERT_EQ(ds.size(), 13u);
    const auto& script = directive(ds, "script-src").sources;
    // Guards the fixed indices 0 to 3 below and the begin() + 4 from which the hashes are read.
    ASSERT_GE(script.size(), 4u);
    EXPECT_EQ(script[0], "'self'");
    EXPECT_EQ(script[1], "'wasm-unsafe-eval'");
    auto nonces = nonces_in(script);
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_EQ(script[2], "'nonce-" + nonces[0] + "'");
    EXPECT_EQ(script[3], "'nonce-" + nonces[1] + "'");
    std::vector<std::string> hashes(script.begin() + 4, script.end());
    std::vector<std::string> expected;
    // The header follows policy_hashes, in order and after the nonces; page_hashes holds the three
    // recorded for the page's own inline scripts.
    for (auto h : assets.policy_hashes("/nonce.html")) expected.emplace_back(h);
    EXPECT_EQ(hashes, expected);
    EXPECT_EQ(assets.page_hashes("/nonce.html").size(), 3u);

    const auto& style = directive(ds, "style-src").sources;
    auto style_nonces = nonces_in(style);
    ASSERT_EQ(style_nonces.size(), 1u);
    EXPECT_EQ(style, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + style_nonces[0] + "'"}));

    // The body carries the same numbers in place of the tokens, in order.
    std::string body = as_text(r.body);
    EXPECT_EQ(body.find("__AMBREL_"), std::string::npos);
    std::vector<std::string> in_body;
    // The searched text is 7 characters long, so a match at 10 with the value 42 gives start 17
    // and end 19. Searching on from at + 1 finds the next attribute.
    for (std::size_t at = body.find("nonce=\""); at != std::string::npos; at = body.find("nonce=\"", at + 1)) {
      std::size_t start = at + 7, end = body.find('"', start);
      in_body.push_back(body.substr(start, end - start));
    }
    // The style nonce comes first because the page's style element stands before its two scripts.
    EXPECT_EQ(in_body, (std::vector<std::string>{style_nonces[0], nonces[0], nonces[1]}));
    EXPECT_NE(nonces[0], nonces[1]);
    for (const auto& n : {nonces[0], nonces[1], style_nonces[0]}) {
      EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " repeated in request " << request;
      // The round trip through a number would turn "007" into "7", and stoull throws if the value
      // does not fit its type.
      EXPECT_EQ(std::to_string(std::stoull(n)), n) << "decimal without leading zeros";
    }
  }
  EXPECT_EQ(seen.size(), 3000u);
}

// Each recorded hash equals `openssl dgst -sha256 -binary | base64` of its script: the script
// assets' files, and the pages' inline scripts (the text between ">" and "</script>").
void check_hashes(const app_config_test::Table& t,
                  const std::map<std::string, std::vector<std::string>>& inline_scripts) {
  ScratchDir scratch;
  // A multiset because directory order is unspecified, while two files with the same content must
  // still count as two hashes.
  std::multiset<std::string> expected_scripts;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir)) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".js" || ext == ".mjs"))
      expected_scripts.insert(app_config_test::openssl_hash_of_file(e.path()));
  }
  auto recorded = t.source->script_hashes();
  EXPECT_EQ(std::multiset<std::string>(recorded.begin(), recorded.end()), expected_scripts);
  std::size_t pages = 0;
  for (std::size_t slot = 0; slot < t.source->size(); ++slot) {
    std::string key(t.source->entry(slot).key);
    if (!key.ends_with(".html")) continue;
    ++pages;
    auto it = inline_scripts.find(key);
    // Every page of the table must be named by the caller, even one without inline scripts, which
    // gets an empty list.
    ASSERT_NE(it, inline_scripts.end()) << "the test names no inline scripts for " << key;
    std::vector<std::string> expected;
    for (const auto& text : it->second)
      expected.push_back(app_config_test::openssl_hash_of_text(text, scratch.path() / "script.js"));
    auto got = t.source->page_hashes(key);
    // Compared as vectors: the hashes must be recorded in the order the scripts have in the page.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << key;
  }
  // Catches the opposite gap, a page named by the caller that the table does not hold.
  EXPECT_EQ(pages, inline_scripts.size());
}

TEST(CspTest, HashesOfTheRealTableMatchOpenssl) {
  if (!app_config_test::kBuiltinFrontend) GTEST_SKIP() << "-DAMBREL_FRONTEND_DIR names another export";
  std::map<std::string, std::vector<std::string>> scripts;
  for (const char* page : {"index", "quick-input", "dictation", "panel", "benchmark", "computer-use-glow",
                           "computer-use-pill", "integrations", "404", "_not-found"}) {
    // The script receives a page name that can differ from the file name: "index" becomes "main",
    // and both "404" and "_not-found" become "not-found". The hash covers the exact text, so
    // "/404.html" expects AmbrelApp.start("not-found"); to the last character.
    std::string name = page == std::string("index") ? "main" : page;
    if (name == "404" || name == "_not-found") name = "not-found";
    scripts["/" + std::string(page) + ".html"] = {"AmbrelApp.start(\"" + name + "\");"};
  }
  check_hashes(app_config_test::real_table(), scripts);
}

TEST(CspTest, HashesOfTheFixtureMatchOpenssl) {
  // The hashed text includes surrounding white space, so the first and third scripts of
  // "/404.html" have different hashes although their statement is the same. The second contains
  // "</scr", which must not be taken for the end of the script.
  check_hashes(app_config_test::fixture_table(),
               {
                   {"/index.html", {"window.fixturePage = \"index\";"}},
                   {"/quick-input.html", {"window.fixturePage = \"quick-input\";"}},
                   {"/404.html",
                    {"\n  window.fixturePage = \"404\";\n", "window.fixtureData = {\"a\": \"</scr\" + \"ipt-less\"};",
                     "window.fixturePage = \"404\";"}},
                   {"/nonce.html", {"window.first = 1;", "window.second = 2;", "window.hashed = true;"}},
                   {"/docs/index.html", {}},
               });
}

TEST(CspTest, PageWithoutTokensOrHashesKeepsThePolicyAsWritten) {
  std::string page = "<!DOCTYPE html><p>keine Skripte</p>";
  // apply_csp can rewrite the page in place, so a copy is needed to show that it did not.
  std::string before = page;
  EXPECT_EQ(apply_csp(kContentSecurityPolicy, page, {}), kContentSecurityPolicy);
  EXPECT_EQ(page, before);
}

TEST(CspTest, HashesAloneExtendScriptSrc) {
  std::string page = "<p>x</p>";
  std::vector<std::string_view> hashes{"'sha256-a'", "'sha256-b'"};
  auto ds = app_config::parse_csp(apply_csp(kContentSecurityPolicy, page, hashes));
  // Hashes are appended after the existing sources in the order given, and script hashes leave
  // style-src alone.
  EXPECT_EQ(directive(ds, "script-src").sources,
            (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'", "'sha256-a'", "'sha256-b'"}));
  EXPECT_EQ(directive(ds, "style-src").sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(CspTest, MissingDirectiveIsCreatedWithSelf) {
  std::string page = "<script nonce=\"__AMBREL_SCRIPT_NONCE__\"></script>";
  std::string header = apply_csp("default-src 'none'", page, {});
  // The policy had no script-src, so one is appended with 'self' before the nonce; default-src
  // stays first.
  auto ds = app_config::parse_csp(header);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].name, "default-src");
  EXPECT_EQ(ds[1].name, "script-src");
  ASSERT_EQ(ds[1].sources.size(), 2u);
  EXPECT_EQ(ds[1].sources[0], "'self'");
  EXPECT_TRUE(ds[1].sources[1].starts_with("'nonce-"));
  EXPECT_EQ(page, "<script nonce=\"" + nonces_in(ds[1].sources)[0] + "\"></script>");
}

TEST(CspTest, SelfIsNotRepeatedAndStyleHashesGoToStyleSrc) {
  std::string page = "__AMBREL_STYLE_NONCE__";
  std::vector<std::string_view> style{"'sha256-s'"};
  // The fourth argument holds style hashes, placed after the nonce. The page is nothing but the
  // token, so it ends up as the bare number.
  auto ds = app_config::parse_csp(apply_csp("style-src 'self' 'unsafe-inline'", page, {}, style));
  ASSERT_EQ(ds.size(), 1u);
  auto n = nonces_in(ds[0].sources);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(ds[0].sources,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + n[0] + "'", "'sha256-s'"}));
  EXPECT_EQ(page, n[0]);
}

TEST(CspTest, ParsingTrimsSkipsEmptyPartsAndKeepsTheFirstOfARepeat) {
  // Splitting at ";" gives five parts: two are blank and dropped, and the second default-src is
  // ignored, so "*" never replaces 'self'.
  auto ds = app_config::parse_csp("  default-src 'self' ;; img-src data:; default-src *;  ");
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].name, "default-src");
  EXPECT_EQ(ds[0].sources, (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(ds[1].name, "img-src");
  EXPECT_EQ(app_config::format_csp(ds), "default-src 'self'; img-src data:");
  // A directive without sources is written as its name alone, with no trailing space.
  EXPECT_EQ(app_config::format_csp(app_config::parse_csp("upgrade-insecure-requests")), "upgrade-insecure-requests");
}

TEST(CspTest, NoncesDiffer) {
  std::set<std::uint64_t> seen;
  // If values are spread evenly over 64 bits, the chance of a repeat in 1000 draws is about 3 in
  // 10^14, so a failure points to the generator.
  for (int i = 0; i < 1000; ++i) seen.insert(app_config::random_nonce());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
