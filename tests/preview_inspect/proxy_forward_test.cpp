// The forwarding's pure parts: admission, redirects onto the proxy, the declared character set and
// compressed pages decoded before the scripts go in.
#include "preview_inspect/proxy_forward.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace preview_inspect {
namespace {

TEST(ProxyForward, AdmissionTable) {
  using A = Admission;
  struct Case {
    bool strict;
    std::string method;
    std::optional<std::string> site, mode, dest;
    bool token;
    Admission expected;
  };
  // `none` is a header that was not sent, while the text "none" in the table is a value browsers
  // send when a navigation does not come from a page.
  const std::optional<std::string> none;
  // Loose mode admits without looking further. In strict mode a missing site header gets its own
  // answer, but a blank one is refused. same-origin passes after trimming and ignoring case.
  // "none" and "cross-site" need a token and a GET navigation to a document or iframe, or with no
  // destination given; same-site is refused even with a token.
  const Case cases[] = {
      {false, "POST", none, none, none, false, A::Admitted},
      {true, "GET", none, none, none, true, A::NoFetchMetadata},
      {true, "GET", " ", none, none, true, A::Refused},
      {true, "POST", " Same-Origin ", none, none, false, A::Admitted},
      {true, "GET", "none", "navigate", "document", true, A::AdmittedByNavToken},
      {true, "GET", "none", "navigate", "document", false, A::Refused},
      {true, "get", "cross-site", "navigate", "iframe", true, A::AdmittedByNavToken},
      {true, "GET", "cross-site", "navigate", none, true, A::AdmittedByNavToken},
      {true, "GET", "cross-site", "navigate", "iframe", false, A::Refused},
      {true, "POST", "cross-site", "navigate", "document", true, A::Refused},
      {true, "GET", "cross-site", "no-cors", "image", true, A::Refused},
      {true, "GET", "cross-site", none, "document", true, A::Refused},
      {true, "GET", "same-site", "navigate", "document", true, A::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_request(c.strict, c.method, c.site, c.mode, c.dest, c.token), c.expected)
        << c.method << " " << c.site.value_or("-") << " " << c.mode.value_or("-") << " " << c.dest.value_or("-");
  }
}

TEST(ProxyForward, LocationOntoTheProxy) {
  const auto target = base::Url::parse("http://intranet.test:8080").value();
  const std::string own = "http://127.0.0.1:41000";
  struct Case {
    std::string value;
    std::optional<std::string> token;
    std::optional<std::string> expected;
  };
  // An address is moved onto the proxy only when scheme, host and port equal the target's; user
  // name and password are lost on the way. Relative ones stay relative but still get the token,
  // placed before the fragment and replacing an old one. Foreign addresses pass unchanged and get
  // no token. Non-ASCII text or a carriage return gives no value.
  const Case cases[] = {
      {"http://intranet.test:8080/a/b?q=1#frag", std::nullopt, own + "/a/b?q=1#frag"},
      {"http://user:pw@intranet.test:8080/x", std::nullopt, own + "/x"},
      {"http://intranet.test:8080/a?q=1#f", "tok", own + "/a?q=1&__zorv_nav=tok#f"},
      {"/relative?__zorv_nav=old", "tok", "/relative?__zorv_nav=tok"},
      {"next", "tok", "next?__zorv_nav=tok"},
      {"http://elsewhere.test/x", "tok", "http://elsewhere.test/x"},
      {"http://intranet.test:9090/x", std::nullopt, "http://intranet.test:9090/x"},
      {"https://intranet.test:8080/x", std::nullopt, "https://intranet.test:8080/x"},
      {"/caf\xc3\xa9", std::nullopt, std::nullopt},
      {"/a\rb", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_location(c.value, target, own, c.token), c.expected) << c.value;
  const auto default_port = base::Url::parse("http://intranet.test").value();
  // Port 80 is the default for http, so writing it out still means the same origin.
  EXPECT_EQ(rewrite_location("http://intranet.test:80/p", default_port, own, std::nullopt), own + "/p");
}

TEST(ProxyForward, ProxiedUrl) {
  EXPECT_EQ(proxied_url(41000, "/app?x=1", std::nullopt), "http://127.0.0.1:41000/app?x=1");
  // The old token is removed and the new one appended, so the address never carries both.
  EXPECT_EQ(proxied_url(41000, "/app?__zorv_nav=old&x=1", "new"), "http://127.0.0.1:41000/app?x=1&__zorv_nav=new");
}

TEST(ProxyForward, MetaCharsetTable) {
  // Moves the meta tag past the beginning of the page, the only part that is searched.
  const std::string filler(1100, ' ');
  struct Case {
    std::string type, body;
    std::optional<std::string> expected;
  };
  // No result means the header stays as it is, as when it already names a character set or the
  // page names none. The first usable name wins: the empty charset is skipped and shift_jis taken.
  // The result is in lower case, and a name of 41 characters is too long to accept.
  const Case cases[] = {
      {"text/html", "<html><META CHARSET=\"UTF-8\">", "text/html; charset=utf-8"},
      {"text/html", "<meta http-equiv=content-type content='text/html; charset=  iso-8859-1'>",
       "text/html; charset=iso-8859-1"},
      {"text/html", "<meta name=x><meta charset=\"\"><meta charset=shift_jis>", "text/html; charset=shift_jis"},
      {"text/html", "<meta charset=" + std::string(41, 'a') + ">", std::nullopt},
      {"text/html; charset=utf-8", "<meta charset=latin1>", std::nullopt},
      {"text/html", filler + "<meta charset=utf-8>", std::nullopt},
      {"text/html", "<p>none</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_with_meta_charset(c.type, c.body), c.expected) << c.body;
}

// The window bits choose the wrapping: MAX_WBITS gives a zlib header, 16 more gives gzip, and a
// negative value gives raw deflate data with neither.
std::string zlib_pack(const std::string& text, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is large enough for the whole result, so a single deflate call with Z_FINISH has to
  // reach the end of the stream.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string brotli_pack(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the room available and comes back as the number of bytes written, which the resize
  // below relies on.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(ProxyForward, DecodesCompressedPages) {
  std::string page = "<!DOCTYPE html><title>t</title>";
  for (int i = 0; i < 2000; ++i) page += "<p>line " + std::to_string(i) + "</p>";
  // Servers send "deflate" both with and without the zlib header, so both must decode. Codings are
  // listed in the order they were applied: for "gzip, br" the brotli layer is outermost and has to
  // come off first.
  const std::pair<std::string, std::string> cases[] = {
      {"gzip", zlib_pack(page, 16 + MAX_WBITS)},
      {"X-GZIP", zlib_pack(page, 16 + MAX_WBITS)},
      {"deflate", zlib_pack(page, MAX_WBITS)},
      {"deflate", zlib_pack(page, -MAX_WBITS)},
      {"br", brotli_pack(page)},
      {"identity", page},
      {"", page},
      {"gzip, br", brotli_pack(zlib_pack(page, 16 + MAX_WBITS))},
  };
  for (const auto& [coding, body] : cases) EXPECT_EQ(decode_content(coding, body).value_or("(none)"), page) << coding;
  const std::string packed = zlib_pack(page, 16 + MAX_WBITS);
  // Half a stream unpacks to the start of the page, but it never reaches its end mark, so it
  // counts as a failure and not as a short page.
  EXPECT_FALSE(decode_content("gzip", packed.substr(0, packed.size() / 2)));  // cut
  EXPECT_FALSE(decode_content("br", "not brotli at all"));
  EXPECT_FALSE(decode_content("zstd", page));
  // A bomb is not unpacked past the bound.
  EXPECT_FALSE(decode_content("gzip", zlib_pack(std::string(5000, 'a'), 16 + MAX_WBITS), 4096));
  // 5000 equal letters pack into far fewer than 4096 bytes, so only a limit on the unpacked size
  // can stop them.
  EXPECT_FALSE(decode_content("br", brotli_pack(std::string(5000, 'a')), 4096));
}

}  // namespace
}  // namespace preview_inspect
