#pragma once
// WebDriver sessions: a session that starts on the context drives the web view `main_view`
// hands it (the main window's, shown first). Main thread only.

#include <webkit2/webkit2.h>

#include <functional>

namespace framework::gtk::internal {

// nullptr when there is no main web view.
using MainView = std::function<WebKitWebView*()>;

// The context keeps `main_view`.
void allow_automation(WebKitWebContext* context, MainView main_view);

}  // namespace framework::gtk::internal
