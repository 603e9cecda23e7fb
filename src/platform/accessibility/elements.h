#pragma once
// Other applications' controls through AT-SPI (the accessibility bus over GDBus): an
// application found by its pid, its window matched to an X window by title and size, the
// controls of that window walked into a numbered list, the focused control, the control at a
// screen point, and the few things done to a control (focus, press, menu, text insert).
// Roles are reported under the names the policy tables use ("AXButton", "AXTextField", …).
//
// Thread-safety: any thread. The bus connections are our own and dispatched by no main loop, so
// an answer reaches only the thread waiting for it; each bus request waits at most 800 ms, so a
// hung application cannot hold a caller for long. An element read in a window's walk answers
// its first reads from what the walk took; later ones ask the bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/desktop_apps/desktop_apps.h"

namespace platform::accessibility {

using desktop_apps::Frame;

enum class ElementAction { kPress, kShowMenu };

// One control of another application. Reads answer what the bus says now; a failed read counts
// as absent. Held between tool calls and released on any thread.
class Element {
 public:
  virtual ~Element() = default;
  // The AX name of the AT-SPI role ("AXButton", "AXTextField", "AXStaticText", …); empty when
  // the role is unreadable or has no AX counterpart.
  [[nodiscard]] virtual std::string role() const = 0;
  // Name, else description, else the "placeholder-text" attribute (the first one that is not
  // white space only, untrimmed); for static texts and headings their text comes first.
  [[nodiscard]] virtual std::string label() const = 0;
  // The text of a Text control, else the Value interface's current value in the shortest
  // decimal form ("3", "0.25"); none for password fields.
  [[nodiscard]] virtual std::optional<std::string> value() const = 0;
  // A password text (the AT-SPI role "password text"), the AXSecureTextField of the tables.
  [[nodiscard]] virtual bool secure() const = 0;
  [[nodiscard]] virtual bool focused() const = 0;
  // Screen coordinates; none when the control has no Component extents.
  [[nodiscard]] virtual std::optional<Frame> frame() const = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Element>> children() const = 0;
  // Gives the control the keyboard focus; false when it refused.
  virtual bool focus() = 0;
  // kPress: the action "click", "press" or "activate"; kShowMenu: "showMenu" (or "show menu").
  // False when the control has no such action or it failed.
  virtual bool perform(ElementAction action) = 0;
  // Replaces the selection (or inserts at the caret) through EditableText; false when the
  // control is not editable or refused.
  virtual bool replace_selection(std::string_view text) = 0;
};
using ElementPtr = std::shared_ptr<Element>;

// One line of the list handed to the model.
struct ElementLine {
  std::string role;
  std::string label;
  std::optional<std::string> value;
  bool secure = false;
  bool focused = false;
  friend bool operator==(const ElementLine&, const ElementLine&) = default;
};

struct ElementHandle {
  ElementPtr element;
  std::optional<Frame> frame;
};

struct CollectedElements {
  std::vector<ElementLine> lines;
  std::vector<ElementHandle> handles;  // same order as lines
};

// Whether a role (AX name) counts as an operable control; the policy tables own the answer.
using RoleFilter = std::function<bool(std::string_view role)>;

// Depth-first walk of `window` in document order: at most 5000 examined and 350 kept elements,
// no children below depth 40; an element is visible when it has no frame or a non-empty one
// overlapping `window_frame` strictly; a visible element of a listed role is kept when its
// trimmed label or value is not empty, or it is a button, check box or text control.
[[nodiscard]] CollectedElements collect_elements(const ElementPtr& window, const Frame& window_frame,
                                                 const RoleFilter& listed_role);

// The numbered text of the list: `[0] Button "OK"`, `[1] TextField "Betreff" = "Senden" (focused)`,
// `[2] TextField "Passwort" (password field)`; lines joined by "\n".
[[nodiscard]] std::string format_elements(const std::vector<ElementLine>& lines);
// White space runs become one space, ends trimmed; longer than `max` characters (Unicode
// scalars) keeps the first max − 1 and appends "…".
[[nodiscard]] std::string clip(std::string_view text, std::size_t max);

// The applications' side of the accessibility bus.
class Accessibility {
 public:
  // Connects to the accessibility bus (asking it to switch support on); fails when there is none.
  [[nodiscard]] static base::Result<std::shared_ptr<Accessibility>> open();
  virtual ~Accessibility() = default;
  // The bus's application whose process is `pid`; none when it has not registered.
  [[nodiscard]] virtual ElementPtr application(std::int32_t pid) = 0;
  // The window of `pid` that is the X window at `frame` titled `title`: of its windows whose
  // size is `frame`'s or up to the window manager's decorations larger, the one with that
  // title, then nearest in place and size; none when nothing matches.
  [[nodiscard]] virtual ElementPtr window_of(std::int32_t pid, std::string_view title, const Frame& frame) = 0;
  // The application's focused control: the element with the focused state, searched from the
  // active frame down; none when there is none.
  [[nodiscard]] virtual ElementPtr focused_element(std::int32_t pid) = 0;
  // The deepest control of `pid`'s windows that contains the screen point.
  [[nodiscard]] virtual ElementPtr element_at(std::int32_t pid, double x, double y) = 0;
};

}  // namespace platform::accessibility
