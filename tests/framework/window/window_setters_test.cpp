// The window settings an overlay over other programs needs, on the GTK back end under a real
// window manager without a compositor: on every workspace, above, out of the task bar, never
// taking the focus, clicks falling through, and only a ring along its edges shown.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "framework/gtk/gtk_backend.h"
#include "support/platform/desktop/desktop_session.h"
#include "support/wait_until.h"
#include "platform/desktop_apps/desktop_apps.h"

// GTK's and fontconfig's caches live until the process ends, which the leak checker would
// report; the desktop program's own tests switch it off the same way.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::chrono_literals;

struct Seen {
  bool found = false;
  std::vector<std::string> states;
  std::optional<bool> input_hint;
  int input_rectangles = -1;
  bool ring_edge = false, ring_middle = false;
  bool below_hit = false;
  std::optional<std::uint32_t> desktop;
};

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  std::string out = r ? std::string(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : "";
  std::free(r);
  return out;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

bool in_shape(xcb_connection_t* c, xcb_window_t w, xcb_shape_kind_t kind, int x, int y) {
  auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, kind), nullptr);
  bool hit = false;
  for (int i = 0; r && i < xcb_shape_get_rectangles_rectangles_length(r); ++i) {
    const auto& rect = xcb_shape_get_rectangles_rectangles(r)[i];
    hit = hit || (x >= rect.x && y >= rect.y && x < rect.x + rect.width && y < rect.y + rect.height);
  }
  std::free(r);
  return hit;
}

// Looks the overlay up and reads what the window manager and the X server hold for it.
Seen inspect(const std::string& display, std::int32_t below_pid) {
  Seen seen;
  auto desktop = platform::desktop_apps::Desktop::open(display);
  if (!desktop) return seen;
  std::optional<platform::desktop_apps::AppWindow> overlay;
  (void)test_support::wait_until(
      [&] {
        if (auto ws = (*desktop)->windows_of(::getpid()))
          for (const auto& w : *ws)
            if (w.title == "Overlay" && w.on_screen) overlay = w;
        return overlay.has_value();
      },
      20s);
  if (!overlay) return seen;
  seen.found = true;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // The window manager answers the shape change after the map.
  const double cx = overlay->frame.x + overlay->frame.width / 2, cy = overlay->frame.y + overlay->frame.height / 2;
  (void)test_support::wait_until(
      [&] {
        auto under = (*desktop)->window_at(cx, cy);
        seen.below_hit = under && under->pid == below_pid;
        return seen.below_hit;
      },
      20s);
  auto* state = xcb_get_property_reply(
      c, xcb_get_property(c, 0, overlay->id, intern(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr);
  if (state) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state));
    for (int i = 0; i < xcb_get_property_value_length(state) / 4; ++i) seen.states.push_back(atom_name(c, atoms[i]));
    std::ranges::sort(seen.states);
  }
  std::free(state);
  auto* on = xcb_get_property_reply(
      c, xcb_get_property(c, 0, overlay->id, intern(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  if (on && xcb_get_property_value_length(on) == 4)
    seen.desktop = *static_cast<const std::uint32_t*>(xcb_get_property_value(on));
  std::free(on);
  auto* hints = xcb_get_property_reply(
      c, xcb_get_property(c, 0, overlay->id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
  if (hints && xcb_get_property_value_length(hints) >= 8) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(hints));
    if (v[0] & 1) seen.input_hint = v[1] != 0;  // InputHint flag, then the input field
  }
  std::free(hints);
  auto* input =
      xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, overlay->id, XCB_SHAPE_SK_INPUT), nullptr);
  seen.input_rectangles = input ? xcb_shape_get_rectangles_rectangles_length(input) : -1;
  std::free(input);
  // The ring is cut at map time too; a loaded machine may show the plain rectangle first.
  (void)test_support::wait_until(
      [&] {
        seen.ring_edge = in_shape(c, overlay->id, XCB_SHAPE_SK_BOUNDING, 2, 100);
        seen.ring_middle = in_shape(c, overlay->id, XCB_SHAPE_SK_BOUNDING, 150, 100);
        return seen.ring_edge && !seen.ring_middle;
      },
      20s);
  xcb_disconnect(c);
  return seen;
}

TEST(WindowSettersTest, AnOverlayIsStickyAboveUnfocusableAndLetsClicksThrough) {
  auto& session = cu_test::DesktopSession::get();
  ASSERT_TRUE(session.ok());
  cu_test::AppProcess below({"plain", "--wmclass", "Below", "--title", "Below", "--size", "900x700"});
  ASSERT_TRUE(below.ok());
  auto desktop = platform::desktop_apps::Desktop::open(session.display());
  ASSERT_TRUE(desktop);
  auto below_windows = (*desktop)->windows_of(below.pid());
  ASSERT_TRUE(below_windows && !below_windows->empty());
  const auto below_frame = below_windows->front().frame;
  Seen seen;
  std::thread checker;
  framework::gtk::GtkOptions options;
  options.assets = [](std::string_view) {
    framework::gtk::AssetResponse r;
    r.status = 200;
    r.content_type = "text/html";
    const std::string_view page = "<!doctype html><html><body></body></html>";
    r.body.assign(page.begin(), page.end());
    return r;
  };
  const int code = framework::gtk::run_gtk(std::move(options), [&](framework::App& app) -> framework::IpcHandler {
    framework::WindowSpec spec;
    spec.label = "overlay";
    spec.title = "Overlay";
    spec.width = 300;
    spec.height = 200;
    spec.resizable = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.focus = false;
    spec.accept_focus = false;
    spec.sticky = true;
    EXPECT_TRUE(app.backend().create_window(spec));
    framework::WindowRestore over;
    over.position = framework::WindowPlacement{int(below_frame.x) + 50, int(below_frame.y) + 50, 0, 0};
    EXPECT_TRUE(app.backend().restore_window("overlay", over));
    EXPECT_TRUE(app.backend().set_ignore_cursor_events("overlay", true));
    EXPECT_TRUE(app.backend().set_edge_ring("overlay", 6));
    EXPECT_TRUE(app.show_window("overlay"));
    checker = std::thread([&, &backend = app.backend(), display = session.display(), pid = below.pid()] {
      seen = inspect(display, pid);
      backend.request_exit(0);
    });
    return [](framework::IpcInvocation&&) { return false; };
  });
  checker.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen.found) << "the overlay never showed";
  // On every workspace: the window manager keeps that as the desktop "all" (0xFFFFFFFF).
  EXPECT_EQ(seen.desktop, 0xFFFFFFFFu);
  EXPECT_EQ(seen.states, (std::vector<std::string>{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER",
                                                   "_NET_WM_STATE_SKIP_TASKBAR"}));
  EXPECT_EQ(seen.input_hint, false);
  EXPECT_EQ(seen.input_rectangles, 0);
  EXPECT_TRUE(seen.below_hit) << "the window below does not get the clicks";
  EXPECT_TRUE(seen.ring_edge);
  EXPECT_FALSE(seen.ring_middle);
}

}  // namespace
