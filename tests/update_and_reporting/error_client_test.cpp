/*
 * Feeds the error client more breadcrumbs than its limit and checks, by the first and last one
 * kept, that the oldest are dropped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update_and_reporting/error_reporting.h"

namespace update_and_reporting::error_client {
namespace {

TEST(ErrorClientTest, BreadcrumbsKeepTheNewestHundred) {
  Options options;
  options.max_breadcrumbs = 100;
  start(options);
  for (int i = 0; i < 130; ++i) add_breadcrumb("{\"category\":\"test\",\"timestamp\":" + std::to_string(i) + "}");
  auto kept = breadcrumbs();
  ASSERT_EQ(kept.size(), 100u);
  auto n_of = [](const std::string& crumb) { return nlohmann::json::parse(crumb).at("timestamp").get<int>(); };
  // With 130 added and room for 100, 0 to 29 are gone.
  EXPECT_EQ(n_of(kept.front()), 30);
  EXPECT_EQ(n_of(kept.back()), 129);
  shutdown();
}

}  // namespace
}  // namespace update_and_reporting::error_client
