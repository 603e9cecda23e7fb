// The desktop of this session on the platform's X11 and AT-SPI layers. Each service is opened
// on first use and kept; one that cannot be opened (no display, no accessibility bus) stays
// absent, and what needs it answers as a desktop without it.
#include <mutex>

#include "base/guarded.h"
#include "computer_use/internal/desktop.h"
#include "computer_use/internal/policy.h"
#include "platform/desktop_permissions/desktop_permissions.h"
#include "platform/global_shortcut/global_shortcut.h"

namespace computer_use {
namespace {

namespace apps = platform::desktop_apps;
namespace a11y = platform::accessibility;
namespace capture_ns = platform::screen_capture;
namespace input = platform::synthetic_input;
namespace perms = platform::desktop_permissions;
namespace watcher = platform::input_watcher;

constexpr std::string_view kNoDisplay = "Kein Bildschirm gefunden.";

class SystemDesktop final : public Desktop {
 public:
  explicit SystemDesktop(std::function<std::string()> display_name) : display_name_(std::move(display_name)) {}

  Permissions permissions() override {
    const auto p = perms::query(display());
    return {p.supported, p.accessibility, p.screen_recording};
  }

  std::vector<AppRef> running_apps() override {
    auto d = desktop();
    if (!d) return {};
    auto list = d->running_apps();
    if (!list) return {};
    // A name no desktop file of the process confirms is only what a window says: without an
    // identifier the policy denies it.
    for (auto& a : *list)
      if (!a.verified) a.bundle_id.clear();
    return *std::move(list);
  }

  std::optional<std::int32_t> frontmost_pid() override {
    auto d = desktop();
    return d ? d->frontmost_pid() : std::nullopt;
  }

  ElementPtr focused_element(std::int32_t pid) override {
    auto a = accessibility();
    return a ? a->focused_element(pid) : nullptr;
  }

  ElementPtr element_at(std::int32_t pid, double x, double y) override {
    auto a = accessibility();
    return a ? a->element_at(pid, x, y) : nullptr;
  }

  base::Result<WindowCapture> capture(std::int32_t pid, std::optional<std::uint32_t> window) override {
    auto d = desktop();
    auto c = capturer();
    if (!d || !c) return base::fail(std::string("Bildschirmaufnahme nicht möglich: ") + std::string(kNoDisplay));
    auto a = accessibility();
    return capture_ns::capture_window(*d, *c, a.get(), pid, window,
                                      [](std::string_view role) { return policy::is_listed_role(role); });
  }

  base::Status click_at(std::int32_t pid, std::uint32_t window, Button button, std::uint32_t count, double x, double y,
                        PostingGate& gate) override {
    auto i = poster();
    if (!i) return base::fail(std::string(kNoDisplay));
    return i->click_at(pid, window, button, count, x, y, &gate);
  }
  base::Status scroll_at(std::int32_t pid, std::uint32_t window, std::int32_t dy, std::int32_t dx, double x, double y,
                         PostingGate& gate) override {
    auto i = poster();
    if (!i) return base::fail(std::string(kNoDisplay));
    return i->scroll_at(pid, window, dy, dx, x, y, &gate);
  }
  base::Status press_keys(std::int32_t pid, std::uint32_t window, const KeyCombo& combo, PostingGate& gate) override {
    auto i = poster();
    if (!i) return base::fail(std::string(kNoDisplay));
    return i->press_keys(pid, window, combo, &gate);
  }
  base::Result<Typed> type_text(std::int32_t pid, std::uint32_t window, const ElementPtr& element,
                                const std::string& text, PostingGate& gate) override {
    auto i = poster();
    if (!i) return base::fail(std::string(kNoDisplay));
    return i->type_text(pid, window, element, text, &gate);
  }
  base::Result<Pressed> press_element(std::int32_t pid, std::uint32_t window, const ElementPtr& element, Button button,
                                      std::uint32_t count, PostingGate& gate) override {
    auto i = poster();
    if (!i) return base::fail(std::string(kNoDisplay));
    return i->press_element(pid, window, element, button, count, &gate);
  }

  base::Status start_watcher(watcher::Handler handler) override {
    auto started = watcher::InputWatcher::start(display(), std::move(handler));
    if (!started) return std::unexpected(started.error());
    services_.with_lock([&](Services& s) { s.watcher = std::move(*started); });
    return {};
  }

  void stop_watcher() override {
    std::unique_ptr<watcher::InputWatcher> stopped;
    services_.with_lock([&](Services& s) { stopped = std::move(s.watcher); });
  }

  base::Status open_settings(const std::string& kind) override {
    return perms::open_settings_pane(kind == "accessibility" ? perms::Pane::kAccessibility : perms::Pane::kPrivacy);
  }
  std::string attempt_screen_capture() override { return perms::attempt_screen_capture(display()); }

 private:
  struct Services {
    bool tried_desktop = false, tried_capturer = false, tried_accessibility = false, tried_input = false;
    std::optional<std::string> display;
    std::shared_ptr<apps::Desktop> desktop;
    std::shared_ptr<capture_ns::WindowCapturer> capturer;
    std::shared_ptr<a11y::Accessibility> accessibility;
    std::shared_ptr<input::Input> input;
    std::unique_ptr<watcher::InputWatcher> watcher;
  };

  // The display the desktop program opened; a headless program has none.
  std::string display() {
    return services_.with_lock([&](Services& s) {
      if (!s.display) s.display = display_name_ ? display_name_() : platform::global_shortcut::desktop_display_name();
      return *s.display;
    });
  }
  std::shared_ptr<apps::Desktop> desktop() {
    const auto name = display();
    return services_.with_lock([&](Services& s) {
      if (!s.tried_desktop) {
        s.tried_desktop = true;
        if (auto d = apps::Desktop::open(name)) s.desktop = *d;
      }
      return s.desktop;
    });
  }
  std::shared_ptr<capture_ns::WindowCapturer> capturer() {
    const auto name = display();
    return services_.with_lock([&](Services& s) {
      if (!s.tried_capturer) {
        s.tried_capturer = true;
        if (auto c = capture_ns::WindowCapturer::open(name)) s.capturer = *c;
      }
      return s.capturer;
    });
  }
  std::shared_ptr<a11y::Accessibility> accessibility() {
    if (display().empty()) return nullptr;
    return services_.with_lock([&](Services& s) {
      if (!s.tried_accessibility) {
        s.tried_accessibility = true;
        if (auto a = a11y::Accessibility::open()) s.accessibility = *a;
      }
      return s.accessibility;
    });
  }
  std::shared_ptr<input::Input> poster() {
    const auto name = display();
    auto d = desktop();
    auto a = accessibility();
    return services_.with_lock([&](Services& s) {
      if (!s.tried_input && d) {
        s.tried_input = true;
        if (auto i = input::Input::open(name, d, a)) s.input = *i;
      }
      return s.input;
    });
  }

  const std::function<std::string()> display_name_;
  base::Guarded<Services> services_;
};

}  // namespace

std::shared_ptr<Desktop> system_desktop(std::function<std::string()> display_name) {
  return std::make_shared<SystemDesktop>(std::move(display_name));
}

}  // namespace computer_use
