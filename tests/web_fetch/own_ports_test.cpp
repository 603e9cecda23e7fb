/*
 * Checks that the program's record of its own ports counts entries by role. The record outlives
 * each test and both tests use the same port, so each must remove every entry it adds, or the
 * other would start with a port already known.
 */
#include "web_fetch/own_ports.h"

#include <gtest/gtest.h>

namespace {

using web_fetch::PortRole;

// Ports from the top of the range, which no other test in this binary records.
constexpr std::uint16_t kPort = 65001;
constexpr std::uint16_t kOther = 65002;

TEST(OwnPorts, InnerPortIsOwnButNoPagePort) {
  web_fetch::add_own_port(kPort, PortRole::inner);
  EXPECT_TRUE(web_fetch::is_own_port(kPort));
  EXPECT_FALSE(web_fetch::is_preview_page_port(kPort));
  EXPECT_FALSE(web_fetch::is_own_port(kOther));
  web_fetch::remove_own_port(kPort, PortRole::inner);
  EXPECT_FALSE(web_fetch::is_own_port(kPort));
}

TEST(OwnPorts, RemovalTakesOutOneRecordOfThatRole) {
  // register_own_port records the page role, as the removals below show, and registering twice
  // leaves two entries that need two removals.
  web_fetch::register_own_port(kPort);
  web_fetch::register_own_port(kPort);
  web_fetch::add_own_port(kPort, PortRole::inner);

  web_fetch::remove_own_port(kPort, PortRole::page);
  EXPECT_TRUE(web_fetch::is_preview_page_port(kPort)) << "the second page record stays";
  web_fetch::remove_own_port(kPort, PortRole::page);
  EXPECT_FALSE(web_fetch::is_preview_page_port(kPort));
  EXPECT_TRUE(web_fetch::is_own_port(kPort)) << "the inner record is another role";

  web_fetch::remove_own_port(kPort, PortRole::page);  // none left: ignored
  web_fetch::remove_own_port(kPort, PortRole::inner);
  EXPECT_FALSE(web_fetch::is_own_port(kPort));
}

}  // namespace
