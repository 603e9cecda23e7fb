// Carrying out the five acting tools once the decision allowed them.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"
#include "computer_use/indicator.h"
#include "computer_use/pipeline.h"
#include "framework/app.h"

namespace computer_use {
namespace {

using namespace std::chrono_literals;
using Out = nlohmann::ordered_json;
namespace input = platform::synthetic_input;

// Takes the place of the element list when the formatted list is empty, so `elements` always
// carries text that says how to go on.
constexpr std::string_view kNoElements =
    "(Diese App meldet keine Bedienelemente über die Bedienungshilfen. Arbeite mit Koordinaten im Bild.)";

// Builds the line shown for the running action. It reads inner.snapshots, so the caller must hold
// the state's lock. A tool not named here gets the click wording, and a click on an element
// labelled "Speichern" becomes: Klickt „Speichern“.
std::string action_label(const Inner& inner, const std::string& conversation_id, const AppRef& target,
                         const std::string& tool, const ToolInput& in) {
  if (tool == "computerScreenshot") return "Sieht sich das Fenster an";
  if (tool == "computerType") return "Tippt Text";
  if (tool == "computerKey") return "Drückt " + in.keys.value_or("");
  if (tool == "computerScroll") return "Scrollt";
  std::string label = "Klickt";
  if (in.element) {
    auto it = inner.snapshots.find({conversation_id, target.bundle_id});
    // The order matters: the snapshot must exist and the index must be in range before the label
    // is read. If one check fails, the label stays a plain "Klickt". The cut to 40 counts Unicode
    // scalars, so it does not split a multi-byte character.
    if (it != inner.snapshots.end() && *in.element < it->second.labels.size() &&
        !it->second.labels[*in.element].empty())
      label += " „" + std::string(base::utf8_first_scalars(it->second.labels[*in.element], 40)) + "“";
  }
  return label;
}

// Gives the middle of a frame, or nothing without a frame: x 100 and width 50 give 125.
std::optional<std::pair<double, double>> centre(const std::optional<Frame>& f) {
  if (!f) return std::nullopt;
  return std::pair{f->x + f->width * 0.5, f->y + f->height * 0.5};
}

// The JSON type keeps insertion order, so the answer's keys appear in the order they are assigned
// here.
Out acted(const AppRef& target, std::string_view word) {
  Out out = Out::object();
  out["ok"] = true;
  out["app"] = target.name;
  out["bundleId"] = target.bundle_id;
  out["result"] = word;
  return out;
}

// Records the attempted action as the session's latest, whether or not it then succeeds; the
// status view to announce.
std::optional<Out> record_attempt(ComputerUseState& state, Inner& inner, const std::string& conversation_id,
                                  const std::string& product, const AppRef& target, const std::string& tool,
                                  const ToolInput& in) {
  const std::string label = action_label(inner, conversation_id, target, tool, in);
  Session next;
  // A first action, or one from another conversation, starts a fresh session: the pause is lifted,
  // the start time is now and the count is 1. Within the same conversation the start time stays
  // and the count grows, from 3 to 4 for example, and a pause is left alone.
  if (!inner.session || inner.session->conversation_id != conversation_id) {
    state.paused.store(false);
    next.started_at_ms = now_ms();
    next.actions = 1;
  } else {
    next.started_at_ms = inner.session->started_at_ms;
    next.actions = inner.session->actions + 1;
  }
  next.conversation_id = conversation_id;
  next.product = product;
  next.app_name = target.name;
  next.bundle_id = target.bundle_id;
  next.pid = target.pid;
  next.action = label;
  // The idle sweep measures its 90 s from this steady-clock time, so each attempt, even one that
  // fails later, keeps the session alive.
  next.last_action_at = base::clock().steady_now();
  inner.session = std::move(next);
  return session_view(state, inner);
}

// computerScreenshot: the window's picture and elements, kept as the conversation's snapshot.
base::Result<Out> take_screenshot(ComputerUseState& state, const std::string& conversation_id, const AppRef& target,
                                  const ToolInput& in) {
  // The capture runs without the state's lock; the lock is taken further down, just to store the
  // finished snapshot.
  auto shot = state.desktop().capture(target.pid, in.window_id);
  if (!shot) return std::unexpected(shot.error());
  const std::string text = platform::accessibility::format_elements(shot->elements);
  Snapshot snap;
  // An element number the caller sends later is an index into these lists. aim_of reads `elements`
  // and action_label reads `labels`, so both must keep the order in which the capture delivered
  // them.
  for (const auto& h : shot->handles) snap.elements.emplace_back(h.element, h.frame);
  for (const auto& e : shot->elements) snap.labels.push_back(e.label);
  snap.window_frame = shot->frame;
  snap.pid = target.pid;
  snap.window_id = shot->window_id;
  snap.image_width = shot->width;
  snap.image_height = shot->height;
  // Storing comes before answering. If the lock cannot be had, the caller gets the error and no
  // picture, so it never holds a picture whose numbers and coordinates aim_of cannot resolve. An
  // earlier snapshot of the same app in this conversation is replaced.
  auto again = state.lock();
  if (!again) return std::unexpected(again.error());
  (*again)->snapshots[{conversation_id, target.bundle_id}] = std::move(snap);
  Out out = Out::object();
  out["app"] = target.name;
  // Both branches are wrapped in the JSON type because the conditional needs one common type; a
  // window without a title is reported as null.
  out["window"] = shot->title ? Out(*shot->title) : Out(nullptr);
  out["width"] = shot->width;
  out["height"] = shot->height;
  // The picture is moved into the answer, so nothing may read shot->image after this.
  out["image"] = Out{{"data", std::move(shot->image)}, {"mediaType", "image/jpeg"}};
  out["elements"] = text.empty() ? std::string(kNoElements) : text;
  return out;
}

// Where an acting tool aims, from the conversation's last snapshot of the app.
struct Aim {
  ElementPtr element;
  std::optional<std::pair<double, double>> point;  // the coordinate on the screen
  // Stays 0 without a snapshot, which the desktop takes as the process's first window.
  std::uint32_t window_id = 0;
  std::optional<std::pair<double, double>> window_centre;
  bool restarted = false;  // the app runs under another process than in the snapshot
};

// Takes the lock itself, so the caller must not hold it, and copies what it needs into the Aim.
// Having neither element, coordinate nor snapshot is no error here: the Aim stays empty, and keys
// or text then go to the app's first window.
base::Result<Aim> aim_of(ComputerUseState& state, const std::string& conversation_id, const AppRef& target,
                         const ToolInput& in) {
  Aim aim;
  auto again = state.lock();
  if (!again) return std::unexpected(again.error());
  auto it = (*again)->snapshots.find({conversation_id, target.bundle_id});
  // Points into the locked map and is valid only while `again` lives; it must not leave this
  // function.
  const Snapshot* snap = it == (*again)->snapshots.end() ? nullptr : &it->second;
  if (in.element) {
    // Numbers count from 0: with 12 elements, 11 is the last one accepted and 12 is refused, as is
    // any number without a snapshot.
    if (!snap || *in.element >= snap->elements.size())
      return base::fail("Element [" + std::to_string(*in.element) +
                        "] gibt es in der letzten Aufnahme nicht. Nimm zuerst ein neues computerScreenshot.");
    aim.element = snap->elements[*in.element].first;
  }
  if (in.coordinate) {
    if (!snap) return base::fail("Für Koordinaten zuerst computerScreenshot aufrufen.");
    // Works with the frame and picture size stored at capture time, because the coordinate refers
    // to that picture and not to the window as it is now.
    aim.point = input::image_point_to_screen(snap->window_frame, snap->image_width, snap->image_height,
                                             in.coordinate->x, in.coordinate->y);
    if (!aim.point) return base::fail("Die Koordinate liegt außerhalb der letzten Aufnahme.");
  }
  if (snap) {
    aim.window_id = snap->window_id;
    aim.window_centre = centre(snap->window_frame);
    // Stored elements belong to the process that was captured, so execute_platform refuses to act
    // once the id differs. Without a snapshot the flag stays false.
    aim.restarted = snap->pid != target.pid;
  }
  return aim;
}

// What one acting tool works with.
struct Act {
  // The members are references to objects of execute_platform, so an Act must not be kept beyond
  // the call it is passed to.
  ComputerUseState& state;
  const std::string& conversation_id;
  const AppRef& target;
  const ToolInput& in;
  const Aim& aim;
  const std::optional<std::pair<double, double>>& element_centre;
  ActionTicket& ticket;
};

base::Result<Out> press_keys(const Act& a) {
  auto combo = input::parse_key_combo(a.in.keys.value_or(""));
  if (!combo) return std::unexpected(combo.error());
  if (auto pressed = a.state.desktop().press_keys(a.target.pid, a.aim.window_id, *combo, a.ticket); !pressed)
    return std::unexpected(pressed.error());
  return acted(a.target, "pressed");
}

base::Result<Out> type_text(const Act& a) {
  // Only a missing text is refused here; an empty one is passed on. The element may be null, since
  // typing does not require one.
  if (!a.in.text) return base::fail("`text` fehlt.");
  auto typed = a.state.desktop().type_text(a.target.pid, a.aim.window_id, a.aim.element, *a.in.text, a.ticket);
  if (!typed) return std::unexpected(typed.error());
  return acted(a.target, input::typed_name(*typed));
}

base::Result<Out> click(const Act& a) {
  const Button button = a.in.button == "right" ? Button::kRight : Button::kLeft;
  // A missing count means 1, and the value is held within 1 to 3: 0 becomes 1 and 5 becomes 3.
  const std::uint32_t count = std::clamp<std::uint32_t>(a.in.count.value_or(1), 1, 3);
  auto& desktop = a.state.desktop();
  if (a.aim.element) {
    auto pressed = desktop.press_element(a.target.pid, a.aim.window_id, a.aim.element, button, count, a.ticket);
    if (!pressed) return std::unexpected(pressed.error());
    return acted(a.target, input::pressed_name(*pressed));
  }
  if (const auto& point = a.aim.point) {
    if (auto clicked =
            desktop.click_at(a.target.pid, a.aim.window_id, button, count, point->first, point->second, a.ticket);
        !clicked)
      return std::unexpected(clicked.error());
    return acted(a.target, "clicked");
  }
  return base::fail("Gib `element` oder `coordinate` an.");
}

base::Result<Out> scroll(const Act& a) {
  // The target is chosen in order: the middle of the element, the coordinate, then the middle of
  // the window in the last snapshot. An element that has no frame is an error and does not fall
  // through to the window.
  std::optional<std::pair<double, double>> at;
  if (a.aim.element) {
    at = a.element_centre;
    if (!at) return base::fail("Element ohne Position.");
  } else if (a.aim.point) {
    at = a.aim.point;
  } else {
    auto again = a.state.lock();
    if (!again) return std::unexpected(again.error());
    auto it = (*again)->snapshots.find({a.conversation_id, a.target.bundle_id});
    if (it != (*again)->snapshots.end()) at = centre(it->second.window_frame);
  }
  if (!at) return base::fail("Für Scrollen zuerst computerScreenshot aufrufen.");
  // The vertical amount is passed before the horizontal one, while the point is x before y; a
  // missing amount counts as 0.
  if (auto scrolled = a.state.desktop().scroll_at(a.target.pid, a.aim.window_id, a.in.dy.value_or(0),
                                                  a.in.dx.value_or(0), at->first, at->second, a.ticket);
      !scrolled)
    return std::unexpected(scrolled.error());
  return acted(a.target, "scrolled");
}

// The acting tools: the pointer the front end shows on the way (none for keys) and the act.
struct ActingTool {
  std::string_view tool;
  const char* pointer_kind;
  base::Result<Out> (*act)(const Act&);
};
// The scroll row must stay last, because acting_tool falls back to the last row.
constexpr ActingTool kActingTools[] = {
    {"computerKey", nullptr, press_keys},
    {"computerType", "type", type_text},
    {"computerClick", "click", click},
    {"computerScroll", "scroll", scroll},
};

// The row of `tool`; any other tool scrolls.
const ActingTool& acting_tool(std::string_view tool) {
  for (const auto& row : kActingTools)
    if (row.tool == tool) return row;
  return kActingTools[std::size(kActingTools) - 1];
}

// Shows the pointer gliding to where the tool acts and waits for it to arrive.
base::Status glide_pointer(framework::App& app, ComputerUseState& state, ActionTicket& ticket, std::string_view tool,
                           const ActingTool& row, const Aim& aim,
                           const std::optional<std::pair<double, double>>& element_centre) {
  // The coordinate goes before the element's middle, and only scrolling may fall back to the
  // window's middle. A click or typing without a point gets no glide.
  std::optional<std::pair<double, double>> pointer = aim.point ? aim.point : element_centre;
  if (!pointer && tool == "computerScroll") pointer = aim.window_centre;
  if (!pointer || !row.pointer_kind) return {};
  // When the pointer is not drawn, the wait is skipped and the action still goes on.
  if (emit_pointer(app, state, row.pointer_kind, pointer->first, pointer->second)) {
    // The front end glides the pointer there meanwhile.
    (void)base::clock().sleep_until(base::clock().steady_now() + 420ms);
    // The permission may have ended during the wait, so the ticket is asked again before any input
    // is sent.
    TRY(ticket.still_on());
  }
  return {};
}

}  // namespace

// The caller passes in the held lock. It covers only the recording of the attempt, since the later
// steps take the lock themselves or wait for the main thread.
base::Result<nlohmann::ordered_json> execute_platform(framework::App& app, ComputerUseState& state, Locked lock,
                                                      ActionTicket& ticket, const std::string& conversation_id,
                                                      const std::string& product, const std::string& tool,
                                                      const ToolInput& in) {
  const auto apps = state.desktop().running_apps();
  const auto found = resolve_app(apps, in.app.value_or(""));
  if (!found) return base::fail("App nicht gefunden.");
  const AppRef target = apps[*found];

  const std::optional<Out> view = record_attempt(state, *lock, conversation_id, product, target, tool, in);
  lock.release();
  emit_status(app, view);

  if (auto up = ensure_indicator(app, state); !up) return std::unexpected(up.error());
  ensure_background_threads(app, state);
  // Bringing up the indicator can take seconds. A stop in that time changes the generation, so it
  // no longer equals the one the ticket carries.
  if (state.stop_generation.load() != ticket.generation()) return base::fail("Gestoppt.");

  if (tool == "computerScreenshot") return take_screenshot(state, conversation_id, target, in);

  // Read again because hide_indicator can clear the flag from another thread after
  // ensure_indicator succeeded.
  if (!state.indicator_shown.load())
    return base::fail(
        "Die Anzeige „Ambrel nutzt deinen Computer“ ließ sich nicht öffnen; ohne sie wird nichts bedient.");

  ASSIGN_OR_RETURN(const Aim aim, aim_of(state, conversation_id, target, in));
  if (aim.restarted) return base::fail("Die App wurde neu gestartet. Nimm zuerst ein neues computerScreenshot.");
  TRY(ticket.still_on());

  const ActingTool& row = acting_tool(tool);
  // The element is asked for its frame now; the frame stored with the snapshot is not used.
  const auto element_centre = aim.element ? centre(aim.element->frame()) : std::nullopt;
  TRY(glide_pointer(app, state, ticket, tool, row, aim, element_centre));

  // on_input_event ignores input that comes within 1500 ms of this time. It is set before the act
  // and again after success, so a long stretch of typing is measured from its end.
  state.last_agent_input_ms.store(now_ms());
  base::Result<Out> outcome = row.act({state, conversation_id, target, in, aim, element_centre, ticket});
  if (!outcome) return outcome;
  state.last_agent_input_ms.store(now_ms());
  return outcome;
}

}  // namespace computer_use
