// Computer use on a real X11 desktop: the running applications with their tiers and names from
// their desktop files, an access request granted row by row, the tiers' refusals.
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "computer_use/computer_use.h"
#include "computer_use/indicator.h"
#include "computer_use/pipeline.h"
#include "base/io_error.h"
#include "computer_use/desktop.h"
#include "platform/desktop/desktop_session.h"
#include "computer_use/fake_desktop.h"

namespace {

using namespace std::chrono_literals;
using namespace computer_use;
using cu_test::AppProcess;
using cu_test::DesktopSession;
using nlohmann::json;

std::string text(const base::Result<nlohmann::ordered_json>& r) { return r ? r->dump() : "err " + r.error(); }

// The application over the real desktop; the indicator's windows are the fake back end's.
struct DesktopRig {
  base::TempDir dir;
  cu_test::Screens backend;
  framework::App app{paths(), &backend};
  std::shared_ptr<ComputerUseState> state;

  DesktopRig() {
    state = std::make_shared<ComputerUseState>(system_desktop([] { return DesktopSession::get().display(); }));
    app.states().manage(state, "ComputerUseState");
    backend.one_screen(1600, 1200);
    backend.glow_shows = false;  // no glide to wait for
  }
  framework::AppPaths paths() const {
    framework::AppPaths p;
    p.data_dir = dir.path() / "data";
    p.log_dir = dir.path() / "logs";
    return p;
  }
  std::string run(const std::string& tool, const std::string& input, bool confirmed = false) {
    return text(cu_run(app, *state, "c1", "chat", tool, json::parse(input), confirmed));
  }
};

class CuDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DesktopSession::get().ok()) << "Xvfb, the session bus or openbox did not start";
    auto& session = DesktopSession::get();
    session.write_desktop_file("dev.test.CuFixture", "Name=CU Fixture\n");
    session.write_desktop_file("firefox", "Name=Firefox\n");
    session.write_desktop_file("org.gnome.Terminal", "Name=Terminal\nStartupWMClass=Gnome-terminal\n");
    session.write_desktop_file("org.keepassxc.KeePassXC", "Name=KeePassXC\nStartupWMClass=KeePassXC\n");
    session.write_desktop_file("dev.test.Bank", "Name=Meine Bank\nStartupWMClass=Bankapp\n");
    ASSERT_TRUE(cu_set_allowed(rig.app, *rig.state, true));
    ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, true));
  }
  std::unique_ptr<AppProcess> start(std::vector<std::string> args) {
    auto a = std::make_unique<AppProcess>(std::move(args));
    EXPECT_TRUE(a->ok()) << "the test application did not come up";
    return a;
  }
  // Waits until the desktop lists `count` applications.
  bool listed(std::size_t count) {
    for (int i = 0; i < 250; ++i) {
      if (rig.state->desktop().running_apps().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  DesktopRig rig;
};

TEST_F(CuDesktop, RunningAppsCarryTheirTiersAndNamesFromDesktopFiles) {
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  auto browser = start({"plain", "--wmclass", "Firefox", "--title", "Mozilla"});
  auto terminal = start({"plain", "--wmclass", "gnome-terminal", "--title", "Shell"});
  auto keys = start({"plain", "--wmclass", "KeePassXC", "--title", "Tresor"});
  auto bank = start({"plain", "--wmclass", "Bankapp", "--title", "Konto"});
  ASSERT_TRUE(listed(5));
  EXPECT_EQ(
      text(cu_running_apps(rig.app, *rig.state)),
      R"([{"bundleId":"dev.test.CuFixture","name":"CU Fixture","tier":"full"},{"bundleId":"firefox","name":"Firefox","tier":"read"},{"bundleId":"org.keepassxc.KeePassXC","name":"KeePassXC","tier":"denied"},{"bundleId":"dev.test.Bank","name":"Meine Bank","tier":"denied"},{"bundleId":"org.gnome.Terminal","name":"Terminal","tier":"click"}])");
  // An access request asks, then grants row by row.
  EXPECT_EQ(text(cu_preflight(rig.app, *rig.state, "c1", "computerRequestAccess",
                              json::parse(R"({"apps":["CU Fixture","Firefox","Meine Bank"]})"))),
            R"({"decision":"ask","reason":"access","appName":"CU Fixture, Firefox","target":""})");
  EXPECT_EQ(
      rig.run("computerRequestAccess", R"({"apps":["CU Fixture","Firefox","Terminal","Meine Bank"]})", true),
      R"({"granted":[{"bundleId":"dev.test.CuFixture","name":"CU Fixture","tier":"full"},{"bundleId":"firefox","name":"Firefox","tier":"read"},{"bundleId":"org.gnome.Terminal","name":"Terminal","tier":"click"}],"refused":[{"app":"Meine Bank","reason":"denied"}]})");
  EXPECT_EQ(rig.run("computerClick", R"({"app":"Firefox","coordinate":[1,1]})"),
            "err Firefox ist ein Browser: nur Bildschirmfotos. Für Webseiten gibt es die Browser-Werkzeuge.");
  EXPECT_EQ(rig.run("computerType", R"({"app":"Terminal","text":"ls"})"),
            "err Terminal ist ein Terminal oder eine Entwicklungsumgebung: klicken und scrollen, aber nicht tippen. "
            "Für Befehle gibt es runCommand.");
}

// xdotool's input comes through XTest, as ours does, but outside our posting: the user's.
void xdotool(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(CuDesktop, TheUsersClickInTheTargetPausesTheAgentButNotWithinOneAndAHalfSecondsOrElsewhere) {
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  auto other = start({"plain", "--wmclass", "Otherapp", "--title", "Other", "--size", "300x200"});
  ASSERT_TRUE(listed(2));
  {
    auto lock = rig.state->lock();
    (*lock)->session =
        Session{"c1", "chat", "CU Fixture", "dev.test.CuFixture", "Klickt", {}, now_ms(), fixture->pid(), 1};
  }
  ensure_background_threads(rig.app, *rig.state);
  ASSERT_TRUE(rig.state->watcher_running.load());
  const std::string target = std::to_string(fixture->window()), elsewhere = std::to_string(other->window());
  xdotool("windowactivate --sync " + target);
  ASSERT_TRUE(eventually([&] { return rig.state->desktop().frontmost_pid() == fixture->pid(); }));
  // Just after our own input: the user's click is taken for an effect of it.
  rig.state->last_agent_input_ms.store(now_ms());
  xdotool("mousemove --window " + target + " 700 40 click 1");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rig.state->paused.load());
  // Typing in another application does not pause.
  rig.state->last_agent_input_ms.store(now_ms() - 2000);
  xdotool("windowactivate --sync " + elsewhere);
  ASSERT_TRUE(eventually([&] { return rig.state->desktop().frontmost_pid() == other->pid(); }));
  xdotool("type x");
  EXPECT_TRUE(other->output().wait_for("key x", 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rig.state->paused.load());
  // A click in the target, later than 1.5 s after our input, does.
  xdotool("windowactivate --sync " + target);
  ASSERT_TRUE(eventually([&] { return rig.state->desktop().frontmost_pid() == fixture->pid(); }));
  xdotool("mousemove --window " + target + " 700 40 click 1");
  const bool paused = eventually([&] { return rig.state->paused.load(); });
  const auto log = *base::read_file(rig.paths().log_dir / "computer-use.log");
  ASSERT_TRUE(paused) << log;
  EXPECT_NE(log.find("paused: user input LeftMouseDown on the target app, "), std::string::npos) << log;
  const auto emitted = rig.backend.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "computer-use-status");
  EXPECT_NE(emitted.back().payload.find(R"("paused":true)"), std::string::npos) << emitted.back().payload;
  // While paused the acting tools are refused.
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  EXPECT_EQ(rig.run("computerKey", R"({"app":"CU Fixture","keys":"a"})").substr(0, 13), "err Pausiert:");
}

}  // namespace
