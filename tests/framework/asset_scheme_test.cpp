// The loopback endpoint's origin joins a page's connect-src, and only there.
#include "framework/gtk/internal/asset_scheme.h"

#include <gtest/gtest.h>

namespace {

TEST(AssetPolicy, TheEndpointJoinsConnectSrcOnly) {
  constexpr std::string_view kSource = "http://127.0.0.1:4711";
  struct Case {
    std::string_view policy, served;
  };
  const Case cases[] = {
      {"default-src 'self'; connect-src 'self' ipc:; img-src 'self'",
       "default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:4711; img-src 'self'"},
      {"connect-src ipc:", "connect-src ipc: http://127.0.0.1:4711"},
      {"img-src data: ;  Connect-Src  'self' ; ", "img-src data: ;  Connect-Src  'self' http://127.0.0.1:4711 ; "},
      // Without connect-src, fetches fall back to default-src: its sources stay admitted.
      {"default-src 'self' ipc:; img-src data:",
       "default-src 'self' ipc:; img-src data:; connect-src 'self' ipc: http://127.0.0.1:4711"},
      {"img-src data:", "img-src data:"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framework::gtk::internal::with_connect_source(c.policy, kSource), c.served) << c.policy;
}

}  // namespace
