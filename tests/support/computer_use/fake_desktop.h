/*
 * Stands in for the desktop behind the computer-use code. A test sets the public fields of
 * FakeDesktop, the queries hand them back, and input calls become lines of text that posted()
 * returns. Most input passes the posting gate first and then either joins the list or meets a
 * refusal set in advance. Rig joins this desktop to a back end, an app and the managed state, and
 * relies on the order of its members to do so. A mutex guards the recorded lines but not the
 * settings, so set those before other threads use the desktop.
 */
#pragma once
// A desktop of made-up applications for the computer-use tests: what it lists, captures and
// permits is set by the test, and every input it is asked to post is recorded in order.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_home.h"
#include "computer_use/computer_use.h"
#include "computer_use/internal/desktop.h"
#include "framework/app.h"
#include "support/fake_backend.h"

namespace cu_test {

using computer_use::AppRef;
using computer_use::Frame;

// A fixed element without value or children. Its actions report success and record nothing, so a
// test sees only the input that goes through FakeDesktop.
class FakeElement final : public computer_use::Element {
 public:
  FakeElement(std::string role, std::string label, std::optional<Frame> frame = {}, bool secure = false)
      : role_(std::move(role)), label_(std::move(label)), frame_(frame), secure_(secure) {}
  std::string role() const override { return role_; }
  std::string label() const override { return label_; }
  std::optional<std::string> value() const override { return std::nullopt; }
  bool secure() const override { return secure_; }
  bool focused() const override { return false; }
  std::optional<Frame> frame() const override { return frame_; }
  std::vector<computer_use::ElementPtr> children() const override { return {}; }
  bool focus() override { return true; }
  bool perform(platform::accessibility::ElementAction) override { return true; }
  bool replace_selection(std::string_view) override { return true; }

 private:
  std::string role_, label_;
  std::optional<Frame> frame_;
  bool secure_;
};

class FakeDesktop final : public computer_use::Desktop {
 public:
  computer_use::Permissions perms{true, true, true};
  std::vector<AppRef> apps;
  std::optional<std::int32_t> front;
  // Returned for whatever pid is asked about, as is at_point for whatever position.
  computer_use::ElementPtr focused;
  computer_use::ElementPtr at_point;
  // While unset, capture fails as for an app without a window to record.
  std::optional<computer_use::WindowCapture> shot;
  bool watcher_fails = false;

  computer_use::Permissions permissions() override { return perms; }
  std::vector<AppRef> running_apps() override { return apps; }
  std::optional<std::int32_t> frontmost_pid() override { return front; }
  computer_use::ElementPtr focused_element(std::int32_t) override { return focused; }
  computer_use::ElementPtr element_at(std::int32_t, double, double) override { return at_point; }
  base::Result<computer_use::WindowCapture> capture(std::int32_t, std::optional<std::uint32_t>) override {
    if (!shot) return base::fail("Die App hat kein Fenster, das sich aufnehmen lässt.");
    return *shot;
  }
  base::Status click_at(std::int32_t pid, std::uint32_t window, computer_use::Button button, std::uint32_t count,
                        double x, double y, computer_use::PostingGate& gate) override {
    // Pid 42, window 7 and a double left click at 10.5,20.5 give "click 42 7 left 2 10.5,20.5". A
    // button other than kRight is written as left.
    return post(gate, fmt::format("click {} {} {} {} {},{}", pid, window,
                                  button == computer_use::Button::kRight ? "right" : "left", count, x, y));
  }
  base::Status scroll_at(std::int32_t pid, std::uint32_t window, std::int32_t dy, std::int32_t dx, double x, double y,
                         computer_use::PostingGate& gate) override {
    // The vertical distance comes before the horizontal one.
    return post(gate, fmt::format("scroll {} {} {} {} {},{}", pid, window, dy, dx, x, y));
  }
  base::Status press_keys(std::int32_t pid, std::uint32_t window, const computer_use::KeyCombo& c,
                          computer_use::PostingGate& gate) override {
    // Of the modifiers only Command is written, as in "keys 42 7 command+c".
    return post(gate, fmt::format("keys {} {} {}{}", pid, window, c.command ? "command+" : "", c.key));
  }
  // One burst per character, as the desktop types in bursts; `inside_burst` runs within each.
  base::Result<computer_use::Typed> type_text(std::int32_t pid, std::uint32_t, const computer_use::ElementPtr& e,
                                              const std::string& text, computer_use::PostingGate& gate) override {
    // Refused before the gate is entered, so nothing is typed or recorded.
    if (e && e->secure()) return base::fail("In Passwortfelder wird nie getippt.");
    std::string sent;
    base::Status ended;
    for (char c : text) {
      // The gate is asked again for each character, so it can stop the text halfway.
      ended = gate.enter();
      if (!ended) break;
      // Called between enter and leave, before the character is added: for "abc" it receives 0, 1
      // and 2.
      if (inside_burst) inside_burst(sent.size());
      sent.push_back(c);
      gate.leave();
    }
    // Text typed before the gate closed is still recorded: if it refuses the third character of
    // "abcd", the line ends in "ab" and the gate's error is returned below. If it refuses the
    // first, no line is added. The overload without a gate is used, since each character has
    // already passed it.
    if (!sent.empty() || ended)
      if (auto st = post(fmt::format("type {} {}", pid, sent)); !st) return std::unexpected(st.error());
    if (!ended) return std::unexpected(ended.error());
    return e ? computer_use::Typed::kInserted : computer_use::Typed::kTyped;
  }
  base::Result<computer_use::Pressed> press_element(std::int32_t pid, std::uint32_t window,
                                                    const computer_use::ElementPtr& e, computer_use::Button,
                                                    std::uint32_t count, computer_use::PostingGate& gate) override {
    // The label is read without a check, so the element must not be null.
    if (auto st = post(gate, fmt::format("press {} {} {} {}", pid, window, e->label(), count)); !st)
      return std::unexpected(st.error());
    // A count of 1 is reported as a press on the element, another count as clicks.
    return count == 1 ? computer_use::Pressed::kPressed : computer_use::Pressed::kClicked;
  }
  // Runs inside the burst of each typed character, with the number of characters sent before.
  std::function<void(std::size_t)> inside_burst;
  base::Status start_watcher(platform::input_watcher::Handler h) override {
    // A failed start leaves the earlier handler in place and is not counted.
    if (watcher_fails) return base::fail("no XInput 2");
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
    ++watchers_started;
    return {};
  }
  void stop_watcher() override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  // Recorded without a gate, though a refusal set by refuse_next applies here too.
  base::Status open_settings(const std::string& kind) override { return post("settings " + kind); }
  std::string attempt_screen_capture() override { return "Composite ok (0.4); MIT-SHM ok"; }

  // What was posted so far.
  std::vector<std::string> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  // Refuses the next input with this text, as a covered target would.
  void refuse_next(std::string text) {
    // Holds for one input only, and a later call replaces a text not yet used. An empty text
    // refuses nothing.
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  int watchers_started = 0;

 private:
  base::Status post(std::string what) {
    std::lock_guard lock(mutex_);
    // The exchange clears the refusal as it is returned, so the next input goes through. The
    // refused one is not recorded.
    if (!refusal_.empty()) return base::fail(std::exchange(refusal_, ""));
    posted_.push_back(std::move(what));
    return {};
  }
  base::Status post(computer_use::PostingGate& gate, std::string what) {
    // When the gate refuses, this returns its error at once: nothing is recorded, and leave is not
    // called for a burst that never began.
    TRY(gate.enter());
    auto posted = post(std::move(what));
    // The result is held until the gate is left, so a refused input releases it as well.
    gate.leave();
    return posted;
  }
  std::mutex mutex_;
  std::vector<std::string> posted_;
  std::string refusal_;
  platform::input_watcher::Handler handler_;
};

// A back end with screens (none by default, as without a display); the glow windows can be
// kept from showing, so that no pointer glide is waited for.
class Screens : public test_support::FakeBackend {
 public:
  std::vector<framework::MonitorDetails> screens;
  bool glow_shows = true;

  std::vector<framework::MonitorDetails> monitors() const override { return screens; }
  base::Status restore_window(std::string_view label, const framework::WindowRestore& r) override {
    // Position and size are recorded separately, the position first, and a part that is not given
    // adds no line.
    if (r.position) record(fmt::format("move {} {},{}", label, r.position->x, r.position->y));
    if (r.size) record(fmt::format("size {} {}x{}", label, r.size->width, r.size->height));
    return {};
  }
  base::Status show_window(std::string_view label) override {
    // The attempt is recorded and reported as a success, but the base class is not told that the
    // window is showing.
    if (!glow_shows && label.starts_with("computer-use-glow")) {
      record("show " + std::string(label));
      return {};
    }
    return FakeBackend::show_window(label);
  }
  void one_screen(int width, int height, double scale = 1) {
    framework::MonitorDetails m;
    m.name = "Virtual-1";
    m.rect = {0, 0, width, height};
    m.scale_factor = scale;
    // Replaces whatever screens were set before. The scale is stored beside the rectangle and does
    // not change its size.
    screens = {m};
  }
};

// An application over a fake desktop and back end, with its folders in a private temp tree.
struct Rig {
  // Must stay the first member: paths() reads it while app is being built. As members are
  // destroyed in reverse order, the folder also goes last, after the app.
  base::TempDir dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  Screens backend;
  framework::App app{paths(), &backend};
  // The initialiser runs manage(), which uses desktop and app, so both must be declared above. The
  // app and the test then share one state.
  std::shared_ptr<computer_use::ComputerUseState> state = manage();

  framework::AppPaths paths() const {
    framework::AppPaths p;
    p.home = dir.path() / "home";
    p.data_dir = dir.path() / "data" / "dev.ambrel.desktop";
    p.log_dir = dir.path() / "state" / "dev.ambrel.desktop" / "logs";
    return p;
  }
  std::shared_ptr<computer_use::ComputerUseState> manage() {
    auto s = std::make_shared<computer_use::ComputerUseState>(desktop);
    app.states().manage(s, "ComputerUseState");
    return s;
  }
  // Both switches on.
  void switch_on() {
    // A failed assertion leaves only this function, so the second switch is skipped while the
    // calling test goes on.
    ASSERT_TRUE(computer_use::cu_set_allowed(app, *state, true));
    ASSERT_TRUE(computer_use::cu_set_user_enabled(app, *state, true));
  }
};

}  // namespace cu_test
