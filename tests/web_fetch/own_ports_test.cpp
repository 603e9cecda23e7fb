#include "web_fetch/own_ports.h"

#include <gtest/gtest.h>

namespace {

using inspect_proxy::PortRole;

// Ports from the top of the range, which no other test in this binary records.
constexpr std::uint16_t kPort = 65001;
constexpr std::uint16_t kOther = 65002;

TEST(OwnPorts, InnerPortIsOwnButNoPagePort) {
  inspect_proxy::add_own_port(kPort, PortRole::inner);
  EXPECT_TRUE(inspect_proxy::is_own_port(kPort));
  EXPECT_FALSE(inspect_proxy::is_preview_page_port(kPort));
  EXPECT_FALSE(inspect_proxy::is_own_port(kOther));
  inspect_proxy::remove_own_port(kPort, PortRole::inner);
  EXPECT_FALSE(inspect_proxy::is_own_port(kPort));
}

TEST(OwnPorts, RemovalTakesOutOneRecordOfThatRole) {
  inspect_proxy::register_own_port(kPort);
  inspect_proxy::register_own_port(kPort);
  inspect_proxy::add_own_port(kPort, PortRole::inner);

  inspect_proxy::remove_own_port(kPort, PortRole::page);
  EXPECT_TRUE(inspect_proxy::is_preview_page_port(kPort)) << "the second page record stays";
  inspect_proxy::remove_own_port(kPort, PortRole::page);
  EXPECT_FALSE(inspect_proxy::is_preview_page_port(kPort));
  EXPECT_TRUE(inspect_proxy::is_own_port(kPort)) << "the inner record is another role";

  inspect_proxy::remove_own_port(kPort, PortRole::page);  // none left: ignored
  inspect_proxy::remove_own_port(kPort, PortRole::inner);
  EXPECT_FALSE(inspect_proxy::is_own_port(kPort));
}

}  // namespace
