/*
 * Carries out the commands that switch computer use on and off, grant and withdraw access, and end
 * a running action, over one shared state. Permissions, session and deny list sit in Inner behind
 * a mutex handed out as Locked; the stop generation and the pause are atomics that tickets read
 * without that mutex. Posting passes a second lock in InputGate, where a ticket compares the
 * values it recorded at its start with the current ones. Ending work thus means changing what
 * tickets compare, then waiting for the bursts in flight. Commands leave the state lock before
 * calling stop, which takes it itself.
 */
#include "computer_use/computer_use.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "computer_use/indicator.h"
#include "computer_use/logs.h"
#include "computer_use/internal/policy.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/json_index.h"

namespace computer_use {

using json = nlohmann::ordered_json;
using In = nlohmann::json;

// Records how many exceptions are already in flight, so that a lock taken by cleanup code during
// unwinding does not count as failed. With 1 at construction and 1 at destruction nothing is
// poisoned; 0 and then 1 means an exception is leaving past this lock.
Locked::Locked(ComputerUseState* owner, std::unique_lock<std::mutex> lock, Inner* inner)
    : owner_(owner), lock_(std::move(lock)), inner_(inner), exceptions_(std::uncaught_exceptions()) {}

// Empties the source's owner, so that the destructor of the moved-from object cannot poison the
// state. The exception count is copied, as it belongs to the moment the lock was taken.
Locked::Locked(Locked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      inner_(std::exchange(other.inner_, nullptr)),
      exceptions_(other.exceptions_) {}

// The body runs before lock_ is destroyed, so poisoned_ is written while the mutex is still held,
// which is also how lock and try_lock read it.
Locked::~Locked() {
  // Unwinding past a held lock means an update may have stopped half-way.
  if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
}

// Once unlocked, the destructor no longer poisons the state, so an exception thrown after this
// call leaves it usable. The accessors must not be used any more, because inner_ is null.
void Locked::release() {
  if (lock_.owns_lock()) lock_.unlock();
  inner_ = nullptr;
}

void InputGate::wait_idle() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // Entries stay in the map at zero after a burst ends, so the values are tested and not the map's
  // size. With no entries the test holds at once. The wait gives up the mutex, which leave needs
  // to lower the count.
  idle_.wait(lock, [&] { return std::ranges::all_of(in_flight_, [](const auto& e) { return e.second == 0; }); });
  --waiting_;
}

void InputGate::revoke(const std::string& conversation_id) {
  std::unique_lock lock(mutex_);
  // Raised under the same mutex that enter holds: a burst of this conversation has either been
  // counted already and is waited for below, or its ticket finds a changed count and refuses.
  ++revocations_[conversation_id];
  ++waiting_;
  // Indexing creates a zero entry for a conversation that has never posted, so revoking one
  // returns without waiting.
  idle_.wait(lock, [&] { return in_flight_[conversation_id] == 0; });
  --waiting_;
}

std::size_t InputGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

ActionTicket::ActionTicket(ComputerUseState& state, std::string conversation_id)
    : state_(state), conversation_id_(std::move(conversation_id)), generation_(state.stop_generation.load()) {
  // A conversation that was never revoked counts as 0 here and in still_on_locked. If the count is
  // 2 when a request begins, a revocation makes it 3 and that ticket refuses from then on, while a
  // ticket taken afterwards records 3 and passes.
  std::lock_guard lock(state_.input_gate.mutex_);
  const auto& r = state_.input_gate.revocations_;
  auto it = r.find(conversation_id_);
  revocations_ = it == r.end() ? 0 : it->second;
}

// The caller must hold the gate's mutex. A pause refuses only while it lasts, since it changes no
// recorded value and the same ticket passes again afterwards; a moved generation or a revocation
// ends the ticket for good.
base::Status ActionTicket::still_on_locked() const {
  if (state_.stop_generation.load() != generation_ || state_.paused.load())
    return base::fail("Gestoppt oder pausiert.");
  const auto& r = state_.input_gate.revocations_;
  auto it = r.find(conversation_id_);
  if ((it == r.end() ? 0 : it->second) != revocations_)
    return base::fail("Die Freigabe für dieses Gespräch wurde zurückgenommen; nichts weiter wurde bedient.");
  return {};
}

// Tells only how things stand at this moment, because the mutex is free again on return. Code
// about to post needs enter, which checks and counts in one step.
base::Status ActionTicket::still_on() const {
  std::lock_guard lock(state_.input_gate.mutex_);
  return still_on_locked();
}

base::Status ActionTicket::enter() {
  // Check and count share one hold of the mutex. If the check still saw the old stop generation,
  // the count is raised before wait_idle can look, so stop waits for this burst; if wait_idle came
  // first, the new generation is seen here.
  std::lock_guard lock(state_.input_gate.mutex_);
  // A refusal returns before the count is raised, so leave must follow only a successful enter; an
  // extra leave would wrap the unsigned count and keep waiters waiting.
  TRY(still_on_locked());
  ++state_.input_gate.in_flight_[conversation_id_];
  return {};
}

void ActionTicket::leave() {
  {
    std::lock_guard lock(state_.input_gate.mutex_);
    --state_.input_gate.in_flight_[conversation_id_];
  }
  // Wakes all waiters, since each waits for something different: wait_idle for every conversation,
  // revoke for one. Notifying after the mutex is released lets them take it straight away.
  state_.input_gate.idle_.notify_all();
}

ComputerUseState::ComputerUseState() : ComputerUseState(system_desktop()) {}
ComputerUseState::ComputerUseState(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

ComputerUseState::~ComputerUseState() {
  sweep_cancel.store(true);
  idle_sweep.cancel();
  // The watcher's handler reaches this state, so it stops before any member goes.
  desktop_->stop_watcher();
}

base::Result<Locked> ComputerUseState::lock() {
  std::unique_lock lock(mutex_);
  // Tested after the mutex is taken, because the previous holder may set the flag just before it
  // lets go. On failure the local lock frees the mutex again.
  if (poisoned_) return base::fail(std::string(kLockError));
  return Locked(this, std::move(lock), &inner_);
}

std::optional<Locked> ComputerUseState::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_) return std::nullopt;
  return Locked(this, std::move(lock), &inner_);
}

std::uint64_t now_ms() {
  const auto since = base::clock().system_now().time_since_epoch();
  // A negative count would turn into a huge number when cast to unsigned. The conversion below
  // drops fractions, so 1.9 ms gives 1.
  if (since.count() < 0) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

std::string write_error_text(const base::AtomicFileError& e) { return e.error.text(); }

// Trimmed, 1–200 bytes and outside the built-in prefixes; none otherwise.
std::optional<std::string> normalise_denied(std::string_view id) {
  const auto t = base::trim_unicode_white_space(id);
  // The limit counts bytes, not characters: 101 two-byte characters make 202 bytes and are
  // refused. The empty name leaves the identifier as what the built-in rules are asked about.
  if (t.empty() || t.size() > 200 || policy::is_default_denied(t, "")) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> normalised_list(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (auto n = normalise_denied(id)) out.push_back(std::move(*n));
  // Sorting comes first because unique removes only neighbours: {"b", "a", " b "} becomes {"a",
  // "b"} if neither is built in. The order is also what the binary search in cu_add_user_denied
  // relies on.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A JSON text with nothing but white space around one value.
std::optional<nlohmann::json> parse_whole(const std::string& text) {
  // The last argument makes bad input yield a discarded value instead of an exception. These files
  // are read with the state lock held, where an exception would poison it for good.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Whether a stored text names one key twice in an object; nlohmann would keep the last silently.
bool has_repeated_key(const std::string& text) {
  framework::JsonScanOptions options;
  options.duplicate_keys = framework::DuplicateKeys::Refuse;
  // Any scan failure counts as a repeated key, so text the scanner rejects for another reason is
  // turned down too.
  return !framework::JsonIndex::scan(text, options);
}

// Accepts objects with "bundleId" and an optional "name", or arrays of one or two strings; both
// may be mixed in one list. A missing file or invalid UTF-8 leaves the lists as they were.
void load_deny_list(Inner& inner, const std::filesystem::path& dir) {
  auto text = base::read_file(dir / framework::app_data::kComputerUseDenied);
  if (!text || !base::is_valid_utf8(*text)) return;
  auto parsed = parse_whole(*text);
  std::vector<std::pair<std::string, std::string>> entries;
  bool objects_ok = parsed && parsed->is_array() && !has_repeated_key(*text);
  if (objects_ok) {
    for (const auto& e : *parsed) {
      if (e.is_object()) {
        auto id = e.find("bundleId");
        if (id == e.end() || !id->is_string()) {
          objects_ok = false;
          break;
        }
        auto name = e.find("name");
        if (name != e.end() && !name->is_string()) {
          objects_ok = false;
          break;
        }
        entries.emplace_back(id->get<std::string>(), name == e.end() ? "" : name->get<std::string>());
      } else if (e.is_array() && (e.size() == 1 || e.size() == 2) && e[0].is_string() &&
                 (e.size() == 1 || e[1].is_string())) {
        entries.emplace_back(e[0].get<std::string>(), e.size() == 2 ? e[1].get<std::string>() : "");
      } else {
        objects_ok = false;
        break;
      }
    }
  }
  if (!objects_ok) {
    // One bad entry discards the whole first reading, including entries already collected. A file
    // such as ["a.b"] fails above at its first string and is read here with an empty name; strings
    // mixed with objects match neither form and give an empty list.
    entries.clear();
    // The older form: bundle identifiers alone.
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const In& e) { return e.is_string(); })) {
      for (const auto& e : *parsed) entries.emplace_back(e.get<std::string>(), "");
    }
  }
  std::vector<std::string> ids;
  for (auto& [id, name] : entries) {
    if (!name.empty()) inner.user_denied_names[id] = name;
    ids.push_back(id);
  }
  inner.user_denied = normalised_list(ids);
}

// Writes the object form that load_deny_list reads, from Inner, so the caller holds the lock. An
// identifier without a known name gets an empty one, which loading does not store.
base::Status persist_user_denied(framework::App& app, Inner& inner) {
  json list = json::array();
  for (const auto& id : inner.user_denied) {
    auto it = inner.user_denied_names.find(id);
    json entry = json::object();
    entry["bundleId"] = id;
    entry["name"] = it == inner.user_denied_names.end() ? "" : it->second;
    list.push_back(std::move(entry));
  }
  auto dir = app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // Invalid UTF-8, for instance in a name, is replaced instead of throwing; an exception here
  // would leave past the held lock and poison it.
  const std::string text = list.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto w = base::write_file_atomically(*dir / framework::app_data::kComputerUseDenied, text); !w)
    return base::fail(write_error_text(w.error()));
  return {};
}

json app_row(const AppRef& a, policy::Tier tier) {
  json row = json::object();
  row["bundleId"] = a.bundle_id;
  row["name"] = a.name;
  row["tier"] = policy::tier_name(tier);
  return row;
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return base::utf8_lossy(p.string());
}

// Level 1 and 2 of the permission to act.
base::Status check_switches(const Inner& inner) {
  // Tested first, so with both switches off the caller gets this message. This switch starts off
  // in each process and is not read from the settings file, unlike enabled.
  if (!inner.allowed) return base::fail(std::string(kNotAllowed));
  if (!inner.enabled) return base::fail(std::string(kNotSetUp) + std::string(kSwitchedOff));
  return {};
}

// Forgets the permissions of every conversation, so switching back on does not bring them back.
// The user's deny list stays.
void withdraw_all(Inner& inner) {
  inner.grants.clear();
  inner.allowed_conversations.clear();
}

}  // namespace

void ensure_user_denied_loaded(framework::App& app, Inner& inner) {
  if (inner.loaded) return;
  // Set before reading, so a failed attempt is not repeated, and later calls cannot overwrite
  // changes made in memory with the file's contents.
  inner.loaded = true;
  auto dir = app_data_dir(app);
  if (!dir) return;
  if (auto text = base::read_file(*dir / framework::app_data::kComputerUseSettings);
      text && base::is_valid_utf8(*text)) {
    auto parsed = In::parse(*text, nullptr, false);
    // Whatever cannot be read unambiguously counts as switched off; without a file, enabled keeps
    // its initial false.
    if (parsed.is_discarded() || !parsed.is_object() || has_repeated_key(*text)) {
      inner.enabled = false;
    } else {
      auto it = parsed.find("enabled");
      if (it == parsed.end()) {
        inner.enabled = false;
      } else if (it->is_boolean()) {
        inner.enabled = it->get<bool>();
      } else {
        inner.enabled = false;  // a value of another type does not read
      }
    }
  }
  load_deny_list(inner, *dir);
}

std::optional<json> session_view(const ComputerUseState& state, const Inner& inner) {
  if (!inner.session) return std::nullopt;
  const auto& s = *inner.session;
  json v = json::object();
  v["conversationId"] = s.conversation_id;
  v["product"] = s.product;
  v["appName"] = s.app_name;
  v["bundleId"] = s.bundle_id;
  v["action"] = s.action;
  v["actions"] = s.actions;
  v["startedAt"] = s.started_at_ms;
  v["paused"] = state.paused.load();
  return v;
}

void emit_status(framework::App& app, const std::optional<json>& view) {
  json payload = json::object();
  payload["session"] = view ? *view : json(nullptr);
  app.emit("computer-use-status", payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Must be called without the state lock, which it takes itself from a mutex that is not recursive.
// It blocks until the running bursts are done.
void stop(framework::App& app, ComputerUseState& state, std::string_view reason) {
  // Comes before the pause is lifted. A paused ticket from generation 4 finds 5 and keeps
  // refusing; in the opposite order it could post in the gap between the two stores.
  state.stop_generation.fetch_add(1);
  state.paused.store(false);
  // Every request that began before refuses its next burst; the one in flight goes out whole.
  state.input_gate.wait_idle();
  // Stays empty when no session runs or the lock is poisoned. The stop goes ahead all the same and
  // reports a null conversation.
  std::optional<std::string> conversation;
  if (auto lock = state.lock()) {
    if ((*lock)->session) conversation = (*lock)->session->conversation_id;
    (*lock)->session.reset();
  }
  hide_indicator(app, state);
  emit_status(app, std::nullopt);
  json payload = json::object();
  payload["conversationId"] = conversation ? json(*conversation) : json(nullptr);
  payload["reason"] = reason;
  app.emit("computer-use-stopped", payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Tries the exact identifier across all applications before any name, then the identifier without
// regard to ASCII case. If one application is named "org.b" and a later one has that identifier,
// "org.b" means the later one. Within a pass the first match wins.
std::optional<std::size_t> resolve_app(const std::vector<AppRef>& apps, std::string_view requested) {
  const auto q = base::trim_unicode_white_space(requested);
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (apps[i].bundle_id == q) return i;
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (base::ascii_iequals(apps[i].name, q)) return i;
  for (std::size_t i = 0; i < apps.size(); ++i)
    if (base::ascii_iequals(apps[i].bundle_id, q)) return i;
  return std::nullopt;
}

ExecutablePlace executable_place(const std::optional<std::string>& path) {
  if (!path) return {};
  const auto m = path->find(".app/Contents/MacOS/");
  if (m == std::string::npos) return {false, *path};
  // For "/Applications/Foo.app/Contents/MacOS/foo" the marker is at 17, the slash before it at 13,
  // and the three characters from 14 give "Foo". The test for 0 keeps m - 1 from wrapping when the
  // path starts with the marker.
  const auto slash = path->rfind('/', m == 0 ? 0 : m - 1);
  const std::size_t from = (slash == std::string::npos || slash >= m) ? 0 : slash + 1;
  return {true, path->substr(from, m - from)};
}

base::Result<json> cu_status(framework::App& app, ComputerUseState& state) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  const auto perms = state.desktop().permissions();
  const auto place = executable_place(executable_path());
  json out = json::object();
  out["supported"] = perms.supported;
  out["allowed"] = (*lock)->allowed;
  out["userEnabled"] = (*lock)->enabled;
  out["permissions"] = json{{"accessibility", perms.accessibility}, {"screenRecording", perms.screen_recording}};
  auto view = session_view(state, **lock);
  out["session"] = view ? *view : json(nullptr);
  out["bundled"] = place.bundled;
  out["grantTarget"] = place.grant_target;
#ifdef NDEBUG
  out["debugBuild"] = false;
#else
  out["debugBuild"] = true;
#endif
  return out;
}

// Switching off clears the permissions in an inner scope, so the lock is free again when stop
// takes it. Switching on returns early and restores no grants.
base::Status cu_set_allowed(framework::App& app, ComputerUseState& state, bool allowed) {
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    (*lock)->allowed = allowed;
    if (allowed) return {};
    withdraw_all(**lock);
  }
  stop(app, state, "disabled");
  return {};
}

base::Status cu_set_user_enabled(framework::App& app, ComputerUseState& state, bool enabled) {
  auto dir = app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // The file is written before memory changes, so a failed write leaves the running switch as it
  // was.
  if (auto w = base::write_file_atomically(*dir / framework::app_data::kComputerUseSettings,
                                           enabled ? R"({"enabled":true})" : R"({"enabled":false})");
      !w)
    return base::fail(write_error_text(w.error()));
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    ensure_user_denied_loaded(app, **lock);
    (*lock)->enabled = enabled;
    if (enabled) return {};
    withdraw_all(**lock);
  }
  stop(app, state, "disabled");
  return {};
}

base::Status cu_grant_conversation(framework::App& app, ComputerUseState& state, const std::string& conversation_id) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  if (auto ok = check_switches(**lock); !ok) return ok;
  (*lock)->allowed_conversations.insert(conversation_id);
  return {};
}

// A refused application does not fail the call: each request gets its own row, and the rest are
// still granted. New grants are added to those the conversation already has.
base::Result<json> cu_grant(framework::App& app, ComputerUseState& state, const std::string& conversation_id,
                            const std::vector<std::string>& apps) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  if (auto ok = check_switches(**lock); !ok) return std::unexpected(ok.error());
  const auto running = state.desktop().running_apps();
  json granted = json::array(), refused = json::array();
  for (const auto& requested : apps) {
    const auto found = resolve_app(running, requested);
    if (!found) {
      refused.push_back(json{{"app", requested}, {"reason", "not running"}});
      continue;
    }
    const auto& a = running[*found];
    const auto tier = policy::tier_of(a.bundle_id, a.name, (*lock)->user_denied);
    if (tier == policy::Tier::Denied) {
      refused.push_back(json{{"app", a.name}, {"reason", "denied"}});
      continue;
    }
    // The grant is stored under the resolved identifier, not the requested text, so asking by name
    // or by identifier leads to the same entry. Asking twice gives two rows but one grant.
    granted.push_back(app_row(a, tier));
    (*lock)->grants[conversation_id].insert(a.bundle_id);
  }
  json out = json::object();
  out["granted"] = std::move(granted);
  out["refused"] = std::move(refused);
  return out;
}

base::Status cu_revoke(ComputerUseState& state, const std::string& conversation_id) {
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    (*lock)->grants.erase(conversation_id);
    (*lock)->allowed_conversations.erase(conversation_id);
    std::erase_if((*lock)->snapshots, [&](const auto& e) { return e.first.first == conversation_id; });
  }
  // An action the conversation began under the withdrawn grants posts nothing more.
  state.input_gate.revoke(conversation_id);
  return {};
}

base::Result<json> cu_running_apps(framework::App& app, ComputerUseState& state) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& a : state.desktop().running_apps()) {
    // Grants and deny entries are keyed by identifier, so an application without one could not be
    // addressed. Denied applications stay in the list, marked by their tier.
    if (a.bundle_id.empty()) continue;
    rows.emplace_back(base::unicode_lower(a.name),
                      app_row(a, policy::tier_of(a.bundle_id, a.name, (*lock)->user_denied)));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

base::Status cu_set_paused(framework::App& app, ComputerUseState& state, bool paused) {
  // Stored before the lock is taken, so tickets refuse at once even if the lock is busy, and the
  // view built below shows the new value. Unlike stop, this does not wait for a burst in flight.
  state.paused.store(paused);
  std::optional<json> view;
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    view = session_view(state, **lock);
  }
  emit_status(app, view);
  return {};
}

// Gentler than stop: it neither moves the stop generation nor waits at the gate, so tickets
// already taken are not ended by it, and no "computer-use-stopped" event is sent.
base::Status cu_end_session(framework::App& app, ComputerUseState& state, const std::string& conversation_id) {
  bool matched = false;
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    matched = (*lock)->session && (*lock)->session->conversation_id == conversation_id;
  }
  state.paused.store(false);
  if (!matched) return {};
  {
    auto lock = state.lock();
    if (!lock) return std::unexpected(lock.error());
    (*lock)->session.reset();
  }
  hide_indicator(app, state);
  emit_status(app, std::nullopt);
  return {};
}

void cu_stop(framework::App& app, ComputerUseState& state) { stop(app, state, "user"); }

void stop_from_hotkey(framework::App& app) {
  if (auto* state = app.state<ComputerUseState>()) stop(app, *state, "hotkey");
}

base::Status cu_reveal_app() {
  auto path = executable_path();
  if (!path) return base::fail(base::os_error_text(ENOENT));
  // Linux programs run from no bundle a file manager could show.
  return base::fail("Kein App-Paket: ein Dev-Build kann nicht freigegeben werden.");
}

// Builds the rows in three groups: the built-in categories, the running applications those rules
// cover, and the user's own entries.
base::Result<json> cu_deny_list(framework::App& app, ComputerUseState& state) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  const auto running = state.desktop().running_apps();
  json rows = json::array();
  auto row = [](std::string_view kind, std::string_view key, std::string_view name, bool is_running) {
    json r = json::object();
    r["kind"] = kind;
    r["key"] = key;
    r["name"] = name;
    r["running"] = is_running;
    return r;
  };
  for (const auto& c : policy::deny_categories()) rows.push_back(row("category", c.key, "", false));
  // The pointers refer into running, which must stay unchanged while they are used.
  std::vector<std::pair<std::string, const AppRef*>> covered;
  for (const auto& a : running)
    if (!a.bundle_id.empty() && policy::is_default_denied(a.bundle_id, a.name))
      covered.emplace_back(base::unicode_lower(a.name), &a);
  std::stable_sort(covered.begin(), covered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const AppRef* previous = nullptr;
  for (const auto& [lower, a] : covered) {
    // Only neighbours are compared, which works because instances of one application with the same
    // name sort together: two processes of the same application give one row.
    if (previous && previous->bundle_id == a->bundle_id) continue;
    previous = a;
    rows.push_back(row("running", a->bundle_id, a->name, true));
  }
  for (const auto& id : (*lock)->user_denied) {
    // The name of a running application wins, then the stored one, and finally the identifier
    // itself, so a row is not left nameless merely because nothing was stored.
    auto it = std::find_if(running.begin(), running.end(), [&](const AppRef& a) { return a.bundle_id == id; });
    std::string name;
    if (it != running.end()) {
      name = it->name;
    } else if (auto n = (*lock)->user_denied_names.find(id); n != (*lock)->user_denied_names.end()) {
      name = n->second;
    } else {
      name = id;
    }
    rows.push_back(row("user", id, name, it != running.end()));
  }
  return rows;
}

base::Status cu_add_user_denied(framework::App& app, ComputerUseState& state, const std::string& bundle_id,
                                const std::optional<std::string>& name) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  auto ids = (*lock)->user_denied;
  ids.push_back(bundle_id);
  auto list = normalised_list(ids);
  const std::string t(base::trim_unicode_white_space(bundle_id));
  if (name) {
    const std::string m(base::trim_unicode_white_space(*name));
    // normalised_list silently drops blank, overlong and built-in identifiers, so the name is kept
    // only if the identifier survived. The search has to come before list is moved away below.
    if (!m.empty() && std::binary_search(list.begin(), list.end(), t)) (*lock)->user_denied_names[t] = m;
  }
  (*lock)->user_denied = std::move(list);
  // Takes the application from every conversation that had it; sets without it are unchanged. If
  // the write below fails, the error is returned but the change in memory stays.
  for (auto& [conversation, set] : (*lock)->grants) set.erase(t);
  return persist_user_denied(app, **lock);
}

// Compares the trimmed identifier exactly, including case. An identifier not on the list changes
// nothing, though the file is still rewritten. Grants withdrawn when the entry was added do not
// come back.
base::Status cu_remove_user_denied(framework::App& app, ComputerUseState& state, const std::string& bundle_id) {
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  const std::string t(base::trim_unicode_white_space(bundle_id));
  std::vector<std::string> kept;
  for (const auto& id : (*lock)->user_denied)
    if (id != t) kept.push_back(id);
  (*lock)->user_denied = normalised_list(kept);
  (*lock)->user_denied_names.erase(t);
  return persist_user_denied(app, **lock);
}

}  // namespace computer_use
