#pragma once
// Computer use: the assistant sees and operates the user's other applications. This header
// holds the one managed state with its sessions, grants and switches, and the commands that
// switch computer use on and off, grant conversations applications, report the status and
// stop, pause or end the session. The tool pipeline is computer_use/pipeline.h, the logs
// computer_use/logs.h, the indicator computer_use/indicator.h.
//
// Thread-safety: `Inner` is reached only through `lock`; the atomic fields are read and written
// without it. The commands run on the main thread, the tool requests and the idle sweep on the
// blocking pool, the input watcher on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/wake_fd.h"
#include "base/result.h"
#include "base/guarded.h"
#include "computer_use/internal/desktop.h"
#include "framework/timers.h"

namespace framework {
class App;
}

namespace computer_use {

inline constexpr std::string_view kLockError = "Computernutzung: interner Zustand beschädigt.";
inline constexpr std::string_view kNotAllowed = "Computernutzung ist für dich nicht freigegeben.";
inline constexpr std::string_view kNotSetUp = "Computernutzung ist nicht eingerichtet: ";
inline constexpr std::string_view kSwitchedOff = "sie ist in den Einstellungen ausgeschaltet.";

struct Session {
  std::string conversation_id;
  std::string product;
  std::string app_name;
  std::string bundle_id;
  std::string action;
  std::chrono::steady_clock::time_point last_action_at;
  std::uint64_t started_at_ms = 0;
  std::int32_t pid = 0;
  std::uint32_t actions = 0;
};

// What the agent last saw of one application in one conversation.
struct Snapshot {
  std::vector<std::pair<ElementPtr, std::optional<Frame>>> elements;
  std::vector<std::string> labels;
  Frame window_frame;
  std::int32_t pid = 0;
  std::uint32_t window_id = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

struct Inner {
  std::vector<std::string> user_denied;  // normalised, sorted, unique
  std::map<std::string, std::string> user_denied_names;
  std::optional<Session> session;
  std::map<std::string, std::set<std::string>> grants;
  std::set<std::string> allowed_conversations;
  std::map<std::pair<std::string, std::string>, Snapshot> snapshots;  // (conversation, bundle id)
  bool allowed = false;
  bool enabled = false;
  bool loaded = false;
};

class ComputerUseState;

// Where the acting requests' input passes, so that a stop or a revocation ends the action under
// way before it answers: a request posts only through its ActionTicket, and the gate counts the
// bursts in flight per conversation.
class InputGate {
 public:
  // After the stop generation moved: waits until no burst of any request is in flight (every
  // ticket refuses the next one by then).
  void wait_idle();
  // The conversation's requests refuse their next burst; waits until none of theirs is in flight.
  void revoke(const std::string& conversation_id);
  // How many are waiting in wait_idle or revoke now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class ActionTicket;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable idle_;
  std::map<std::string, std::uint64_t> revocations_;
  std::map<std::string, std::size_t> in_flight_;
  std::size_t waiting_ = 0;
};

// One acting request's hold on posting, taken when the request begins: it refuses once a stop
// came since (the stop generation moved), while the agent is paused, or once the request's
// conversation was revoked.
class ActionTicket final : public PostingGate {
 public:
  ActionTicket(ComputerUseState& state, std::string conversation_id);
  ActionTicket(const ActionTicket&) = delete;
  ActionTicket& operator=(const ActionTicket&) = delete;

  // The stop generation when the request began.
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // "Gestoppt oder pausiert.", or the revocation's text, when the action is over.
  [[nodiscard]] base::Status still_on() const;
  [[nodiscard]] base::Status enter() override;
  void leave() override;

 private:
  base::Status still_on_locked() const;
  ComputerUseState& state_;
  std::string conversation_id_;
  std::uint64_t generation_;
  std::uint64_t revocations_;
};

// The held lock of `Inner`. An exception that leaves while it is held poisons the lock for the
// rest of the process, as a half-done update must not be seen.
class Locked {
 public:
  Locked(Locked&& other) noexcept;
  Locked& operator=(Locked&&) = delete;
  ~Locked();
  Inner* operator->() const { return inner_; }
  Inner& operator*() const { return *inner_; }
  // Lets go early; the object is spent afterwards.
  void release();

 private:
  friend class ComputerUseState;
  Locked(ComputerUseState* owner, std::unique_lock<std::mutex> lock, Inner* inner);
  ComputerUseState* owner_;
  std::unique_lock<std::mutex> lock_;
  Inner* inner_;
  int exceptions_;
};

class ComputerUseState {
 public:
  ComputerUseState();
  explicit ComputerUseState(std::shared_ptr<Desktop> desktop);
  ~ComputerUseState();
  ComputerUseState(const ComputerUseState&) = delete;
  ComputerUseState& operator=(const ComputerUseState&) = delete;

  // The lock error when an earlier holder failed in the middle.
  [[nodiscard]] base::Result<Locked> lock();
  // Without waiting: none when another holds it or it is poisoned.
  [[nodiscard]] std::optional<Locked> try_lock();

  Desktop& desktop() const { return *desktop_; }

  std::atomic<std::uint64_t> last_agent_input_ms{0};
  std::atomic<std::uint64_t> last_user_input_ms{0};
  std::atomic<std::uint64_t> stop_generation{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> indicator_shown{false};
  std::atomic<bool> watcher_running{false};
  std::atomic<bool> sweep_started{false};

  // The acting requests' input; stop and cu_revoke end what is under way through it.
  InputGate input_gate;

  // Ends the waits of the indicator test at shutdown.
  base::CancelFlag sweep_cancel;
  // The idle sweep, on the runtime's timers; cancelled when the state or the application goes.
  framework::Timer idle_sweep;

  // The screens the indicator was last built on, for placing the pointer from any thread.
  struct ScreenArea {
    std::string name;
    double left = 0, top = 0, width = 0, height = 0;
  };
  base::Guarded<std::vector<ScreenArea>> screens;

 private:
  friend class Locked;
  std::shared_ptr<Desktop> desktop_;
  std::mutex mutex_;  // guards inner_
  bool poisoned_ = false;
  Inner inner_;
};

// Wall-clock ms since the epoch, 0 before it, from base::clock().
[[nodiscard]] std::uint64_t now_ms();

// The one-time reading of the settings file and the user's deny list; with the lock held.
void ensure_user_denied_loaded(framework::App& app, Inner& inner);
// The session record for the front end, or none.
[[nodiscard]] std::optional<nlohmann::ordered_json> session_view(const ComputerUseState& state, const Inner& inner);
// "computer-use-status" with the view, or {"session": null}.
void emit_status(framework::App& app, const std::optional<nlohmann::ordered_json>& view);
// Ends the session for `reason` ("user", "hotkey", "disabled"), and the action under way: when it
// returns, no more input of a request that began before it is posted. From any thread but one
// that posts.
void stop(framework::App& app, ComputerUseState& state, std::string_view reason);
// The index of the running application a requested name or bundle identifier means.
[[nodiscard]] std::optional<std::size_t> resolve_app(const std::vector<AppRef>& apps, std::string_view requested);

// Commands.
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_status(framework::App& app, ComputerUseState& state);
[[nodiscard]] base::Status cu_set_allowed(framework::App& app, ComputerUseState& state, bool allowed);
[[nodiscard]] base::Status cu_set_user_enabled(framework::App& app, ComputerUseState& state, bool enabled);
[[nodiscard]] base::Status cu_grant_conversation(framework::App& app, ComputerUseState& state,
                                                 const std::string& conversation_id);
// Grants `apps` to the conversation; answers {granted, refused}.
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_grant(framework::App& app, ComputerUseState& state,
                                                            const std::string& conversation_id,
                                                            const std::vector<std::string>& apps);
// Withdraws the conversation's grants and snapshots and ends its action under way.
[[nodiscard]] base::Status cu_revoke(ComputerUseState& state, const std::string& conversation_id);
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_running_apps(framework::App& app, ComputerUseState& state);
[[nodiscard]] base::Status cu_set_paused(framework::App& app, ComputerUseState& state, bool paused);
[[nodiscard]] base::Status cu_end_session(framework::App& app, ComputerUseState& state,
                                          const std::string& conversation_id);
// Stops the running session with the reason "user"; never fails.
void cu_stop(framework::App& app, ComputerUseState& state);
// The stop shortcut: stops with the reason "hotkey" when the state is managed.
void stop_from_hotkey(framework::App& app);
[[nodiscard]] base::Status cu_reveal_app();

// The user's deny list.
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_deny_list(framework::App& app, ComputerUseState& state);
[[nodiscard]] base::Status cu_add_user_denied(framework::App& app, ComputerUseState& state,
                                              const std::string& bundle_id, const std::optional<std::string>& name);
[[nodiscard]] base::Status cu_remove_user_denied(framework::App& app, ComputerUseState& state,
                                                 const std::string& bundle_id);

// Where the program runs from, for granting the desktop's permissions to it.
struct ExecutablePlace {
  bool bundled = false;
  std::string grant_target;
};
[[nodiscard]] ExecutablePlace executable_place(const std::optional<std::string>& path);

}  // namespace computer_use
