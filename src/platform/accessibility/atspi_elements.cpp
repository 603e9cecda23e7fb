// Other applications' controls through libatspi. libatspi keeps its own state without locks,
// so every call into it, releases included, runs under one process-wide lock. Its cache of
// names, roles and states stays: while it waits for an answer it takes in the applications'
// change signals, so every call brings it up to date. (Without the cache, those signal
// handlers would ask the bus from inside its own dispatch and wait for ever.)
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/elements.h"

namespace platform::accessibility {
namespace {

constexpr int kTimeoutMs = 800;
constexpr std::size_t kFocusSearchLimit = 5000;

// Recursive: an element released while the lock is held (a list dropped inside a locked
// stretch) takes it again.
std::recursive_mutex& atspi_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Errors count as absent; they are freed at once.
struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

// `multi_line` for text controls, `editable` for combo boxes (one the user types into is a
// combo box, a list to choose from a pop-up button).
std::string role_name(AtspiRole role, bool multi_line, bool editable) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: return multi_line ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return editable ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_MENU: return "AXMenuItem";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_PAGE_TAB: return "AXTab";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_COLOR_CHOOSER: return "AXColorWell";
    case ATSPI_ROLE_DATE_EDITOR: return "AXDateField";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW: return "AXWindow";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION: return "AXGroup";
    case ATSPI_ROLE_LIST: return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    default: return "";
  }
}

std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Shortest decimal form: whole numbers without a fraction.
std::string number_text(double v) {
  if (!std::isfinite(v)) return {};
  if (v == std::trunc(v)) {
    const double clamped = std::clamp(v, -9.2233720368547758e18, 9.2233720368547758e18);
    return std::to_string(static_cast<std::int64_t>(clamped));
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

class AtspiElement : public Element, public std::enable_shared_from_this<AtspiElement> {
 public:
  // Takes over one reference.
  explicit AtspiElement(AtspiAccessible* accessible) : accessible_(accessible) {}
  ~AtspiElement() override {
    std::lock_guard lock(atspi_lock());
    g_object_unref(accessible_);
  }

  AtspiAccessible* raw() const { return accessible_; }

  std::string role() const override {
    std::lock_guard lock(atspi_lock());
    return role_locked();
  }

  std::string label() const override {
    std::lock_guard lock(atspi_lock());
    Error e;
    const AtspiRole r = atspi_accessible_get_role(accessible_, e.out());
    const bool text_first = !e.failed() && (r == ATSPI_ROLE_LABEL || r == ATSPI_ROLE_STATIC ||
                                            r == ATSPI_ROLE_CAPTION || r == ATSPI_ROLE_HEADING);
    // Asked one after the other: most controls have a name, and each later one costs a call.
    auto usable = [](const std::string& c) { return !base::trim_unicode_white_space(c).empty(); };
    if (text_first)
      if (auto text = text_locked(); text && usable(*text)) return *text;
    if (auto name = take_text(atspi_accessible_get_name(accessible_, e.out())); usable(name)) return name;
    if (auto d = take_text(atspi_accessible_get_description(accessible_, e.out())); usable(d)) return d;
    if (auto p = attribute_locked("placeholder-text"); usable(p)) return p;
    return {};
  }

  std::optional<std::string> value() const override {
    std::lock_guard lock(atspi_lock());
    if (secure_locked()) return std::nullopt;
    if (auto text = text_locked()) return text;
    AtspiValue* value = atspi_accessible_get_value_iface(accessible_);
    if (!value) return std::nullopt;
    Error e;
    const double v = atspi_value_get_current_value(value, e.out());
    g_object_unref(value);
    if (e.failed()) return std::nullopt;
    return number_text(v);
  }

  bool secure() const override {
    std::lock_guard lock(atspi_lock());
    return secure_locked();
  }

  bool focused() const override {
    std::lock_guard lock(atspi_lock());
    return has_state_locked(ATSPI_STATE_FOCUSED);
  }

  std::optional<Frame> frame() const override {
    std::lock_guard lock(atspi_lock());
    // The frame read together with its siblings' serves once; later asks go to the bus again.
    if (prefetched_) return *std::exchange(prefetched_, std::nullopt);
    return frame_locked(accessible_);
  }

  std::vector<ElementPtr> children() const override {
    std::lock_guard lock(atspi_lock());
    return children_locked(accessible_);
  }

  bool focus() override {
    std::lock_guard lock(atspi_lock());
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
    if (!component) return false;
    Error e;
    const bool ok = atspi_component_grab_focus(component, e.out()) && !e.failed();
    g_object_unref(component);
    return ok;
  }

  bool perform(ElementAction action) override {
    std::lock_guard lock(atspi_lock());
    AtspiAction* iface = atspi_accessible_get_action_iface(accessible_);
    if (!iface) return false;
    Error e;
    const int n = atspi_action_get_n_actions(iface, e.out());
    bool done = false;
    for (int i = 0; i < n && !done; ++i) {
      const std::string name = take_text(atspi_action_get_action_name(iface, i, e.out()));
      const bool wanted = action == ElementAction::kPress
                              ? (name == "click" || name == "press" || name == "activate")
                              : (name == "showMenu" || name == "show menu" || name == "menu");
      if (wanted) done = atspi_action_do_action(iface, i, e.out()) && !e.failed();
    }
    g_object_unref(iface);
    return done;
  }

  bool replace_selection(std::string_view text) override {
    std::lock_guard lock(atspi_lock());
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible_);
    if (!editable) return false;
    Error e;
    int at = 0;
    if (AtspiText* t = atspi_accessible_get_text_iface(accessible_)) {
      at = atspi_text_get_caret_offset(t, e.out());
      if (e.failed() || at < 0) at = atspi_text_get_character_count(t, e.out());
      if (atspi_text_get_n_selections(t, e.out()) > 0) {
        if (AtspiRange* range = atspi_text_get_selection(t, 0, e.out())) {
          if (range->end_offset > range->start_offset) {
            atspi_editable_text_delete_text(editable, range->start_offset, range->end_offset, e.out());
            at = range->start_offset;
          }
          g_free(range);
        }
      }
      g_object_unref(t);
    }
    const std::string owned(text);
    // The length is in bytes.
    const bool ok = atspi_editable_text_insert_text(editable, std::max(at, 0), owned.c_str(),
                                                    static_cast<gint>(owned.size()), e.out()) &&
                    !e.failed();
    g_object_unref(editable);
    return ok;
  }

  // Callers hold the lock.
  std::string role_locked() const {
    Error e;
    const AtspiRole r = atspi_accessible_get_role(accessible_, e.out());
    if (e.failed()) return {};
    const bool text = r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY;
    return role_name(r, text && has_state_locked(ATSPI_STATE_MULTI_LINE),
                     r == ATSPI_ROLE_COMBO_BOX && editable_combo_locked());
  }
  // GTK marks neither kind editable: a combo box one can type into holds a text control.
  bool editable_combo_locked() const {
    if (has_state_locked(ATSPI_STATE_EDITABLE)) return true;
    Error e;
    const int n = atspi_accessible_get_child_count(accessible_, e.out());
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, e.out());
      if (!child) continue;
      const AtspiRole r = atspi_accessible_get_role(child, e.out());
      g_object_unref(child);
      if (r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY) return true;
    }
    return false;
  }
  bool secure_locked() const {
    Error e;
    return atspi_accessible_get_role(accessible_, e.out()) == ATSPI_ROLE_PASSWORD_TEXT && !e.failed();
  }
  bool has_state_locked(AtspiStateType state) const {
    AtspiStateSet* set = atspi_accessible_get_state_set(accessible_);
    if (!set) return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
  }
  std::optional<std::string> text_locked() const {
    AtspiText* t = atspi_accessible_get_text_iface(accessible_);
    if (!t) return std::nullopt;
    Error e;
    std::optional<std::string> out;
    gchar* text = atspi_text_get_text(t, 0, -1, e.out());
    if (!e.failed())
      out = take_text(text);
    else
      g_free(text);
    g_object_unref(t);
    return out;
  }
  std::string attribute_locked(const char* key) const {
    Error e;
    GHashTable* attributes = atspi_accessible_get_attributes(accessible_, e.out());
    if (!attributes) return {};
    std::string out;
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(attributes, key))) out = v;
    g_hash_table_unref(attributes);
    return out;
  }

  static std::optional<Frame> frame_locked(AtspiAccessible* accessible) {
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
    if (!component) return std::nullopt;
    Error e;
    AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, e.out());
    g_object_unref(component);
    if (!r) return std::nullopt;
    std::optional<Frame> out;
    if (!e.failed()) out = Frame{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    return out;
  }

  static std::vector<ElementPtr> children_locked(AtspiAccessible* accessible) {
    std::vector<std::shared_ptr<AtspiElement>> children;
    Error e;
    const int n = atspi_accessible_get_child_count(accessible, e.out());
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, e.out());
      if (child) children.push_back(std::make_shared<AtspiElement>(child));
    }
    prefetch_frames(children);
    return {children.begin(), children.end()};
  }

  // The walk needs every child's frame: the requests go out together, so the application
  // answers them one after the other without a round trip between them.
  static void prefetch_frames(const std::vector<std::shared_ptr<AtspiElement>>& elements) {
    std::vector<std::pair<AtspiElement*, DBusPendingCall*>> pending;
    for (const auto& element : elements) {
      auto* object = ATSPI_OBJECT(element->accessible_);
      if (!object->app || !object->app->bus || !object->app->bus_name || !object->path) continue;
      AtspiComponent* component = atspi_accessible_get_component_iface(element->accessible_);
      if (!component) continue;
      g_object_unref(component);
      DBusMessage* message =
          dbus_message_new_method_call(object->app->bus_name, object->path, "org.a11y.atspi.Component", "GetExtents");
      if (!message) continue;
      dbus_uint32_t coords = ATSPI_COORD_TYPE_SCREEN;
      dbus_message_append_args(message, DBUS_TYPE_UINT32, &coords, DBUS_TYPE_INVALID);
      DBusPendingCall* call = nullptr;
      if (dbus_connection_send_with_reply(object->app->bus, message, &call, kTimeoutMs) && call)
        pending.emplace_back(element.get(), call);
      dbus_message_unref(message);
    }
    for (auto& [element, call] : pending) {
      dbus_pending_call_block(call);
      if (DBusMessage* reply = dbus_pending_call_steal_reply(call)) {
        element->prefetched_ = extents_of(reply);
        dbus_message_unref(reply);
      }
      dbus_pending_call_unref(call);
    }
  }

  // A GetExtents answer: a struct of four 32-bit integers.
  static std::optional<Frame> extents_of(DBusMessage* reply) {
    DBusMessageIter it, fields;
    if (dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !dbus_message_iter_init(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
      return std::nullopt;
    dbus_message_iter_recurse(&it, &fields);
    dbus_int32_t v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) return std::nullopt;
      dbus_message_iter_get_basic(&fields, &v[i]);
      dbus_message_iter_next(&fields);
    }
    return Frame{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
  }

 private:
  AtspiAccessible* accessible_;
  // A frame read with the siblings', or that it could not be read; under atspi_lock().
  mutable std::optional<std::optional<Frame>> prefetched_;
};

class AtspiAccessibility : public Accessibility {
 public:
  ElementPtr application(std::int32_t pid) override { return application_of(pid); }

  ElementPtr window_of(std::int32_t pid, std::string_view title, const Frame& frame) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    std::vector<std::shared_ptr<AtspiElement>> windows;
    {
      std::lock_guard lock(atspi_lock());
      for (auto& child : AtspiElement::children_locked(app->raw()))
        windows.push_back(std::static_pointer_cast<AtspiElement>(child));
    }
    ElementPtr best;
    double best_distance = 0;
    for (const auto& w : windows) {
      std::string name;
      std::optional<Frame> f;
      {
        std::lock_guard lock(atspi_lock());
        Error e;
        name = take_text(atspi_accessible_get_name(w->raw(), e.out()));
        f = AtspiElement::frame_locked(w->raw());
      }
      if (!f) continue;
      // The frame's extents may include the window manager's decorations.
      const double dw = f->width - frame.width, dh = f->height - frame.height;
      if (dw < -2 || dh < -2 || dw > kDecorations || dh > kDecorations) continue;
      const double distance = std::abs(f->x - frame.x) + std::abs(f->y - frame.y) + std::abs(dw) + std::abs(dh) +
                              (name == title ? 0 : kTitleMismatch);
      if (!best || distance < best_distance) {
        best = w;
        best_distance = distance;
      }
    }
    return best;
  }

  ElementPtr focused_element(std::int32_t pid) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    std::lock_guard lock(atspi_lock());
    // Active windows first: a focused control of a window in the background has no keys.
    std::vector<AtspiAccessible*> stack;
    Error e;
    const int n = atspi_accessible_get_child_count(app->raw(), e.out());
    std::vector<AtspiAccessible*> windows, inactive;
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app->raw(), i, e.out());
      if (!w) continue;
      AtspiStateSet* set = atspi_accessible_get_state_set(w);
      const bool active = set && atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
      if (set) g_object_unref(set);
      (active ? windows : inactive).push_back(w);
    }
    windows.insert(windows.end(), inactive.begin(), inactive.end());
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) stack.push_back(*it);
    AtspiAccessible* found = nullptr;
    std::size_t seen = 0;
    while (!stack.empty()) {
      AtspiAccessible* a = stack.back();
      stack.pop_back();
      if (found || ++seen > kFocusSearchLimit) {
        g_object_unref(a);
        continue;
      }
      AtspiStateSet* set = atspi_accessible_get_state_set(a);
      const bool focused = set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
      const bool showing = set && atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
      if (set) g_object_unref(set);
      if (focused) {
        found = a;
        continue;
      }
      if (showing) {
        const int count = atspi_accessible_get_child_count(a, e.out());
        for (int i = count - 1; i >= 0; --i)
          if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, e.out())) stack.push_back(c);
      }
      g_object_unref(a);
    }
    if (!found) return nullptr;
    return std::make_shared<AtspiElement>(found);
  }

  ElementPtr element_at(std::int32_t pid, double x, double y) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    std::lock_guard lock(atspi_lock());
    Error e;
    const int n = atspi_accessible_get_child_count(app->raw(), e.out());
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* current = atspi_accessible_get_child_at_index(app->raw(), i, e.out());
      if (!current) continue;
      auto f = AtspiElement::frame_locked(current);
      if (!f || x < f->x || y < f->y || x >= f->x + f->width || y >= f->y + f->height) {
        g_object_unref(current);
        continue;
      }
      for (int depth = 0; depth < 64; ++depth) {
        AtspiComponent* component = atspi_accessible_get_component_iface(current);
        if (!component) break;
        AtspiAccessible* inner =
            atspi_component_get_accessible_at_point(component, static_cast<gint>(std::floor(x)),
                                                    static_cast<gint>(std::floor(y)), ATSPI_COORD_TYPE_SCREEN, e.out());
        g_object_unref(component);
        if (!inner || inner == current) {
          if (inner) g_object_unref(inner);
          break;
        }
        g_object_unref(current);
        current = inner;
      }
      return std::make_shared<AtspiElement>(current);
    }
    return nullptr;
  }

 private:
  static constexpr double kDecorations = 64;
  static constexpr double kTitleMismatch = 100000;
  std::map<std::int32_t, std::shared_ptr<AtspiElement>> applications_;  // under atspi_lock()

  // The bus's application of `pid`, remembered while it answers.
  std::shared_ptr<AtspiElement> application_of(std::int32_t pid) {
    std::lock_guard lock(atspi_lock());
    if (auto it = applications_.find(pid); it != applications_.end()) {
      Error e;
      (void)atspi_accessible_get_child_count(it->second->raw(), e.out());
      if (!e.failed()) return it->second;
      applications_.erase(it);
    }
    auto found = find_application(pid);
    if (found) applications_[pid] = found;
    return found;
  }

  std::shared_ptr<AtspiElement> find_application(std::int32_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    Error e;
    const int n = atspi_accessible_get_child_count(desktop, e.out());
    AtspiAccessible* found = nullptr;
    for (int i = 0; i < n && !found; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, e.out());
      if (!app) continue;
      if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app, e.out())) == pid && !e.failed()) {
        found = app;
      } else {
        g_object_unref(app);
      }
    }
    g_object_unref(desktop);
    if (!found) return nullptr;
    return std::make_shared<AtspiElement>(found);
  }
};

}  // namespace

base::Result<std::shared_ptr<Accessibility>> Accessibility::open() {
  if (!probe(Enable::kYes)) return base::fail("the accessibility bus does not answer");
  {
    std::lock_guard lock(atspi_lock());
    static const int init = atspi_init();
    if (init != 0 && init != 1) return base::fail("the accessibility bus does not answer");
    atspi_set_timeout(kTimeoutMs, kTimeoutMs);
  }
  return std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>());
}

}  // namespace platform::accessibility
