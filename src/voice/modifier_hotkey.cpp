/*
 * Recognises shortcuts made of modifier keys alone and reports them as pressed, released, tapped
 * or cancelled. route decides whether a text is such a chord, and bind stores it and makes sure a
 * Worker runs. The Worker has two threads: one moves key events from the listener to a queue,
 * which the web view also feeds, and the other drives a ChordTracker from that queue. The
 * tracker's outputs are posted to the main thread for the installed dispatcher. The bindings are
 * shared between callers and Worker under a lock of their own, and the Worker ends with the last
 * binding.
 */
#include "voice/modifier_hotkey.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/panic_barrier.h"
#include "base/thread_group.h"
#include "base/trim.h"
#include "framework/app.h"
#include "platform/global_shortcut/global_shortcut.h"
#include "platform/modifier_keys/modifier_keys.h"

namespace voice {
namespace {

// Letter case doesn't matter, and several spellings share a bit, so texts are compared by their
// bits and not by their characters.
std::optional<unsigned> modifier_of(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 13> kNames{{
      {"cmd", kCommand},
      {"command", kCommand},
      {"meta", kCommand},
      {"super", kCommand},
      {"cmdorctrl", kCommand},
      {"cmdorcontrol", kCommand},
      {"commandorctrl", kCommand},
      {"commandorcontrol", kCommand},
      {"ctrl", kControl},
      {"control", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"shift", kShift},
  }};
  for (const auto& [name, bit] : kNames) {
    if (base::ascii_iequals(name, token)) return bit;
  }
  return std::nullopt;
}

// The modifiers of a modifier-only text; nullopt when any token is something else.
std::optional<unsigned> chord_of(std::string_view text) {
  unsigned modifiers = 0;
  bool any = false;
  // Runs while start <= size so that the piece after a last '+' is looked at too; substr at the
  // very end is valid and empty. Empty pieces are skipped: "cmd++shift" equals "cmd+shift", but a
  // text of nothing else has no chord.
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const auto token = base::trim_ascii_space(text.substr(start, end - start));
    start = end + 1;
    if (token.empty()) continue;
    auto bit = modifier_of(token);
    if (!bit) return std::nullopt;
    modifiers |= *bit;
    any = true;
  }
  if (!any) return std::nullopt;
  return modifiers;
}

// Needs the command bit and at least one other: cmd+alt passes, cmd alone and ctrl+alt don't.
bool accepted(unsigned modifiers) { return (modifiers & kCommand) && (modifiers & ~unsigned(kCommand)); }

}  // namespace

// Any non-modifier token makes the shortcut regular, whatever the action: "cmd+alt+d" is Regular.
// For a modifier-only text, "cmd+alt" gives a Chord for "dictation" and an error for other
// actions.
base::Result<Route> route(std::string_view action, std::string_view accelerator) {
  auto chord = chord_of(accelerator);
  if (!chord) return Route(Regular{});
  if (action != "dictation")
    return base::fail(fmt::format("Shortcut '{}' needs a regular key in addition to the modifiers.", accelerator));
  if (!accepted(*chord))
    return base::fail(fmt::format("Shortcut '{}' needs Win/Cmd plus at least one more modifier key.", accelerator));
  return Route(Chord{*chord});
}

// Order and spelling don't count, so "cmd+alt" equals "Option+Super". A chord that isn't accepted
// equals nothing, not even itself.
bool same_chord(std::string_view a, std::string_view b) {
  auto x = chord_of(a), y = chord_of(b);
  return x && y && accepted(*x) && *x == *y;
}

// ---- the chord tracker ----

namespace {

bool holds(unsigned set, unsigned part) { return (set & part) == part; }

// Demands the exact set, so cmd+alt+shift doesn't match a binding for cmd+alt. The first match
// wins, and the pointer is good only while `bindings` stays unchanged.
const Binding* match(std::span<const Binding> bindings, unsigned set) {
  auto it = std::ranges::find_if(bindings, [&](const Binding& b) { return b.modifiers == set; });
  return it == bindings.end() ? nullptr : &*it;
}

}  // namespace

// Only two phases can end by time alone; the chord thread uses this to wake when one of them is
// due.
std::optional<Time> ChordTracker::deadline() const {
  if (const auto* p = std::get_if<Pending>(&phase_)) return p->deadline;
  if (const auto* r = std::get_if<Releasing>(&phase_)) return r->deadline;
  return std::nullopt;
}

// Time is applied before the input, so one call can move through two phases. If the modifiers go
// up after the deadline of a Pending chord but before a tick saw it, the result is "pressed"
// followed by "released", not "tapped".
std::vector<Output> ChordTracker::step(const TrackerInput& input, Time now, std::span<const Binding> bindings) {
  std::vector<Output> out;
  if (auto* p = std::get_if<Pending>(&phase_); p && now >= p->deadline) {
    out.push_back({p->action, "pressed"});
    phase_ = Held{p->action, p->chord};
  } else if (auto* r = std::get_if<Releasing>(&phase_); r && now >= r->deadline) {
    // Letting go took too long for a tap, and "pressed" was never sent, so the attempt ends
    // without any output.
    phase_ = Idle{};
  }

  if (const auto* key = std::get_if<KeyDown>(&input)) {
    modifiers_ = key->modifiers;
    // An ordinary key means the user is typing another shortcut. A held chord has been announced
    // and must be cancelled; a Pending one has not and is dropped silently.
    if (const auto* h = std::get_if<Held>(&phase_)) out.push_back({h->action, "cancelled"});
    if (modifiers_ != 0)
      phase_ = Blocked{};
    else
      phase_ = Idle{};
    return out;
  }
  const auto* changed = std::get_if<ModifiersChanged>(&input);
  if (!changed) return out;

  const unsigned set = changed->modifiers;
  // True only when modifiers were added and none removed: cmd to cmd+alt is one, cmd+alt to
  // cmd+shift isn't. It needs the previous set, so it is worked out before `modifiers_` is
  // overwritten.
  const bool pure_press = set != modifiers_ && holds(set, modifiers_);
  modifiers_ = set;
  const Binding* bound = match(bindings, set);
  auto pending = [&](const Binding& b) { phase_ = Pending{b.action, now + kTapLimit, set}; };

  if (std::holds_alternative<Idle>(phase_)) {
    // Only adding a key can begin a chord. Going down from an unbound cmd+alt+shift to a bound
    // cmd+alt starts nothing.
    if (pure_press && bound) pending(*bound);
  } else if (auto* p = std::get_if<Pending>(&phase_)) {
    if (set == p->chord) {
    } else if (holds(set, p->chord)) {
      // A larger chord that is bound takes over with a fresh deadline, so cmd+alt can grow to
      // cmd+alt+shift without reporting the smaller one.
      if (bound)
        pending(*bound);
      else
        phase_ = Blocked{};
    } else if (set == 0) {
      // `p` points into `phase_`, so the action is copied out before the phase is replaced.
      out.push_back({p->action, "tapped"});
      phase_ = Idle{};
    } else if (holds(p->chord, set)) {
      // Fingers seldom leave together, so a partial release may still become a tap. The deadline
      // is carried over, which means the whole press and release must fit into one limit.
      phase_ = Releasing{p->action, p->deadline};
    } else {
      phase_ = Blocked{};
    }
  } else if (auto* r = std::get_if<Releasing>(&phase_)) {
    if (set == 0) {
      out.push_back({r->action, "tapped"});
      phase_ = Idle{};
    } else if (pure_press) {
      // A key went down again before all were up: cmd+alt, cmd, cmd+alt starts a new attempt and
      // reports no tap for the first.
      if (bound)
        pending(*bound);
      else
        phase_ = Idle{};
    }
  } else if (auto* h = std::get_if<Held>(&phase_)) {
    if (set == h->chord) {
    } else if (!holds(set, h->chord)) {
      // Losing one key of the chord is enough; the others may still be down.
      out.push_back({h->action, "released"});
      phase_ = Idle{};
    } else {
      // An extra modifier turns the chord into something else. Blocked then keeps the remaining
      // keys from starting another until all are up.
      out.push_back({h->action, "cancelled"});
      phase_ = Blocked{};
    }
  } else if (std::holds_alternative<Blocked>(phase_)) {
    if (set == 0) phase_ = Idle{};
  }
  return out;
}

// ---- the listener ----

namespace {

// The upper bound of any single wait, and so the delay with which either thread notices that it
// should stop.
constexpr std::chrono::milliseconds kRound{100};
constexpr std::chrono::milliseconds kPollAfter{50};
constexpr std::chrono::seconds kAliveCheck{3};

// A function-local static is constructed at first use, and its construction is thread-safe.
base::Guarded<Dispatcher>& dispatcher_slot() {
  static base::Guarded<Dispatcher> slot;
  return slot;
}

struct WebInput {
  bool key_down = false;
  unsigned modifiers = 0;
};
struct Stopped {
  std::string message;
};
// Closed and TimedOut are answers of take and never sit in the queue, which is why Item lacks
// them.
struct Closed {};
struct TimedOut {};
using Item = std::variant<platform::modifier_keys::KeyEvent, WebInput, Stopped>;
using Taken = std::variant<platform::modifier_keys::KeyEvent, WebInput, Stopped, Closed, TimedOut>;

// What the listener thread and the web view hand to the chord thread.
class Queue {
 public:
  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      // Late items are dropped, so the hook thread may go on pushing while the worker shuts down.
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  Taken take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return closed_ || !items_.empty(); });
    // Closing outranks waiting items; whatever is still queued is abandoned.
    if (closed_) return Closed{};
    if (items_.empty()) return TimedOut{};
    auto item = std::move(items_.front());
    items_.pop_front();
    return std::visit([](auto&& v) -> Taken { return std::move(v); }, std::move(item));
  }

 private:
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable ready_;
  std::deque<Item> items_;
  bool closed_ = false;
};

// `state` is kept as a view and `app` as a reference, so both must outlive the posted call; a
// string literal does for `state`.
void dispatch(framework::App& app, std::string action, std::string_view state) {
  (void)app.post_main([&app, action = std::move(action), state] {
    base::guard_os_callback("modifier-hotkey", [&] {
      // The handler is copied out and called without the lock, so it may itself install another
      // dispatcher.
      auto handler = dispatcher_slot().with_lock([](Dispatcher& d) { return d; });
      if (handler) handler(app, action, state);
    });
  });
}

unsigned with_bit(unsigned set, unsigned bit, bool on) { return on ? (set | bit) : (set & ~bit); }

}  // namespace

void install_dispatcher(Dispatcher dispatcher) {
  dispatcher_slot().with_lock([&](Dispatcher& d) { d = std::move(dispatcher); });
}

// The tracker is a local of the chord thread and needs no lock. Other threads reach it only by way
// of the queue.
class Worker {
 public:
  using Listener = platform::modifier_keys::KeyboardListener;

  Worker(framework::App& app, std::shared_ptr<Listener> listener,
         std::shared_ptr<base::Guarded<std::vector<Binding>>> bindings)
      : app_(app), listener_(std::move(listener)), bindings_(std::move(bindings)) {}
  ~Worker() { shut_down(); }

  base::Status start() {
    try {
      threads_.start("modifier-hotkey-hook", [this] { forward(); });
    } catch (const std::system_error& e) {
      return base::fail(std::string("Shortcut thread could not be started: ") + e.what());
    }
    try {
      // Set before the thread exists, because run clears it on leaving; set afterwards, it could
      // overwrite that and show a finished thread as running.
      chord_running_ = true;
      threads_.start("modifier-hotkey", [this] { run(); });
    } catch (const std::system_error& e) {
      chord_running_ = false;
      // The first thread is already running and leaves its loop on this flag; the destructor joins
      // it.
      stop_ = true;
      return base::fail(std::string("Shortcut thread could not be started: ") + e.what());
    }
    return {};
  }

  // Both threads see the flag within a round and are joined here.
  void shut_down() {
    stop_.exchange(true);
    // Wakes the chord thread at once. The hook thread doesn't wait on the queue and ends after its
    // current round.
    queue_.close();
    threads_.join_all();
  }

  [[nodiscard]] bool running() const { return chord_running_; }
  void feed(bool key_down, unsigned modifiers) { queue_.push(WebInput{key_down, modifiers}); }

 private:
  void forward() {
    while (!stop_) {
      // There are three outcomes: an error ends the thread and passes the reason on, an empty
      // value means a quiet round, and anything else is an event.
      auto event = listener_->next(kRound);
      if (!event) {
        queue_.push(Stopped{"Shortcut listener stopped: " + event.error()});
        return;
      }
      if (*event) queue_.push(**event);
    }
  }

  void run() {
    ChordTracker tracker;
    auto now = [] { return base::clock().steady_now(); };
    Time last_event = now(), last_check = now();
    std::optional<std::string> message;
    while (!stop_) {
      if (now() - last_check >= kAliveCheck) {
        last_check = now();
        if (!listener_->alive()) {
          message = "Shortcut listener stopped: X server connection lost";
          break;
        }
      }
      auto wait = kRound;
      // Rounded up, since waking before the deadline would only cause empty rounds: 12.3 ms waits
      // 13, 250 ms is cut to one round, and a deadline already past waits 0.
      if (auto due = tracker.deadline())
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - now()), std::chrono::milliseconds(0),
                          kRound);
      auto taken = queue_.take(wait);
      std::optional<TrackerInput> input;
      if (std::holds_alternative<Closed>(taken)) break;
      if (auto* stopped = std::get_if<Stopped>(&taken)) {
        message = std::move(stopped->message);
        break;
      }
      if (std::holds_alternative<TimedOut>(taken)) {
        // A tick carries no key change but lets step act on a deadline that has passed.
        input = Tick{};
        // A release we missed is caught here; presses are never added by polling.
        if (tracker.modifiers() != 0 && now() - last_event >= kPollAfter) {
          if (auto held = listener_->held_now()) {
            // The intersection can only take bits away: with cmd+alt tracked and cmd+shift really
            // down, cmd is left and shift isn't added.
            const unsigned still = tracker.modifiers() & *held;
            if (still != tracker.modifiers()) input = ModifiersChanged{still};
          }
        }
      } else if (auto* key = std::get_if<platform::modifier_keys::KeyEvent>(&taken)) {
        last_event = now();
        if (key->modifier) {
          if (key->changed == 0) continue;
          // Only the changed bit is edited in the tracked set; the rest of `held` isn't adopted.
          // With cmd tracked and alt reported as changed and held, the new set is cmd+alt.
          input = ModifiersChanged{with_bit(tracker.modifiers(), key->changed, (key->held & key->changed) != 0)};
        } else if (key->down) {
          input = KeyDown{key->held};
        } else {
          // The release of an ordinary key means nothing to the tracker.
          continue;
        }
      } else if (auto* web = std::get_if<WebInput>(&taken)) {
        last_event = now();
        if (web->key_down)
          input = KeyDown{web->modifiers};
        else
          input = ModifiersChanged{web->modifiers};
      }
      // The lock covers the step alone, so bindings can't change halfway through it and
      // dispatching runs without it.
      auto outputs = bindings_->with_lock([&](std::vector<Binding>& b) { return tracker.step(*input, now(), b); });
      if (stop_) break;
      for (auto& o : outputs) dispatch(app_, std::move(o.action), o.state);
    }
    // When the loop ended by itself, this also stops the hook thread.
    stop_.exchange(true);
    // Whoever was told "pressed" must also hear an end, or would stay active after the listener is
    // gone.
    if (const auto* held = std::get_if<Held>(&tracker.phase())) dispatch(app_, held->action, "released");
    tracker.reset();
    if (message) {
      std::fprintf(stderr, "modifier hotkey listener stopped: %s\n", message->c_str());
      // The reason may hold bytes that aren't valid UTF-8. With the default handler dump would
      // throw on them; here they are replaced.
      app_.emit("modifier-hotkey-stopped",
                nlohmann::json{{"reason", *message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Comes last, so that a worker counts as running until its final messages are out. bind
    // replaces one that no longer is.
    chord_running_ = false;
  }

  framework::App& app_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<base::Guarded<std::vector<Binding>>> bindings_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> chord_running_{false};
  Queue queue_;
  base::ThreadGroup threads_;  // last: joined before the rest goes
};

ModifierHotkeys::ModifierHotkeys() : bindings(std::make_shared<base::Guarded<std::vector<Binding>>>()) {}
ModifierHotkeys::~ModifierHotkeys() {
  // The Worker's destructor joins its threads under this lock, so forward and run must never take
  // it.
  worker.with_lock([](std::unique_ptr<Worker>& w) { w.reset(); });
}

namespace {

base::Result<std::unique_ptr<Worker>> spawn(framework::App& app,
                                            std::shared_ptr<base::Guarded<std::vector<Binding>>> bindings) {
  auto listener = platform::modifier_keys::KeyboardListener::open(platform::global_shortcut::desktop_display_name());
  if (!listener) return base::fail("Shortcut could not be registered: " + listener.error());
  auto worker = std::make_unique<Worker>(app, std::shared_ptr(std::move(*listener)), std::move(bindings));
  // On failure `worker` is destroyed on the way out, which joins a thread that did start.
  TRY(worker->start());
  return worker;
}

void drop_action(base::Guarded<std::vector<Binding>>& bindings, std::string_view action, std::size_t* left = nullptr) {
  bindings.with_lock([&](std::vector<Binding>& all) {
    std::erase_if(all, [&](const Binding& b) { return b.action == action; });
    if (left) *left = all.size();
  });
}

}  // namespace

base::Status bind(framework::App& app, std::string_view action, Chord chord) {
  auto* state = app.state<ModifierHotkeys>();
  if (!state) return base::fail("Shortcut-Registry ist noch nicht bereit.");
  return state->worker.with_lock([&](std::unique_ptr<Worker>& worker) -> base::Status {
    // Removed first, so binding an action again replaces its chord instead of adding a second one.
    // If the start below fails, the action is left unbound.
    drop_action(*state->bindings, action);
    // A worker whose listener died is still stored here. Dropping it lets the next bind open a new
    // listener, which serves the other bindings again too.
    if (worker && !worker->running()) worker.reset();
    if (!worker) {
      auto started = spawn(app, state->bindings);
      if (!started) return std::unexpected(started.error());
      worker = std::move(*started);
    }
    // Added only once a worker runs, so a failed start leaves no entry for this action.
    state->bindings->with_lock([&](std::vector<Binding>& all) {
      all.push_back(Binding{std::string(action), chord.modifiers});
    });
    return {};
  });
}

void unbind(framework::App& app, std::string_view action) {
  auto* state = app.state<ModifierHotkeys>();
  if (!state) return;
  state->worker.with_lock([&](std::unique_ptr<Worker>& worker) {
    std::size_t left = 0;
    drop_action(*state->bindings, action, &left);
    // Without bindings there is nothing to listen for, so the threads and the listener go as well.
    if (left == 0) worker.reset();
  });
}

void webview_input(framework::App& app, bool key_down, unsigned modifiers) {
  auto* state = app.state<ModifierHotkeys>();
  if (!state) return;
  state->worker.with_lock([&](std::unique_ptr<Worker>& worker) {
    // Fed under the lock, so the worker can't be destroyed during the call. Without a worker the
    // input is dropped.
    if (worker) worker->feed(key_down, modifiers);
  });
}

}  // namespace voice
