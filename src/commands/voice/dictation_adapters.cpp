// Adapters of the overlay, frontmost-app, paste and web-view modifier commands.
#include <string>

#include "framework/app.h"
#include "ipc/voice.h"
#include "voice/dictation_overlay.h"
#include "voice/frontmost_app.h"
#include "voice/recordings.h"
#include "voice/modifier_hotkey.h"
#include "voice/text_injection.h"

namespace ipc {

// Carries dictation calls from the page to the voice functions, using the app pointer of the
// invocation. All handlers run in place except the paste, which is awaited as a task and can be
// rejected. The others answer as soon as their call has returned.
void frontmost_app_info(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(voice::frontmost_app_info(*inv.app).json());
}

void restore_frontmost_app(framework::IpcInvocation&& inv) {
  voice::restore_frontmost_app(*inv.app);
  inv.resolver.resolve_null();
}

framework::Task dictation_paste_text(framework::IpcInvocation inv, args::DictationPasteText args) {
  // An empty text counts as done: nothing is pasted and the clipboard code is not reached.
  if (args.text.empty()) co_return inv.resolver.resolve_null();
  // The clipboard is restored unless the page explicitly sends false; a missing value counts as
  // true.
  auto body = [app = inv.app, text = std::move(args.text),
               restore = args.restore_clipboard.value_or(true)]() -> base::Result<bool> {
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

void set_dictation_overlay_height(framework::IpcInvocation&& inv, args::SetDictationOverlayHeight args) {
  voice::set_height(*inv.app, args.height);
  inv.resolver.resolve_null();
}

void modifier_hotkey_webview_input(framework::IpcInvocation&& inv, args::ModifierHotkeyWebviewInput args) {
  // Packs the four key flags into one mask. With ctrl and shift held it becomes kControl | kShift;
  // with none held it stays 0, which is still passed on.
  unsigned set = 0;
  for (auto [on, bit] : {std::pair{args.ctrl, voice::kControl}, std::pair{args.alt, voice::kAlt},
                         std::pair{args.shift, voice::kShift}, std::pair{args.meta, voice::kCommand}}) {
    if (on) set |= bit;
  }
  voice::webview_input(*inv.app, args.key_down, set);
  inv.resolver.resolve_null();
}

}  // namespace ipc
