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

constexpr std::string_view kNoElements =
    "(Diese App meldet keine Bedienelemente über die Bedienungshilfen. Arbeite mit Koordinaten im Bild.)";

std::string action_label(const Inner& inner, const std::string& conversation_id, const AppRef& target,
                         const std::string& tool, const ToolInput& in) {
  if (tool == "computerScreenshot") return "Sieht sich das Fenster an";
  if (tool == "computerType") return "Tippt Text";
  if (tool == "computerKey") return "Drückt " + in.keys.value_or("");
  if (tool == "computerScroll") return "Scrollt";
  std::string label = "Klickt";
  if (in.element) {
    auto it = inner.snapshots.find({conversation_id, target.bundle_id});
    if (it != inner.snapshots.end() && *in.element < it->second.labels.size() &&
        !it->second.labels[*in.element].empty())
      label += " „" + std::string(base::utf8_first_scalars(it->second.labels[*in.element], 40)) + "“";
  }
  return label;
}

std::optional<std::pair<double, double>> centre(const std::optional<Frame>& f) {
  if (!f) return std::nullopt;
  return std::pair{f->x + f->width * 0.5, f->y + f->height * 0.5};
}

Out acted(const AppRef& target, std::string_view word) {
  Out out = Out::object();
  out["ok"] = true;
  out["app"] = target.name;
  out["bundleId"] = target.bundle_id;
  out["result"] = word;
  return out;
}

}  // namespace

base::Result<nlohmann::ordered_json> execute_platform(framework::App& app, ComputerUseState& state, Locked lock,
                                                      ActionTicket& ticket, const std::string& conversation_id,
                                                      const std::string& product, const std::string& tool,
                                                      const ToolInput& in) {
  const auto apps = state.desktop().running_apps();
  const auto found = resolve_app(apps, in.app.value_or(""));
  if (!found) return base::fail("App nicht gefunden.");
  const AppRef target = apps[*found];

  // The attempted action is recorded first, whether or not it then succeeds.
  std::optional<Out> view;
  {
    auto& inner = *lock;
    const std::string label = action_label(inner, conversation_id, target, tool, in);
    Session next;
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
    next.last_action_at = base::clock().steady_now();
    inner.session = std::move(next);
    view = session_view(state, inner);
  }
  lock.release();
  emit_status(app, view);

  if (auto up = ensure_indicator(app, state); !up) return std::unexpected(up.error());
  ensure_background_threads(app, state);
  if (state.stop_generation.load() != ticket.generation()) return base::fail("Gestoppt.");

  if (tool == "computerScreenshot") {
    auto shot = state.desktop().capture(target.pid, in.window_id);
    if (!shot) return std::unexpected(shot.error());
    const std::string text = platform::accessibility::format_elements(shot->elements);
    Snapshot snap;
    for (const auto& h : shot->handles) snap.elements.emplace_back(h.element, h.frame);
    for (const auto& e : shot->elements) snap.labels.push_back(e.label);
    snap.window_frame = shot->frame;
    snap.pid = target.pid;
    snap.window_id = shot->window_id;
    snap.image_width = shot->width;
    snap.image_height = shot->height;
    auto again = state.lock();
    if (!again) return std::unexpected(again.error());
    (*again)->snapshots[{conversation_id, target.bundle_id}] = std::move(snap);
    Out out = Out::object();
    out["app"] = target.name;
    out["window"] = shot->title ? Out(*shot->title) : Out(nullptr);
    out["width"] = shot->width;
    out["height"] = shot->height;
    out["image"] = Out{{"data", std::move(shot->image)}, {"mediaType", "image/jpeg"}};
    out["elements"] = text.empty() ? std::string(kNoElements) : text;
    return out;
  }

  if (!state.indicator_shown.load())
    return base::fail(
        "Die Anzeige „Ambrel nutzt deinen Computer“ ließ sich nicht öffnen; ohne sie wird nichts bedient.");

  ElementPtr element;
  std::optional<std::pair<double, double>> point;
  std::uint32_t window_id = 0;
  std::optional<std::pair<double, double>> window_centre;
  bool restarted = false;
  {
    auto again = state.lock();
    if (!again) return std::unexpected(again.error());
    auto it = (*again)->snapshots.find({conversation_id, target.bundle_id});
    const Snapshot* snap = it == (*again)->snapshots.end() ? nullptr : &it->second;
    if (in.element) {
      if (!snap || *in.element >= snap->elements.size())
        return base::fail("Element [" + std::to_string(*in.element) +
                          "] gibt es in der letzten Aufnahme nicht. Nimm zuerst ein neues computerScreenshot.");
      element = snap->elements[*in.element].first;
    }
    if (in.coordinate) {
      if (!snap) return base::fail("Für Koordinaten zuerst computerScreenshot aufrufen.");
      point = input::image_point_to_screen(snap->window_frame, snap->image_width, snap->image_height, in.coordinate->x,
                                           in.coordinate->y);
      if (!point) return base::fail("Die Koordinate liegt außerhalb der letzten Aufnahme.");
    }
    if (snap) {
      window_id = snap->window_id;
      window_centre = centre(snap->window_frame);
      restarted = snap->pid != target.pid;
    }
  }
  if (restarted) return base::fail("Die App wurde neu gestartet. Nimm zuerst ein neues computerScreenshot.");
  TRY(ticket.still_on());

  const auto element_centre = element ? centre(element->frame()) : std::nullopt;
  std::optional<std::pair<double, double>> pointer = point ? point : element_centre;
  if (!pointer && tool == "computerScroll") pointer = window_centre;
  if (pointer && tool != "computerKey") {
    const char* kind = tool == "computerClick" ? "click" : tool == "computerType" ? "type" : "scroll";
    if (emit_pointer(app, state, kind, pointer->first, pointer->second)) {
      // The front end glides the pointer there meanwhile.
      (void)base::clock().sleep_until(base::clock().steady_now() + 420ms);
      TRY(ticket.still_on());
    }
  }

  auto& desktop = state.desktop();
  state.last_agent_input_ms.store(now_ms());
  base::Result<Out> outcome = base::fail("");
  if (tool == "computerKey") {
    auto combo = input::parse_key_combo(in.keys.value_or(""));
    if (!combo) return std::unexpected(combo.error());
    if (auto pressed = desktop.press_keys(target.pid, window_id, *combo, ticket); !pressed)
      return std::unexpected(pressed.error());
    outcome = acted(target, "pressed");
  } else if (tool == "computerType") {
    if (!in.text) return base::fail("`text` fehlt.");
    auto typed = desktop.type_text(target.pid, window_id, element, *in.text, ticket);
    if (!typed) return std::unexpected(typed.error());
    outcome = acted(target, input::typed_name(*typed));
  } else if (tool == "computerClick") {
    const Button button = in.button == "right" ? Button::kRight : Button::kLeft;
    const std::uint32_t count = std::clamp<std::uint32_t>(in.count.value_or(1), 1, 3);
    if (element) {
      auto pressed = desktop.press_element(target.pid, window_id, element, button, count, ticket);
      if (!pressed) return std::unexpected(pressed.error());
      outcome = acted(target, input::pressed_name(*pressed));
    } else if (point) {
      if (auto clicked = desktop.click_at(target.pid, window_id, button, count, point->first, point->second, ticket);
          !clicked)
        return std::unexpected(clicked.error());
      outcome = acted(target, "clicked");
    } else {
      return base::fail("Gib `element` oder `coordinate` an.");
    }
  } else {
    std::optional<std::pair<double, double>> at;
    if (element) {
      at = element_centre;
      if (!at) return base::fail("Element ohne Position.");
    } else if (point) {
      at = point;
    } else {
      auto again = state.lock();
      if (!again) return std::unexpected(again.error());
      auto it = (*again)->snapshots.find({conversation_id, target.bundle_id});
      if (it != (*again)->snapshots.end()) at = centre(it->second.window_frame);
    }
    if (!at) return base::fail("Für Scrollen zuerst computerScreenshot aufrufen.");
    if (auto scrolled = desktop.scroll_at(target.pid, window_id, in.dy.value_or(0), in.dx.value_or(0), at->first,
                                          at->second, ticket);
        !scrolled)
      return std::unexpected(scrolled.error());
    outcome = acted(target, "scrolled");
  }
  state.last_agent_input_ms.store(now_ms());
  return outcome;
}

}  // namespace computer_use
