#pragma once
// The page script that gives our own top frames `window.ambrel`: invoke, listen,
// Channel and the caller's labels. It runs at document start, top frame only, and only on
// our own origin.

#include <string>
#include <string_view>

namespace framework::gtk {

std::string bridge_script(std::string_view window_label, std::string_view webview_label);

}  // namespace framework::gtk
