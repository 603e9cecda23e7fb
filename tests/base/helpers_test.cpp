// The one-per-job helpers: random text, hex, SHA-256, strict Base64, ASCII, the owning fd and file
// stamps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "base/ascii.h"
#include "base/file_stamp.h"
#include "base/fnv1a.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "base/xxh64.h"

namespace {

TEST(RandomTest, UuidsHaveTheirFormAndVersionAndDoNotRepeat) {
  std::set<std::string> seen;
  // 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
  auto form = [](const std::string& u) {
    // The length is checked first, which makes the fixed indexes 14 and 19 below valid.
    if (u.size() != 36) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = u[i];
      // Fails both ways: for a dash missing from one of its four places, and for a dash anywhere
      // else.
      if (dash != (c == '-')) return false;
      if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth, where top bits 10 leave only 8, 9, a or b.
    return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string u = base::random_uuid();
    EXPECT_TRUE(form(u)) << u;
    EXPECT_TRUE(seen.insert(u).second) << u;
    const std::string h = base::random_uuid_hex();
    EXPECT_EQ(h.size(), 32u);
    // Without the two dashes before it, the version digit moves from index 14 to 12.
    EXPECT_EQ(h[12], '4');
  }
  // The argument counts bytes, and each byte gives two digits: 16 become 32.
  EXPECT_EQ(base::random_hex(16).size(), 32u);
  EXPECT_NE(base::random_hex(16), base::random_hex(16));
}

TEST(RandomTest, FillsEveryByteOfALargeBuffer) {
  // A short read of getrandom must be continued: no zero tail in 1 MiB.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  base::random_bytes(buf);
  std::size_t zeros_at_end = 0;
  // A random buffer may well end in a zero byte or two. Eight in a row have a chance of 1 in 2^64,
  // so a longer tail means bytes that were never filled.
  for (auto it = buf.rbegin(); it != buf.rend() && *it == 0; ++it) ++zeros_at_end;
  EXPECT_LT(zeros_at_end, 8u);
}

TEST(HexTest, RoundTripsAndRefusesWhatIsNotHex) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(base::hex_lower(bytes), "007fabff");
  // Decoding takes both letter cases, while encoding gives lower case only.
  EXPECT_EQ(base::hex_decode("007FabFF"), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  for (const char* bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(base::hex_decode(bad)) << bad;
  // Empty text is valid and yields an empty vector, which is not the same as the empty result of a
  // refusal.
  EXPECT_EQ(base::hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  base::Sha256 pieces;
  // 4093 is 63 blocks of 64 bytes and 61 more, so the pieces end at changing places within a block
  // and the buffering between updates is put to work. The last piece is shorter: substr stops at
  // the end of the text.
  for (std::size_t at = 0; at < million.size(); at += 4093) pieces.update(std::string_view(million).substr(at, 4093));
  EXPECT_EQ(base::hex_lower(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // After finish the object starts over.
  pieces.update("abc");
  EXPECT_EQ(base::hex_lower(pieces.finish()), base::sha256_hex("abc"));
}

TEST(Base64Test, StrictDecoderRefusesNonCanonicalText) {
  struct Case {
    const char* text;
    bool lenient, strict;
  };
  // "QQ==" and "QR==" both hold the byte 0x41. The second character carries four bits that belong
  // to no byte: zero in Q (010000), but 0001 in R (010001), which only the strict decoder refuses.
  // "QUJ=" likewise has a set bit among its two spare ones. Wrong padding or text after the
  // padding fails in both decoders.
  for (const Case& c : {Case{"QQ==", true, true}, Case{"QR==", true, false}, Case{"QUI=", true, true},
                        Case{"QUJ=", true, false}, Case{"QUJD", true, true}, Case{"", true, true},
                        Case{"QQ=", false, false}, Case{"Q===", false, false}, Case{"QQ==QQ==", false, false}}) {
    EXPECT_EQ(base::base64_decode(c.text).has_value(), c.lenient) << c.text;
    EXPECT_EQ(base::base64_decode_strict(c.text).has_value(), c.strict) << c.text;
  }
}

TEST(Base64Test, EncodesTheRfcVectorsAndEveryByteValue) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [bytes, text] : vectors) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(base::base64_encode(std::span(data, bytes.size())), text) << bytes;
    // The predicted size counts the padding: four characters for each group of three bytes, begun
    // or full, so 4 bytes give 8.
    EXPECT_EQ(base::base64_encoded_size(bytes.size()), text.size());
  }
  // All 256 values in each of the three places of a group come back unchanged.
  std::vector<std::uint8_t> all;
  for (int shift = 0; shift < 3; ++shift) {
    // Leading zero bytes push each value one place further within its group. The lengths 256, 257
    // and 258 leave remainders of 1, 2 and 0, so all three paddings occur too.
    all.assign(static_cast<std::size_t>(shift), 0);
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
    EXPECT_EQ(base::base64_decode_strict(base::base64_encode(all)), all) << shift;
  }
}

TEST(AsciiTest, MapsOnlyAsciiLetters) {
  // The two-byte letters Ä and ä stay as they are, and so do @ and [, the direct neighbours of A
  // and Z.
  EXPECT_EQ(base::ascii_lower("Ab-Z\xC3\x84\xC3\xA4@["), "ab-z\xC3\x84\xC3\xA4@[");
  EXPECT_EQ(base::ascii_upper("ab`{z"), "AB`{Z");
  EXPECT_TRUE(base::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(base::ascii_iequals("a", "ab"));
  EXPECT_TRUE(base::ascii_istarts_with("HTTP/1.1", "http/"));
  // The ä is escaped as its two UTF-8 bytes, with upper-case digits. The slash is escaped as well,
  // so a whole path must not go through this in one piece if its separators are to stay.
  EXPECT_EQ(base::percent_encode_component("/a b/ä~._-"), "%2Fa%20b%2F%C3%A4~._-");
}

// The classes at their edges: the bytes next to each range, and the bytes of a UTF-8 letter.
TEST(AsciiTest, ClassesHoldTheirRangesAndNothingBeside) {
  struct Case {
    char c;
    bool digit, alpha, lower_alnum;
  };
  const Case cases[] = {
      {'0', true, false, true},      {'9', true, false, true},      {'/', false, false, false},
      {':', false, false, false},    {'a', false, true, true},      {'z', false, true, true},
      {'A', false, true, false},     {'Z', false, true, false},     {'`', false, false, false},
      {'{', false, false, false},    {'@', false, false, false},    {'[', false, false, false},
      {'_', false, false, false},    {'-', false, false, false},    {'\0', false, false, false},
      {'\xC3', false, false, false}, {'\xA4', false, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(base::ascii_is_digit(k.c), k.digit) << int(k.c);
    EXPECT_EQ(base::ascii_is_alpha(k.c), k.alpha) << int(k.c);
    // The table has no column for this class, because it is exactly the union of the other two.
    EXPECT_EQ(base::ascii_is_alnum(k.c), k.digit || k.alpha) << int(k.c);
    EXPECT_EQ(base::ascii_is_lower_alnum(k.c), k.lower_alnum) << int(k.c);
  }
  // Empty text passes, as no byte in it fails. A caller that needs at least one character has to
  // check that itself.
  EXPECT_TRUE(base::ascii_all("", base::ascii_is_digit));
  EXPECT_TRUE(base::ascii_all("my-server-2", base::ascii_is_lower_alnum, "-"));
  EXPECT_FALSE(base::ascii_all("my_server", base::ascii_is_lower_alnum, "-"));
  EXPECT_FALSE(base::ascii_all("My-server", base::ascii_is_lower_alnum, "-"));
  EXPECT_FALSE(base::ascii_all("caf\xC3\xA9", base::ascii_is_alnum));
  // A NUL byte is in no class and in no list of extras unless named.
  EXPECT_FALSE(base::ascii_all(std::string_view("ab\0", 3), base::ascii_is_alpha, "_"));
  // The list of extras is given with its length, because a plain "\0" literal would turn into an
  // empty view and allow nothing.
  EXPECT_TRUE(base::ascii_all(std::string_view("ab\0", 3), base::ascii_is_alpha, std::string_view("\0", 1)));
}

TEST(AsciiTest, HttpTokensAreAsciiOnly) {
  struct Case {
    std::string_view text;
    bool token;
  };
  // Empty text is no token, although no byte in it is wrong. Bytes above 0x7F are refused alone as
  // well as in a valid UTF-8 pair.
  for (const auto& c : std::initializer_list<Case>{{"Content-Type", true},
                                                   {"X-Odd!#$%&'*+.^_`|~09", true},
                                                   {"GET", true},
                                                   {"", false},
                                                   {"X Space", false},
                                                   {"X:Colon", false},
                                                   {"X-\xE4", false},
                                                   {"X-\xC3\xA4", false},
                                                   {"a\"b", false},
                                                   {"(x)", false},
                                                   {std::string_view("a\0", 2), false},
                                                   {"a\x7F", false}}) {
    EXPECT_EQ(base::is_http_token(c.text), c.token) << c.text;
  }
}

// Vectors from the reference library: short inputs, the 32-byte stripes, and every tail length.
TEST(Xxh64Test, MatchesTheReferenceLibrary) {
  std::string ramp;
  // Every byte value appears once, and the three letters added below make 259 bytes: eight stripes
  // of 32 and a tail of 3. The 44-byte input leaves a tail of 12, taken as 8 and 4, and the
  // 13-byte one has no stripe at all.
  for (int i = 0; i < 256; ++i) ramp += static_cast<char>(i);
  ramp += "xyz";
  struct Case {
    std::string_view bytes;
    std::uint64_t seed, hash;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", 0, 0xef46db3751d8e999ull},
           {"abc", 0, 0x44bc2cf5ad770999ull},
           {"abcdefgh12345", 7, 0x2cc6e04ae1d3b315ull},
           {"Nobody inspects the spammish repetition", 0, 0xfbcea83c8a378bf1ull},
           {"0123456789abcdef0123456789abcdef0123456789ab", 0x5bd1e9955bd1e995ull, 0x6b84d903bccc3c74ull},
           {ramp, 0, 0x487237078c6c3726ull}}) {
    // Failures are labelled by length, since the ramp holds unprintable bytes.
    EXPECT_EQ(base::xxh64(c.bytes, c.seed), c.hash) << c.bytes.size() << " bytes";
  }
}

TEST(TrimTest, StripsOnlyTheGivenBytesFromTheGivenEnds) {
  struct Case {
    std::string_view text, chars, front, back, both;
  };
  // In the first row the back keeps its line end: \n is not among the given bytes, so trimming
  // stops at once and never reaches what lies before it. An empty set of bytes strips nothing.
  const Case cases[] = {
      {" \ta b\r\n", " \t", "a b\r\n", " \ta b\r\n", "a b\r\n"},
      {"xxabcxx", "x", "abcxx", "xxabc", "abc"},
      {"   ", " ", "", "", ""},
      {"", " ", "", "", ""},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base::trim_front(c.text, c.chars), c.front);
    EXPECT_EQ(base::trim_back(c.text, c.chars), c.back);
    EXPECT_EQ(base::trim(c.text, c.chars), c.both);
  }
  EXPECT_EQ(base::trim_ascii_space("\v\f\r\n\t x \t\n\v\f\r"), "x");
  EXPECT_EQ(base::trim_ascii_space("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not ASCII
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd a(raw);
    // The move leaves the first owner empty, so only the second closes the descriptor at the end
    // of the block.
    base::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // This must come before the next open, which could be given the same number and make it valid
  // again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its owner went away";
  base::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = c.release();
  EXPECT_FALSE(c);
  // Closing an empty owner does nothing and reports success. The released descriptor now belongs
  // to the test, which closes it by hand at the end.
  EXPECT_EQ(c.close(), 0);
  EXPECT_GE(::fcntl(kept, F_GETFD), 0) << "a released descriptor stays open";
  ::close(kept);
}

// What a cache keyed by the stamps relies on: a write the stamps cannot show is one they are not
// settled against, and a rename gives the path a new identity although the size stays.
TEST(FileStampTest, AWriteJustMadeIsNotSettledAndARenameIsANewFile) {
  base::TempDir dir;
  const std::string file = (dir.path() / "f").string();
  // Taken before the write, so the stamp is asked whether it is settled against a moment earlier
  // than its own change.
  const timespec before = base::stamp_clock_now();
  // The temporary stream is closed at the end of the statement, so the content has reached the
  // file before it is stamped.
  std::ofstream(file) << "one";
  const auto first = base::lstamp(file.c_str());
  ASSERT_TRUE(first);
  EXPECT_FALSE(base::is_settled(*first, before));
  EXPECT_EQ(base::lstamp(file.c_str()), first);

  std::ofstream(file + ".new") << "two";
  // "two" is as long as "one", so the size cannot give the change away. Both files exist until the
  // rename, which is why their inode numbers must differ.
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  const auto renamed = base::lstamp(file.c_str());
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed, first);
  EXPECT_NE(renamed->ino, first->ino);
  // A missing path gives no stamp rather than one filled with zeros.
  EXPECT_FALSE(base::lstamp((file + ".gone").c_str()));
}

TEST(Fnv1aTest, KnownSums) {
  struct Case {
    std::string_view bytes;
    std::uint64_t sum;
  };
  // With no input the sum is the hash's starting value, unchanged.
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"\xff", 0xaf64724c8602eb6eULL},  // bytes above 0x7f count as unsigned
  };
  for (const Case& c : cases) EXPECT_EQ(base::fnv1a_64(c.bytes), c.sum) << c.bytes;
}

}  // namespace
