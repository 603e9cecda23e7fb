/*
 * Checks that what the plugins keep, namely the command table, application info, deep links and
 * error client, belongs to one App and does not leak into another in the same process. The cases
 * build two applications, change one and look at both. Commands go through plugin_call, which
 * looks the handler up in the application's own table, runs it with a recorder as its sink and
 * returns the answer as text. Registration has to come first, because it is what fills that table.
 */
#include "framework/plugins/plugin_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/plugins/deep_link.h"
#include "framework/plugins/desktop_group.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace framework::plugins {
namespace {

// Two applications in one process, as tests make them: each with its own back end.
struct TwoApps {
  // The back ends are declared before the applications that point to them, so they are built first
  // and destroyed last.
  test_support::FakeBackend backend_a, backend_b;
  App a{AppPaths{}, &backend_a};
  App b{AppPaths{}, &backend_b};
};

// The answer of a plugin command on `app`, "<none>" when its table has no such command.
std::string plugin_call(App& app, const std::string& name, std::string args = "{}") {
  const Handler* handler = find_command(app, name);
  if (!handler) return "<none>";
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  (*handler)(test_support::invocation(&app, name, std::move(args), sink));
  // The answers are read as soon as the handler returns, so a command that answered later would
  // show up as "<0 answers>", and one that answered twice as "<2 answers>".
  auto answers = sink->answers();
  return answers.size() == 1 ? answers[0].text() : "<" + std::to_string(answers.size()) + " answers>";
}

TEST(PluginStateTest, EachApplicationHasItsOwnCommandTable) {
  TwoApps apps;
  register_builtin_plugins(apps.a);
  EXPECT_NE(find_command(apps.a, "plugin:app|identifier"), nullptr);
  EXPECT_EQ(find_command(apps.b, "plugin:app|identifier"), nullptr);
  EXPECT_EQ(find_command(apps.b, "plugin:deep-link|get_current"), nullptr);
}

TEST(PluginStateTest, EachApplicationTellsItsOwnInfo) {
  TwoApps apps;
  register_builtin_plugins(apps.a);
  register_builtin_plugins(apps.b);
  set_app_info(apps.a, {"dev.example.a", "A", "1.0.0", {}});
  set_app_info(apps.b, {"dev.example.b", "B", "2.0.0", {}});
  const struct {
    App* app;
    std::string command, want;
  } cases[] = {
      {&apps.a, "plugin:app|identifier", "ok \"dev.example.a\""},
      {&apps.b, "plugin:app|identifier", "ok \"dev.example.b\""},
      {&apps.a, "plugin:app|name", "ok \"A\""},
      {&apps.b, "plugin:app|version", "ok \"2.0.0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin_call(*c.app, c.command), c.want) << c.command;
}

TEST(PluginStateTest, DeepLinksStayWithTheApplicationTheyCameTo) {
  TwoApps apps;
  register_builtin_plugins(apps.a);
  register_builtin_plugins(apps.b);
  // The listeners append, so a link heard twice would fail the comparisons below as an extra
  // element.
  std::vector<std::string> heard_by_a, heard_by_b;
  listen_deep_links(apps.a, [&](App&, const std::vector<std::string>& urls) {
    heard_by_a.insert(heard_by_a.end(), urls.begin(), urls.end());
  });
  listen_deep_links(apps.b, [&](App&, const std::vector<std::string>& urls) {
    heard_by_b.insert(heard_by_b.end(), urls.begin(), urls.end());
  });

  set_launch_deep_links(apps.a, {"dev.ambrel.desktop://launch"});
  EXPECT_EQ(plugin_call(apps.a, "plugin:deep-link|get_current"), "ok [\"dev.ambrel.desktop://launch\"]");
  EXPECT_EQ(plugin_call(apps.b, "plugin:deep-link|get_current"), "ok null");
  // This application has no launch link, so its announcement must stay silent although the other
  // one has a link waiting.
  announce_launch_deep_links(apps.b);
  EXPECT_TRUE(heard_by_b.empty());
  announce_launch_deep_links(apps.a);
  EXPECT_EQ(heard_by_a, std::vector<std::string>{"dev.ambrel.desktop://launch"});

  deliver_deep_links(apps.b, {"dev.ambrel.desktop://second"});
  EXPECT_EQ(heard_by_b, std::vector<std::string>{"dev.ambrel.desktop://second"});
  EXPECT_EQ(heard_by_a, std::vector<std::string>{"dev.ambrel.desktop://launch"});
  EXPECT_EQ(plugin_call(apps.a, "plugin:deep-link|get_current"), "ok [\"dev.ambrel.desktop://launch\"]");
  EXPECT_EQ(plugin_call(apps.b, "plugin:deep-link|get_current"), "ok [\"dev.ambrel.desktop://second\"]");
  // One event each: the launch link of a and the link delivered to b. The announcement on b had
  // nothing to tell and adds none.
  EXPECT_EQ(apps.backend_a.emitted().size(), 1u);
  EXPECT_EQ(apps.backend_b.emitted().size(), 1u);
}

TEST(PluginStateTest, ErrorReportsGoToTheApplicationsOwnClient) {
  TwoApps apps;
  register_builtin_plugins(apps.a);
  register_builtin_plugins(apps.b);
  std::vector<std::string> crumbs;
  set_error_client(apps.a, {[&](std::string crumb) { crumbs.push_back(std::move(crumb)); }, {}});

  // Without a client the command still answers ok null, and the crumb must not land with the other
  // application's client.
  EXPECT_EQ(plugin_call(apps.b, "plugin:sentry|breadcrumb", R"({"breadcrumb":{"message":"b"}})"), "ok null");
  EXPECT_TRUE(crumbs.empty());
  EXPECT_EQ(plugin_call(apps.a, "plugin:sentry|breadcrumb", R"({"breadcrumb":{"message":"a"}})"), "ok null");
  // The client gets the inner object as JSON text, without the "breadcrumb" wrapper.
  EXPECT_EQ(crumbs, std::vector<std::string>{R"({"message":"a"})"});
}

}  // namespace
}  // namespace framework::plugins
