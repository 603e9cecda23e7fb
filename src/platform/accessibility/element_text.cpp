// The element list as the model reads it, and the walk that makes it.
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/accessibility/elements.h"

namespace platform::accessibility {
namespace {

// Turns another application's window into a short numbered text in two steps that share the
// ElementLine type. collect_elements walks the control tree with an explicit stack and fills two
// parallel vectors, so the number format_elements prints for a line is also the index of its
// handle. Labels and values pass through unquoted and clip on the way out, which keeps each one on
// a single line and inside its own quotes.
constexpr std::size_t kMaxExamined = 5000;
constexpr std::size_t kMaxKept = 350;
constexpr int kMaxDepth = 40;

bool blank(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

bool always_listed(std::string_view role) {
  return role == "AXButton" || role == "AXTextArea" || role == "AXCheckBox" || role == "AXTextField" ||
         role == "AXSearchField";
}

// Touching edges do not overlap.
bool visible_in(const std::optional<Frame>& f, const Frame& window) {
  if (!f) return true;
  if (!(f->width > 0 && f->height > 0)) return false;
  return f->x < window.x + window.width && f->y < window.y + window.height && f->x + f->width > window.x &&
         f->y + f->height > window.y;
}

std::string unquoted(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '"') c = '\'';
  return out;
}

std::string without_ax(std::string_view role) {
  while (role.starts_with("AX")) role.remove_prefix(2);
  return std::string(role);
}

}  // namespace

std::string clip(std::string_view text, std::size_t max) {
  std::string joined;
  std::string piece;
  std::size_t scalars = 0;
  // A space is added only between two words, so leading and trailing white space never reaches the
  // result, and the added space counts towards `max`.
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) {
      joined.push_back(' ');
      ++scalars;
    }
    joined += piece;
    piece.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    auto step = base::decode_utf8_step(text, at);
    // A step of length 0 takes the rest of the text as one character, so the loop still ends.
    const std::size_t length = step.length ? step.length : text.size() - at;
    if (step.scalar && base::is_unicode_white_space(*step.scalar)) {
      flush();
    } else {
      piece.append(text.substr(at, length));
      ++scalars;
    }
    at += length;
  }
  flush();
  if (scalars <= max) return joined;
  // `max - 1` below would wrap around for 0.
  if (max == 0) return "…";
  // clip("ab  cd", 4) joins to "ab cd", which is 5 characters, and gives "ab …".
  std::string out(base::utf8_first_scalars(joined, max - 1));
  return out + "…";
}

std::string format_elements(const std::vector<ElementLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ElementLine& e = lines[i];
    if (i) out.push_back('\n');
    out += "[" + std::to_string(i) + "] " + without_ax(e.role);
    const std::string label = clip(unquoted(e.label), 120);
    if (!label.empty()) out += " \"" + label + "\"";
    if (e.secure) {
      out += " (password field)";
    } else if (e.value) {
      const std::string value = clip(unquoted(*e.value), 200);
      if (!value.empty() && value != label) out += " = \"" + value + "\"";
    }
    if (e.focused) out += " (focused)";
  }
  return out;
}

CollectedElements collect_elements(const ElementPtr& window, const Frame& window_frame, const RoleFilter& listed_role) {
  CollectedElements out;
  if (!window) return out;
  std::vector<std::pair<ElementPtr, int>> stack{{window, 0}};
  std::size_t examined = 0;
  while (!stack.empty()) {
    if (examined >= kMaxExamined || out.lines.size() >= kMaxKept) break;
    // Taken off before any push, as a push may move the stack's storage.
    auto [element, depth] = std::move(stack.back());
    stack.pop_back();
    ++examined;
    const std::string role = element->role();
    const std::optional<Frame> frame = element->frame();
    // Skips the whole subtree, since children are pushed only further down.
    if (!visible_in(frame, window_frame)) continue;
    if (listed_role(role)) {
      ElementLine line;
      line.role = role;
      line.label = element->label();
      line.secure = element->secure();
      // Static texts and headings already carry their text as the label, and a password's value is
      // not even asked for.
      if (role != "AXHeading" && role != "AXStaticText" && !line.secure) line.value = element->value();
      if (!blank(line.label) || (line.value && !blank(*line.value)) || always_listed(role)) {
        line.focused = element->focused();
        out.lines.push_back(std::move(line));
        out.handles.push_back({element, frame});
      }
    }
    if (depth < kMaxDepth) {
      auto children = element->children();
      // Pushed last to first, so the first child is popped next and the lines come out in document
      // order.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
    }
  }
  return out;
}

}  // namespace platform::accessibility
