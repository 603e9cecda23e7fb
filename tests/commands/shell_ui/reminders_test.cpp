// When reminders fire: once per occurrence for as long as syncs keep it, in the order the
// front end gave, on the fake clock's time.
#include "shell_ui/reminders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "framework/app.h"
#include "ipc/shell_ui.h"
#include "shell_ui/clickable_notifications.h"
#include "support/shell_ui/shell_test_support.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class RemindersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_clock_for_testing(&clock_);
    clock_.set_system(std::chrono::system_clock::time_point(10'000ms));
    app_.states().manage(schedule_, "ReminderSchedule");
    app_.states().manage(std::make_shared<shell_ui::NotificationCenter>(), "NotificationCenter");
  }
  void TearDown() override {
    // Stops the notification thread that firing started.
    framework::RunEvent exit{framework::RunEventKind::Exit, 0};
    app_.deliver_run_event(exit);
    base::set_clock_for_testing(nullptr);
  }

  std::string sync(const Json& list) {
    return shell_test::call(app_, &ipc::reminders_sync, "reminders_sync", Json{{"reminders", list}}.dump());
  }
  // The "reminder-fired" payloads of one pass.
  std::vector<std::string> pass() {
    backend_.clear();
    shell_ui::tick(app_);
    return fired();
  }
  std::vector<std::string> fired() {
    std::vector<std::string> out;
    for (const auto& e : backend_.emitted())
      if (e.event == "reminder-fired") out.push_back(e.payload);
    return out;
  }
  static Json reminder(std::string id, std::vector<std::int64_t> ats, Json target = nullptr) {
    Json r{{"id", id}, {"title", "T " + id}, {"occurrences", Json::array()}, {"target", target}};
    for (auto at : ats) r["occurrences"].push_back({{"at", at}, {"body", "B"}});
    return r;
  }

  // No session bus: notifications fail quickly and the events still go out.
  test_support::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  base::FakeClock clock_;
  test_support::FakeBackend backend_{{"main"}};
  framework::App app_{framework::AppPaths{}, &backend_};
  std::shared_ptr<shell_ui::ReminderSchedule> schedule_ = std::make_shared<shell_ui::ReminderSchedule>();
};

TEST_F(RemindersTest, AnOccurrenceFiresOnceWhileSyncsKeepIt) {
  ASSERT_EQ(sync(Json::array({reminder("a", {1000, 10'000, 20'000})})), "ok null");
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":1000,"id":"a"})", R"({"at":10000,"id":"a"})"}));
  EXPECT_TRUE(pass().empty());
  ASSERT_EQ(sync(Json::array({reminder("a", {1000, 10'000, 20'000})})), "ok null");
  EXPECT_TRUE(pass().empty());
  // A changed time is a new occurrence; the one it replaced is forgotten.
  ASSERT_EQ(sync(Json::array({reminder("a", {1001, 10'000, 20'000})})), "ok null");
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":1001,"id":"a"})"}));
  clock_.set_system(std::chrono::system_clock::time_point(20'000ms));
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":20000,"id":"a"})"}));
  // An empty list forgets every fired key: the same list fires again.
  ASSERT_EQ(sync(Json::array()), "ok null");
  EXPECT_TRUE(pass().empty());
  ASSERT_EQ(sync(Json::array({reminder("a", {1000})})), "ok null");
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":1000,"id":"a"})"}));
}

// The fake clock moves the steady and the system time together, from 10 s on the system clock.
TEST_F(RemindersTest, TheTickerPassesEvery15SecondsUntilTheExit) {
  ASSERT_EQ(sync(Json::array({reminder("a", {20'000, 30'000, 60'000})})), "ok null");
  shell_ui::start(app_);
  clock_.advance(14'999ms);
  EXPECT_TRUE(fired().empty());
  clock_.advance(1ms);
  EXPECT_EQ(fired(), (std::vector<std::string>{R"({"at":20000,"id":"a"})"}));
  clock_.advance(15s);
  EXPECT_EQ(fired(), (std::vector<std::string>{R"({"at":20000,"id":"a"})", R"({"at":30000,"id":"a"})"}));
  framework::RunEvent exit{framework::RunEventKind::Exit, 0};
  app_.deliver_run_event(exit);
  clock_.advance(30s);
  EXPECT_EQ(fired().size(), 2u);
}

TEST_F(RemindersTest, OrderDuplicatesAndTargets) {
  ASSERT_EQ(sync(Json::array({
                reminder("late", {50'000, 1000}),  // out of order: the overdue one waits
                reminder("twice", {2000}, "conv-1"),
                reminder("twice", {2000}),
                reminder("neg", {-5}, Json{{"c", 1}}),
            })),
            "ok null");
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":2000,"id":"twice"})", R"({"at":-5,"id":"neg"})"}));
  clock_.set_system(std::chrono::system_clock::time_point(50'000ms));
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":50000,"id":"late"})", R"({"at":1000,"id":"late"})"}));
  auto targets = schedule_->with_state([](shell_ui::ReminderSchedule::ScheduleState& s) {
    std::vector<std::optional<std::string>> t;
    for (const auto& r : s.reminders) t.push_back(r.target_json);
    return t;
  });
  EXPECT_EQ(targets,
            (std::vector<std::optional<std::string>>{std::nullopt, R"("conv-1")", std::nullopt, R"({"c":1})"}));
}

TEST_F(RemindersTest, KeepsTheFirst500) {
  Json list = Json::array();
  for (int i = 0; i < 501; ++i) list.push_back(reminder("r" + std::to_string(i), {1000}));
  ASSERT_EQ(sync(list), "ok null");
  auto fired = pass();
  EXPECT_EQ(fired.size(), 500u);
  EXPECT_EQ(fired.back(), R"({"at":1000,"id":"r499"})");
}

TEST_F(RemindersTest, RefusalsLeaveTheScheduleAsItWas) {
  ASSERT_EQ(sync(Json::array({reminder("a", {1000})})), "ok null");
  const std::string prefix = "err \"invalid args `reminders` for command `reminders_sync`: ";
  EXPECT_EQ(sync(Json::array({{{"id", "x"}, {"title", "t"}}})), prefix + "missing field `occurrences`\"");
  EXPECT_EQ(sync(Json::array({{{"id", 1}, {"title", "t"}, {"occurrences", Json::array()}}})),
            prefix + "invalid type: integer `1`, expected a string\"");
  EXPECT_EQ(sync(Json{{"id", "x"}}), prefix + "invalid type: map, expected a sequence\"");
  Json bad_at = Json::array({reminder("x", {1})});
  bad_at[0]["occurrences"][0]["at"] = "soon";
  EXPECT_EQ(sync(bad_at), prefix + "invalid type: string \\\"soon\\\", expected i64\"");
  EXPECT_EQ(pass(), (std::vector<std::string>{R"({"at":1000,"id":"a"})"}));

  schedule_->with_state([](shell_ui::ReminderSchedule::ScheduleState& s) { s.damaged = true; });
  EXPECT_EQ(sync(Json::array()), R"(err "Der Erinnerungs-Wecker ist beschädigt.")");
  test_support::FakeBackend backend;
  framework::App bare{framework::AppPaths{}, &backend};
  EXPECT_EQ(shell_test::call(bare, &ipc::reminders_sync, "reminders_sync", R"({"reminders":[]})"),
            R"(err "Der Erinnerungs-Wecker ist noch nicht bereit.")");
}

}  // namespace
