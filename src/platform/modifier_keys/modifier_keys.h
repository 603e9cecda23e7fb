#pragma once
// The keyboard as a whole, for chords of modifier keys alone: XI2 raw key events on the root
// window over a connection of our own, so every press reaches us whatever has the focus and
// nothing is taken from anyone. Which key is which modifier comes from the server's modifier
// mapping: Super is Command, Alt is Option.
//
// Thread-safety: `next` is called by one thread at a time; `held_now` and `alive` may be called
// from another thread meanwhile.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform::modifier_keys {

// The same bits as the chords of the hotkeys: left and right keys are one bit.
enum Bit : unsigned { kCommand = 1, kControl = 2, kAlt = 4, kShift = 8 };

struct KeyEvent {
  unsigned held = 0;      // the modifiers down after this event
  bool down = false;      // pressed (else released)
  bool modifier = false;  // a modifier key (also Caps Lock and the like, with changed 0)
  unsigned changed = 0;   // the bit of the modifier key that changed; 0 for any other
  std::uint32_t key = 0;  // the key code
};

class KeyboardListener {
 public:
  // Fails without a display, without XInput 2 or when the events cannot be selected.
  [[nodiscard]] static base::Result<std::unique_ptr<KeyboardListener>> open(const std::string& display_name);
  virtual ~KeyboardListener() = default;
  // The next key event, waiting at most `limit`; none on time-out. Fails once the connection
  // to the X server is lost.
  [[nodiscard]] virtual base::Result<std::optional<KeyEvent>> next(std::chrono::milliseconds limit) = 0;
  // The modifiers the server holds down now (the pointer query's mask).
  [[nodiscard]] virtual base::Result<unsigned> held_now() = 0;
  [[nodiscard]] virtual bool alive() const = 0;
};

}  // namespace platform::modifier_keys
