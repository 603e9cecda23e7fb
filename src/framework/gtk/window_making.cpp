/*
 * Builds the web context and the GTK windows with their web views. make_web_context() chooses
 * between stored and in-memory web data, and build_window() turns a WindowSpec into a View record
 * around a window that is not yet shown. A local page gets the bridge and helper scripts, limited
 * to kOrigin; an external page gets none of these, only its own optional script and a navigation
 * check. Windows of fixed size carry a mark on the widget, which fixed_size() reads later.
 */
#include "framework/gtk/internal/window_making.h"

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/private_files.h"
#include "framework/gtk/internal/bridge_script.h"

namespace framework::gtk::internal {
namespace {

// The web engine's folder inside the data and the cache folder.
constexpr const char* kWebViewFolder = "webview";

// Marks a window held at one size by equal minimum and maximum hints.
constexpr const char* kFixedSizeKey = "ambrel-fixed-size";

// Reads the colour as 0xRRGGBBAA: 0xFF800040 gives red 1.0, green 128/255, blue 0 and alpha
// 64/255.
GdkRGBA rgba_of(std::uint32_t c) {
  return {((c >> 24) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0};
}

void add_script(WebKitUserContentManager* ucm, std::string_view source) {
  std::string allowed = std::string(kOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  // Copied because WebKit wants a terminated C string, which a string_view does not promise.
  std::string text(source);
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
}

// An external page's frames: every origin's, so the page cannot shed it by navigating a frame.
void add_all_frames_script(WebKitUserContentManager* ucm, const std::string& source) {
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
}

using MayLoad = std::function<bool(std::string_view)>;

// Returning FALSE leaves the decision to WebKit's default handling; TRUE says it was settled here.
// Responses pass, navigations pass only when may_load agrees, and requests for a new window are
// ignored.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  bool allow = false;  // a failing check refuses
  base::guard_os_callback("webview-event", [&] {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return;  // a new window
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // An empty function, like a missing address, leaves `allow` false and so refuses the
    // navigation.
    const auto& may_load = *static_cast<const MayLoad*>(data);
    allow = uri && may_load && may_load(uri);
  });
  if (allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

WebKitWebContext* make_web_context(const AppPaths& paths) {
  const std::filesystem::path data = paths.data_dir.empty() ? "" : paths.data_dir / kWebViewFolder;
  const std::filesystem::path cache = paths.cache_dir.empty() ? "" : paths.cache_dir / kWebViewFolder;
  // Starts as a failure, so an unknown folder reaches the in-memory branch with this reason. Each
  // later step runs only if the one before it worked, and the first error is the one logged.
  base::Status ready = base::fail("the data or cache folder is unknown");
  if (!data.empty() && !cache.empty()) ready = base::make_private_dir(data);
  if (ready) ready = base::make_private_dir(cache);
  g_autoptr(WebKitWebsiteDataManager) manager = nullptr;
  if (ready) {
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    base::log("webview", "web data is not kept: " + ready.error());
    manager = webkit_website_data_manager_new_ephemeral();
  }
  return webkit_web_context_new_with_website_data_manager(manager);
}

View build_window(const WindowSpec& spec, const GtkOptions& options, WebKitWebContext* context, bool made_at_run_time) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // GTK sizes a non-resizable window by its content (a web view has no natural size), so a
  // fixed window keeps its default size and is held there by equal minimum and maximum hints.
  if (!spec.resizable) {
    hold_size(window, spec.width, spec.height);
    // Hints cannot be read back from the window, so the mark records that this size is held.
    g_object_set_data(G_OBJECT(window), kFixedSizeKey, GINT_TO_POINTER(1));
  } else if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    // A bound left out becomes 0, which sets no limit of its own: a minimum width of 400 alone
    // gives 400 by 0.
    g.min_width = spec.min_width.value_or(0);
    g.min_height = spec.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
  // A window that does not accept focus must not ask for it when mapped, whatever spec.focus says.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus && spec.accept_focus);
  gtk_window_set_accept_focus(GTK_WINDOW(window), spec.accept_focus);
  if (spec.sticky) gtk_window_stick(GTK_WINDOW(window));
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (!options.icon_rgba.empty()) {
    // The pixbuf borrows the pixels and has no free function, so options.icon_rgba must outlive
    // the icon. It needs width * 4 bytes a row, 256 for a 64-pixel icon, times the height.
    g_autoptr(GdkPixbuf) icon =
        gdk_pixbuf_new_from_data(options.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, options.icon_width,
                                 options.icon_height, options.icon_width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
  }
  if (spec.transparent) {
    // The visual has to be chosen before the window is realized. It is null on a screen without an
    // alpha visual, and the window then keeps its default one.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  if (spec.external) {
    // The bridge stays out of external pages: they get this script or nothing.
    if (!spec.external->all_frames_script.empty()) add_all_frames_script(ucm, spec.external->all_frames_script);
  } else {
    add_script(ucm, bridge_script(spec.label, spec.label));
    add_script(ucm, drag_region_script());
    add_script(ucm, inspector_keys_script());
    for (const auto& extra : options.page_scripts) add_script(ucm, extra);
  }
  bool automated = options.automation && spec.label == "main";
  // Made with g_object_new because the context and the automation flag can be set only during
  // construction.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, spec.external && spec.external->web_inspector);
  if (spec.external) {
    // The handler owns a heap copy of may_load, freed with its closure, so the check does not
    // depend on `spec` living as long as the view.
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(&on_decide_policy), new MayLoad(spec.external->may_load),
        [](gpointer data, GClosure*) { delete static_cast<MayLoad*>(data); }, GConnectFlags(0));
    // Returning null from "create" opens no window, a second stop beside the refusal in
    // on_decide_policy.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Only the view is shown; the top-level window stays hidden until the caller shows it.
  gtk_widget_show(GTK_WIDGET(view));
  View record{spec.label, spec.label, window, view, spec.focus};
  record.made_at_run_time = made_at_run_time;
  record.external = spec.external.has_value();
  record.own_background = spec.background_rgba;
  record.transparent = spec.transparent;
  record.normal = {0, 0, spec.width, spec.height};
  if (spec.transparent || spec.background_rgba) apply_background(record, std::nullopt);
  return record;
}

bool fixed_size(GtkWidget* window) { return g_object_get_data(G_OBJECT(window), kFixedSizeKey); }

// Equal bounds leave one permitted size. The call replaces the window's earlier geometry hints, so
// calling it again with other numbers moves the held size.
void hold_size(GtkWidget* window, int width, int height) {
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void apply_background(const View& v, std::optional<std::uint32_t> rgba) {
  // An explicit colour wins even on a transparent window; only without one is the view cleared to
  // alpha 0.
  if (v.transparent && !rgba) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v.view, &clear);
  } else {
    GdkRGBA c = rgba_of(rgba.value_or(0xFFFFFFFF));
    webkit_web_view_set_background_color(v.view, &c);
  }
}

}  // namespace framework::gtk::internal
