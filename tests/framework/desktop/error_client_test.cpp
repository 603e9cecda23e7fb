/*
 * Checks that the error client runs breadcrumbs and envelopes through their hooks before keeping
 * them, and that a hook can change or drop an item. Hooks are set through free functions and
 * outlast a test, so each test clears its own at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_and_reporting/error_reporting.h"

namespace error_client {
namespace {

using ::testing::ElementsAre;

TEST(ErrorClientTest, BreadcrumbsPassTheHookAndKeepTheNewestHundred) {
  Options options;
  options.max_breadcrumbs = 100;
  start(options);
  set_before_breadcrumb([](std::string crumb) -> std::optional<std::string> {
    if (crumb.find("secret") != std::string::npos) return std::nullopt;
    return crumb + "!";
  });
  // Of crumbs 0 to 129 the oldest 30 are pushed out, leaving 30 to 129. The secret one is dropped
  // by the hook and takes no slot.
  for (int i = 0; i < 130; ++i) add_breadcrumb("{\"n\":" + std::to_string(i) + "}");
  add_breadcrumb("{\"secret\":1}");
  auto kept = breadcrumbs();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "{\"n\":30}!");
  EXPECT_EQ(kept.back(), "{\"n\":129}!");
  set_before_breadcrumb(nullptr);
}

TEST(ErrorClientTest, EnvelopesPassTheBeforeSendHook) {
  set_before_send([](std::string envelope) -> std::optional<std::string> {
    if (envelope.starts_with("drop")) return std::nullopt;
    // A hook that fails drops the report instead of the program.
    if (envelope.starts_with("throw")) throw std::runtime_error("scrubber broke");
    return "scrubbed:" + envelope;
  });
  capture_envelope("{}\n{\"type\":\"event\"}\n{}");
  capture_envelope("drop me");
  capture_envelope("throw");
  EXPECT_THAT(envelopes(), ElementsAre("scrubbed:{}\n{\"type\":\"event\"}\n{}"));
  set_before_send(nullptr);
}

}  // namespace
}  // namespace error_client
