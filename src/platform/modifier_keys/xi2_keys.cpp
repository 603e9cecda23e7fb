#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <set>
#include <vector>

#include "platform/modifier_keys/modifier_keys.h"
#include "platform/xcb/internal/xcb_connection.h"
#include "platform/xcb/internal/xi2_raw.h"

namespace platform::modifier_keys {
namespace {

unsigned bit_of_keysym(xcb_keysym_t sym) {
  switch (sym) {
    case XK_Super_L:
    case XK_Super_R: return kCommand;
    case XK_Control_L:
    case XK_Control_R: return kControl;
    case XK_Alt_L:
    case XK_Alt_R: return kAlt;
    case XK_Shift_L:
    case XK_Shift_R: return kShift;
    default: return 0;
  }
}

// For every key code of the modifier mapping its bit (0: a modifier we do not chord, such as
// Caps Lock), and for each of the eight mask rows the bits its keys stand for.
struct ModifierMap {
  std::array<unsigned, 256> key_bit{};
  std::array<bool, 256> is_modifier{};
  std::array<unsigned, 8> row_bits{};
};

base::Result<ModifierMap> read_map(xcb::Connection& x) {
  xcb::Reply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(x.get(), xcb_get_modifier_mapping(x.get()), nullptr));
  if (!mods) return base::fail("the X server sent no modifier mapping");
  const auto* setup = xcb_get_setup(x.get());
  const auto first = setup->min_keycode;
  const int count = setup->max_keycode - first + 1;
  xcb::Reply<xcb_get_keyboard_mapping_reply_t> keys(
      xcb_get_keyboard_mapping_reply(x.get(), xcb_get_keyboard_mapping(x.get(), first, std::uint8_t(count)), nullptr));
  if (!keys) return base::fail("the X server sent no keyboard mapping");
  const int per = keys->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys.get());
  const int nsyms = xcb_get_keyboard_mapping_keysyms_length(keys.get());
  auto bit_of_code = [&](xcb_keycode_t code) {
    unsigned bit = 0;
    for (int col = 0; col < std::min(per, 2); ++col) {
      const int at = (code - first) * per + col;
      if (code >= first && at < nsyms && !bit) bit = bit_of_keysym(syms[at]);
    }
    return bit;
  };
  ModifierMap map;
  const std::size_t per_mod = mods->keycodes_per_modifier;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
  for (std::size_t row = 0; row < 8; ++row) {
    for (std::size_t i = 0; i < per_mod; ++i) {
      const xcb_keycode_t code = codes[row * per_mod + i];
      if (code == 0) continue;
      map.is_modifier[code] = true;
      map.key_bit[code] = bit_of_code(code);
      map.row_bits[row] |= map.key_bit[code];
    }
  }
  return map;
}

class Xi2Keys : public KeyboardListener {
 public:
  Xi2Keys(std::unique_ptr<xcb::Connection> x, std::uint8_t opcode, ModifierMap map)
      : x_(std::move(x)), opcode_(opcode), map_(map) {}

  base::Result<std::optional<KeyEvent>> next(std::chrono::milliseconds limit) override {
    if (auto ready = take()) return ready;
    pollfd fd{xcb_get_file_descriptor(x_->get()), POLLIN, 0};
    if (::poll(&fd, 1, int(limit.count())) < 0 && errno != EINTR) return base::fail("poll failed");
    if (x_->broken()) return base::fail("X server connection lost");
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(x_->get())}) handle(event.get());
    if (x_->broken()) return base::fail("X server connection lost");
    return take();
  }

  base::Result<unsigned> held_now() override {
    xcb::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr));
    if (!reply) return base::fail("X server connection lost");
    unsigned held = 0;
    for (std::size_t row = 0; row < 8; ++row)
      if (reply->mask & (1u << row)) held |= map_.row_bits[row];
    return held;
  }

  bool alive() const override { return !x_->broken(); }

 private:
  std::optional<KeyEvent> take() {
    if (queued_.empty()) return std::nullopt;
    auto e = queued_.front();
    queued_.pop_front();
    return e;
  }

  unsigned held() const {
    unsigned bits = 0;
    for (auto code : down_) bits |= map_.key_bit[code];
    return bits;
  }

  void handle(const xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension != opcode_) return;
    if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
    const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
    const auto code = static_cast<std::uint8_t>(raw->detail);
    KeyEvent out;
    out.down = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
    out.key = code;
    out.modifier = map_.is_modifier[code];
    if (out.modifier) {
      out.changed = map_.key_bit[code];
      if (out.down)
        down_.insert(code);
      else
        down_.erase(code);
    }
    out.held = held();
    queued_.push_back(out);
  }

  std::unique_ptr<xcb::Connection> x_;
  const std::uint8_t opcode_;
  const ModifierMap map_;
  std::set<std::uint8_t> down_;  // modifier key codes held
  std::deque<KeyEvent> queued_;
};

}  // namespace

base::Result<std::unique_ptr<KeyboardListener>> KeyboardListener::open(const std::string& display_name) {
  ASSIGN_OR_RETURN(auto x, xcb::Connection::open(display_name));
  ASSIGN_OR_RETURN(auto map, read_map(*x));
  ASSIGN_OR_RETURN(
      const std::uint8_t opcode,
      xcb::select_raw_events(*x, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE,
                             "listen to raw keys"));
  return std::unique_ptr<KeyboardListener>(std::make_unique<Xi2Keys>(std::move(x), opcode, map));
}

}  // namespace platform::modifier_keys
