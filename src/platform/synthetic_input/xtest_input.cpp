// Synthetic input through XTest on a connection of its own. XTest input reaches whatever has
// the focus or lies under the pointer, so the target window is activated first and the point
// checked; keys missing from the layout are typed through spare key codes mapped to them.
#include <X11/keysym.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/synthetic_input/synthetic_input.h"
#include "platform/xcb/internal/xcb_connection.h"

namespace platform::synthetic_input {
namespace {

constexpr std::uint8_t kButtonLeft = 1, kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The key symbol that types one character.
std::uint32_t keysym_of(char32_t ch) {
  if (ch == '\n' || ch == '\r') return XK_Return;
  if (ch == '\t') return XK_Tab;
  if ((ch >= 0x20 && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xff)) return ch;
  return 0x01000000u | ch;
}

struct KeyPlace {
  xcb_keycode_t code = 0;
  bool shifted = false;
};

// Keys typed per burst: few enough that a stop waits for no more than a moment.
constexpr std::size_t kBurstKeys = 16;

// Brackets posting for the watcher, also when a step fails on the way.
class Posting {
 public:
  Posting() { posting_marker().begin(); }
  ~Posting() { posting_marker().end(); }
};

// One burst through the caller's gate: entered when made, left when it goes.
class Burst {
 public:
  [[nodiscard]] static base::Result<Burst> enter(PostingGate* gate) {
    if (gate) TRY(gate->enter());
    return Burst(gate);
  }
  Burst(Burst&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  Burst& operator=(Burst&&) = delete;
  ~Burst() {
    if (gate_) gate_->leave();
  }

 private:
  explicit Burst(PostingGate* gate) : gate_(gate) {}
  PostingGate* gate_;
};

// The X server serves no other client while we hold it: the focus we checked is the focus the
// keys find. Only requests on our own connection may be made meanwhile.
class ServerHold {
 public:
  explicit ServerHold(xcb::Connection& x) : x_(x) { xcb_grab_server(x_.get()); }
  ~ServerHold() {
    xcb_ungrab_server(x_.get());
    xcb_flush(x_.get());
  }
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

 private:
  xcb::Connection& x_;
};

class XTestInput : public Input {
 public:
  XTestInput(std::unique_ptr<xcb::Connection> conn, std::shared_ptr<desktop_apps::Desktop> desktop,
             std::shared_ptr<accessibility::Accessibility> accessibility)
      : x_(std::move(conn)), desktop_(std::move(desktop)), accessibility_(std::move(accessibility)) {
    load_keyboard();
  }
  ~XTestInput() override {
    std::lock_guard lock(mutex_);
    // Spare key codes go back to having no symbol.
    for (xcb_keycode_t code : spare_) set_mapping(code, 0);
    xcb_flush(x_->get());
  }

  base::Status click_at(std::int32_t pid, std::uint32_t window, Button button, std::uint32_t count, double x, double y,
                        PostingGate* gate) override {
    std::lock_guard lock(mutex_);
    TRY(point_target(pid, window, x, y));
    ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
    Posting posting;
    TRY(move(x, y));
    const std::uint8_t b = button == Button::kRight ? kButtonRight : kButtonLeft;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> events;
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(count, 1); ++i) {
      events.emplace_back(XCB_BUTTON_PRESS, b);
      events.emplace_back(XCB_BUTTON_RELEASE, b);
    }
    TRY(fake_all(events, "Klick nicht erzeugbar."));
    return sync("Klick nicht erzeugbar.");
  }

  base::Status scroll_at(std::int32_t pid, std::uint32_t window, std::int32_t dy, std::int32_t dx, double x, double y,
                         PostingGate* gate) override {
    std::lock_guard lock(mutex_);
    TRY(point_target(pid, window, x, y));
    ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
    Posting posting;
    TRY(move(x, y));
    auto steps = [&](std::int32_t n, std::uint8_t negative, std::uint8_t positive) -> base::Status {
      const std::uint8_t b = n < 0 ? negative : positive;
      for (std::int64_t i = 0; i < std::abs(std::int64_t(n)); ++i) {
        TRY(fake(XCB_BUTTON_PRESS, b, "Scrollen nicht erzeugbar."));
        TRY(fake(XCB_BUTTON_RELEASE, b, "Scrollen nicht erzeugbar."));
      }
      return {};
    };
    TRY(steps(dy, kWheelUp, kWheelDown));
    TRY(steps(dx, kWheelLeft, kWheelRight));
    return sync("Scrollen nicht erzeugbar.");
  }

  base::Status press_keys(std::int32_t pid, std::uint32_t window, const KeyCombo& combo, PostingGate* gate) override {
    std::lock_guard lock(mutex_);
    const auto sym = key_code(combo.key);
    if (!sym) return base::fail("Unbekannte Taste.");
    ASSIGN_OR_RETURN(const xcb_window_t into, key_target(pid, window));
    // Keys are typing, too, and a paste is typing what the clipboard holds.
    if (!leaves_text_alone(combo) && accessibility_)
      if (auto focused = accessibility_->focused_element(pid); focused && focused->secure())
        return base::fail(std::string(kPasswordFieldText));
    ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
    ServerHold hold(*x_);
    if (!focus_in(into)) return base::fail(std::string(kCoveredText));
    return post_keys(*sym, combo);
  }

  base::Status press_keys_in_front(const KeyCombo& combo) override {
    std::lock_guard lock(mutex_);
    const auto sym = key_code(combo.key);
    if (!sym) return base::fail("Unbekannte Taste.");
    return post_keys(*sym, combo);
  }

  // The combination as it stands, to whatever has the focus.
  base::Status post_keys(std::uint32_t sym, const KeyCombo& combo) {
    Posting posting;
    std::vector<xcb_keycode_t> held;
    auto hold = [&](std::uint32_t modifier) -> base::Status {
      const auto place = place_of(modifier);
      if (!place) return base::fail("Tastendruck nicht erzeugbar.");
      if (std::ranges::find(held, place->code) != held.end()) return {};
      TRY(fake(XCB_KEY_PRESS, place->code, "Tastendruck nicht erzeugbar."));
      held.push_back(place->code);
      return {};
    };
    const KeyCombo sent = as_sent(combo);
    auto result = [&]() -> base::Status {
      if (sent.control) TRY(hold(XK_Control_L));
      if (sent.option) TRY(hold(XK_Alt_L));
      if (sent.shift) TRY(hold(XK_Shift_L));
      ASSIGN_OR_RETURN(auto place, place_or_spare(sym));
      if (place.shifted) TRY(hold(XK_Shift_L));
      TRY(fake(XCB_KEY_PRESS, place.code, "Tastendruck nicht erzeugbar."));
      return fake(XCB_KEY_RELEASE, place.code, "Tastendruck nicht erzeugbar.");
    }();
    // Modifiers never stay down, whatever failed.
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)fake(XCB_KEY_RELEASE, *it, "");
    TRY(result);
    return sync("Tastendruck nicht erzeugbar.");
  }

  base::Result<Typed> type_text(std::int32_t pid, std::uint32_t window, const accessibility::ElementPtr& element,
                                std::string_view text, PostingGate* gate) override {
    accessibility::ElementPtr target = element;
    if (element) {
      {
        ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
        (void)element->focus();
      }
      // The control that has the focus now is where keys would land, whatever was asked.
      auto focused = accessibility_ ? accessibility_->focused_element(pid) : nullptr;
      if (element->secure() || (focused && focused->secure())) return base::fail(std::string(kPasswordFieldText));
    } else if (accessibility_) {
      target = accessibility_->focused_element(pid);
      if (target && target->secure()) return base::fail(std::string(kPasswordFieldText));
    }
    if (target) {
      ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
      if (target->replace_selection(text)) return Typed::kInserted;
    }
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(const xcb_window_t into, key_target(pid, window));
    for (std::size_t at = 0; at < text.size();) {
      ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
      Posting posting;
      {
        ServerHold hold(*x_);
        // Another window may have taken the focus since the last burst: the rest is not for it.
        if (!focus_in(into)) return base::fail(std::string(kCoveredText));
        for (std::size_t typed = 0; typed < kBurstKeys && at < text.size();) {
          const auto step = base::decode_utf8_step(text, at);
          at += step.length ? step.length : text.size() - at;
          if (!step.scalar) continue;
          TRY(type_one(*step.scalar));
          ++typed;
        }
      }
      TRY(sync("Tastendruck nicht erzeugbar."));
    }
    return Typed::kTyped;
  }

  base::Result<Pressed> press_element(std::int32_t pid, std::uint32_t window, const accessibility::ElementPtr& element,
                                      Button button, std::uint32_t count, PostingGate* gate) override {
    if (!element) return base::fail("Das Element hat keine Position; nimm eine Koordinate.");
    {
      ASSIGN_OR_RETURN(auto burst, Burst::enter(gate));
      if (button == Button::kRight && element->perform(accessibility::ElementAction::kShowMenu)) return Pressed::kMenu;
      if (button == Button::kLeft && count == 1 && element->perform(accessibility::ElementAction::kPress))
        return Pressed::kPressed;
    }
    const auto frame = element->frame();
    if (!frame) return base::fail("Das Element hat keine Position; nimm eine Koordinate.");
    TRY(click_at(pid, window, button, count, frame->x + frame->width * 0.5, frame->y + frame->height * 0.5, gate));
    return Pressed::kClicked;
  }

 private:
  // The target must be in front, and nothing of anyone else may lie at the point.
  base::Status point_target(std::int32_t pid, std::uint32_t window, double x, double y) {
    ASSIGN_OR_RETURN(const xcb_window_t target, key_target(pid, window));
    const auto under = desktop_->window_at(x, y);
    if (!under || under->id != target) return base::fail(std::string(kCoveredText));
    return {};
  }

  // The window keys go to, brought to the front: `window` of `pid`, or with 0 its first on
  // screen, else its first.
  base::Result<xcb_window_t> key_target(std::int32_t pid, std::uint32_t window) {
    if (!desktop_) return base::fail(std::string(kCoveredText));
    auto windows = desktop_->windows_of(pid);
    if (!windows || windows->empty()) return base::fail(std::string(kCoveredText));
    if (window == 0) {
      auto shown = std::ranges::find_if(*windows, [](const auto& w) { return w.on_screen; });
      window = shown != windows->end() ? shown->id : windows->front().id;
    }
    if (std::ranges::none_of(*windows, [&](const auto& w) { return w.id == window; }))
      return base::fail(std::string(kCoveredText));
    if (!desktop_->activate(window)) return base::fail(std::string(kCoveredText));
    return xcb_window_t(window);
  }

  // Whether the keyboard focus is in `window`: on it, or on a window inside it (a toolkit may
  // focus a child of its own). Made on our connection, so it may run while we hold the server.
  bool focus_in(xcb_window_t window) {
    xcb::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    for (int depth = 0; depth < 16 && w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != x_->root(); ++depth) {
      if (w == window) return true;
      xcb::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x_->get(), xcb_query_tree(x_->get(), w), nullptr));
      if (!tree) return false;
      w = tree->parent;
    }
    return false;
  }

  // One character as its key, with Shift where the layout puts it on the second level.
  base::Status type_one(char32_t ch) {
    ASSIGN_OR_RETURN(auto place, place_or_spare(keysym_of(ch)));
    const auto shift = place_of(XK_Shift_L);
    if (place.shifted && shift) TRY(fake(XCB_KEY_PRESS, shift->code, "Tastendruck nicht erzeugbar."));
    auto pressed = fake(XCB_KEY_PRESS, place.code, "Tastendruck nicht erzeugbar.");
    if (pressed) pressed = fake(XCB_KEY_RELEASE, place.code, "Tastendruck nicht erzeugbar.");
    if (place.shifted && shift) (void)fake(XCB_KEY_RELEASE, shift->code, "");
    return pressed;
  }

  base::Status move(double x, double y) {
    const auto cx = static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
    const auto cy = static_cast<std::int16_t>(std::clamp(y, -32768.0, 32767.0));
    if (x_->check(xcb_test_fake_input_checked(x_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_->root(), cx, cy, 0),
                  "move"))
      return {};
    return base::fail("Klick nicht erzeugbar.");
  }

  // Sent in one go and only then checked: the clicks of a double click reach the server
  // together, however slowly this process runs, and the toolkit sees them as one gesture.
  base::Status fake_all(std::span<const std::pair<std::uint8_t, std::uint8_t>> events, std::string_view error) {
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(events.size());
    for (const auto& [type, detail] : events)
      cookies.push_back(xcb_test_fake_input_checked(x_->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    xcb_flush(x_->get());
    bool ok = true;
    for (const auto& cookie : cookies) ok = x_->check(cookie, error).has_value() && ok;
    if (ok) return {};
    return base::fail(std::string(error));
  }

  base::Status fake(std::uint8_t type, std::uint8_t detail, std::string_view error) {
    if (x_->check(xcb_test_fake_input_checked(x_->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0), error))
      return {};
    return base::fail(std::string(error));
  }

  // Every event has reached the server before the posting mark ends.
  base::Status sync(std::string_view error) {
    xcb::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
    if (!reply) return base::fail(std::string(error));
    return {};
  }

  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(x_->get());
    min_code_ = setup->min_keycode;
    max_code_ = setup->max_keycode;
    const std::size_t count = max_code_ - min_code_ + 1;
    xcb::Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        x_->get(),
        xcb_get_keyboard_mapping(x_->get(), static_cast<xcb_keycode_t>(min_code_), static_cast<std::uint8_t>(count)),
        nullptr));
    if (!reply) return;
    per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    // Key codes without any symbol are ours to borrow.
    for (std::size_t code = max_code_; code >= min_code_ && free_.size() < 8; --code) {
      const auto first = keysyms_.begin() + static_cast<std::ptrdiff_t>((code - min_code_) * per_code_);
      if (std::all_of(first, first + static_cast<std::ptrdiff_t>(per_code_), [](auto s) { return s == 0; }))
        free_.push_back(static_cast<xcb_keycode_t>(code));
    }
  }

  std::optional<KeyPlace> place_of(std::uint32_t keysym) const {
    if (per_code_ == 0) return std::nullopt;
    for (std::size_t column : {0u, 1u})
      for (std::size_t i = 0; i + column < keysyms_.size(); i += per_code_)
        if (column < per_code_ && keysyms_[i + column] == keysym)
          return KeyPlace{static_cast<xcb_keycode_t>(min_code_ + i / per_code_), column == 1};
    return std::nullopt;
  }

  // A key for `keysym`: the layout's, else a spare key code mapped to it for now. The spare
  // codes are taken in turn, so an application still reading an earlier one sees it unchanged.
  base::Result<KeyPlace> place_or_spare(std::uint32_t keysym) {
    if (auto place = place_of(keysym)) return *place;
    if (free_.empty()) return base::fail("Tastendruck nicht erzeugbar.");
    const xcb_keycode_t code = free_[next_free_++ % free_.size()];
    if (!set_mapping(code, keysym)) return base::fail("Tastendruck nicht erzeugbar.");
    if (std::ranges::find(spare_, code) == spare_.end()) spare_.push_back(code);
    return KeyPlace{code, false};
  }

  bool set_mapping(xcb_keycode_t code, std::uint32_t keysym) {
    std::vector<xcb_keysym_t> syms(per_code_, 0);
    if (per_code_ > 0) syms[0] = keysym;
    if (per_code_ > 1) syms[1] = keysym;
    const std::size_t at = (code - min_code_) * per_code_;
    if (at + per_code_ <= keysyms_.size())
      std::copy(syms.begin(), syms.end(), keysyms_.begin() + static_cast<std::ptrdiff_t>(at));
    return bool(x_->check(
        xcb_change_keyboard_mapping_checked(x_->get(), 1, code, static_cast<std::uint8_t>(per_code_), syms.data()),
        "key mapping"));
  }

  std::mutex mutex_;  // the connection and the key table
  std::unique_ptr<xcb::Connection> x_;
  std::shared_ptr<desktop_apps::Desktop> desktop_;
  std::shared_ptr<accessibility::Accessibility> accessibility_;
  std::size_t min_code_ = 8, max_code_ = 255, per_code_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  std::vector<xcb_keycode_t> free_, spare_;
  std::size_t next_free_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<Input>> Input::open(const std::string& display_name,
                                                 std::shared_ptr<desktop_apps::Desktop> desktop,
                                                 std::shared_ptr<accessibility::Accessibility> accessibility) {
  ASSIGN_OR_RETURN(auto conn, xcb::Connection::open(display_name));
  const auto* ext = xcb_get_extension_data(conn->get(), &xcb_test_id);
  if (!ext || !ext->present) return base::fail("the X server has no XTest");
  return std::shared_ptr<Input>(
      std::make_shared<XTestInput>(std::move(conn), std::move(desktop), std::move(accessibility)));
}

}  // namespace platform::synthetic_input
