// The display the GTK back end opened, for the shortcuts' own connection.
#include <gdk/gdk.h>

#include "platform/global_shortcut/global_shortcut.h"

namespace platform::global_shortcut {

std::string desktop_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  const char* name = gdk_display_get_name(display);
  return name ? name : "";
}

}  // namespace platform::global_shortcut
