/*
 * Turns a tool call's JSON into a ToolInput, judges it against switches, permissions, tiers,
 * grants and risk, and then runs or refuses it. cu_preflight stops after the judgement and returns
 * it as JSON, while cu_run goes through run_blocking, which judges again before it acts, and then
 * logs the outcome. Both clear an expired pause first, then take the state's lock and load the
 * user's deny list, because evaluate reads all of that. The decision and the hand-over to
 * execute_platform happen under the same lock, so the grants cannot change in between.
 */
#include "computer_use/pipeline.h"

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/synthetic_input/synthetic_input.h"
#include "computer_use/logs.h"
#include "computer_use/internal/policy.h"
#include "framework/app.h"

namespace computer_use {
namespace {

using nlohmann::json;
using Out = nlohmann::ordered_json;

// Thrown by the field readers and caught in read_tool_input. It carries nothing, because one bad
// field empties the whole input whatever the reason.
struct Unreadable {};

// nlohmann's parser stores a non-negative integer as unsigned, so -1 and 3.0 are both refused
// here. The width is checked before the cast: 4294967296 does not fit a 32-bit field and throws
// instead of becoming 0.
template <class T>
std::optional<T> read_uint(const json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) throw Unreadable{};
  return T(v.get<std::uint64_t>());
}

template <class T>
std::optional<T> read_int(const json& v) {
  if (!v.is_number_integer()) throw Unreadable{};
  // Unsigned values are compared as unsigned first. Read as int64, 18446744073709551615 would turn
  // into -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<T>::max())) throw Unreadable{};
    return T(v.get<std::uint64_t>());
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) throw Unreadable{};
  return T(n);
}

std::optional<std::string> read_string(const json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

double read_number(const json& v) {
  if (!v.is_number()) throw Unreadable{};
  return v.get<double>();
}

// Takes either {"x": 10, "y": 20} or [10, 20], whole numbers or fractions. An array of any other
// length is refused, while further keys in an object are ignored.
std::optional<Coordinate> read_coordinate(const json& v) {
  if (v.is_object()) {
    if (!v.contains("x") || !v.contains("y")) throw Unreadable{};
    return Coordinate{read_number(v.at("x")), read_number(v.at("y"))};
  }
  if (v.is_array() && v.size() == 2) return Coordinate{read_number(v[0]), read_number(v[1])};
  throw Unreadable{};
}

std::optional<std::vector<std::string>> read_strings(const json& v) {
  if (!v.is_array()) throw Unreadable{};
  std::vector<std::string> out;
  // read_string returns a value or throws, so the dereference holds. A null inside the list is no
  // string and throws too.
  for (const auto& item : v) out.push_back(*read_string(item));
  return out;
}

// Null means "not given" and is no error. The trailing return type lets nullopt and the reader's
// result share the reader's optional type.
template <class F>
auto optional_field(const json& v, F read) -> decltype(read(v)) {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

// The order is a contract: it is the order of the array form of the input, and read_fields picks
// its fields by these same indexes. A new name needs its place in both.
constexpr const char* kFields[] = {"app",  "apps", "element", "coordinate", "button",  "count",
                                   "text", "keys", "dy",      "dx",         "windowId"};

// `field` returns the value at an index of kFields, or nullptr when the input lacks it. An absent
// field is replaced by a shared null, so optional_field treats absent and null alike.
ToolInput read_fields(const std::function<const json*(std::size_t)>& field) {
  ToolInput in;
  auto get = [&](std::size_t i) -> const json& {
    static const json null_value;
    const json* v = field(i);
    return v ? *v : null_value;
  };
  in.app = optional_field(get(0), read_string);
  in.apps = optional_field(get(1), read_strings);
  in.element = optional_field(get(2), read_uint<std::uint64_t>);
  in.coordinate = optional_field(get(3), read_coordinate);
  in.button = optional_field(get(4), read_string);
  in.count = optional_field(get(5), read_uint<std::uint32_t>);
  in.text = optional_field(get(6), read_string);
  in.keys = optional_field(get(7), read_string);
  in.dy = optional_field(get(8), read_int<std::int32_t>);
  in.dx = optional_field(get(9), read_int<std::int32_t>);
  in.window_id = optional_field(get(10), read_uint<std::uint32_t>);
  return in;
}

// The refusal of any typing into a password field, keys and pastes included.
Deny password_field_refusal() {
  return Deny{std::string(platform::synthetic_input::kPasswordFieldText) + " Die Person muss das selbst eingeben."};
}

// evaluate puts kNotSetUp in front of this text, which is why it starts in mid-sentence.
const char* kPermissionsMissing =
    "auf diesem Rechner fehlen die Berechtigungen „Bedienungshilfen“ und/oder „Bildschirmaufnahme“. Bitte die Person, "
    "sie unter Einstellungen → Computernutzung zu erteilen.";

bool is_acting(const std::string& tool) {
  return tool == "computerScreenshot" || tool == "computerClick" || tool == "computerScroll" ||
         tool == "computerType" || tool == "computerKey";
}

// The pointer leads into `inner.grants`, so it is good only while the lock is held. Null means
// that the conversation has no entry.
const std::set<std::string>* granted_set(const Inner& inner, const std::string& conversation_id) {
  auto it = inner.grants.find(conversation_id);
  return it == inner.grants.end() ? nullptr : &it->second;
}

// Requested apps that do not run or are denied drop out silently, and only an empty remainder is
// refused. The question names every app that is left, even those granted before: with Notes
// granted and Mail new, it reads "Notes, Mail". If all of them are granted already, or the
// conversation has a general allowance, nothing is asked.
Decision evaluate_access(const Inner& inner, const std::vector<AppRef>& apps, const std::string& conversation_id,
                         const ToolInput& input, bool allowance) {
  const auto* granted = granted_set(inner, conversation_id);
  std::vector<std::string> names;
  bool any_new = false;
  for (const auto& requested : input.apps.value_or(std::vector<std::string>{})) {
    auto found = resolve_app(apps, requested);
    if (!found) continue;
    const auto& a = apps[*found];
    if (policy::tier_of(a.bundle_id, a.name, inner.user_denied) == policy::Tier::Denied) continue;
    names.push_back(a.name);
    if (!granted || !granted->contains(a.bundle_id)) any_new = true;
  }
  if (names.empty())
    return Deny{"Keine der genannten Apps läuft oder darf freigegeben werden. Prüfe computerListApps."};
  if (allowance || !any_new) return Allow{};
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return Ask{"access", joined, ""};
}

// Clears an expired pause before a request looks at it.
void expire_pause(framework::App& app, ComputerUseState& state) {
  if (!state.paused.load()) return;
  const std::uint64_t now = now_ms(), last = state.last_user_input_ms.load();
  // If the last input lies ahead of the clock, the gap counts as 0 instead of wrapping to a huge
  // number, and the pause stays. A gap of exactly 6000 ms still pauses.
  const std::uint64_t gap = now > last ? now - last : 0;
  if (gap > 6000) {
    state.paused.store(false);
    cu_log(app, "pause cleared: no user input on the target app");
  }
}

}  // namespace

// An object is read by name and unknown keys are ignored; an array must have exactly one entry per
// name in kFields. Anything else, or any unreadable field, gives the empty input, never a
// half-filled one.
ToolInput read_tool_input(const json& value) {
  try {
    if (value.is_object()) {
      return read_fields([&](std::size_t i) -> const json* {
        auto it = value.find(kFields[i]);
        return it == value.end() ? nullptr : &*it;
      });
    }
    if (value.is_array() && value.size() == std::size(kFields)) {
      return read_fields([&](std::size_t i) -> const json* { return &value[i]; });
    }
  } catch (const Unreadable&) {
  } catch (const json::exception&) {}
  return {};
}

Out decision_json(const Decision& decision) {
  if (std::holds_alternative<Allow>(decision)) return Out{{"decision", "allow"}};
  if (const auto* ask = std::get_if<Ask>(&decision)) {
    Out out = Out::object();
    out["decision"] = "ask";
    out["reason"] = ask->reason;
    out["appName"] = ask->app_name;
    out["target"] = ask->target;
    return out;
  }
  return Out{{"decision", "deny"}, {"message", std::get<Deny>(decision).message}};
}

// The order of the checks decides which refusal the model reads. Listing and requesting access
// come before the permission and pause checks, so both work without the system permissions and
// during a pause. Only acting tools go on to the single target app.
Decision evaluate(ComputerUseState& state, const Inner& inner, const std::string& conversation_id,
                  const std::string& tool, const ToolInput& input) {
  if (!inner.allowed) return Deny{std::string(kNotAllowed)};
  if (!inner.enabled) return Deny{std::string(kNotSetUp) + std::string(kSwitchedOff)};
  if (tool == "computerListApps") return Allow{};
  const auto apps = state.desktop().running_apps();
  const bool allowance = inner.allowed_conversations.contains(conversation_id);
  if (tool == "computerRequestAccess") return evaluate_access(inner, apps, conversation_id, input, allowance);
  if (!is_acting(tool)) return Deny{"Unbekanntes Werkzeug: " + tool};
  const auto perms = state.desktop().permissions();
  if (!perms.accessibility || !perms.screen_recording) return Deny{std::string(kNotSetUp) + kPermissionsMissing};
  if (state.paused.load())
    return Deny{
        "Pausiert: die Person hat gerade selbst in der App gearbeitet. Die Pause endet von selbst nach ein paar "
        "Sekunden ohne ihre Eingabe; versuche es dann erneut."};
  if (!input.app) return Deny{"Welche App? Gib `app` an."};
  const auto found = resolve_app(apps, *input.app);
  if (!found) return Deny{*input.app + " läuft nicht. Prüfe computerListApps."};
  const AppRef& target = apps[*found];
  const auto tier = policy::tier_of(target.bundle_id, target.name, inner.user_denied);
  // Checked before the grants and the allowance, so neither opens a denied app, even one that the
  // user put on the deny list after granting it.
  if (tier == policy::Tier::Denied) return Deny{policy::tier_refusal(tier, target.name)};
  const auto* granted = granted_set(inner, conversation_id);
  if (!allowance && (!granted || !granted->contains(target.bundle_id)))
    return Deny{"Für " + target.name +
                " gibt es in diesem Gespräch noch keine Freigabe. Frag zuerst mit computerRequestAccess."};
  // Read leaves only the screenshot. Click also leaves clicking and scrolling, and refuses typing
  // and keys.
  if ((tier == policy::Tier::Read && tool != "computerScreenshot") ||
      (tier == policy::Tier::Click && (tool == "computerType" || tool == "computerKey")))
    return Deny{policy::tier_refusal(tier, target.name)};
  auto risk = risk_decision(state, inner, conversation_id, target, tool, input);
  // The allowance answers only questions. A Deny, such as the one for a password field, is
  // returned even with it.
  if (std::holds_alternative<Ask>(risk) && allowance) return Allow{};
  return risk;
}

Decision risk_decision(ComputerUseState& state, const Inner& inner, const std::string& conversation_id,
                       const AppRef& target, const std::string& tool, const ToolInput& input) {
  // Snapshots are kept per conversation and app, so an element number from another conversation is
  // never looked up here.
  const auto snap_it = inner.snapshots.find({conversation_id, target.bundle_id});
  const Snapshot* snap = snap_it == inner.snapshots.end() ? nullptr : &snap_it->second;
  if (tool == "computerKey") {
    if (!input.keys) return Deny{"`keys` fehlt."};
    auto combo = platform::synthetic_input::parse_key_combo(*input.keys);
    if (!combo) return Deny{combo.error()};
    // Keys into a password field are typing into it, and a paste is too.
    if (!platform::synthetic_input::leaves_text_alone(*combo))
      if (auto focused = state.desktop().focused_element(target.pid); focused && focused->secure())
        return password_field_refusal();
    // Judged as sent: Command goes out as Control here, so ctrl+return is as risky as cmd+return.
    const auto sent = platform::synthetic_input::as_sent(*combo);
    // Return or delete without Control passes. The question shows the keys as the agent wrote
    // them, not as they are sent.
    if (sent.control && (sent.key == "return" || sent.key == "delete")) return Ask{"risky", target.name, *input.keys};
    return Allow{};
  }
  if (tool == "computerType") {
    ElementPtr element;
    // With an element number, the field to check comes from the snapshot; without one, it is
    // whatever has the focus in the target now.
    if (input.element) {
      if (!snap || *input.element >= snap->elements.size()) return Allow{};
      element = snap->elements[*input.element].first;
    } else {
      element = state.desktop().focused_element(target.pid);
      if (!element) return Allow{};
    }
    if (element && element->secure()) return password_field_refusal();
    return Allow{};
  }
  if (tool == "computerClick") {
    std::string label;
    // The element number wins over a coordinate when both are given. Its label is the one stored
    // with the snapshot, whereas a coordinate is answered by the live app.
    if (snap && input.element) {
      if (*input.element < snap->labels.size()) label = snap->labels[*input.element];
    } else if (snap && input.coordinate) {
      // The coordinate is a point in the snapshot's image, so the window frame and image size of
      // that snapshot are needed to find the point on screen.
      if (auto point = platform::synthetic_input::image_point_to_screen(
              snap->window_frame, snap->image_width, snap->image_height, input.coordinate->x, input.coordinate->y)) {
        if (auto at = state.desktop().element_at(target.pid, point->first, point->second)) label = at->label();
      }
    }
    // A button "Jetzt senden" holds "senden" and is put to the user with its full label. An empty
    // label holds no risky word and passes.
    if (!policy::risky_phrase_in(label).empty()) return Ask{"risky", target.name, label};
    return Allow{};
  }
  return Allow{};
}

base::Result<Out> run_blocking(framework::App& app, ComputerUseState& state, const std::string& conversation_id,
                               const std::string& product, const std::string& tool, const ToolInput& input,
                               bool confirmed) {
  ActionTicket ticket(state, conversation_id);
  expire_pause(app, state);
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  // Must precede evaluate, whose tier check reads the user's deny list.
  ensure_user_denied_loaded(app, **lock);
  const Decision decision = evaluate(state, **lock, conversation_id, tool, input);
  if (const auto* deny = std::get_if<Deny>(&decision)) return base::fail(deny->message);
  // `confirmed` lifts an Ask and nothing else; a Deny has already returned above.
  if (std::holds_alternative<Ask>(decision) && !confirmed) return base::fail(std::string(kNeedsConfirmation));
  if (tool == "computerRequestAccess") {
    // cu_grant is given the state and not the held lock, so the lock is let go first.
    lock->release();
    return cu_grant(app, state, conversation_id, input.apps.value_or(std::vector<std::string>{}));
  }
  if (tool == "computerListApps") {
    const auto* granted = granted_set(**lock, conversation_id);
    Out rows = Out::array();
    for (const auto& a : state.desktop().running_apps()) {
      const auto tier = policy::tier_of(a.bundle_id, a.name, (*lock)->user_denied);
      Out row = Out::object();
      row["bundleId"] = a.bundle_id;
      row["name"] = a.name;
      row["tier"] = policy::tier_name(tier);
      // A denied app shows no access even if a grant for it is still stored.
      row["access"] = tier != policy::Tier::Denied && granted && granted->contains(a.bundle_id);
      rows.push_back(std::move(row));
    }
    return Out{{"apps", std::move(rows)}};
  }
  return execute_platform(app, state, std::move(*lock), ticket, conversation_id, product, tool, input);
}

base::Result<Out> cu_run(framework::App& app, ComputerUseState& state, const std::string& conversation_id,
                         const std::string& product, const std::string& tool, const json& input_value, bool confirmed) {
  const ToolInput input = read_tool_input(input_value);
  auto outcome = run_blocking(app, state, conversation_id, product, tool, input, confirmed);
  // Refused and failed calls are logged too, with the error text. Malformed input leaves its
  // fields null in the line.
  log_activity(app, conversation_id, product, tool, input,
               outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
  return outcome;
}

// A refusal is a successful result here, with "decision" set to "deny"; only a failure to get the
// lock is an error. The answer holds for this moment only, as the lock is released on return.
base::Result<Out> cu_preflight(framework::App& app, ComputerUseState& state, const std::string& conversation_id,
                               const std::string& tool, const json& input_value) {
  const ToolInput input = read_tool_input(input_value);
  expire_pause(app, state);
  auto lock = state.lock();
  if (!lock) return std::unexpected(lock.error());
  ensure_user_denied_loaded(app, **lock);
  return decision_json(evaluate(state, **lock, conversation_id, tool, input));
}

}  // namespace computer_use
