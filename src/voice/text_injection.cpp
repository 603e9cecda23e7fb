#include "voice/text_injection.h"

#include <algorithm>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"
#include "framework/main_thread_call.h"
#include "framework/timers.h"
#include "platform/clipboard/clipboard.h"
#include "voice/internal/desktop_link.h"

namespace voice {
namespace {

constexpr std::chrono::seconds kClipboardWait{10};
constexpr std::string_view kNoAnswer = "the clipboard did not answer";

// The write-backs still to come; the runtime's shutdown cancels them.
base::Guarded<std::vector<framework::Timer>>& pending_restores() {
  static base::Guarded<std::vector<framework::Timer>> timers;
  return timers;
}

base::Result<std::optional<std::string>> read_clipboard(framework::App& app) {
  return framework::call_on_main<std::optional<std::string>>(
      app, "dictation-paste", kClipboardWait, kNoAnswer,
      [](auto done) { platform::clipboard::request_text(std::move(done)); });
}

// On the main thread: the earlier text goes back only over the dictated text itself.
void put_back(std::string previous, std::string dictated) {
  platform::clipboard::request_text(
      [previous = std::move(previous), dictated = std::move(dictated)](std::optional<std::string> now) {
        if (now && *now == dictated) (void)platform::clipboard::write_text(previous);
      });
}

void restore_later(framework::App& app, std::string previous, std::string dictated) {
  auto timer = framework::timers().after(
      kRestoreDelay, "dictation-clipboard",
      [&app, previous = std::move(previous), dictated = std::move(dictated)]() mutable {
        (void)app.post_main([previous = std::move(previous), dictated = std::move(dictated)]() mutable {
          put_back(std::move(previous), std::move(dictated));
        });
      });
  pending_restores().with_lock([&](std::vector<framework::Timer>& all) {
    std::erase_if(all, [](const framework::Timer& t) { return !t.pending(); });
    all.push_back(std::move(timer));
  });
}

}  // namespace

base::Status paste_text(framework::App& app, const std::string& text, bool restore_clipboard) {
  if (text.empty()) return {};
  auto previous = read_clipboard(app);
  std::optional<std::string> earlier = previous ? std::move(*previous) : std::nullopt;
  auto written =
      framework::call_on_main<base::Status>(app, "dictation-paste", kClipboardWait, kNoAnswer,
                                            [&text](auto done) { done(platform::clipboard::write_text(text)); });
  std::optional<std::string> failure;
  if (!written)
    failure = written.error();
  else if (!*written)
    failure = written->error();
  if (failure) return base::fail("Text konnte nicht in die Zwischenablage geschrieben werden: " + *failure);
  // Without XTest no key can be sent for us: the user pastes by hand.
  auto input = voice::input();
  if (!input) return base::fail("accessibility_denied");
  platform::synthetic_input::KeyCombo paste{.key = "v", .control = true};
  TRY((*input)->press_keys_in_front(paste));
  if (restore_clipboard && earlier) restore_later(app, std::move(*earlier), text);
  return {};
}

}  // namespace voice
