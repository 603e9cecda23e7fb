/*
 * Checks three system answers: idle time against a source with a fixed reading, total memory
 * against the running kernel, and the proxy answer, which is the same for every URL tried here.
 */
#include "os_services/system_queries.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace os_services {
namespace {

class FixedIdle : public platform::idle::IdleSource {
 public:
  explicit FixedIdle(std::optional<double> v) : v_(v) {}
  std::optional<double> seconds_since_input() override { return v_; }

 private:
  std::optional<double> v_;
};

// NaN, infinity, negative numbers and a missing reading all end in the same error.
TEST(SystemIdleTest, OnlyFiniteNonNegativeValuesPass) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> reported;
    std::optional<double> want;
  };
  const Case cases[] = {{0.5, 0.5},
                        {0.0, 0.0},
                        {-0.0, 0.0},
                        {1e6, 1e6},
                        {-0.25, std::nullopt},
                        {nan, std::nullopt},
                        {inf, std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    FixedIdle source(c.reported);
    auto got = system_idle_seconds(source);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
      // -0.0 == 0.0 holds, so the comparison above would let a negative zero through; only the
      // sign bit shows it.
      EXPECT_FALSE(std::signbit(*got));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Leerlaufzeit nicht verfügbar");
    }
  }
}

TEST(SystemMemoryTest, ExactBytesAsTheKernelCountsThem) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  in >> key >> kib;
  // The stream splits at white space, so the key keeps its colon. The number after it is in KiB.
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(total_memory_bytes(), kib * 1024);
}

// Even text that is no URL gets two nulls and not an error.
TEST(ProxyTest, NeverAProxy) {
  for (const char* url : {"", "not a url", "https://api.example/x"}) {
    EXPECT_EQ(os_services::to_json(os_services::resolve_system_proxy(url)), R"({"proxyUrl":null,"noProxy":null})");
  }
}

}  // namespace
}  // namespace os_services
