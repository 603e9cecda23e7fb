// The tray menu's tree, what a choice and a click on the icon do, the image fallback, and the
// barriers of the frame's OS callbacks.
#include "shell_ui/internal/tray.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/plugins/menu_group.h"
#include "support/shell_ui/shell_test_support.h"
#include "shell_ui/clickable_notifications.h"
#include "support/fake_backend.h"
#include "update_and_reporting/error_reporting.h"

namespace {

using platform::menu::Kind;
using platform::menu::Node;
using platform::menu::Predefined;

// "id caption" per entry, "-" for the separator.
std::vector<std::string> shape(const Node& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) {
    // Tested before the checks below, because a separator is not of kind Normal and would fail
    // them. Another predefined entry still fails there.
    if (item->kind == Kind::Predefined && item->predefined == Predefined::Separator) {
      out.push_back("-");
      continue;
    }
    // These checks do not stop the function: a wrong entry is reported and still added to the
    // list, so the caller's comparison shows the whole menu. An ASSERT would not compile here,
    // since the function returns a value.
    EXPECT_EQ(item->kind, Kind::Normal);
    EXPECT_TRUE(item->enabled);
    EXPECT_FALSE(item->accelerator.has_value()) << item->id;
    out.push_back(item->id + " " + item->text);
  }
  return out;
}

TEST(TrayMenu, FourItemsAndASeparatorWithTheCaptionsGiven) {
  test_support::FakeBackend backend;
  framework::App app{framework::AppPaths{}, &backend};
  // Labels left at their defaults give the German captions.
  auto menu = build_tray_menu(app, MenuLabels{});
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(shape(**menu), (std::vector<std::string>{"tray-open Ambrel öffnen", "new-chat Neuer Dialog",
                                                     "tray-quick-input Schnelleingabe", "-", "tray-quit Beenden"}));
  MenuLabels labels;
  labels.tray_open = "Open";
  labels.new_chat = "Chat";
  labels.tray_quick_input = "Quick";
  labels.tray_quit = "Quit";
  // Only the captions may change with the labels. The ids must stay the same, since
  // tray_menu_handler picks its action by id.
  menu = build_tray_menu(app, labels);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(shape(**menu), (std::vector<std::string>{"tray-open Open", "new-chat Chat", "tray-quick-input Quick", "-",
                                                     "tray-quit Quit"}));
}

TEST(TrayMenu, EachChoiceDoesItsOneThing) {
  struct Case {
    std::string id;
    std::vector<std::string> effects;
    std::vector<int> exits;
  };
  const std::vector<Case> cases{
      {"tray-open", {"show main", "focus main"}, {}},
      {"new-chat", {"menu-navigate \"new-chat\""}, {}},
      {"tray-quick-input", {"show quick-input", "focus quick-input"}, {}},
      {"tray-quit", {}, {0}},
  };
  for (const auto& c : cases) {
    // A new backend for each row keeps the effects of one choice out of the next. It is declared
    // before the app, which holds a pointer to it, and so is destroyed after it.
    test_support::FakeBackend backend{{"main", "quick-input"}};
    framework::App app{framework::AppPaths{}, &backend};
    // The node carries an id and no caption, which shows that the handler needs nothing else to
    // choose.
    Node item;
    item.id = c.id;
    tray_menu_handler(app)(item);
    EXPECT_EQ(backend.effects(), c.effects) << c.id;
    // The exit codes asked for: one request with code 0 for tray-quit and none for the other rows.
    EXPECT_EQ(backend.exit_requests(), c.exits) << c.id;
  }
}

TEST(TrayIcon, OnlyALeftClickOpensTheQuickInput) {
  test_support::FakeBackend backend{{"main", "quick-input"}};
  framework::App app{framework::AppPaths{}, &backend};
  auto handler = tray_icon_handler(app);
  // The ignored event goes first, so the empty list proves that it did nothing before the click
  // adds its two effects.
  handler(platform::tray::IconEvent::Other);
  EXPECT_TRUE(backend.effects().empty());
  handler(platform::tray::IconEvent::LeftClickUp);
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"show quick-input", "focus quick-input"}));
}

TEST(TrayIcon, TheBuiltInImageIsA64PixelSquare) {
  auto image = framework::plugins::decode_image(kTrayImagePng);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 64u);
}

TEST(TrayIcon, AnImageThatDoesNotDecodeIsReportedOnce) {
  test_support::FakeBackend backend;
  framework::App app{framework::AppPaths{}, &backend};
  // Seven bytes are fewer than the eight of a PNG signature, so decoding has to fail.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  testing::internal::CaptureStderr();
  // No display in this test: the icon itself is refused after the image was judged.
  auto st = build_tray(app, MenuLabels{}, junk);
  // The capture ends before the first assertion, so a failing one cannot leave stderr redirected.
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st.has_value());
  const std::string line = "Failed to load tray icon, falling back to app icon: ";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // The second search starts one character past the first hit. Finding nothing there means the
  // line was printed exactly once.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
  testing::internal::CaptureStderr();
  (void)build_tray(app, MenuLabels{});
  // The counterpart: with the built-in image the fallback line must not appear, whatever becomes
  // of the icon itself.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(line), std::string::npos);
}

// The frame's OS callbacks: a throw in one drops only that event, with the line and the breadcrumb.
TEST(OsCallbacks, APanicDropsOnlyThatEventAndLeavesABreadcrumb) {
  struct Case {
    std::string label;
    std::function<void(framework::App&)> fire;
    std::vector<std::string> effects;  // of the second, working event
  };
  const std::vector<Case> cases{
      {"tray-menu",
       [](framework::App& app) {
         Node item;
         item.id = "new-chat";
         tray_menu_handler(app)(item);
       },
       {"menu-navigate \"new-chat\""}},
      {"tray-icon",
       [](framework::App& app) { tray_icon_handler(app)(platform::tray::IconEvent::LeftClickUp); },
       {"show quick-input", "focus quick-input"}},
      {"notification-click",
       [](framework::App& app) {
         // The payload has to reach the page unchanged, so the expected effect below repeats this
         // JSON after the event name.
         shell_ui::on_click(app, nlohmann::json{{"conversation", "c1"}});
       },
       {"desktop-notification-clicked {\"conversation\":\"c1\"}", "show main", "focus main"}},
  };
  update_and_reporting::error_client::start(update_and_reporting::error_client::Options{});
  for (const auto& c : cases) {
    // The breadcrumb list is shared by all rows and keeps growing, so each row compares with the
    // count taken just before it.
    const auto before = update_and_reporting::error_client::breadcrumbs().size();
    // Made anew for each row, so that the first event of each row meets the throw and the second
    // one goes through.
    shell_test::ThrowsOnce backend;
    framework::App app{framework::AppPaths{}, &backend};
    testing::internal::CaptureStderr();
    // The first event throws inside the callback. Were the exception to escape the barrier, it
    // would end this test body here.
    c.fire(app);
    const auto err = testing::internal::GetCapturedStderr();
    const std::string line = "panic in OS callback '" + c.label + "' \u2014 event dropped\n";
    ASSERT_NE(err.find(line), std::string::npos) << c.label << ": " << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    auto crumbs = update_and_reporting::error_client::breadcrumbs();
    ASSERT_EQ(crumbs.size(), before + 1) << c.label;
    // The newest breadcrumb is the last one, stored as JSON text.
    auto crumb = nlohmann::json::parse(crumbs.back());
    EXPECT_EQ(crumb["type"], "default");
    EXPECT_EQ(crumb["category"], "os-callback");
    EXPECT_EQ(crumb["message"], "panic caught in '" + c.label + "'");
    EXPECT_EQ(crumb["level"], "error");
    c.fire(app);
    // The list is compared as a whole, so it also shows that the dropped event left no effect of
    // its own.
    EXPECT_EQ(backend.effects(), c.effects) << c.label;
  }
}

}  // namespace
