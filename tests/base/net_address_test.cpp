/*
 * Checks how host texts and socket addresses are sorted into kinds such as loopback, private,
 * link-local, metadata and public. One table drives most of it: each host text is classified, and
 * for a literal the parsed address is classified again, so that the host functions and the address
 * functions must agree. The other tests cover how names are normalized, how literals are read and
 * printed, and how system socket structures are converted. Everything works on texts and
 * structures in memory; no name is resolved and no socket is opened.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using base::AddressKind;
using Form = base::HostClass::Form;

constexpr auto kUnspecified = AddressKind::Unspecified;
constexpr auto kThisNetwork = AddressKind::ThisNetwork;
constexpr auto kLoopback = AddressKind::Loopback;
constexpr auto kPrivate = AddressKind::Private;
constexpr auto kLinkLocal = AddressKind::LinkLocal;
constexpr auto kMetadata = AddressKind::Metadata;
constexpr auto kPublic = AddressKind::Public;

// One row per host text: what it is, and the address kind it names (none for a name that only a
// resolver can place, and for texts that name nothing).
struct Case {
  // The text as it is handed in, possibly with brackets, capitals or ending dots.
  std::string_view host;
  // Literal rows need a kind as well, because the test reads it without asking whether it is
  // there.
  Form form;
  std::optional<AddressKind> kind;
};

constexpr Case kCases[] = {
    // Loopback: all of 127/8, ::1 in any spelling, and the IPv4-mapped form of 127/8.
    {"127.0.0.1", Form::Literal, kLoopback},
    {"127.0.0.2", Form::Literal, kLoopback},
    {"127.8.9.10", Form::Literal, kLoopback},
    {"127.255.255.255", Form::Literal, kLoopback},
    {"127.0.0.1.", Form::Literal, kLoopback},
    {"::1", Form::Literal, kLoopback},
    {"[::1]", Form::Literal, kLoopback},
    {"[0:0:0:0:0:0:0:1]", Form::Literal, kLoopback},
    {"::ffff:127.0.0.1", Form::Literal, kLoopback},
    {"[::ffff:127.8.9.10]", Form::Literal, kLoopback},
    {"[::ffff:7f00:1]", Form::Literal, kLoopback},
    {"::127.0.0.1", Form::Literal, kPublic},  // IPv4-compatible: not unwrapped
    {"::2", Form::Literal, kPublic},
    {"128.0.0.1", Form::Literal, kPublic},
    {"126.255.255.255", Form::Literal, kPublic},
    // Localhost names, any case, any number of ending dots.
    {"localhost", Form::Name, kLoopback},
    {"LocalHost", Form::Name, kLoopback},
    {"localhost.", Form::Name, kLoopback},
    {"localhost..", Form::Name, kLoopback},
    {"app.localhost", Form::Name, kLoopback},
    {"A.B.LOCALHOST.", Form::Name, kLoopback},
    {"localhost.example.com", Form::Name, std::nullopt},
    {"notlocalhost", Form::Name, std::nullopt},
    {"example.test", Form::Name, std::nullopt},
    // Private ranges and their edges.
    {"10.0.0.1", Form::Literal, kPrivate},
    {"10.255.255.255", Form::Literal, kPrivate},
    {"11.0.0.1", Form::Literal, kPublic},
    {"172.15.0.1", Form::Literal, kPublic},
    {"172.16.0.1", Form::Literal, kPrivate},
    {"172.31.255.255", Form::Literal, kPrivate},
    {"172.32.0.1", Form::Literal, kPublic},
    {"192.168.1.5", Form::Literal, kPrivate},
    {"192.169.0.1", Form::Literal, kPublic},
    {"100.63.255.255", Form::Literal, kPublic},
    {"100.64.0.0", Form::Literal, kPrivate},
    {"100.127.255.255", Form::Literal, kPrivate},
    {"100.128.0.0", Form::Literal, kPublic},
    {"fc00::1", Form::Literal, kPrivate},
    {"fd12:3456::1", Form::Literal, kPrivate},
    {"[FD00:EC2::253]", Form::Literal, kPrivate},
    {"fe00::1", Form::Literal, kPublic},
    {"::ffff:10.0.0.1", Form::Literal, kPrivate},
    {"::10.0.0.1", Form::Literal, kPublic},
    // Link-local.
    {"169.254.1.1", Form::Literal, kLinkLocal},
    {"169.254.0.0", Form::Literal, kLinkLocal},
    {"169.255.0.1", Form::Literal, kPublic},
    {"fe80::1", Form::Literal, kLinkLocal},
    {"febf::1", Form::Literal, kLinkLocal},
    {"fec0::1", Form::Literal, kPublic},
    {"::ffff:169.254.1.1", Form::Literal, kLinkLocal},
    // Cloud metadata, though inside link-local and private ranges, also in the mapped form.
    {"169.254.169.254", Form::Literal, kMetadata},
    {"169.254.169.253", Form::Literal, kMetadata},
    {"169.254.170.2", Form::Literal, kMetadata},
    {"100.100.100.200", Form::Literal, kMetadata},
    {"100.100.100.199", Form::Literal, kPrivate},
    {"100.100.100.201", Form::Literal, kPrivate},
    {"fd00:ec2::254", Form::Literal, kMetadata},
    {"[fd00:ec2:0::254]", Form::Literal, kMetadata},
    {"fd20:ce::254", Form::Literal, kMetadata},
    {"::ffff:169.254.169.254", Form::Literal, kMetadata},
    {"::ffff:100.100.100.200", Form::Literal, kMetadata},
    // Unspecified, and the rest of 0/8.
    {"0.0.0.0", Form::Literal, kUnspecified},
    {"::", Form::Literal, kUnspecified},
    {"[::]", Form::Literal, kUnspecified},
    {"::ffff:0.0.0.0", Form::Literal, kUnspecified},
    {"0.1.2.3", Form::Literal, kThisNetwork},
    {"0.255.255.255", Form::Literal, kThisNetwork},
    // Public: global unicast, broadcast, multicast.
    {"8.8.8.8", Form::Literal, kPublic},
    {"255.255.255.255", Form::Literal, kPublic},
    {"224.0.0.1", Form::Literal, kPublic},
    {"2001:db8::1", Form::Literal, kPublic},
    {"ff02::1", Form::Literal, kPublic},
    // Texts that name nothing: brackets without an IPv6 address, or nothing at all.
    {"", Form::None, std::nullopt},
    {".", Form::None, std::nullopt},
    {"[localhost]", Form::None, std::nullopt},
    {"[127.0.0.1]", Form::None, std::nullopt},
    {"[::1", Form::None, std::nullopt},
    {"::1]", Form::None, std::nullopt},
    {"[]", Form::None, std::nullopt},
};

TEST(NetAddress, HostsAndAddressesByTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    const base::HostClass host = base::classify_host(c.host);
    EXPECT_EQ(host.form, c.form);
    EXPECT_EQ(host.kind(), c.kind);
    // An empty kind compares unequal to kLoopback, so rows without a kind must also come out as
    // not loopback.
    EXPECT_EQ(host.is_loopback(), c.kind == kLoopback);
    EXPECT_EQ(base::is_loopback_host(c.host), c.kind == kLoopback);
    if (c.form == Form::Literal) {
      // The address is read through the optional below, so a missing one has to stop the test
      // here. That also skips the remaining rows.
      ASSERT_TRUE(host.address);
      EXPECT_EQ(base::classify_address(*host.address), *c.kind);
      EXPECT_EQ(base::is_loopback_address(*host.address), c.kind == kLoopback);
    }
  }
}

// Both ending dots are dropped from the name, and ending_dot keeps the fact that there were some.
// The comparison with localhost therefore needs no case or dot handling of its own.
TEST(NetAddress, NamesAreKeptInLowerCaseWithoutEndingDots) {
  auto host = base::classify_host("App.LocalHost..");
  EXPECT_EQ(host.name, "app.localhost");
  EXPECT_TRUE(host.ending_dot);
  EXPECT_TRUE(host.is_localhost_name());
  host = base::classify_host("localhost");
  EXPECT_EQ(host.name, "localhost");
  EXPECT_FALSE(host.ending_dot);
  EXPECT_FALSE(base::classify_host("127.0.0.1").is_localhost_name());
}

TEST(NetAddress, LiteralsReadAndPrint) {
  EXPECT_EQ(base::parse_ip_literal("10.0.0.8"), base::IpAddress(base::Ipv4{10, 0, 0, 8}));
  // Brackets belong to the host form: classify_host accepts "[::1]", while parse_ip_literal takes
  // only the bare address.
  EXPECT_EQ(base::parse_ip_literal("[::1]"), std::nullopt);
  EXPECT_EQ(base::parse_ip_literal("localhost"), std::nullopt);
  // Printing gives the short lower-case form, whatever spelling was read: FD00:0::1 becomes
  // fd00::1.
  EXPECT_EQ(base::ip_text(*base::parse_ip_literal("FD00:0::1")), "fd00::1");
  EXPECT_EQ(base::ip_text(base::Ipv4{127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(base::mapped_ipv4(std::get<base::Ipv6>(*base::parse_ip_literal("::ffff:1.2.3.4"))),
            (base::Ipv4{1, 2, 3, 4}));
  // The last 32 bits are the same as above, but without the ffff group before them the address is
  // not a mapped one, and nothing is unwrapped.
  EXPECT_EQ(base::mapped_ipv4(std::get<base::Ipv6>(*base::parse_ip_literal("::1.2.3.4"))), std::nullopt);
}

TEST(NetAddress, SocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // The structure holds the port in network byte order, and the result must have it in host order.
  // On a little-endian machine a forgotten conversion of 8080 (0x1F90) would show as 36895
  // (0x901F).
  v4.sin_port = htons(8080);
  // inet_pton returns 1 only when the text was a valid address; 0 and -1 are failures.
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr), 1);
  // The address is passed as the general sockaddr, as in the socket calls, so the family field
  // alone tells which structure is behind it.
  EXPECT_EQ(base::socket_address_of(reinterpret_cast<const sockaddr&>(v4)),
            (base::SocketAddress{base::Ipv4{127, 0, 0, 2}, 8080}));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.169.254", &v6.sin6_addr), 1);
  const auto got = base::socket_address_of(reinterpret_cast<const sockaddr&>(v6));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 443);
  EXPECT_EQ(base::classify_address(got->ip), AddressKind::Metadata);

  // A Unix socket has no IP address and no port, so the result is empty.
  sockaddr_un other{};
  other.sun_family = AF_UNIX;
  EXPECT_EQ(base::socket_address_of(reinterpret_cast<const sockaddr&>(other)), std::nullopt);
}

}  // namespace
