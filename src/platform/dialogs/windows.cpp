/*
 * Keeps one replaceable callback that lists the windows, and calls it afresh for each lookup, so
 * no result is cached here.
 */
#include "platform/dialogs/windows.h"

#include <algorithm>
#include <utility>

namespace platform::dialogs {
namespace {

WindowList& installed_list() {
  static WindowList list;
  return list;
}

}  // namespace

void set_window_list(WindowList list) { installed_list() = std::move(list); }

std::vector<LabelledWindow> our_windows() {
  const WindowList& list = installed_list();
  // Calling an empty std::function would throw, hence the test.
  return list ? list() : std::vector<LabelledWindow>{};
}

GtkWindow* window_for_label(std::string_view label) {
  for (const LabelledWindow& w : our_windows()) {
    // With duplicate labels the first listed window wins.
    if (w.label == label) return w.window;
  }
  return nullptr;
}

bool is_our_window(const GtkWindow* window) {
  auto all = our_windows();
  // Compares addresses only; the window is never dereferenced.
  return std::any_of(all.begin(), all.end(), [&](const LabelledWindow& w) { return w.window == window; });
}

}  // namespace platform::dialogs
