/*
 * Checks, from tables of cases, how URLs are parsed and serialised, how globs match, and how URL
 * patterns match. In the pattern table the URL goes through base::Url::parse first, so the rules
 * pinned in the first test (lower-cased hosts, backslashes, default ports) also decide what a
 * pattern gets to see. Where a value is needed, an ASSERT guards it; a failing ASSERT ends that
 * test at once, so later rows of the table do not run. The tests share no state.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/glob.h"
#include "base/url.h"
#include "framework/acl/internal/url_pattern.h"

TEST(UrlTest, ParsesAndSerialises) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: refused
  };
  // An IPv4 host may be short, hex, octal or a single number: in 127.1 the 1 fills the three bytes
  // left, and 2130706433 is 127 * 2^24 + 1, so both give 127.0.0.1. With https a backslash counts
  // as a slash, so the host ends there and `.good.example` becomes path. A port is dropped only
  // when it is the scheme's default: 80 goes for http, 8080 stays. An encoded `%2e%2E` is still a
  // `..` segment and removes the one before it.
  const Case cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"HTTPS://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"https://example.com:/x", "https://example.com/x"},
      {"https:\\\\evil.example\\a\\b", "https://evil.example/a/b"},
      {"https://evil.example\\.good.example/", "https://evil.example/.good.example/"},
      {"https:example.com", "https://example.com/"},
      {"https:////example.com", "https://example.com/"},
      {"https://good.example@evil.example/", "https://good.example@evil.example/"},
      {"https://a@b@evil.example/", "https://a%40b@evil.example/"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://foo.0x/", nullptr},  // ends in a number, so it must be an IPv4 address
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://ex%2fmple.com/", nullptr},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/c", "https://h/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a b\"<>`{}", "https://h/a%20b%22%3C%3E%60%7B%7D"},
      {"https://h/?a b'c#d e`f", "https://h/?a%20b%27c#d%20e%60f"},
      {"  https://h/\t\n ", "https://h/"},
      {"https://h:65536/", nullptr},
      {"https://h:x/", nullptr},
      {"https://", nullptr},
      {"https://:443/", nullptr},
      {"https://ex ample.com/", nullptr},
      {"https://exämple.com/", nullptr},
      {"no scheme", nullptr},
      {"1http://h/", nullptr},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"tel:+1 555", "tel:+1 555"},
      {"x-apple.systempreferences:com.apple.x?Privacy", "x-apple.systempreferences:com.apple.x?Privacy"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"foo://Host/p", "foo://Host/p"},
  };
  for (const auto& c : cases) {
    auto r = base::Url::parse(c.in);
    if (c.href) {
      // The streamed message is evaluated only on failure, so r.error() is read only for a refused
      // URL, and r->href() in the other branch only for an accepted one.
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->href(), c.href) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in << " -> " << r->href();
    }
  }
  // The serialised text cannot show where the parser split it, so the parts are checked singly:
  // the path keeps its slash, while query and fragment lose their `?` and `#`.
  auto u = base::Url::parse("https://t.example:8443/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "t.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  // A URL without an authority has no host at all, which callers can tell from an empty one.
  EXPECT_FALSE(base::Url::parse("mailto:x")->host.has_value());
  EXPECT_EQ(base::Url::parse("bad").error(), "invalid URL: bad");
}

TEST(GlobTest, MatchesWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The whole text must match, so `main` refuses `main2`. A `*` may stand for nothing and also
  // runs across slashes; `?` needs exactly one character. In `a*b*c` the stars can take `X` and
  // `YbZ`, but a text ending in `Z` leaves the final `c` unmatched. A `]` directly after the
  // opening bracket is a member of the set, not its end.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"panel-*", "panel-", true},
      {"panel-*", "panel-7", true},
      {"panel-*", "panel", false},
      {"computer-use-glow-*", "computer-use-glowx", false},
      {"https://*", "https://a/b/c", true},
      {"https://*", "http://a", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "x", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[!a-c]", "b", false},
      {"[^a-c]", "d", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"**", "anything", true},
  };
  for (const auto& c : cases) {
    auto g = base::Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An unclosed set and a trailing backslash are compile errors; neither is read as literal text.
  EXPECT_FALSE(base::Glob::compile("[abc"));
  EXPECT_FALSE(base::Glob::compile("a\\"));
  auto escaped = base::Glob::compile(base::Glob::escape("a*?[\\"));
  ASSERT_TRUE(escaped);
  EXPECT_TRUE(escaped->matches("a*?[\\"));
  // If `*` and `?` had stayed wildcards they would take `b` and `c` here, so this catches an
  // escape that misses them.
  EXPECT_FALSE(escaped->matches("abc[\\"));
}

TEST(UrlPatternTest, ComponentsOfTheScopeSubset) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  // A pattern without a port accepts only the scheme's default one, so 443 matches and 8443 does
  // not, while `:*` also accepts a URL with no port. Parts that the pattern leaves out, such as
  // path and query, are not compared. User info is ignored, and the host is what follows the `@`.
  const Case cases[] = {
      {"https://*.d.example", "https://a.d.example/x?y#z", true},
      {"https://*.d.example", "https://a.b.d.example/", true},
      {"https://*.d.example", "https://d.example/", false},
      {"https://*.d.example", "https://a.d.example:8443/", false},
      {"https://*.d.example", "https://a.d.example:443/", true},
      {"https://*.d.example", "https://a.d.example@evil.example/", false},
      {"https://*.d.example", "https://evil.example\\.d.example/", false},
      {"https://*.d.example", "https://user@a.d.example/", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://localhost:3030/a", true},
      {"http://localhost:*", "http://localhost.evil.example/", false},
      {"http://*.localhost:*", "http://a.localhost:5173/x?y#z", true},
      {"https://b.s3.example", "https://B.S3.EXAMPLE/key", true},
      {"https://b.s3.example", "https://s3.example/b/key", false},
      {"https://b.s3.example:443", "https://b.s3.example/", true},
      {"https://h.example/api/*", "https://h.example/api/x", true},
      {"https://h.example/api/*", "https://h.example/other", false},
      {"https://h.example/?q", "https://h.example/x?q", true},
      {"https://h.example/?q", "https://h.example/x?r", false},
      {"x-apple.systempreferences:*", "x-apple.systempreferences:com.apple.x", true},
  };
  for (const auto& c : cases) {
    auto p = framework::acl::UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    auto u = base::Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(p->matches(*u), c.matches) << c.pattern << " ~ " << c.url;
  }
  // Pattern syntax outside the subset must be refused at parse time, so that a list entry using it
  // is reported instead of silently matching something else.
  for (const char* unsupported : {"https://:tenant.d.example", "https://h.example/(.*)", "https://{a}.d", "nope"})
    EXPECT_FALSE(framework::acl::UrlPattern::parse(unsupported)) << unsupported;
}
