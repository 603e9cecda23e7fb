#pragma once
// The page script that gives our own top frames `window.ambrel`: invoke, listen,
// Channel and the caller's labels. It runs at document start, top frame only, and only on
// our own origin. The two behaviour scripts below use it, and so run under the same rules.

#include <string>
#include <string_view>

namespace framework::gtk {

std::string bridge_script(std::string_view window_label, std::string_view webview_label);

// A press of the main button on an element marked `data-ambrel-drag-region` moves the window
// (`start_dragging`); a double press toggles maximising (`internal_toggle_maximize`).
std::string_view drag_region_script();
// Ctrl+Shift+I and F12 ask for the web inspector (`internal_toggle_devtools`).
std::string_view inspector_keys_script();

}  // namespace framework::gtk
