#pragma once
// The windows of ours, each with its web view. The list lives on the main thread; other
// threads read the copy it publishes after each change, so a reader never holds up the main
// thread and learns at once whether a window exists.
//
// Thread-safety: `published` from any thread, everything else on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace framework::gtk::internal {

struct View {
  std::string window_label;
  std::string webview_label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool take_focus = true;
  bool visible = false;  // mapped
  // Made by a page (a panel): a close request destroys it.
  bool made_at_run_time = false;
  // Shows a page of another origin (WindowSpec::external).
  bool external = false;
  std::optional<std::uint32_t> own_background;
  bool transparent = false;
  GdkWindowState state = GdkWindowState(0);
  WindowPlacement normal, previous_normal;
  bool normal_position_known = false;
  // The main-button press the page may turn into a window move, while it is held.
  std::optional<GdkEventButton> held_press;
};

class WindowList {
 public:
  // Oldest first.
  std::vector<View>& all() { return views_; }
  View* find(std::string_view window_label);
  const View* find(std::string_view window_label) const;
  View* of_web_view(WebKitWebView* view);
  View* of_window(GtkWidget* window);

  void add(View view);
  // Takes the window's records out of the list and hands back their widgets to destroy.
  std::vector<GtkWidget*> remove(std::string_view window_label);
  void set_visible(GtkWidget* window, bool visible);

  std::vector<WindowInfo> published() const { return *published_.load(); }
  bool published(std::string_view window_label) const;

 private:
  void publish();

  std::vector<View> views_;
  // Swapped in whole by the main thread after each change.
  std::atomic<std::shared_ptr<const std::vector<WindowInfo>>> published_{
      std::make_shared<const std::vector<WindowInfo>>()};
};

}  // namespace framework::gtk::internal
