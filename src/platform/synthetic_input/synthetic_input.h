#pragma once
// The agent's hands on X11: clicks, scroll steps, key combinations and typed text sent through
// XTest on a connection of its own, and presses of accessibility controls. XTest input goes to
// whatever window has the focus or lies under the pointer, not to a process, so every
// operation first brings the target window to the front and, for pointer input, checks that
// the window under the point is the target's; otherwise nothing is sent.
// Key names are the model's ("cmd+shift+4", "Strg+Entf"); "command" is Control here (the
// model's cmd+c copies) and "option" is Alt. Keys without a key code in the current layout are
// typed through a spare key code mapped to them for the moment.
//
// While the agent posts, the process-wide PostingMarker says so, and for 250 ms afterwards:
// XTest events carry no field of ours, so that window is how the input watcher knows them.
// Keys go out in short bursts while the X server is held, each after checking that the focus is
// still in the target window, so text never follows the focus into another application; and
// every burst passes the caller's PostingGate, through which a stop ends the action.
//
// Thread-safety: Input serialises its own calls; the marker and the pure functions may be used
// from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/accessibility/elements.h"
#include "platform/desktop_apps/desktop_apps.h"

namespace platform::synthetic_input {

using desktop_apps::Frame;

struct KeyCombo {
  std::string key;  // normalised, lower case
  bool command = false;
  bool shift = false;
  bool option = false;
  bool control = false;
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// "Leere Tastenkombination.", "Unbekannter Modifikator: {part}", "Unbekannte Taste: {key}".
[[nodiscard]] base::Result<KeyCombo> parse_key_combo(std::string_view text);
// The X key symbol of a normalised key name ("a", "return", "delete" = BackSpace,
// "forwarddelete" = Delete, "f1" …); none for any other name. Case-sensitive.
[[nodiscard]] std::optional<std::uint32_t> key_code(std::string_view name);
// The combination as it goes out here, where Command is sent as Control: what a risk is judged by.
[[nodiscard]] KeyCombo as_sent(KeyCombo combo);
// Whether a combination leaves the text of the focused field alone: Tab, Escape, Return, the
// arrows, Home, End, Page Up, Page Down and the function keys, with Shift at most. Any other may
// type, delete or paste into it.
[[nodiscard]] bool leaves_text_alone(const KeyCombo& combo);
// A pixel of the last screenshot (image width × height of a window at `window`) as a screen
// point; none outside 0 … width, 0 … height or for an empty image.
[[nodiscard]] std::optional<std::pair<double, double>> image_point_to_screen(const Frame& window, std::uint32_t width,
                                                                             std::uint32_t height, double x, double y);

enum class Button { kLeft, kRight };
enum class Typed { kInserted, kTyped };            // "inserted", "typed"
enum class Pressed { kMenu, kPressed, kClicked };  // "menu", "pressed", "clicked"
[[nodiscard]] std::string_view typed_name(Typed typed);
[[nodiscard]] std::string_view pressed_name(Pressed pressed);

// The refusal when the target is not in front or something else lies at the point.
inline constexpr std::string_view kCoveredText =
    "Die App ist an dieser Stelle verdeckt oder nicht im Vordergrund; nichts wurde bedient. Nimm zuerst ein neues "
    "computerScreenshot.";
inline constexpr std::string_view kPasswordFieldText = "In Passwortfelder wird nie getippt.";

// Where a caller ends an action under way: every burst of input is posted between enter() and
// leave(), and none once enter() refused, so whoever ends the action can wait for the burst in
// flight and know that nothing follows it. Bursts are short: they never wait for a window
// manager or a glide.
class PostingGate {
 public:
  virtual ~PostingGate() = default;
  // The refusal when the action has been ended; otherwise leave() follows once the burst is out.
  [[nodiscard]] virtual base::Status enter() = 0;
  virtual void leave() = 0;
};

// When the agent's synthetic input is under way; read by the input watcher.
class PostingMarker {
 public:
  static constexpr std::chrono::milliseconds kAfter{250};
  // Brackets one burst of posting; the steady time comes from base::clock().
  void begin();
  void end();
  // Whether `at` falls while posting or at most kAfter after the last burst ended.
  [[nodiscard]] bool covers(std::chrono::steady_clock::time_point at) const;

 private:
  std::atomic<int> posting_{0};
  std::atomic<std::int64_t> ended_ns_{0};
};
// The one marker of the process.
[[nodiscard]] PostingMarker& posting_marker();

class Input {
 public:
  // XTest on its own connection to `display_name` (empty: no display, which fails); `desktop`
  // activates and checks windows, `accessibility` (may be null) finds focused controls.
  [[nodiscard]] static base::Result<std::shared_ptr<Input>> open(
      const std::string& display_name, std::shared_ptr<desktop_apps::Desktop> desktop,
      std::shared_ptr<accessibility::Accessibility> accessibility);
  virtual ~Input() = default;

  // Each operation aims at `window` of `pid` (0: its first window on screen, else its first)
  // and posts through `gate` (null: nothing ends it); a refusal of the gate is its answer.
  //
  // `count` clicks (at least one) at the screen point, after `window` of `pid` was activated
  // and the window under the point is `window`; each click is press and release, a double
  // click two of them in quick succession.
  [[nodiscard]] virtual base::Status click_at(std::int32_t pid, std::uint32_t window, Button button,
                                              std::uint32_t count, double x, double y, PostingGate* gate) = 0;
  // One step of buttons 4–7 per line: positive dy scrolls down, positive dx right.
  [[nodiscard]] virtual base::Status scroll_at(std::int32_t pid, std::uint32_t window, std::int32_t dy, std::int32_t dx,
                                               double x, double y, PostingGate* gate) = 0;
  // The modifiers go down before the key and up after it, while the focus is in `window`.
  // "Unbekannte Taste." without a code; kPasswordFieldText when the focused control is a
  // password field and the combination does not leave its text alone.
  [[nodiscard]] virtual base::Status press_keys(std::int32_t pid, std::uint32_t window, const KeyCombo& combo,
                                                PostingGate* gate) = 0;
  // The same to whatever window has the focus now, activating nothing.
  [[nodiscard]] virtual base::Status press_keys_in_front(const KeyCombo& combo) = 0;
  // With `element`: focuses it; the control focused then (or `element` when none is) must not
  // be a password field; its selection is replaced by the text ("inserted"), else the text is
  // typed as key symbols ("typed"), a few at a time while the focus stays in `window` (else
  // kCoveredText, the keys before it sent). Without `element` the same with the focused control.
  [[nodiscard]] virtual base::Result<Typed> type_text(std::int32_t pid, std::uint32_t window,
                                                      const accessibility::ElementPtr& element, std::string_view text,
                                                      PostingGate* gate) = 0;
  // Right button: the control's menu action; one left click: its press action; otherwise, or
  // when the action failed, clicks at the centre of its frame ("Das Element hat keine
  // Position; nimm eine Koordinate." without one).
  [[nodiscard]] virtual base::Result<Pressed> press_element(std::int32_t pid, std::uint32_t window,
                                                            const accessibility::ElementPtr& element, Button button,
                                                            std::uint32_t count, PostingGate* gate) = 0;
};

}  // namespace platform::synthetic_input
