// Computer use on a real X11 desktop: the running applications with their tiers and names from
// their desktop files, an access request granted row by row, a screenshot of a covered window
// with its controls, clicks, typing and keys that reach the target while another application
// was in front, and the pause when the user works in the target.
#include <turbojpeg.h>

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "computer_use/computer_use.h"
#include "computer_use/indicator.h"
#include "computer_use/pipeline.h"
#include "base/base64.h"
#include "base/io_error.h"
#include "computer_use/internal/desktop.h"
#include "support/platform/desktop/desktop_session.h"
#include "support/computer_use/fake_desktop.h"
#include "support/wait_until.h"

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
    session.write_desktop_file("dev.test.CuFixture", "Name=CU Fixture\n" + DesktopSession::exec("fixture"));
    session.write_desktop_file("firefox", "Name=Firefox\n" + DesktopSession::exec("plain --wmclass Firefox"));
    session.write_desktop_file("org.gnome.Terminal", "Name=Terminal\nStartupWMClass=Gnome-terminal\n" +
                                                         DesktopSession::exec("plain --wmclass gnome-terminal"));
    session.write_desktop_file("org.keepassxc.KeePassXC", "Name=KeePassXC\nStartupWMClass=KeePassXC\n" +
                                                              DesktopSession::exec("plain --wmclass KeePassXC"));
    session.write_desktop_file(
        "dev.test.Bank", "Name=Meine Bank\nStartupWMClass=Bankapp\n" + DesktopSession::exec("plain --wmclass Bankapp"));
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
    return test_support::wait_until([&] { return rig.state->desktop().running_apps().size() >= count; }, 20s);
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

// The desktop's programs start and answer slowly on a loaded machine: a long deadline.
bool eventually(const std::function<bool()>& done) { return test_support::wait_until(done, 20s); }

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
  std::this_thread::sleep_for(300ms);  // a wrong pause announces itself nowhere: a while for one to come
  EXPECT_FALSE(rig.state->paused.load());
  // Typing in another application does not pause.
  rig.state->last_agent_input_ms.store(now_ms() - 2000);
  xdotool("windowactivate --sync " + elsewhere);
  ASSERT_TRUE(eventually([&] { return rig.state->desktop().frontmost_pid() == other->pid(); }));
  xdotool("type x");
  EXPECT_TRUE(other->output().wait_for("key x", 20s));
  std::this_thread::sleep_for(300ms);  // a wrong pause announces itself nowhere: a while for one to come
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

// The pixel at (x, y) of a Base64 JPEG, and its size.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgb[std::size_t(y * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};
Decoded decode(const std::string& base64) {
  Decoded d;
  auto bytes = base::base64_decode(base64);
  if (!bytes) return d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, bytes->data(), bytes->size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(std::size_t(d.width * d.height * 3));
    if (tjDecompress2(h, bytes->data(), bytes->size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0)
      d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

TEST_F(CuDesktop, TheTargetIsPhotographedAndOperatedWhileAnotherAppWasInFront) {
  // The other application covers the fixture, which keeps the focus.
  auto other = start({"plain", "--wmclass", "Otherapp", "--title", "Other", "--size", "900x700"});
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  ASSERT_TRUE(listed(2));
  xdotool("windowraise " + std::to_string(other->window()));
  ASSERT_TRUE(rig.state->desktop().permissions().accessibility);
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  // The other window covers the fixture: the picture shows the fixture all the same.
  auto shot =
      cu_run(rig.app, *rig.state, "c1", "chat", "computerScreenshot", json::parse(R"({"app":"CU Fixture"})"), false);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ((*shot)["width"], 1280);
  EXPECT_EQ((*shot)["height"], 960);
  const auto picture = decode((*shot)["image"]["data"].get<std::string>());
  ASSERT_EQ(picture.width, 1280);
  const auto green = picture.at(1200, 60);  // the fixture's background, right of its controls
  EXPECT_NEAR(green[0], 0x20, 24);
  EXPECT_NEAR(green[1], 0xc0, 24);
  EXPECT_NEAR(green[2], 0x40, 24);
  const std::string elements = (*shot)["elements"];
  EXPECT_EQ(elements,
            "[0] Button \"OK\"\n[1] TextField \"Betreff\" = \"Senden\" (focused)\n[2] Button \"Senden\"\n"
            "[3] TextField \"Passwort\" (password field)")
      << elements;

  // Another application comes to the front: each action brings the fixture back first.
  xdotool("windowactivate --sync " + std::to_string(other->window()));
  ASSERT_TRUE(eventually([&] { return rig.state->desktop().frontmost_pid() == other->pid(); }));
  // "Senden" asks first and runs once confirmed.
  EXPECT_EQ(rig.run("computerClick", R"({"app":"CU Fixture","element":2})"),
            "err Diese Aktion braucht die Bestätigung der Person.");
  EXPECT_EQ(rig.run("computerClick", R"({"app":"CU Fixture","element":2})", true),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"pressed"})");
  EXPECT_TRUE(fixture->output().wait_for("clicked Senden", 20s));
  // A double click by coordinate on the blue area (440, 340 … 740, 540 in the window): (625, 437.5).
  EXPECT_EQ(rig.run("computerClick", R"({"app":"CU Fixture","coordinate":[1000,700],"count":2})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"clicked"})");
  EXPECT_TRUE(fixture->output().wait_for("double-click", 20s));
  EXPECT_EQ(rig.run("computerType", R"({"app":"CU Fixture","element":1,"text":" jetzt"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"inserted"})");
  EXPECT_TRUE(fixture->output().wait_for("text Betreff", 20s));
  EXPECT_EQ(rig.run("computerKey", R"({"app":"CU Fixture","keys":"f5"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"pressed"})");
  EXPECT_TRUE(fixture->output().wait_for("key F5", 20s));
  EXPECT_EQ(rig.run("computerType", R"({"app":"CU Fixture","element":3,"text":"geheim"})"),
            "err In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben.");
  // The other application got nothing of it.
  for (const auto& line : other->output().drain(300ms))
    EXPECT_FALSE(line.starts_with("key") || line.starts_with("button")) << line;
}

}  // namespace

namespace {

TEST_F(CuDesktop, APasswordManagerThatClaimsAGrantedAppsIdentityIsNotOperated) {
  // The vault's window comes first in the window manager's list.
  auto vault = start({"plain", "--wmclass", "KeePassXC", "--title", "Tresor", "--size", "900x700"});
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  ASSERT_TRUE(listed(2));
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  // Some client writes the granted fixture's identity and process on the vault's window.
  ASSERT_TRUE(cu_test::set_window_property(vault->window(), "_GTK_APPLICATION_ID", "dev.test.CuFixture"));
  ASSERT_TRUE(cu_test::set_window_property(vault->window(), "_NET_WM_PID", std::uint32_t(fixture->pid())));
  xdotool("windowactivate --sync " + std::to_string(vault->window()));
  EXPECT_EQ(
      text(cu_running_apps(rig.app, *rig.state)),
      R"([{"bundleId":"dev.test.CuFixture","name":"CU Fixture","tier":"full"},{"bundleId":"org.keepassxc.KeePassXC","name":"KeePassXC","tier":"denied"}])");
  EXPECT_EQ(rig.run("computerKey", R"({"app":"KeePassXC","keys":"a"})"),
            "err KeePassXC ist gesperrt und kann nicht bedient werden.");
  // The granted name still means the fixture: its window is photographed, and keys go there.
  auto shot = rig.run("computerScreenshot", R"({"app":"CU Fixture"})");
  ASSERT_NE(shot.substr(0, 3), "err") << shot;
  {
    auto lock = rig.state->lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)->snapshots.at({"c1", "dev.test.CuFixture"}).window_id, fixture->window());
  }
  EXPECT_EQ(rig.run("computerKey", R"({"app":"CU Fixture","keys":"f5"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"pressed"})");
  EXPECT_TRUE(fixture->output().wait_for("key F5", 20s));
  EXPECT_EQ(vault->output().drain(300ms), std::vector<std::string>{});
}

}  // namespace

namespace {

TEST_F(CuDesktop, NoKeyArrivesAfterTheStopAnswered) {
  DesktopSession::get().write_desktop_file("dev.test.Keys",
                                           "Name=Tasten\n" + DesktopSession::exec("plain --wmclass Keys"));
  auto keys = start({"plain", "--wmclass", "Keys", "--title", "Tasten"});
  ASSERT_TRUE(listed(1));
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"Tasten"}));
  const std::string text(1500, 'x');
  std::string answer;
  {
    std::jthread typing([&] { answer = rig.run("computerType", R"({"app":"Tasten","text":")" + text + R"("})"); });
    ASSERT_TRUE(keys->output().wait_for("char ", 20s));
    cu_stop(rig.app, *rig.state);
    // Our own key after the stop's answer: whatever the agent posted before it comes first.
    xdotool("key F12");
  }
  std::size_t before = 1;  // the one waited for
  std::vector<std::string> after;
  bool marked = false;
  while (auto line = keys->output().line(20s)) {
    if (*line == "key F12") {
      marked = true;
      after = keys->output().drain(300ms);
      break;
    }
    if (line->starts_with("char ")) ++before;
  }
  ASSERT_TRUE(marked);
  EXPECT_EQ(std::ranges::count_if(after, [](const std::string& l) { return l.starts_with("char "); }), 0)
      << "keys arrived after the stop answered";
  if (answer == "err Gestoppt oder pausiert.") {
    EXPECT_LT(before, text.size());
  } else {
    // The typing was over before the stop came.
    EXPECT_EQ(answer, R"({"ok":true,"app":"Tasten","bundleId":"dev.test.Keys","result":"typed"})");
    EXPECT_EQ(before, text.size());
  }
}

}  // namespace

namespace {

TEST_F(CuDesktop, NoKeyOrPasteReachesAFocusedPasswordField) {
  auto fixture = start({"fixture", "--title", "CU Fixture"});
  ASSERT_TRUE(listed(1));
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  ASSERT_NE(rig.run("computerScreenshot", R"({"app":"CU Fixture"})").substr(0, 3), "err");
  // The password field's centre as a point of the picture.
  double x = 0, y = 0;
  {
    auto lock = rig.state->lock();
    ASSERT_TRUE(lock);
    const auto& snap = (*lock)->snapshots.at({"c1", "dev.test.CuFixture"});
    ASSERT_EQ(snap.labels.size(), 4u);
    ASSERT_EQ(snap.labels[3], "Passwort");
    const auto f = *snap.elements[3].second;
    x = (f.x + f.width / 2 - snap.window_frame.x) * snap.image_width / snap.window_frame.width;
    y = (f.y + f.height / 2 - snap.window_frame.y) * snap.image_height / snap.window_frame.height;
  }
  EXPECT_EQ(rig.run("computerClick", json{{"app", "CU Fixture"}, {"coordinate", {x, y}}}.dump()),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"clicked"})");
  ASSERT_TRUE(eventually([&] {
    auto focused = rig.state->desktop().focused_element(fixture->pid());
    return focused && focused->secure();
  }));
  for (const char* keys : {"g", "e", "ctrl+v", "shift+h"})
    EXPECT_EQ(rig.run("computerKey", json{{"app", "CU Fixture"}, {"keys", keys}}.dump()),
              "err In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben.")
        << keys;
  // Leaving the field is no typing.
  EXPECT_EQ(rig.run("computerKey", R"({"app":"CU Fixture","keys":"tab"})"),
            R"({"ok":true,"app":"CU Fixture","bundleId":"dev.test.CuFixture","result":"pressed"})");
  for (const auto& line : fixture->output().drain(300ms)) EXPECT_FALSE(line.starts_with("text Passwort")) << line;
}

}  // namespace
