// The system proxy as GIO's resolver names it, under GNOME's settings in GSettings' memory back
// end; and how its answers read in the HTTP library's terms.
#include <gtest/gtest.h>

#include "platform/proxies/proxies.h"
#include "support/desktop_proxy.h"
#include "support/scoped_env.h"

namespace {

using platform::proxies::first_proxy;

TEST(SystemProxy, AnswersInTheHttpLibrarysTerms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(first_proxy(V{}), std::nullopt);
  EXPECT_EQ(first_proxy(V{"direct://"}), std::nullopt);
  EXPECT_EQ(first_proxy(V{"direct://", "http://p:1"}), std::nullopt);
  EXPECT_EQ(first_proxy(V{"http://u:pw@p:3128", "direct://"}), "http://u:pw@p:3128");
  EXPECT_EQ(first_proxy(V{"socks5://p:1080", "socks4a://p:1080"}), "socks5://p:1080");
  EXPECT_EQ(first_proxy(V{"socks://p:1080"}), "socks5h://p:1080");
}

TEST(SystemProxy, TheDesktopSettingsNameTheProxyAndItsBypass) {
  test_support::set_desktop_https_proxy("127.0.0.1", 3128, {"localhost", "*.inside.test"});
  test_support::ScopedEnv no_proxy{"no_proxy"}, upper{"NO_PROXY"};
  no_proxy.set(nullptr);
  upper.set(nullptr);
  auto named = platform::proxies::system_proxy_for("https://api.outside.test");
  EXPECT_EQ(named.proxy_url, "http://127.0.0.1:3128");
  EXPECT_EQ(named.no_proxy, std::nullopt);
  // The desktop's bypass list is applied per address; plain http has no proxy set here.
  EXPECT_EQ(platform::proxies::system_proxy_for("https://a.inside.test").proxy_url, std::nullopt);
  EXPECT_EQ(platform::proxies::system_proxy_for("http://api.outside.test").proxy_url, std::nullopt);
  // The environment's bypass list comes along with a named proxy.
  upper.set(".corp.test,10.0.0.0/8");
  EXPECT_EQ(platform::proxies::system_proxy_for("https://api.outside.test").no_proxy, ".corp.test,10.0.0.0/8");
  // Not an address at all: no proxy, no failure.
  EXPECT_EQ(platform::proxies::system_proxy_for("no url").proxy_url, std::nullopt);
}

}  // namespace
