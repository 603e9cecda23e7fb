/*
 * Grabs key combinations on the X root window and reports when they are pressed and released. An
 * accelerator text is parsed into modifier bits and a key symbol, the symbol is looked up in a
 * keyboard table loaded at start, and the resulting key codes are grabbed. A listener thread waits
 * on the X socket and a wake pipe, matches key events to the registered entries under the mutex,
 * and calls the handler after releasing it. The object owns its connection, and its destructor
 * joins the thread before closing it.
 */
#include "platform/global_shortcut/global_shortcut.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "platform/menu/internal/accelerator.h"

namespace platform::global_shortcut {
namespace {

// Alt and Super are taken to be Mod1 and Mod4, the usual X layout. NumLock has no constant here,
// because its bit is looked up at start.
constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kLock = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kControl = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kAlt = XCB_MOD_MASK_1;
constexpr std::uint16_t kSuper = XCB_MOD_MASK_4;
// The modifiers a shortcut can name or that could stand between it and its key.
constexpr std::uint16_t kRelevant =
    kShift | kControl | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// One registered accelerator. A symbol can sit on several keys, so all their codes are grabbed.
// `held` is true between the reported press and its release.
struct Entry {
  std::vector<xcb_keycode_t> codes;
  std::uint16_t modifiers = 0;
  bool held = false;
};

class X11Shortcuts : public GlobalShortcuts {
 public:
  // Takes over the connection, which the destructor closes even when start() fails.
  X11Shortcuts(xcb_connection_t* conn, xcb_window_t root, Handler handler)
      : conn_(conn), root_(root), handler_(std::move(handler)) {}

  ~X11Shortcuts() override {
    // The flag goes before the wake-up, or the listener could wake, see nothing to do and wait
    // again. Once it is joined, no other thread of this class uses the connection. The handler
    // must not drop the last reference, as the listener cannot join itself.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, e] : entries_) ungrab(e);
    }
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }

  base::Status start() {
    int ends[2];
    // Neither end blocks: the listener drains the pipe until it is empty, and a writer facing a
    // full pipe returns at once, since the bytes already there will wake the listener.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail("cannot make the wake pipe");
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
    // Both calls fill members that the listener and the register methods read later, so they come
    // before the thread starts.
    load_keyboard();
    detectable_repeat_ = detectable_auto_repeat();
    thread_ = base::start_thread([this] { base::guard_os_callback("global-shortcut", [this] { listen(); }); });
    return {};
  }

  base::Status register_shortcut(std::string_view accelerator) override {
    ASSIGN_OR_RETURN(auto parsed, parse_accelerator(accelerator));
    std::lock_guard lock(mutex_);
    const std::string key(accelerator);
    // The text itself is the key, and the handler gets it back unchanged.
    if (entries_.contains(key)) return {};
    Entry entry;
    entry.modifiers = parsed.modifiers;
    entry.codes = codes_of(parsed.keysym);
    if (entry.codes.empty()) return base::fail("invalid accelerator '" + key + "': no key of this keyboard types it");
    // All grabs are sent before the first answer is awaited, so the waiting is not repeated per
    // grab. One key code needs four grabs, two key codes eight.
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : entry.codes)
      for (auto extra : variants())
        cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, entry.modifiers | extra, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies) {
      // Waits for the server's verdict on this grab. The loop goes on after a refusal, so that the
      // remaining answers are collected and their errors freed.
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        refused = true;
        std::free(error);
      }
    }
    if (refused) {
      // Some variants may have been granted before one was refused. A shortcut is held completely
      // or not at all, so all are given back; the server releases only grabs of this client.
      ungrab(entry);
      xcb_flush(conn_);
      wake();
      return base::fail("the shortcut " + key + " is already taken by another program");
    }
    entries_.emplace(key, std::move(entry));
    // Waiting for the answers may have moved key events from the socket into xcb's queue, where
    // poll does not see them.
    wake();
    return {};
  }

  base::Status unregister_shortcut(std::string_view accelerator) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(accelerator));
    if (it == entries_.end()) return {};
    ungrab(it->second);
    // If the key is held at this moment, no Released follows, because the entry that remembers it
    // is gone.
    entries_.erase(it);
    xcb_flush(conn_);
    return {};
  }

  bool is_registered(std::string_view accelerator) const override {
    std::lock_guard lock(mutex_);
    return entries_.contains(std::string(accelerator));
  }

 private:
  // The grab must also hold with NumLock and CapsLock on.
  std::array<std::uint16_t, 4> variants() const {
    // With NumLock on Mod2 these are 0, 0x02, 0x10 and 0x12. A grab matches the exact modifier
    // state, so Ctrl (0x04) has to be grabbed as 0x04, 0x06, 0x14 and 0x16.
    return {0, kLock, numlock_, static_cast<std::uint16_t>(kLock | numlock_)};
  }

  // Only queues the requests; the caller flushes. It must compute the same masks as the grab did,
  // which holds because numlock_ does not change after start.
  void ungrab(const Entry& e) {
    for (auto code : e.codes)
      for (auto extra : variants()) xcb_ungrab_key(conn_, code, root_, e.modifiers | extra);
  }

  void wake() {
    if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
  }

  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_code_ = setup->min_keycode;
    // Both ends are included: codes 8 to 255 make 248, which still fits the request's one-byte
    // count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    if (auto* reply = xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr)) {
      // The reply is one flat table with this many symbols per key code. If there is no reply the
      // value stays 0, codes_of finds nothing, and registering fails with an error.
      per_code_ = reply->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    numlock_ = XCB_MOD_MASK_2;
    // Needs the symbol table filled above. Mod2 remains the answer when no modifier row lists a
    // NumLock key.
    const auto numlock_codes = codes_of(XK_Num_Lock);
    if (auto* reply = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int per = reply->keycodes_per_modifier;
      // Eight rows, one per modifier, in the order of the mask bits; a code of 0 is an unused
      // slot. NumLock found in row 4 gives 1 << 4 = 0x10, which is Mod2.
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < per; ++k)
          if (codes[mod * per + k] && std::ranges::find(numlock_codes, codes[mod * per + k]) != numlock_codes.end())
            numlock_ = static_cast<std::uint16_t>(1u << mod);
      std::free(reply);
    }
  }

  // Asks the server to send no release for auto-repeat at all, so a held key reads as held.
  bool detectable_auto_repeat() {
    // This reply belongs to the connection and is not freed, unlike the replies below.
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id);
    if (!xkb || !xkb->present) return false;
    // The server expects this handshake before other XKB requests from the client.
    auto* use = xcb_xkb_use_extension_reply(
        conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool usable = use && use->supported;
    std::free(use);
    if (!usable) return false;
    constexpr std::uint32_t kDetectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto* flags = xcb_xkb_per_client_flags_reply(
        conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, kDetectable, kDetectable, 0, 0, 0), nullptr);
    // The server answers with the flags now in force, so this tests what was really set. A failed
    // request gives null and counts as off, and handle() then filters the repeats itself.
    const bool on = flags && (flags->value & kDetectable);
    std::free(flags);
    return on;
  }

  std::vector<xcb_keycode_t> codes_of(std::uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    if (per_code_ == 0) return out;
    for (std::size_t i = 0; i < keysyms_.size(); ++i) {
      // The first two columns: the key's plain and shifted symbols.
      if (i % per_code_ >= 2 || keysyms_[i] != keysym) continue;
      // With 7 symbols per code and a lowest code of 8, index 15 is column 1 of row 2, so the key
      // code is 10. A key with the symbol in both columns is listed once.
      auto code = static_cast<xcb_keycode_t>(min_code_ + i / per_code_);
      if (std::ranges::find(out, code) == out.end()) out.push_back(code);
    }
    return out;
  }

  using Fired = std::vector<std::pair<std::string, KeyState>>;

  void listen() {
    const int xfd = xcb_get_file_descriptor(conn_);
    while (!stop_) {
      // Made anew for each round, so revents is zero when a signal interrupts poll.
      std::array<pollfd, 2> fds{{{xfd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        char drain[64];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {}
      }
      if (stop_) break;
      // A broken connection would keep poll returning at once, so the thread ends instead of
      // spinning.
      if (xcb_connection_has_error(conn_)) {
        base::log("global-shortcut", "the X connection was lost; global shortcuts stop");
        break;
      }
      Fired fired;
      {
        std::lock_guard lock(mutex_);
        // Replies read by a registering thread may have queued events without waking poll.
        xcb_generic_event_t* event = xcb_poll_for_event(conn_);
        while (event) event = handle(event, fired);
      }
      // Called without the mutex, so the handler can register or unregister shortcuts itself.
      for (auto& [accelerator, state] : fired)
        base::guard_os_callback("global-shortcut", [&] { handler_(accelerator, state); });
    }
  }

  // Handles one event (and frees it); answers the next event, if one was read ahead.
  xcb_generic_event_t* handle(xcb_generic_event_t* event, Fired& fired) {
    // The top bit only marks events sent by another client. Errors of unchecked requests arrive as
    // type 0, match neither branch and are just freed.
    const auto type = event->response_type & 0x7f;
    xcb_generic_event_t* next = nullptr;
    if (type == XCB_KEY_PRESS) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      // Drops NumLock, while CapsLock is already absent from kRelevant. Ctrl with NumLock on Mod2
      // arrives as 0x14 and is compared as 0x04. Other modifiers must match exactly.
      const std::uint16_t mods = key->state & kRelevant & static_cast<std::uint16_t>(~numlock_);
      for (auto& [accelerator, e] : entries_) {
        if (e.modifiers != mods || std::ranges::find(e.codes, key->detail) == e.codes.end()) continue;
        // Repeated presses of a held key find the flag set and report nothing.
        if (!std::exchange(e.held, true)) fired.emplace_back(accelerator, KeyState::Pressed);
      }
    } else if (type == XCB_KEY_RELEASE) {
      auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
      // Without XKB, auto-repeat sends a release and a press of the same key with the same
      // time stamp; the pair is dropped when both were read together.
      if (!detectable_repeat_) next = xcb_poll_for_event(conn_);
      if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* again = reinterpret_cast<xcb_key_press_event_t*>(next);
        if (again->detail == key->detail && again->time == key->time) {
          std::free(next);
          std::free(event);
          // The entry stays held, so neither half of the repeat reaches the handler.
          return xcb_poll_for_event(conn_);
        }
      }
      // The modifiers may already be up; the held key decides.
      for (auto& [accelerator, e] : entries_) {
        if (!e.held || std::ranges::find(e.codes, key->detail) == e.codes.end()) continue;
        e.held = false;
        fired.emplace_back(accelerator, KeyState::Released);
      }
    }
    std::free(event);
    // An event read ahead that was not a repeat has not been handled yet, so it is passed to the
    // caller's loop and not lost.
    return next ? next : xcb_poll_for_event(conn_);
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  Handler handler_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<xcb_keysym_t> keysyms_;
  std::size_t per_code_ = 0;
  std::size_t min_code_ = 0;
  std::uint16_t numlock_ = XCB_MOD_MASK_2;
  bool detectable_repeat_ = false;
  base::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Installed = base::Guarded<std::shared_ptr<GlobalShortcuts>>;
// Made on first use, which the language guarantees to happen once even when several threads arrive
// together.
Installed& installed_shortcuts() {
  static Installed shortcuts;
  return shortcuts;
}

}  // namespace

std::string_view key_state_name(KeyState state) { return state == KeyState::Pressed ? "pressed" : "released"; }

// Translates the menu's modifier bits into X mask bits, one by one, because the two sets are
// separate. Control with Shift becomes 0x04 | 0x01 = 0x05.
base::Result<Accelerator> parse_accelerator(std::string_view text) {
  ASSIGN_OR_RETURN(auto combination, menu::parse_key_combination(text));
  Accelerator out;
  out.keysym = combination.keysym;
  if (combination.modifiers & menu::kModShift) out.modifiers |= kShift;
  if (combination.modifiers & menu::kModControl) out.modifiers |= kControl;
  if (combination.modifiers & menu::kModAlt) out.modifiers |= kAlt;
  if (combination.modifiers & menu::kModSuper) out.modifiers |= kSuper;
  return out;
}

base::Result<std::shared_ptr<GlobalShortcuts>> GlobalShortcuts::open(const std::string& display_name, Handler handler) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (!conn || xcb_connection_has_error(conn)) {
    // xcb hands back a connection object even on failure, and it has to be released all the same.
    if (conn) xcb_disconnect(conn);
    return base::fail("cannot open the X display " + (display_name.empty() ? std::string("$DISPLAY") : display_name));
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Steps to the screen named by the display. With one screen and number 1, a single step leaves
  // rem at 0, which is refused below.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(conn);
    return base::fail("the X display has no screen " + std::to_string(screen_number));
  }
  // From here on the object owns the connection, so a failing start() needs no disconnect here;
  // returning destroys the object, which does it.
  auto shortcuts = std::make_shared<X11Shortcuts>(conn, screens.data->root, std::move(handler));
  TRY(shortcuts->start());
  return std::shared_ptr<GlobalShortcuts>(std::move(shortcuts));
}

void install(std::shared_ptr<GlobalShortcuts> shortcuts) {
  installed_shortcuts().with_lock([&](std::shared_ptr<GlobalShortcuts>& current) { current = std::move(shortcuts); });
}

// Hands out a shared copy, so the caller's object stays alive even if install replaces it
// meanwhile. Null until something is installed.
std::shared_ptr<GlobalShortcuts> installed() {
  return installed_shortcuts().with_lock([](const std::shared_ptr<GlobalShortcuts>& current) { return current; });
}

}  // namespace platform::global_shortcut
