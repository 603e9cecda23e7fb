#pragma once
// Our own pages in a web view: only a top frame showing our origin hears events and channel
// messages. Main thread only.

#include <webkit2/webkit2.h>

#include <string>

namespace framework::gtk::internal {

bool shows_our_origin(WebKitWebView* view);
// Runs `script` in the view's page when it is ours; false when it is not.
bool evaluate_in_our_page(WebKitWebView* view, const std::string& script);

}  // namespace framework::gtk::internal
