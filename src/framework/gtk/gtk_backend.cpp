/*
 * Implements the back end on GTK and WebKitGTK: it builds the windows, carries out commands on
 * them, and turns GTK signals into events for the application. run() ties it together: it
 * registers the schemes on one web context, makes the start-up windows, runs the setup and then
 * the main loop, and takes things down in a fixed order. Commands find their window by label in
 * windows_; some check the published list and hop to the main thread, the others use the live
 * records directly and belong on that thread. Signal handlers keep state, normal placement and the
 * held mouse press in those records, for later commands to read. Panels may hold back their first
 * page until a window is mapped or a timer fires.
 */
#include "framework/gtk/gtk_backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib comes with GDK's X11 calls; its macro must not meet base::Status.
#undef Status

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/panic_barrier.h"
#include "framework/runtime.h"
#include "framework/gtk/internal/asset_scheme.h"
#include "framework/gtk/internal/automation.h"
#include "framework/gtk/internal/channels.h"
#include "framework/gtk/internal/ipc_scheme.h"
#include "framework/gtk/internal/main_thread.h"
#include "framework/gtk/internal/our_page.h"
#include "framework/gtk/internal/window_list.h"
#include "framework/gtk/internal/window_making.h"
#include "framework/gtk/internal/window_shapes.h"
#include "platform/dialogs/windows.h"

namespace framework::gtk {
namespace {

using internal::View;

// Turns GTK's logical units into device pixels, cutting fractions toward zero: (100, 50, 800, 600)
// at scale 2 gives (200, 100, 1600, 1200).
ScreenRect scaled(int x, int y, int w, int h, double scale) {
  return {int(x * scale), int(y * scale), int(w * scale), int(h * scale)};
}

// A monitor without a model name gets an empty one. Both rectangles are multiplied by this
// monitor's own scale, so on a desktop with mixed scales they need not join edge to edge.
MonitorDetails monitor_details(GdkMonitor* m) {
  MonitorDetails d;
  const char* model = gdk_monitor_get_model(m);
  d.name = model ? model : "";
  d.scale_factor = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  d.rect = scaled(g.x, g.y, g.width, g.height, d.scale_factor);
  d.work_area = scaled(wa.x, wa.y, wa.width, wa.height, d.scale_factor);
  return d;
}

class GtkBackend final : public Backend {
 public:
  // Members are built in the order they are declared, not the order listed here, so main_ must
  // stay declared before channels_, and both before ipc_. The lambdas keep `this` and look windows
  // up when called, which is why an empty window list does no harm at this point.
  explicit GtkBackend(GtkOptions options)
      : options_(std::move(options)),
        channels_(main_, [this](const std::string& label) { return web_view_labelled(label); }),
        ipc_(main_, channels_, [this](WebKitWebView* view) { return caller_of(view); }) {}

  base::Status post_main(std::function<void()> task) override { return main_.post(std::move(task)); }

  // Runs `f` on the main thread: at once when already there.
  void on_main_thread(std::function<void()> f) { main_.run(std::move(f)); }

  // Runs a script in the windows whose label matches, or in all of them when the target is empty.
  // The event name is quoted by json_string, but the payload is pasted in as it is, so it must
  // already be valid JSON.
  void emit(std::string_view target, std::string_view event, std::string payload_json) override {
    std::string script =
        "window.__ambrelInternal && window.__ambrelInternal.event(" + json_string(event) + "," + payload_json + ");";
    // The target is copied into the task, because the caller's view of it may be gone by the time
    // the main thread gets there.
    on_main_thread([this, target = std::string(target), script = std::move(script)] {
      for (auto& v : windows_.all()) {
        if (!target.empty() && v.window_label != target) continue;
        internal::evaluate_in_our_page(v.view, script);
      }
    });
  }

  std::vector<WindowInfo> windows() const override { return windows_.published(); }

  // The caller learns at once whether the window exists, from the published list; the window
  // itself is looked up again on the main thread, so one destroyed in between is left alone.
  base::Status window_op(std::string_view label, void (*op)(GtkWidget*)) {
    if (!windows_.published(label)) return base::fail("window not found: " + std::string(label));
    on_main_thread([this, label = std::string(label), op] {
      if (View* v = windows_.find(label)) op(v->window);
    });
    return {};
  }
  base::Status show_window(std::string_view label) override {
    return window_op(label, [](GtkWidget* w) { gtk_widget_show(w); });
  }
  base::Status hide_window(std::string_view label) override {
    return window_op(label, [](GtkWidget* w) { gtk_widget_hide(w); });
  }
  base::Status focus_window(std::string_view label) override { return window_op(label, &bring_forward); }

  // Reads the live record and the widgets, so it belongs on the main thread. Position and size
  // come from GTK first and are replaced by the finer GDK figures once the window is mapped.
  base::Result<WindowDetails> window_details(std::string_view label) const override {
    const View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    GtkWindow* w = GTK_WINDOW(v->window);
    WindowDetails d;
    d.label = v->window_label;
    const char* title = gtk_window_get_title(w);
    d.title = title ? title : "";
    d.scale_factor = gtk_widget_get_scale_factor(v->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    // Before the window is mapped no frame is known, so outer and inner are the same rectangle.
    d.outer = d.inner = scaled(x, y, width, height, d.scale_factor);
    if (GdkWindow* gw = gtk_widget_get_window(v->window); gw && gtk_widget_get_mapped(v->window)) {
      // This gives the screen position of the content, without the window manager's title bar and
      // borders; the frame extents below include them. Width and height still come from
      // gtk_window_get_size.
      gdk_window_get_origin(gw, &x, &y);
      d.inner = scaled(x, y, width, height, d.scale_factor);
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      d.outer = scaled(frame.x, frame.y, frame.width, frame.height, d.scale_factor);
    }
    // Stays in GTK's logical units, unlike outer and inner, which are scaled. restore_window takes
    // its sizes and positions in the same units.
    d.normal = v->normal;
    d.normal_position_known = v->normal_position_known;
    d.visible = gtk_widget_get_visible(v->window);
    d.focused = gtk_window_is_active(w);
    // The state flags are those of the last window-state event, so right after a request to
    // maximise they still show the old state.
    d.maximized = v->state & GDK_WINDOW_STATE_MAXIMIZED;
    d.minimized = v->state & GDK_WINDOW_STATE_ICONIFIED;
    d.fullscreen = v->state & GDK_WINDOW_STATE_FULLSCREEN;
    d.decorated = gtk_window_get_decorated(w);
    // GTK's flag alone is not enough: a window that fixed_size reports as held at one size also
    // counts as not resizable, and so as not maximisable.
    d.resizable = gtk_window_get_resizable(w) && !internal::fixed_size(v->window);
    d.maximizable = d.resizable;
    d.closable = gtk_window_get_deletable(w);
    d.always_on_top = v->state & GDK_WINDOW_STATE_ABOVE;
    d.enabled = gtk_widget_get_sensitive(v->window);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    d.dark = dark;
    return d;
  }

  // Lists the primary monitor first and skips it in the loop, so it appears once: A, B, C with B
  // primary gives B, A, C. With no primary the loop adds them all, as no monitor equals null.
  std::vector<MonitorDetails> monitors() const override {
    std::vector<MonitorDetails> out;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary) out.push_back(monitor_details(primary));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m != primary) out.push_back(monitor_details(m));
    }
    return out;
  }

  // Returns the point as a rectangle of zero width and height, scaled by the monitor under the
  // pointer, or by 1 when there is none.
  base::Result<ScreenRect> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return base::fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return scaled(x, y, 0, 0, scale);
  }

  base::Status window_action(std::string_view label, WindowAction action) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    GtkWindow* w = GTK_WINDOW(v->window);
    switch (action) {
      // A listener may destroy the window during this call, so neither `v` nor `w` may be used
      // after it.
      case WindowAction::Close: close_requested(*v); break;
      case WindowAction::Minimize: gtk_window_iconify(w); break;
      case WindowAction::ToggleMaximize:
        // Decides by the last reported state. Two toggles sent before the window manager answers
        // the first both ask for the same thing.
        if (v->state & GDK_WINDOW_STATE_MAXIMIZED) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
        break;
      case WindowAction::StartDragging:
        // The window manager moves the window while the press that asked for it is held.
        if (v->held_press) {
          // This is a reference into the held press, so the reset has to come after the drag has
          // been started.
          const GdkEventButton& e = *v->held_press;
          gtk_window_begin_move_drag(w, int(e.button), int(e.x_root), int(e.y_root), e.time);
          // One press starts at most one drag. The window manager takes over the pointer, so the
          // release that would clear the press in on_button may not reach the web view.
          v->held_press.reset();
        }
        break;
      case WindowAction::ToggleDevtools:
        // Only a web view whose inspector is switched on has one to toggle.
        if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(v->view))) {
          WebKitWebInspector* inspector = webkit_web_view_get_inspector(v->view);
          // An inspector in its own window is open but not attached, so the inspected address is
          // tested as well.
          if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_inspected_uri(inspector)) {
            webkit_web_inspector_close(inspector);
          } else {
            webkit_web_inspector_show(inspector);
          }
        }
        break;
    }
    return {};
  }

  base::Status set_background_color(std::string_view label, std::optional<std::uint32_t> rgba) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    // Without a colour the window goes back to the background kept in its own record.
    internal::apply_background(*v, rgba ? rgba : v->own_background);
    return {};
  }

  // No theme means the system's choice; any name other than "dark" gives the light one. The
  // setting belongs to the whole process, so all its windows change together.
  base::Status set_theme(std::optional<std::string> theme) override {
    GtkSettings* settings = gtk_settings_get_default();
    // Read once, before the first write below. A later read would return our own value: on a dark
    // system, "light" followed by no theme must come back to dark.
    if (!system_dark_) {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      system_dark_ = dark;
    }
    bool dark = theme ? *theme == "dark" : *system_dark_;
    g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    return {};
  }

  base::Status set_zoom(std::string_view label, double factor) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("webview not found: " + std::string(label));
    webkit_web_view_set_zoom_level(v->view, factor);
    return {};
  }

  // Docks and task bars read the count from the launcher-entry signal on the session bus.
  base::Status set_badge_count(std::optional<std::int64_t> count) override {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};  // no session bus, so nothing that shows a count
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // No count and a count of 0 both send 0 and hide the badge; 5 sends 5 and shows it.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.value_or(0) != 0));
    std::string app_uri = "application://" + std::string(kBundleId) + ".desktop";
    // The null destination makes this a broadcast, so it succeeds whether or not a dock is
    // listening. Building the tuple uses up the `props` builder, and the call takes over the
    // floating variant, so neither is freed here.
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/ambrel",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
    return {};
  }

  // Applies the fields that are set and leaves the others alone. The order matters: size and
  // position go first, so that maximising or full screen is laid over the placement the window
  // should return to.
  base::Status restore_window(std::string_view label, const WindowRestore& r) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    GtkWindow* w = GTK_WINDOW(v->window);
    if (r.decorated) gtk_window_set_decorated(w, *r.decorated);
    if (r.size) {
      // A window the user cannot resize is still sized by the program.
      if (internal::fixed_size(v->window)) internal::hold_size(v->window, r.size->width, r.size->height);
      gtk_window_resize(w, r.size->width, r.size->height);
      // Recorded here as well as in on_configure, because a window that is maximised straight
      // afterwards may never report this size while in its normal state.
      v->normal.width = r.size->width;
      v->normal.height = r.size->height;
    }
    if (r.position) {
      gtk_window_move(w, r.position->x, r.position->y);
      v->normal.x = r.position->x;
      v->normal.y = r.position->y;
      v->normal_position_known = true;
    }
    if (r.maximized) {
      if (*r.maximized) {
        gtk_window_maximize(w);
      } else {
        gtk_window_unmaximize(w);
      }
    }
    if (r.fullscreen) {
      if (*r.fullscreen) {
        gtk_window_fullscreen(w);
      } else {
        gtk_window_unfullscreen(w);
      }
    }
    return {};
  }

  // Answers through `done`, either right here when there is no web view, or later from
  // snapshot_taken when WebKit has finished drawing.
  void snapshot_visible(std::string_view label, SnapshotDone done) override {
    View* v = windows_.find(label);
    if (!v || !v->view) {
      done(std::unexpected(SnapshotFailure::NoWebView));
      return;
    }
    // Owned by the completion; the web view calls it once, with an error if it goes first.
    auto* pending = new SnapshotDone(std::move(done));
    webkit_web_view_get_snapshot(v->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &snapshot_taken, pending);
  }

  // Takes ownership of the completion outside the guard, so it is freed however the guarded body
  // ends. A failed snapshot and an unusable surface both answer NoImage.
  static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotDone> done(static_cast<SnapshotDone*>(data));
    base::guard_os_callback("web-view-snapshot", [&] {
      GError* error = nullptr;
      cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
      if (error) g_error_free(error);
      auto shot = surface ? snapshot_pixels(surface) : std::nullopt;
      if (surface) cairo_surface_destroy(surface);
      if (!shot) return (*done)(std::unexpected(SnapshotFailure::NoImage));
      (*done)(*std::move(shot));
    });
  }

  // The surface's pixels in device pixels, as ARGB32; an RGB24 surface gets opaque alpha.
  static std::optional<ViewSnapshot> snapshot_pixels(cairo_surface_t* surface) {
    // The pixel accessors below work on image surfaces only; other kinds give no data to copy.
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
    // Cairo may still hold back drawing, and requires a flush before the pixels are read directly.
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::nullopt;
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    ViewSnapshot shot;
    // An image without data or area is returned as a default snapshot, not as nullopt, so the
    // completion receives a value here instead of NoImage.
    if (!data || width <= 0 || height <= 0) return shot;
    shot.width = static_cast<std::uint32_t>(width);
    shot.height = static_cast<std::uint32_t>(height);
    shot.stride = static_cast<std::size_t>(stride);
    // Copies whole rows with their padding, which is why the stride is handed on: 3 pixels take 12
    // bytes, but with a stride of 16 the next row starts at byte 16.
    shot.pixels.assign(data, data + std::size_t(stride) * std::size_t(height));
    if (format == CAIRO_FORMAT_RGB24) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Cairo stores a pixel as a 32-bit word in the machine's byte order, with alpha in the
          // top 8 bits, and leaves those bits undefined for RGB24. Working on the word keeps this
          // right for either byte order: 0x00123456 becomes 0xFF123456.
          std::uint32_t word;
          std::uint8_t* at = shot.pixels.data() + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
          std::memcpy(&word, at, 4);
          word |= 0xFF000000u;
          std::memcpy(at, &word, 4);
        }
      }
    }
    return shot;
  }

  // Labels must be unique, since the other commands find a window by its label alone. A window
  // made here is marked as made at run time, so closing it destroys it (unless its label is main),
  // and its page loads at once.
  base::Status create_window(const WindowSpec& spec) override {
    if (windows_.find(spec.label)) return base::fail("a window with the label " + spec.label + " already exists");
    make_window(spec, true);
    return {};
  }

  base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    internal::set_click_through(v->window, ignore);
    return {};
  }

  base::Status set_edge_ring(std::string_view label, int thickness) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    internal::set_edge_ring(v->window, thickness);
    return {};
  }

  // Only windows made for an external page may be sent elsewhere; the others are refused before
  // anything loads.
  base::Status navigate(std::string_view label, std::string_view url) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    if (!v->external) return base::fail("the window " + std::string(label) + " shows our own pages only");
    // The copy supplies the terminating zero that WebKit needs and a string_view does not promise.
    webkit_web_view_load_uri(v->view, std::string(url).c_str());
    return {};
  }

  base::Status set_title(std::string_view label, std::string_view title) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    gtk_window_set_title(GTK_WINDOW(v->window), std::string(title).c_str());
    return {};
  }

  // Unlike ToggleDevtools, this never closes the inspector, and it reports an error when developer
  // extras are off instead of doing nothing.
  base::Status show_web_inspector(std::string_view label) override {
    View* v = windows_.find(label);
    if (!v) return base::fail("window not found: " + std::string(label));
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(v->view)))
      return base::fail("the window " + std::string(label) + " has no web inspector");
    webkit_web_inspector_show(webkit_web_view_get_inspector(v->view));
    return {};
  }

  // Answers from the published list and does the work on the main thread. Success therefore means
  // that the window was known, not that it has already gone.
  base::Status destroy_window(std::string_view label) override {
    if (!windows_.published(label)) return base::fail("window not found: " + std::string(label));
    on_main_thread([this, label = std::string(label)] {
      if (!windows_.find(label)) return;  // destroyed meanwhile
      // Told first, while the window is still in the list, so that a listener can still look it
      // up.
      if (app_) app_->deliver_window_closing(label);
      // The record leaves the list before its widgets are destroyed, so signal handlers that fire
      // during the destruction find no record to work on.
      for (GtkWidget* w : windows_.remove(label)) gtk_widget_destroy(w);
    });
    return {};
  }

  // Only queues the exit, so the caller returns before anything ends. run_exit_path then decides
  // whether the program really stops.
  void request_exit(int code) override {
    (void)post_main([this, code] { run_exit_path(code); });
  }

  std::shared_ptr<ChannelSink> channel_sink(std::string_view webview_label) override {
    return channels_.sink(webview_label);
  }

  // Owns the application for the length of the main loop and returns the exit code. The schemes
  // are registered on the context before any window exists, because make_window may start loading
  // a page at once.
  int run(std::function<IpcHandler(App&)> setup) {
    App app(AppPaths::from_environment(), this);
    app_ = &app;
    context_ = internal::make_web_context(app.paths());
    ipc_.register_on(context_, app);
    internal::register_asset_scheme(context_, options_.assets, ipc_.raw_answer_origin());
    if (options_.automation) internal::allow_automation(context_, [this] { return automated_view(); });
    // Dialogs and menus find the window a label names in our list.
    platform::dialogs::set_window_list([this] {
      // Built afresh at each call, so windows made or destroyed since the last one are taken into
      // account.
      std::vector<platform::dialogs::LabelledWindow> out;
      for (const View& v : windows_.all()) out.push_back({v.window_label, GTK_WINDOW(v.window)});
      return out;
    });
    // Main's page first: the panels' pages (each a web process of its own) would share the
    // cores with main's first screen.
    const bool has_main = std::ranges::any_of(options_.windows, [](const WindowSpec& w) { return w.label == "main"; });
    // With main, a and b, main loads now while a and b wait. Without a main there is no first
    // screen to favour, so they all load at once.
    for (const WindowSpec& spec : options_.windows)
      make_window(spec, false, has_main && spec.label != "main" ? Load::AfterMain : Load::Now);
    // Set before the main loop starts, as page requests are dispatched from that loop and need a
    // handler to answer them.
    ipc_.set_handler(setup(app));
    RunEvent ready{RunEventKind::Ready};
    app.deliver_run_event(ready);
    gtk_main();
    // The timer's data points at this back end, so it must not stay behind on the main context.
    if (panel_fallback_) g_source_remove(std::exchange(panel_fallback_, 0));
    // The lambda installed above captures `this`; an empty one replaces it before the back end
    // goes away.
    platform::dialogs::set_window_list({});
    main_.loop_ended();
    ipc_.loop_ended();
    // Command bodies and timers hold the application by reference: they end before it goes.
    runtime().shutdown();
    // The application is a local of this function, so the pointer is cleared before it dies. Code
    // that tests app_ then skips it.
    app_ = nullptr;
    return exit_code_;
  }

 private:
  // The labels of the window showing `view`; nullopt when it is none of ours.
  std::optional<internal::IpcCaller> caller_of(WebKitWebView* view) {
    View* v = windows_.of_web_view(view);
    if (!v) return std::nullopt;
    return internal::IpcCaller{v->window_label, v->webview_label};
  }
  // Searches by web view label, which is a separate field from the window label that windows_.find
  // uses. Returns null when no window has it.
  WebKitWebView* web_view_labelled(const std::string& webview_label) {
    for (auto& v : windows_.all()) {
      if (v.webview_label == webview_label) return v.view;
    }
    return nullptr;
  }
  // A WebDriver session drives the main window's web view, shown.
  WebKitWebView* automated_view() {
    View* v = windows_.find("main");
    if (!v) return nullptr;
    gtk_widget_show(v->window);
    return v->view;
  }

  // Un-minimises, shows and raises a window with the focus. The request carries the X server's
  // time: a window manager that prevents focus stealing refuses a request older than the
  // user's last action elsewhere, and GTK's remembered event time is that old.
  static void bring_forward(GtkWidget* widget) {
    GtkWindow* window = GTK_WINDOW(widget);
    // Realizing creates the GdkWindow, which a widget that was never shown does not have yet. Off
    // X11 the time stays GDK_CURRENT_TIME.
    gtk_widget_realize(widget);
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
      // The server time is read through a property change on the window.
      gdk_window_set_events(gdk_window, GdkEventMask(gdk_window_get_events(gdk_window) | GDK_PROPERTY_CHANGE_MASK));
      // Waits for the X server to send a property event back; without the mask set just above,
      // that event would not arrive and the call would hang. The old event mask is kept by OR-ing
      // the new bit in.
      time = gdk_x11_get_server_time(gdk_window);
      // A window mapped by this call takes the focus on map by the same time.
      gdk_x11_window_set_user_time(gdk_window, time);
    }
    gtk_window_deiconify(window);
    gtk_widget_show(widget);
    gtk_window_present_with_time(window, time);
  }

  // The user's close button and the close command. Unless a listener keeps the window: main
  // asks the program to end, a panel is destroyed, the other windows hide (code shows them again).
  void close_requested(View& v) {
    // Copied, because a listener may destroy the window and `v` with it; the label is then used to
    // look it up again.
    const std::string label = v.window_label;
    bool prevent = false;
    // Listeners write their refusal through the pointer to `prevent`, a local, so it is valid only
    // while the event is being delivered.
    WindowEvent event{WindowEventKind::CloseRequested, label, &prevent};
    if (app_) app_->deliver_window_event(event);
    if (prevent) return;
    View* still = windows_.find(label);  // a listener may have destroyed it
    if (!still) return;
    close_by_default(*still);
  }
  // Main is not hidden here: if the application refuses the exit, it simply stays on screen. A
  // start-up panel is only hidden, so its page survives and can be shown again.
  void close_by_default(View& v) {
    if (v.window_label == "main") {
      request_exit(0);
    } else if (v.made_at_run_time) {
      // Later: the request may come from inside the panel's own web view.
      gtk_widget_hide(v.window);
      (void)post_main([this, label = v.window_label] { (void)destroy_window(label); });
    } else {
      gtk_widget_hide(v.window);
    }
  }

  enum class Load { Now, AfterMain };

  // Connects the signals, adds the record to the list, then loads the page. The handlers find
  // their window through that list, so the record has to be there before the load can cause any
  // events.
  void make_window(const WindowSpec& spec, bool made_at_run_time, Load load = Load::Now) {
    View record = internal::build_window(spec, options_, context_, made_at_run_time);
    g_signal_connect(record.view, "drag-data-received", G_CALLBACK(&GtkBackend::on_drag_data), this);
    g_signal_connect(record.view, "button-press-event", G_CALLBACK(&GtkBackend::on_button), this);
    g_signal_connect(record.view, "button-release-event", G_CALLBACK(&GtkBackend::on_button), this);
    GtkWidget* window = record.window;
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), this);
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       auto* b = static_cast<GtkBackend*>(self);
                       b->windows_.set_visible(w, true);
                       // Main shows once its first screen is built; a panel shown earlier loads at once.
                       base::guard_os_callback("window-event", [&] { b->load_panels(); });
                     }),
                     this);
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<GtkBackend*>(self)->windows_.set_visible(w, false);
                     }),
                     this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), this);
    // Taken out before the record is moved into the list on the next line.
    WebKitWebView* view = record.view;
    windows_.add(std::move(record));
    // External windows use their address as given. Our own get the origin and exactly one joining
    // slash: both "settings" and "/settings" end in "/settings" after the origin.
    std::string url =
        spec.external ? spec.external->url : std::string(kOrigin) + (spec.url.starts_with("/") ? "" : "/") + spec.url;
    if (load == Load::AfterMain) {
      // Keeps the label rather than a pointer to the view, since the window may be destroyed
      // before load_panels runs.
      deferred_loads_.emplace_back(spec.label, std::move(url));
      return;
    }
    // Only the start-up main has panels waiting behind it, so only its load needs watching.
    if (spec.label == "main" && !made_at_run_time)
      g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_main_load), this);
    webkit_web_view_load_uri(view, url.c_str());
  }

  // A main that stays hidden (a login start) or never reveals: the panels load soon after its page.
  static void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    // Main can finish loading more than once, for example after a reload. An empty list or a timer
    // already running means there is nothing to arm.
    if (event != WEBKIT_LOAD_FINISHED || b->deferred_loads_.empty() || b->panel_fallback_) return;
    base::guard_os_callback("webview-event", [&] {
      b->panel_fallback_ = g_timeout_add(
          kPanelLoadFallbackMs,
          +[](gpointer data) -> gboolean {
            auto* backend = static_cast<GtkBackend*>(data);
            // Cleared first, because load_panels would otherwise remove the very source that is
            // running now. The return value below ends it instead.
            backend->panel_fallback_ = 0;
            base::guard_os_callback("window-event", [&] { backend->load_panels(); });
            return G_SOURCE_REMOVE;
          },
          self);
    });
  }

  void load_panels() {
    // Reached from the map of any window or from the timer, whichever comes first. When a map
    // wins, the pending timer is cancelled here.
    if (panel_fallback_) g_source_remove(std::exchange(panel_fallback_, 0));
    // The list is emptied before the first load, so later calls find nothing and no panel is
    // loaded twice. Panels destroyed meanwhile are skipped.
    for (auto& [label, url] : std::exchange(deferred_loads_, {})) {
      if (View* v = windows_.find(label)) webkit_web_view_load_uri(v->view, url.c_str());
    }
  }

  static gboolean on_button(WebKitWebView* web_view, GdkEventButton* event, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    base::guard_os_callback("webview-event", [&] {
      View* v = b->windows_.of_web_view(web_view);
      if (!v || event->button != 1) return;
      // GTK reports a double click as an extra event of another type after the plain presses. It
      // matches neither branch, so the press already held stays.
      if (event->type == GDK_BUTTON_PRESS) {
        v->held_press = *event;
        v->held_press->window = nullptr;  // never dereferenced; the event's window is not ours to keep
      } else if (event->type == GDK_BUTTON_RELEASE) {
        v->held_press.reset();
      }
    });
    return FALSE;  // the page still gets the button
  }

  static gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    base::guard_os_callback("window-event", [&] {
      View* v = b->windows_.of_window(window);
      if (!v) return;
      constexpr int kEnlarged = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
      // The configure that enlarged the window may have come first: it is not the normal placement.
      if ((event->new_window_state & kEnlarged) && !(v->state & kEnlarged)) {
        // Example: normal is 800x600 and the window is maximised to 1920x1080. If the configure
        // comes first, on_configure has stored 1920x1080 as normal and 800x600 as previous. The
        // current size then equals normal, so 800x600 is put back.
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window), &w, &h);
        if (w == v->normal.width && h == v->normal.height) v->normal = v->previous_normal;
      }
      // Compares the old state with the new one, so it must be worked out before v->state is
      // overwritten below.
      const bool left_fullscreen =
          (v->state & GDK_WINDOW_STATE_FULLSCREEN) && !(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
      v->state = event->new_window_state;
      if (left_fullscreen && b->app_) {
        // The event gets a copy of the label, as a listener may destroy the window while it is
        // handled. `v` is not used after delivery.
        const std::string label = v->window_label;
        WindowEvent left{WindowEventKind::LeftFullscreen, label};
        b->app_->deliver_window_event(left);
      }
    });
    return FALSE;
  }

  // Remembers where the window sits while it is neither maximised nor full screen, so that the
  // window state saves the placement it returns to.
  static gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    base::guard_os_callback("window-event", [&] {
      View* v = b->windows_.of_window(window);
      if (!v || (v->state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)))
        return;
      // Before the window is mapped its position is not yet settled by the window manager, so it
      // is not recorded as known.
      if (!gtk_widget_get_mapped(window)) return;
      // Keeps one step of history, which on_window_state falls back to when this configure turns
      // out to belong to an enlargement.
      v->previous_normal = v->normal;
      gtk_window_get_position(GTK_WINDOW(window), &v->normal.x, &v->normal.y);
      gtk_window_get_size(GTK_WINDOW(window), &v->normal.width, &v->normal.height);
      v->normal_position_known = true;
    });
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    base::guard_os_callback("window-event", [&] {
      if (View* v = b->windows_.of_window(window)) b->close_requested(*v);
    });
    return TRUE;  // never destroyed by a close request
  }

  static void on_drag_data(WebKitWebView* view, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    base::guard_os_callback("webview-event", [&] {
      View* v = b->windows_.of_web_view(view);
      if (!v || !data) return;
      // Null when the drop carries no URI list, such as dragged text. The array is freed on
      // leaving the scope.
      g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
      if (!uris) return;
      std::vector<std::string> paths;
      for (gchar** u = uris; *u; ++u) {
        // file:// only, percent-decoded
        if (g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) paths.emplace_back(path);
      }
      // All files of a drop go out in one event. A drop of web links alone yields no paths, so
      // nothing is delivered.
      if (!paths.empty()) b->app_->deliver_drop(v->window_label, paths);
    });
    // The page still receives the drop.
  }

  // The application may refuse to end; the loop then runs on and the exit code is left unchanged.
  void run_exit_path(int code) {
    if (!app_->run_exit_path(code)) return;
    // Stored before the loop is told to quit, since run() returns it once gtk_main has come back.
    exit_code_ = code;
    gtk_main_quit();
  }

  GtkOptions options_;
  internal::MainThread main_;  // made on the main thread, as the back end is
  WebKitWebContext* context_ = nullptr;
  internal::WindowList windows_;
  App* app_ = nullptr;
  int exit_code_ = 0;
  std::optional<bool> system_dark_;  // the theme before the first set_theme
  internal::Channels channels_;
  internal::IpcScheme ipc_;
  static constexpr guint kPanelLoadFallbackMs = 1000;
  // The start-up panels' (window label, page) until main is shown or its fallback fires.
  std::vector<std::pair<std::string, std::string>> deferred_loads_;
  // Source id of the running fallback timer; 0 means none, as GLib never hands out 0 for a source.
  guint panel_fallback_ = 0;
};

}  // namespace

int run_gtk(GtkOptions options, std::function<IpcHandler(App&)> setup) {
  // Window positions, keep-above, global shortcuts and idle time need X11; on Wayland the
  // program runs under XWayland unless the user chose a back end.
  if (!std::getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 0);
  // Must follow the choice of GDK back end, which GTK reads while it starts. Unlike gtk_init, this
  // returns false when no display opens, so the program can print its own message and end with
  // code 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("ambrel-desktop: cannot open a display (is DISPLAY set?)\n", stderr);
    return 1;
  }
  // Made only after GTK has started, and on this same thread, which becomes the main thread that
  // run() loops on.
  GtkBackend backend(std::move(options));
  return backend.run(std::move(setup));
}

}  // namespace framework::gtk
