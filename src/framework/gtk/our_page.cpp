/*
 * Runs script in a web view only while its current address lies under kOrigin.
 */
#include "framework/gtk/internal/our_page.h"

#include <string_view>

#include "framework/gtk/gtk_backend.h"

namespace framework::gtk::internal {

bool shows_our_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // The slash ends the origin: without it, a host or port that merely continues kOrigin's text
  // would match too.
  return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

bool evaluate_in_our_page(WebKitWebView* view, const std::string& script) {
  if (!shows_our_origin(view)) return false;
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return true;
}

}  // namespace framework::gtk::internal
