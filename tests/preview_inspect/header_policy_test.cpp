// Which headers pass the inspecting proxy, in which form, and the network proxy's cookie jar.
#include "preview_inspect/internal/header_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "preview_inspect/internal/cookie_jar.h"

namespace preview_inspect {
namespace {

namespace net = framework::net;

TEST(HeaderPolicy, AuthorizationByScheme) {
  struct Case {
    std::string value;
    bool strict_keeps;
  };
  // The scheme is the first word after leading spaces, compared without regard to case. It has to
  // match as a whole: "BasicX" is an unknown scheme and passes. An empty or blank value names no
  // scheme and is kept.
  const Case cases[] = {
      {"Bearer abc", true},
      {"Basic dXNlcjpwdw==", false},
      {"  DIGEST username=x", false},
      {"Negotiate YII=", false},
      {"ntlm TlRM", false},
      {"", true},
      {"   ", true},
      {"BasicX y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_auth_header("authorization", c.value, true), c.strict_keeps) << c.value;
    // Outside strict mode every value in the table passes, through the check itself and through
    // the forwarding function built around it.
    EXPECT_TRUE(keeps_auth_header("authorization", c.value, false)) << c.value;
    const auto forwarded = forwarded_request_header("Authorization", c.value, true, "http://intranet.test:8080");
    EXPECT_EQ(forwarded.has_value(), c.strict_keeps) << c.value;
    EXPECT_TRUE(forwarded_request_header("Authorization", c.value, false, "http://localhost:5173")) << c.value;
  }
  // Proxy-Authorization is dropped in both modes, even with a Bearer value that Authorization
  // would be allowed to carry.
  EXPECT_FALSE(keeps_auth_header("proxy-authorization", "Bearer x", true));
  EXPECT_FALSE(forwarded_request_header("Proxy-Authorization", "Bearer x", false, "http://localhost:5173"));
}

TEST(HeaderPolicy, ChallengesTable) {
  // A scheme counts only where a challenge can start. A comma inside quotes does not start one,
  // and an escaped quote does not end the quoted text, so the third row offers nothing while the
  // fourth finds the Basic at its end. In "realm=Basic" the word is a parameter's value. The last
  // row shows that wide Unicode spaces are trimmed too.
  const std::pair<std::string, bool> cases[] = {
      {"Basic", true},
      {"basic realm=\"x\"", true},
      {"Bearer realm=\"a, Basic b\"", false},
      {"Custom title=\"say \\\"hi\\\", Basic\", type=1, Basic", true},
      {"Bearer realm=Basic", false},
      {"Bearer, realm=Basic", false},
      {"Bearer error=\"invalid\", Negotiate", true},
      {"=Basic", false},
      {"", false},
      {"  \u3000Digest nonce=1", true},
  };
  for (const auto& [value, offers] : cases) EXPECT_EQ(challenge_offers_browser_auth(value), offers) << value;
  // Header names are matched trimmed and without regard to case, and a scheme name in an unrelated
  // header such as X-Auth does not count.
  EXPECT_TRUE(offers_browser_auth({{"Content-Type", "text/html"}, {" WWW-Authenticate ", "Basic realm=x"}}));
  EXPECT_TRUE(offers_browser_auth({{"proxy-authenticate", "NTLM"}}));
  EXPECT_FALSE(offers_browser_auth({{"WWW-Authenticate", "Bearer"}, {"X-Auth", "Basic"}}));
}

TEST(HeaderPolicy, RequestHeaders) {
  const std::string origin = "http://intranet.test:8080";
  struct Case {
    std::string name, value;
    bool strict;
    std::optional<std::string> out;
  };
  // Origin becomes the upstream's origin in both modes. The __zorv_nav parameter leaves the
  // Referer, and cookies are held back, in strict mode alone. Host, Accept-Encoding, Connection
  // and Content-Length are dropped, and so is a value with a bare CR or a NUL. The NUL row passes
  // its length 3, because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"Origin", "http://127.0.0.1:40000", true, origin},
      {"origin", "http://127.0.0.1:40000", false, origin},
      {"Referer", "http://127.0.0.1:4/a?x=1&__zorv_nav=t1&y=2#f", true, "http://127.0.0.1:4/a?x=1&y=2#f"},
      {"Referer", "http://127.0.0.1:4/a?__zorv_nav=t1", false, "http://127.0.0.1:4/a?__zorv_nav=t1"},
      {"Cookie", "a=1", true, std::nullopt},
      {"Cookie", "a=1", false, "a=1"},
      {"Host", "127.0.0.1:4", false, std::nullopt},
      {"Accept-Encoding", "gzip", false, std::nullopt},
      {"Connection", "keep-alive", false, std::nullopt},
      {"Content-Length", "3", false, std::nullopt},
      {"X-Trace", "a\rb", false, std::nullopt},
      {"X-Trace", std::string("a\0b", 3), false, std::nullopt},
      {"X-Trace", "plain", true, "plain"},
  };
  for (const auto& c : cases) {
    const auto got = forwarded_request_header(c.name, c.value, c.strict, origin);
    // ASSERT, because the code below dereferences the expected value and may do so only when both
    // sides agree that there is one.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.name << ": " << c.value;
    if (got) {
      EXPECT_EQ(got->first, c.name);
      EXPECT_EQ(got->second, *c.out);
    }
  }
}

TEST(HeaderPolicy, AnswerHeaders) {
  const net::Headers upstream = {
      {"Content-Type", "text/html"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "default-src 'self'"},
      {"content-security-policy-report-only", "x"},
      {"Set-Cookie", "s=1"},
      {"Cache-Control", "max-age=60"},
      {"Content-Encoding", "gzip"},
      {"Content-Length", "10"},
      {"WWW-Authenticate", "Basic realm=x"},
      {"Location", "http://intranet.test:8080/next"},
      {"Location", "/drop-me"},
      {"X-Bare", "a\rb"},
      {"X-Kept", "yes"},
  };
  // Stands in for the mapping of redirect targets: a returned text replaces the Location, and no
  // value removes the header altogether.
  const auto location = [](std::string_view value) -> std::optional<std::string> {
    if (value == "/drop-me") return std::nullopt;
    return "mapped:" + std::string(value);
  };
  const net::Headers strict = passed_response_headers(upstream, true, BodyBytes::Decoded, location);
  // Strict mode drops the cookie and the Basic challenge and puts its own Cache-Control at the end
  // in place of the upstream's. Content-Encoding goes because the body has already been decoded.
  // The frame and content policies, the length and the value with a bare CR are missing from both
  // lists. The comparison includes the order.
  const net::Headers expected_strict = {
      {"Content-Type", "text/html"},
      {"Location", "mapped:http://intranet.test:8080/next"},
      {"X-Kept", "yes"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  EXPECT_EQ(strict, expected_strict);
  const net::Headers loopback = passed_response_headers(upstream, false, BodyBytes::AsReceived, location);
  const net::Headers expected_loopback = {
      {"Content-Type", "text/html"},
      {"Set-Cookie", "s=1"},
      {"Cache-Control", "max-age=60"},
      {"Content-Encoding", "gzip"},
      {"WWW-Authenticate", "Basic realm=x"},
      {"Location", "mapped:http://intranet.test:8080/next"},
      {"X-Kept", "yes"},
  };
  EXPECT_EQ(loopback, expected_loopback);
  // A 200 on a network proxy loses its Basic challenge but keeps a Bearer one.
  const auto challenges = passed_response_headers({{"WWW-Authenticate", "Basic"}, {"WWW-Authenticate", "Bearer"}}, true,
                                                  BodyBytes::AsReceived, location);
  EXPECT_EQ(challenges.front(), (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
}

TEST(HeaderPolicy, RawHeads) {
  // Removes the Basic line together with its line end, so the head stays well formed. The next
  // case keeps a Bearer value but still loses Proxy-Authorization.
  EXPECT_EQ(without_browser_auth("GET / HTTP/1.1\r\nAuthorization: Basic eA==\r\nHost: a\r\n\r\n"),
            "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(without_browser_auth("GET / HTTP/1.1\r\nAuthorization: Bearer t\r\nProxy-Authorization: x\r\n\r\n"),
            "GET / HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n");
  // Only the header is cleaned; the same parameter in the request line stays. The header is also
  // rewritten in its usual spelling and spacing, while the other parameter and the fragment
  // survive.
  EXPECT_EQ(with_clean_referer("GET /?__zorv_nav=a HTTP/1.1\r\n  referer : http://h/p?__zorv_nav=a&b=1#f\r\n\r\n"),
            "GET /?__zorv_nav=a HTTP/1.1\r\nReferer: http://h/p?b=1#f\r\n\r\n");
  // A Referer with a relative address on the first line of the head comes back unchanged.
  EXPECT_EQ(with_clean_referer("Referer: /x?__zorv_nav=a\r\nHost: h\r\n\r\n"),
            "Referer: /x?__zorv_nav=a\r\nHost: h\r\n\r\n");
}

TEST(HeaderPolicy, ErrorReply) {
  const auto reply = proxy_error_response(403, kAuthRefusalMessage);
  EXPECT_EQ(reply.status, 403u);
  const net::Headers expected = {{"Content-Type", "text/plain; charset=UTF-8"},
                                 {"X-Zorv-Preview-Proxy-Error", "1"},
                                 {"Cache-Control", "no-store"}};
  EXPECT_EQ(reply.headers, expected);
  // Counts bytes, not characters, and pins the text of the refusal: whoever rewords the message
  // has to adjust this number.
  EXPECT_EQ(reply.body.size(), 216u);
  EXPECT_TRUE(proxy_error_response(400, "").body.empty());
}

// The flag is declared before the jar, which is built from it, since members are initialized in
// this order. The jar shares the flag through the pointer, so a test can switch it at any time.
class Jar : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false);
  ClearableJar jar{suspended};
  const std::string url = "http://intranet.test:8080/app/page";
};

TEST_F(Jar, KeepsAndSendsTheUpstreamsCookies) {
  // Three cookies are valid. The fourth has a control character in its value, and the fifth names
  // a domain that the answering host does not belong to; both are refused when set. The lookup
  // uses another path, which the Path=/ of the first three covers.
  const std::vector<std::string> set = {"a=1; Path=/", "s=2; Path=/; HttpOnly; SameSite=Strict",
                                        "far=3; Path=/; Expires=Wed, 01 Jan 2070 00:00:00 GMT", "bad=\x01x",
                                        "other=4; Domain=elsewhere.test"};
  jar.set_cookies(set, url);
  const auto header = jar.cookies("http://intranet.test:8080/other");
  ASSERT_TRUE(header);
  EXPECT_NE(header->find("a=1"), std::string::npos);
  EXPECT_NE(header->find("s=2"), std::string::npos);
  EXPECT_NE(header->find("far=3"), std::string::npos);
  EXPECT_EQ(header->find("bad"), std::string::npos);
  EXPECT_EQ(header->find("other"), std::string::npos);
  // The refused cookie was not filed under the domain it named either. No matching cookie means no
  // value rather than an empty header.
  EXPECT_FALSE(jar.cookies("http://elsewhere.test/"));
}

TEST_F(Jar, SuspendedKeepsAndSendsNothing) {
  jar.set_cookies(std::vector<std::string>{"before=1"}, url);
  // Suspending does not empty the jar. The cookie set before comes back afterwards, while the one
  // set in the meantime is lost and not queued.
  suspended->store(true);
  EXPECT_FALSE(jar.cookies(url));
  jar.set_cookies(std::vector<std::string>{"during=1"}, url);
  suspended->store(false);
  const auto header = jar.cookies(url);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "before=1");
}

TEST_F(Jar, ClearForgetsEverythingAndStaysUsable) {
  // Clearing a jar that was not used yet, and clearing twice in a row, must both be harmless. The
  // long Max-Age shows that cookies meant to last are forgotten too.
  jar.clear();
  jar.set_cookies(std::vector<std::string>{"far=3; Max-Age=999999999"}, url);
  jar.clear();
  jar.clear();
  EXPECT_FALSE(jar.cookies(url));
  jar.set_cookies(std::vector<std::string>{"again=1"}, url);
  EXPECT_EQ(jar.cookies(url).value_or(""), "again=1");
}

TEST_F(Jar, OneFlagForEveryJar) {
  // Both jars get the same flag but keep their own cookies: each returns just its own for the same
  // address, and one switch silences both.
  ClearableJar second(suspended);
  jar.set_cookies(std::vector<std::string>{"a=1"}, url);
  second.set_cookies(std::vector<std::string>{"b=1"}, url);
  EXPECT_EQ(jar.cookies(url).value_or(""), "a=1");
  EXPECT_EQ(second.cookies(url).value_or(""), "b=1");
  suspended->store(true);
  EXPECT_FALSE(jar.cookies(url));
  EXPECT_FALSE(second.cookies(url));
}

}  // namespace
}  // namespace preview_inspect
