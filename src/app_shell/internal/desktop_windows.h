#pragma once
// What the desktop back end gets from the application context: the declared windows, the
// pages of the embedded front end under the content security policy, and the window icon.
//
// Thread-safety: the returned handler only reads the context, which outlives the loop.

#include <vector>

#include "app_config/context.h"
#include "framework/gtk/gtk_backend.h"

namespace app_shell {

framework::gtk::WindowSpec window_spec(const app_config::WindowConfig& window);

// The back end's options over `context`, which must outlive the event loop.
framework::gtk::GtkOptions desktop_options(const app_config::Context& context);

}  // namespace app_shell
