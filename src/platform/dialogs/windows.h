#pragma once
// The back end's windows as GTK widgets, so that dialogs and menus find the window a label
// names without knowing how the back end keeps its windows. The back end installs its list
// once its windows can exist and removes it when its loop ends; with none installed there are
// no windows of ours.
//
// Thread-safety: main thread only, like the widgets.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dialogs {

struct LabelledWindow {
  std::string label;
  GtkWindow* window = nullptr;
};

// The windows of ours now, oldest first.
using WindowList = std::function<std::vector<LabelledWindow>()>;

// An empty function removes the list.
void set_window_list(WindowList list);

[[nodiscard]] std::vector<LabelledWindow> our_windows();
// nullptr when no window of ours has the label.
[[nodiscard]] GtkWindow* window_for_label(std::string_view label);
[[nodiscard]] bool is_our_window(const GtkWindow* window);

}  // namespace platform::dialogs
