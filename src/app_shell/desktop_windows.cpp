/*
 * Translates the application context into the options of the GTK back end. Window records are
 * converted and icon pixels copied up front, while pages are served on request by a handler that
 * keeps referring to the context.
 */
#include "app_shell/internal/desktop_windows.h"

#include <cmath>

#include "app_config/asset_service.h"

namespace app_shell {

framework::gtk::WindowSpec window_spec(const app_config::WindowConfig& w) {
  framework::gtk::WindowSpec spec;
  spec.label = w.label;
  spec.title = w.title.value_or("ambrel-desktop");
  // Gives the page a leading slash: "index.html" becomes "/index.html", and "/index.html" stays as
  // it is.
  spec.url = w.url.starts_with("/") ? w.url : "/" + w.url;
  // Rounds to the nearest whole number, halves away from zero: 800.5 gives 801.
  spec.width = int(std::lround(w.width));
  spec.height = int(std::lround(w.height));
  if (w.min_width) spec.min_width = int(std::lround(*w.min_width));
  if (w.min_height) spec.min_height = int(std::lround(*w.min_height));
  spec.resizable = w.resizable;
  spec.decorations = w.decorations;
  spec.transparent = w.transparent;
  spec.always_on_top = w.always_on_top;
  spec.skip_taskbar = w.skip_taskbar;
  spec.focus = w.focus;
  spec.center = w.center;
  if (w.background_color) {
    const auto& c = *w.background_color;
    // Packs red into the top byte and alpha into the lowest: 12, 34, 56, FF (hex) gives
    // 0x123456FF. The casts keep the shifts unsigned.
    spec.background_rgba = (std::uint32_t(c.r) << 24) | (std::uint32_t(c.g) << 16) | (std::uint32_t(c.b) << 8) | c.a;
  }
  return spec;
}

framework::gtk::GtkOptions desktop_options(const app_config::Context& context) {
  framework::gtk::GtkOptions options;
  for (const auto& w : context.config.app.windows) options.windows.push_back(window_spec(w));
  std::optional<std::string_view> policy;
  if (context.config.app.security.csp) policy = *context.config.app.security.csp;
  // The policy is a view into the context's own string, so copying the handler does not extend the
  // life of either.
  options.assets = [&context, policy](std::string_view path) {
    auto served = app_config::serve_asset(context.assets, path, policy);
    framework::gtk::AssetResponse r;
    r.status = served.status;
    r.content_type = served.status == 200 ? served.content_type : "text/plain";
    r.content_security_policy = std::move(served.csp);
    r.body = std::move(served.body);
    return r;
  };
  const auto& icon = context.default_window_icon;
  options.icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
  options.icon_width = int(icon.width);
  options.icon_height = int(icon.height);
  return options;
}

}  // namespace app_shell
