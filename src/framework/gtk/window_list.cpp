/*
 * Keeps the working list of windows and a separate published snapshot of their labels and
 * visibility. Lookups scan views_ and return pointers into it; add, remove and set_visible change
 * views_ and then call publish(), which replaces the snapshot as a whole. A change to a label or
 * visibility made through a returned pointer stays out of the snapshot until the next publish().
 */
#include "framework/gtk/internal/window_list.h"

#include <algorithm>

namespace framework::gtk::internal {

View* WindowList::find(std::string_view window_label) {
  for (auto& v : views_) {
    if (v.window_label == window_label) return &v;
  }
  return nullptr;
}

// The cast is sound because the other overload only reads the list.
const View* WindowList::find(std::string_view window_label) const {
  return const_cast<WindowList*>(this)->find(window_label);
}

View* WindowList::of_web_view(WebKitWebView* view) {
  for (auto& v : views_) {
    if (v.view == view) return &v;
  }
  return nullptr;
}

View* WindowList::of_window(GtkWidget* window) {
  for (auto& v : views_) {
    if (v.window == window) return &v;
  }
  return nullptr;
}

void WindowList::add(View view) {
  views_.push_back(std::move(view));
  publish();
}

// Drops the records but leaves the widgets alone: they are returned for the caller to deal with,
// after the snapshot has stopped listing them.
std::vector<GtkWidget*> WindowList::remove(std::string_view window_label) {
  std::vector<GtkWidget*> doomed;
  std::erase_if(views_, [&](const View& v) {
    if (v.window_label != window_label) return false;
    doomed.push_back(v.window);
    return true;
  });
  publish();
  return doomed;
}

void WindowList::set_visible(GtkWidget* window, bool visible) {
  if (View* v = of_window(window)) {
    v->visible = visible;
    publish();
  }
}

bool WindowList::published(std::string_view window_label) const {
  auto list = published_.load();
  return std::any_of(list->begin(), list->end(), [&](const WindowInfo& w) { return w.label == window_label; });
}

void WindowList::publish() {
  auto list = std::make_shared<std::vector<WindowInfo>>();
  list->reserve(views_.size());
  for (const View& v : views_) list->push_back({v.window_label, v.visible});
  published_.store(std::move(list));
}

}  // namespace framework::gtk::internal
