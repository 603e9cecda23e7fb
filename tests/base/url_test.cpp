/*
 * Runs tables of inputs through Url::parse, alone and against a base, and compares the normalised
 * href or expects a refusal. The form tests then check decoding of url-encoded pairs, and that
 * serialised pairs decode to the same list.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* in;
  const char* href;  // nullptr: refused
};

TEST(Url, Ipv6HostsInTheirShortestForm) {
  const Case cases[] = {
      {"http://[0:0::1]/", "http://[::1]/"},
      {"http://[0000:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[FD00:EC2::254]/", "http://[fd00:ec2::254]/"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},       // the longest run of zeros
      {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},       // the first of two as long
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // one zero piece stays
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1::2::3]/", nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[::1:2:3:4:5:6:7:8]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:]/", nullptr},
      {"http://[]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr},
      {"http://[::256.2.3.4]/", nullptr},
      {"http://[::1%25eth0]/", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.in);
    if (!c.href) {
      // The streamed part is evaluated only when the check fails, which is when url holds a value,
      // so href isn't called on an error.
      EXPECT_FALSE(url) << c.in << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->href(), c.href) << c.in;
  }
}

TEST(Url, ReferencesResolvedAgainstABase) {
  // The base has a port, a nested path, a query and a fragment, so the cases show which parts
  // survive. An empty reference keeps "?q" but drops "#f"; "d" replaces "c" and drops both;
  // surplus "../" steps stop at the root.
  const auto base = *base::Url::parse("http://h.test:8080/a/b/c?q#f");
  const Case cases[] = {
      {"", "http://h.test:8080/a/b/c?q"},
      {"#x", "http://h.test:8080/a/b/c?q#x"},
      {"?y", "http://h.test:8080/a/b/c?y"},
      {"d", "http://h.test:8080/a/b/d"},
      {"d?x#y", "http://h.test:8080/a/b/d?x#y"},
      {"./", "http://h.test:8080/a/b/"},
      {"../d", "http://h.test:8080/a/d"},
      {"../../../../d", "http://h.test:8080/d"},
      {"/x/../y", "http://h.test:8080/y"},
      {"\\x", "http://h.test:8080/x"},
      {"  /sp ace\n", "http://h.test:8080/sp%20ace"},
      {"//other.test/p", "http://other.test/p"},
      {"//[0::1]:9/", "http://[::1]:9/"},
      {"https://x.test/", "https://x.test/"},
      {"HTTP://Z.test", "http://z.test/"},
      {"http:page", "http://h.test:8080/a/b/page"},
      {"http://h.test:80/", "http://h.test/"},
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"http://[::1/", nullptr},
      {"//bad host/", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.in, base);
    if (!c.href) {
      EXPECT_FALSE(url) << c.in << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.in;
  }
  EXPECT_EQ(base::Url::parse("//bad host/", base).error(), "invalid URL: //bad host/");

  // Credentials stay with the base; an opaque base takes a fragment only.
  EXPECT_EQ(base::Url::parse("x", *base::Url::parse("https://u:p@h.test/dir/"))->href(), "https://u:p@h.test/dir/x");
  const auto opaque = *base::Url::parse("mailto:someone@h.test");
  EXPECT_EQ(base::Url::parse("#top", opaque)->href(), "mailto:someone@h.test#top");
  EXPECT_FALSE(base::Url::parse("other", opaque));
}

}  // namespace

namespace base {
namespace {

TEST(FormUrlencoded, ParsesPairsInOrder) {
  // Repeated names are kept as separate pairs in their order. The empty piece in "&&" yields no
  // pair, "x" without "=" gets an empty value, "+" becomes a space, and a "%" without two hex
  // digits stays as it is.
  const FormPairs expected = {
      {"url", "http://127.0.0.1:5/a?b=1&c"}, {"x", ""}, {"a b", "ä"}, {"url", "second"}, {"z", "%"}};
  EXPECT_EQ(form_urlencoded_parse("url=http%3A%2F%2F127.0.0.1%3A5%2Fa%3Fb%3D1%26c&&x&a+b=%C3%A4&url=second&z=%"),
            expected);
  // The byte FF is not valid UTF-8, so it decodes to U+FFFD, written here as its three bytes.
  EXPECT_EQ(form_urlencoded_parse("v=%FF").at(0).second, "\xEF\xBF\xBD");
  EXPECT_TRUE(form_urlencoded_parse("").empty());
}

TEST(FormUrlencoded, WritesWhatItReadsBack) {
  const FormPairs pairs = {{"url", "http://h/a?b=1&c d"}, {"k", "*-._~ä"}};
  const std::string text = form_urlencoded_serialize(pairs);
  // Of the marks in the second value only "~" is escaped, and "ä" is escaped as its two UTF-8
  // bytes.
  EXPECT_EQ(text, "url=http%3A%2F%2Fh%2Fa%3Fb%3D1%26c+d&k=*-._%7E%C3%A4");
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
}

}  // namespace
}  // namespace base
