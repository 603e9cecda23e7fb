/*
 * Checks which URLs may reach a private address and why the others are refused. Each URL is parsed
 * and passed on with a resolver that answers names from a table, so no test depends on a name
 * server. The tables fix the kind of refusal where several could apply, and later tests cover the
 * order and port of the admitted addresses and the real resolver on literals.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/net_address.h"
#include "base/url.h"
#include "web_fetch/web_fetch.h"

namespace {

using web_fetch::AddressRefusalKind;
using Kind = AddressRefusalKind;

// The text must be a valid IP literal, since the parse result is dereferenced without a check.
web_fetch::SocketAddress at(const char* ip, std::uint16_t port) { return {*base::parse_ip_literal(ip), port}; }

// Names answered from a table; IP literals through the real resolver, as the program does.
struct TableResolver {
  std::map<std::string, std::vector<const char*>> names;
  // Mutable because the call operator is const but still has to note each question.
  mutable std::vector<std::string> asked;
  base::Result<std::vector<web_fetch::SocketAddress>> operator()(const std::string& host, std::uint16_t port) const {
    asked.push_back(host + ":" + std::to_string(port));
    if (base::parse_ip_literal(host)) return web_fetch::resolve(host, port);
    auto it = names.find(host);
    // An unknown name fails, whereas a name listed with no addresses succeeds with an empty
    // vector; the two lead to ResolveFailed and NoAddress.
    if (it == names.end()) return base::fail("Name or service not known");
    std::vector<web_fetch::SocketAddress> out;
    for (const char* ip : it->second) out.push_back(at(ip, port));
    return out;
  }
};

std::expected<std::vector<web_fetch::SocketAddress>, web_fetch::AddressRefusal> check(const std::string& url,
                                                                                      const TableResolver& names) {
  auto parsed = base::Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  // Passing a reference rather than a copy lets the test read the list of questions afterwards.
  return web_fetch::private_addresses(*parsed, std::cref(names));
}

TEST(PrivateAddresses, RefusalKindsInTheirOrder) {
  TableResolver names;
  // The keys are lower case and keep their trailing dots, so a host must arrive in that form:
  // "App.LocalHost" is found only because it is lowered first, and "localhost." is a different
  // entry from "localhost".
  names.names = {
      {"intranet.test", {"10.1.2.3"}},          {"mixed.test", {"10.1.2.3", "8.8.8.8"}},
      {"zero.test", {"8.8.8.8", "0.0.0.0"}},    {"empty.test", {}},
      {"localhost", {"127.0.0.1", "::1"}},      {"localhost.", {"192.168.1.5"}},
      {"app.localhost", {"10.0.0.1"}},          {"app.localhost..", {"::1", "10.0.0.1"}},
      {"localhost.example.test", {"10.0.0.1"}}, {"metadata.test", {"169.254.169.254"}},
  };
  struct Case {
    const char* url;
    std::optional<Kind> refusal;  // none: admitted
  };
  const std::vector<Case> cases = {
      {"mailto:someone@example.test", Kind::NoHost},
      {"gopher://intranet.test/", Kind::NoPort},
      {"http://nowhere.test/", Kind::ResolveFailed},
      {"http://empty.test/", Kind::NoAddress},
      {"http://0.0.0.0:8080/", Kind::Unspecified},
      {"http://[::]/", Kind::Unspecified},
      {"http://[::ffff:0.0.0.0]/", Kind::Unspecified},  // judged as its IPv4 address
      {"http://zero.test/", Kind::Unspecified},         // unspecified wins over public
      {"http://8.8.8.8/", Kind::Public},
      {"http://mixed.test/", Kind::Public},
      {"http://169.254.169.254/latest/", Kind::Public},
      {"http://metadata.test/", Kind::Public},
      {"http://[::ffff:169.254.169.254]/", Kind::Public},
      {"http://localhost.:3000/", Kind::NotThisDevice},
      {"http://App.LocalHost/", Kind::NotThisDevice},
      {"http://app.localhost../", Kind::NotThisDevice},
      {"http://127.0.0.1/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", std::nullopt},
      {"http://localhost:3000/", std::nullopt},
      {"http://intranet.test:8080/", std::nullopt},
      {"http://localhost.example.test/", std::nullopt},
      {"https://10.0.0.5/", std::nullopt},
      {"http://169.254.1.1/", std::nullopt},
      {"http://[fe80::1]/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = check(c.url, names);
    if (c.refusal) {
      // This has to stop the test, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.refusal);
    } else {
      EXPECT_TRUE(got);
    }
  }
  const auto failed = check("http://nowhere.test/", names);
  ASSERT_FALSE(failed);
  // The resolver's own words must come through unchanged beside the kind.
  EXPECT_EQ(failed.error().resolver_error, "Name or service not known");
}

TEST(PrivateAddresses, AllAddressesInResolverOrderWithTheSchemesPort) {
  TableResolver names;
  names.names = {{"localhost", {"::1", "127.0.0.1"}}};
  auto local = check("http://localhost/", names);
  ASSERT_TRUE(local);
  // The order is the resolver's, with IPv6 first here, and is not sorted; port 80 comes from the
  // scheme because the URL names none.
  EXPECT_EQ(*local, (std::vector{at("::1", 80), at("127.0.0.1", 80)}));
  auto tls = check("https://10.0.0.5/", names);
  ASSERT_TRUE(tls);
  EXPECT_EQ(*tls, std::vector{at("10.0.0.5", 443)});
  // The brackets come off before the resolver sees the literal.
  auto v6 = check("http://[::1]:8080/", names);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector{at("::1", 8080)});
  EXPECT_EQ(names.asked.back(), "::1:8080");
}

TEST(PrivateAddresses, LiteralsNeedNoLookup) {
  // The system resolver reads a literal itself; a name it would have to look up is not taken.
  auto v4 = web_fetch::resolve("10.0.0.8", 80);
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(*v4, std::vector{at("10.0.0.8", 80)});
  auto v6 = web_fetch::resolve("fd12:3456::1", 443);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(*v6, std::vector{at("fd12:3456::1", 443)});
}

}  // namespace
