#include "local_mcp/internal/addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using local_mcp::HeaderInput;
using local_mcp::validate_headers;
using local_mcp::http::host_of;
using local_mcp::http::is_loopback_host;
using local_mcp::http::is_valid_header_name;
using local_mcp::http::is_valid_header_value;
using local_mcp::http::parse_server_url;

constexpr const char* kEmpty = "Bitte eine Adresse angeben.";
constexpr const char* kTooLong = "Die Adresse ist zu lang (höchstens 2048 Zeichen).";
constexpr const char* kInvalid = "Das ist keine gültige Adresse (zum Beispiel http://localhost:3000/mcp).";
constexpr const char* kScheme = "Nur Adressen mit http:// oder https:// werden unterstützt.";
constexpr const char* kCredentials = "Zugangsdaten gehören nicht in die Adresse. Trage sie als Header ein.";

// An http address of exactly `chars` characters, its path made of copies of the one character `filler`.
std::string address_of_length(std::size_t chars, const std::string& filler) {
  std::string out = "http://h/";
  for (std::size_t n = out.size(); n < chars; ++n) out += filler;
  return out;
}

struct UrlCase {
  std::string input;
  std::string stored;  // href, empty when refused
  std::string error;
};

TEST(ServerAddress, RulesInTheirOrder) {
  const UrlCase cases[] = {
      {"  http://localhost:3000/mcp?x=1#frag \n", "http://localhost:3000/mcp?x=1", ""},
      {"\u00a0https://Example.COM/a/../mcp\u2003", "https://example.com/mcp", ""},
      {"https://[0:0:0:0:0:0:0:1]:8443/mcp", "https://[::1]:8443/mcp", ""},
      {"", "", kEmpty},
      {" \t\u3000 ", "", kEmpty},
      {"not an address", "", kInvalid},
      {"http://", "", kInvalid},
      {"http://[1:2]/mcp", "", kInvalid},
      {"http://exa mple.com/", "", kInvalid},
      {"ftp://example.com/mcp", "", kScheme},
      {"localhost:3000", "", kScheme},
      {"mailto:someone@example.com", "", kScheme},
      // The scheme is judged before the credentials.
      {"ftp://user:pw@example.com/", "", kScheme},
      {"http://user@example.com/mcp", "", kCredentials},
      {"https://user:secret@example.com/mcp", "", kCredentials},
      {"https://:secret@example.com/mcp", "", kCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_server_url(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(url->href(), c.stored);
      EXPECT_FALSE(url->fragment.has_value());
    } else {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

TEST(ServerAddress, LengthIsCountedInCharactersAfterTrimming) {
  const std::string ascii = address_of_length(2048, "a");
  ASSERT_EQ(ascii.size(), 2048u);
  EXPECT_TRUE(parse_server_url("   " + ascii + "   ").has_value());
  EXPECT_EQ(parse_server_url(ascii + "a").error(), kTooLong);

  // "ä" is two bytes: 2048 characters are far more bytes and still pass.
  const std::string wide = address_of_length(2048, "ä");
  ASSERT_GT(wide.size(), 3000u);
  EXPECT_TRUE(parse_server_url(wide).has_value()) << parse_server_url(wide).error();
  EXPECT_EQ(parse_server_url(wide + "ä").error(), kTooLong);
}

TEST(ServerAddress, HostOf) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://[::1]:3000/mcp", "::1"},
      {"http://[0:0::1]/", "::1"},
      {"http://[2001:DB8::A]/", "2001:db8::a"},
      {"https://MCP.Example.COM./x", "mcp.example.com"},
      {"https://example.com../x", "example.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"not an address", std::nullopt},
      {"mailto:x@example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(host_of(input), want);
  }
}

TEST(ServerAddress, LoopbackHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:3000/mcp", true},
      {"http://LOCALHOST./mcp", true},
      {"http://api.localhost/mcp", true},
      {"http://127.8.9.10/mcp", true},
      {"http://127.0.0.1/mcp", true},
      {"http://[::1]/mcp", true},
      {"http://[0:0:0:0:0:0:0:1]/mcp", true},
      {"http://[::ffff:127.0.0.1]/mcp", true},
      {"http://[::ffff:10.0.0.1]/mcp", false},
      {"http://0.0.0.0/mcp", false},
      {"http://128.0.0.1/mcp", false},
      {"http://notlocalhost/mcp", false},
      {"http://localhost.example.com/mcp", false},
      {"http://[::2]/mcp", false},
      {"not an address", false},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(is_loopback_host(input), want);
  }
}

TEST(HeaderRules, Names) {
  const std::pair<std::string, bool> cases[] = {
      {"Authorization", true},
      {"x_token", true},
      {"X-Api-Key-2", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"x token", false},
      {"x:token", false},
      {"Host", false},
      {"HOST", false},
      {"Content-Type", false},
      {"content-TYPE", false},
      {"mcp-session-id", false},
      {"MCP-Session-Id", false},
      {"Mcp-Protocol-Version", false},
      {"TE", false},
      {"Accept", false},
      {"Trailer", false},
      {"Upgrade", false},
      {"Connection", false},
      {"Keep-Alive", false},
      {"Content-Length", false},
      {"Transfer-Encoding", false},
      {"Proxy-Authorization", false},
      {"Accept-Language", true},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_valid_header_name(name), want);
  }
}

TEST(HeaderRules, Values) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_valid_header_value(std::string(8192, 'v')));
  EXPECT_FALSE(is_valid_header_value(std::string(8193, 'v')));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
}

TEST(HeaderRules, ValidateCountsFirstThenNamesThenValues) {
  HeaderInput ok;
  for (int i = 0; i < 32; ++i) ok["X-H" + std::to_string(i)] = "v";
  EXPECT_TRUE(validate_headers(ok).has_value());

  // 33 entries fail before the invalid name is looked at.
  HeaderInput too_many = ok;
  too_many["Host"] = "v";
  EXPECT_EQ(validate_headers(too_many).error(), "Höchstens 32 Header sind erlaubt.");

  // Every name is checked before any value: the bad value sorts first.
  HeaderInput bad_name{{"A-Header", "bad\nvalue"}, {"Content-Type", "x"}};
  EXPECT_EQ(validate_headers(bad_name).error(), "„Content-Type“ ist kein erlaubter Header-Name.");

  HeaderInput bad_value{{"Authorization", "Bearer x"}, {"X-Token", std::string(8193, 'v')}};
  EXPECT_EQ(validate_headers(bad_value).error(), "Der Wert des Headers „X-Token“ ist ungültig.");

  // An absent value keeps the stored one and is not tested.
  HeaderInput kept{{"Authorization", std::nullopt}};
  EXPECT_TRUE(validate_headers(kept).has_value());
  EXPECT_TRUE(validate_headers({}).has_value());
}

}  // namespace
