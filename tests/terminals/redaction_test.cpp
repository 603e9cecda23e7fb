#include "terminals/internal/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terminals {
namespace {

struct ScrubCase {
  std::string name;
  std::string in;
  std::string out;
};

class Scrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(Scrub, MasksOnlyTheSecret) {
  auto [text, changed] = scrub_secrets(GetParam().in);
  EXPECT_EQ(text, GetParam().out);
  EXPECT_EQ(changed, GetParam().in != GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scrub,
    ::testing::Values(
        ScrubCase{"UrlPassword", "https://u:pw123456@h/x", "https://u:[redacted]@h/x"},
        ScrubCase{"UrlWithoutPassword", "https://u@h/x", "https://u@h/x"},
        ScrubCase{"Bearer", "Authorization: Bearer abcdefghijklmnopqrst", "Authorization: Bearer [redacted]"},
        ScrubCase{"BearerTooShort", "Authorization: Bearer abcdefghijklmno", "Authorization: Bearer abcdefghijklmno"},
        ScrubCase{"ApiKeyTen", "API_KEY=abcdefghij", "API_KEY=[redacted]"},
        ScrubCase{"ApiKeySevenStays", "API_KEY=abcdefg", "API_KEY=abcdefg"},
        ScrubCase{"QuotedAssignment", "\"client_secret\": \"s3cr3tvalue\"", "\"client_secret\": \"[redacted]\""},
        ScrubCase{"GithubToken", "push ghp_abcdefghijklmnopqrstuv done", "push [redacted] done"},
        ScrubCase{"AwsKeyId", "id AKIAABCDEFGHIJKLMNOP end", "id [redacted] end"},
        ScrubCase{"SlackToken", "xoxb-1234567890-abc", "[redacted]"},
        ScrubCase{"NpmTokenExactLength", "npm_" + std::string(36, 'a'), "[redacted]"},
        ScrubCase{"NpmTokenTooLongStays", "npm_" + std::string(37, 'a'), "npm_" + std::string(37, 'a')},
        ScrubCase{"Jwt", "t=eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl", "t=[redacted]"},
        ScrubCase{"UnicodeSpaceBeforeScheme", "Authorization:\u00a0bearer\u00a0abcdefghijklmnopqrst",
                  "Authorization:\u00a0bearer [redacted]"},
        ScrubCase{"PlainLine", "make: nothing to be done", "make: nothing to be done"},
        ScrubCase{"InvalidUtf8Survives", "ok \xff API_KEY=abcdefghij", "ok \xff API_KEY=[redacted]"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RedactLines, PrivateKeyBlockBodyOnly) {
  std::vector<std::string> lines = {"before", "-----BEGIN RSA PRIVATE KEY-----", "MIIa", "MIIb",
                                    "MIIc",   "-----END RSA PRIVATE KEY-----",   "after"};
  EXPECT_EQ(redact_lines(lines), 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "-----BEGIN RSA PRIVATE KEY-----", "[redacted]", "[redacted]",
                                             "[redacted]", "-----END RSA PRIVATE KEY-----", "after"}));
}

TEST(RedactLines, PublicKeyAndCertificateStartNoBlock) {
  std::vector<std::string> lines = {"-----BEGIN PUBLIC KEY-----", "MIIa", "-----BEGIN CERTIFICATE-----", "MIIb"};
  EXPECT_EQ(redact_lines(lines), 0u);
  EXPECT_EQ(lines[1], "MIIa");
}

TEST(RedactLines, BeginAndEndOnOneLineOpenUntilALaterEnd) {
  std::vector<std::string> lines = {"-----BEGIN PRIVATE KEY----- x -----END PRIVATE KEY-----", "body", "-----END",
                                    "free"};
  EXPECT_EQ(redact_lines(lines), 1u);
  EXPECT_EQ(lines[1], "[redacted]");
  EXPECT_EQ(lines[3], "free");
}

TEST(RedactLines, BlockWithoutEndRedactsToTheEnd) {
  std::vector<std::string> lines = {"-----BEGIN OPENSSH PRIVATE KEY-----", "a", "b"};
  EXPECT_EQ(redact_lines(lines), 2u);
  EXPECT_EQ(lines[2], "[redacted]");
}

}  // namespace
}  // namespace terminals
