/*
 * Opens the desktop connection and the synthetic input on first use and hands out the same shared
 * instances afterwards. Opening the input takes the desktop handle, so both sit in one locked
 * slot. A failed open is not stored, so the next call tries again.
 */
#include "voice/internal/desktop_link.h"

#include "base/guarded.h"
#include "platform/global_shortcut/global_shortcut.h"

namespace voice {
namespace {

struct Links {
  std::shared_ptr<platform::desktop_apps::Desktop> desktop;
  std::shared_ptr<platform::synthetic_input::Input> input;
};

base::Guarded<Links>& links() {
  static base::Guarded<Links> slot;
  return slot;
}

// The caller must hold the slot's lock, which lets input() call this inside its own locked step.
// Answers null when opening fails.
std::shared_ptr<platform::desktop_apps::Desktop> desktop_locked(Links& l) {
  if (!l.desktop) {
    if (auto opened = platform::desktop_apps::Desktop::open(platform::global_shortcut::desktop_display_name()))
      l.desktop = std::move(*opened);
  }
  return l.desktop;
}

}  // namespace

std::shared_ptr<platform::desktop_apps::Desktop> desktop() {
  return links().with_lock([](Links& l) { return desktop_locked(l); });
}

base::Result<std::shared_ptr<platform::synthetic_input::Input>> input() {
  return links().with_lock([](Links& l) -> base::Result<std::shared_ptr<platform::synthetic_input::Input>> {
    if (l.input) return l.input;
    ASSIGN_OR_RETURN(auto opened, platform::synthetic_input::Input::open(
                                      platform::global_shortcut::desktop_display_name(), desktop_locked(l), nullptr));
    l.input = std::move(opened);
    return l.input;
  });
}

}  // namespace voice
