#pragma once
// The desktop plugins and their camelCase arguments:
//
// clipboard-manager (X11 CLIPBOARD; writes are owned by this program while it runs):
//   write_text {text} → null
//   read_text {} → the clipboard's text; "the clipboard holds no text" when it has none
//   write_html {html, altText?} → null; altText is offered to programs that want plain text
//   write_image {image} → null; image is an image resource id, the bytes of an encoded image
//     (PNG, as an array of numbers), or {rgba: [numbers], width, height}
//   read_image {} → the id of a new image resource; "the clipboard holds no image" when none
// dialog (transient for the calling window):
//   open {title?, defaultPath?, filters?: [{name, extensions: ["png", …]}], multiple?,
//     directory?} → null when cancelled; the path, or with `multiple` the list of paths
//   save {title?, defaultPath?, filters?} → null when cancelled, else the path; a defaultPath
//     that is not a folder names the suggested file (and its folder the start)
// notification (org.freedesktop.Notifications):
//   is_permission_granted {} → whether a notification service answers
//   request_permission {} → "granted" or "denied", the same way
//   notify {title, body?, icon?} → null; icon is a themed icon name or an absolute path
// sentry (to the error-reporting client, through its hooks):
//   breadcrumb {breadcrumb: {…}} → null
//   envelope: the envelope as the raw byte body, or {envelope: "…"} → null
//
// Thread-safety: set_error_client is called once during start-up, before calls arrive. The hooks
// belong to the application they are set on.

#include <functional>
#include <string>

namespace framework {
class App;
}

namespace framework::plugins {

// The error-reporting client the sentry plugin hands to; without one its calls are dropped.
struct ErrorClientHooks {
  std::function<void(std::string breadcrumb_json)> add_breadcrumb;
  std::function<void(std::string envelope)> capture_envelope;
};
void set_error_client(App& app, ErrorClientHooks hooks);

}  // namespace framework::plugins
