#pragma once
// System-wide keyboard shortcuts on X11: each registered accelerator is grabbed on the root
// window (also with NumLock and CapsLock on, so they do not break it) over an X connection of
// its own; a listener thread turns its key events into "pressed" and, for a release that is
// not auto-repeat, "released". Accelerators follow the grammar of menu items
// (platform/menu/internal/accelerator.h), so a text means the same key in a menu and in a grab.
//
// Thread-safety: GlobalShortcuts is thread-safe; its handler runs on the listener thread.
// install/installed are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::global_shortcut {

enum class KeyState { Pressed, Released };
// "pressed" or "released".
[[nodiscard]] std::string_view key_state_name(KeyState state);

// The X modifier mask bits an accelerator needs and its key symbol.
struct Accelerator {
  std::uint16_t modifiers = 0;
  std::uint32_t keysym = 0;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};
// Fails with "invalid accelerator '{text}': …" naming what is wrong.
[[nodiscard]] base::Result<Accelerator> parse_accelerator(std::string_view text);

// Called with the accelerator text as registered.
using Handler = std::function<void(const std::string& accelerator, KeyState state)>;

class GlobalShortcuts {
 public:
  // Connects to `display_name` (empty: $DISPLAY) and starts the listener thread.
  [[nodiscard]] static base::Result<std::shared_ptr<GlobalShortcuts>> open(const std::string& display_name,
                                                                           Handler handler);
  virtual ~GlobalShortcuts() = default;
  // Grabs the key; fails when the text does not parse, the key has no key code on this
  // keyboard, or another program holds the combination. Registering it again is a no-op.
  [[nodiscard]] virtual base::Status register_shortcut(std::string_view accelerator) = 0;
  // Releases the grab; an accelerator that is not registered is a no-op.
  [[nodiscard]] virtual base::Status unregister_shortcut(std::string_view accelerator) = 0;
  [[nodiscard]] virtual bool is_registered(std::string_view accelerator) const = 0;
};

// The desktop's shortcuts, set by start-up when a display is open (none otherwise).
void install(std::shared_ptr<GlobalShortcuts> shortcuts);
[[nodiscard]] std::shared_ptr<GlobalShortcuts> installed();
// The name of the display the GTK back end opened; empty when it has none.
[[nodiscard]] std::string desktop_display_name();

}  // namespace platform::global_shortcut
