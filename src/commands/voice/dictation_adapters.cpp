// Adapters of the overlay, frontmost-app, paste and web-view modifier commands.
#include <string>

#include "framework/app.h"
#include "framework/args.h"
#include "ipc/voice.h"
#include "voice/dictation_overlay.h"
#include "voice/frontmost_app.h"
#include "voice/recordings.h"
#include "voice/modifier_hotkey.h"
#include "voice/text_injection.h"

namespace ipc {

void frontmost_app_info(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(voice::frontmost_app_info(*inv.app).json());
}

void restore_frontmost_app(framework::IpcInvocation&& inv) {
  voice::restore_frontmost_app(*inv.app);
  inv.resolver.resolve_null();
}

framework::Task dictation_paste_text(framework::IpcInvocation inv) {
  std::string text;
  bool restore = true;
  {
    framework::ArgReader args(inv);
    auto t = args.string("text");
    if (!t) co_return inv.resolver.reject(t.error());
    auto r = args.opt_bool("restoreClipboard");
    if (!r) co_return inv.resolver.reject(r.error());
    text = std::move(*t);
    restore = r->value_or(true);
  }
  if (text.empty()) co_return inv.resolver.resolve_null();
  auto body = [app = inv.app, text = std::move(text), restore]() -> base::Result<bool> {
    TRY(voice::paste_text(*app, text, restore));
    return true;
  };
  auto done = co_await voice::run_task<bool>(std::move(body));
  if (!done) co_return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

void show_dictation_overlay(framework::IpcInvocation&& inv) {
  voice::show(*inv.app);
  inv.resolver.resolve_null();
}

void hide_dictation_overlay(framework::IpcInvocation&& inv) {
  voice::hide(*inv.app);
  inv.resolver.resolve_null();
}

void set_dictation_overlay_height(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto height = args.f64("height");
  if (!height) return inv.resolver.reject(height.error());
  voice::set_height(*inv.app, *height);
  inv.resolver.resolve_null();
}

void modifier_hotkey_webview_input(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  unsigned set = 0;
  for (auto [key, bit] : {std::pair{"ctrl", voice::kControl}, std::pair{"alt", voice::kAlt},
                          std::pair{"shift", voice::kShift}, std::pair{"meta", voice::kCommand}}) {
    auto on = args.boolean(key);
    if (!on) return inv.resolver.reject(on.error());
    if (*on) set |= bit;
  }
  auto down = args.boolean("keyDown");
  if (!down) return inv.resolver.reject(down.error());
  voice::webview_input(*inv.app, *down, set);
  inv.resolver.resolve_null();
}

}  // namespace ipc
