// The running applications from the window manager's client list, each window's process from
// the X server and its application from the desktop file that starts that process; the active
// window kept from PropertyNotify on the root.
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "base/clock.h"
#include "platform/desktop_apps/desktop_apps.h"
#include "platform/desktop_apps/internal/app_identity.h"
#include "platform/desktop_apps/internal/installed_packages.h"
#include "platform/xcb/internal/xcb_connection.h"

namespace platform::desktop_apps {
namespace {

// WM_CLASS is two NUL-terminated texts: the instance, then the class.
std::pair<std::string, std::string> split_wm_class(const std::string& raw) {
  // With "xterm\0XTerm\0" the instance is "xterm" and the class "XTerm". Without a NUL, find gives
  // npos, so the whole text becomes the instance and the class stays empty.
  const std::size_t nul = raw.find('\0');
  std::string instance = raw.substr(0, nul);
  std::string klass = nul == std::string::npos ? "" : raw.substr(nul + 1);
  if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
  return {instance, klass};
}

// The left and top edges belong to the frame, the right and bottom ones do not: with x = 0 and
// width = 100, 99.5 is inside and 100 is outside. Two frames that share an edge never both hold a
// point, and an empty frame holds none.
bool contains(const Frame& f, double x, double y) {
  return x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height;
}

// Every public method takes mutex_ and the private helpers expect it to be held; std::mutex is not
// recursive, so a helper must not call a public method. A window can vanish between two requests,
// which is why replies are tested for null one by one.
class X11Desktop : public Desktop {
 public:
  X11Desktop(std::unique_ptr<xcb::Connection> conn, const std::filesystem::path& package_database)
      : x_(std::move(conn)), packages_(package_database) {
    // Property changes are asked for before refresh_active() first reads the active window, so a
    // change right after that read arrives as an event instead of being missed.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    (void)x_->check(xcb_change_window_attributes_checked(x_->get(), x_->root(), XCB_CW_EVENT_MASK, &mask),
                    "watch the root window");
    // XCB shuts the connection down when a request of an absent extension is sent, so presence is
    // tested before the version is asked.
    const auto* res = xcb_get_extension_data(x_->get(), &xcb_res_id);
    if (res && res->present) {
      // Client ids came with version 1.2.
      xcb::Reply<xcb_res_query_version_reply_t> version(
          xcb_res_query_version_reply(x_->get(), xcb_res_query_version(x_->get(), 1, 2), nullptr));
      client_ids_ =
          version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    // These are the id bits a client chooses for itself; clearing them leaves the client's
    // resource base. With a mask of 0x001fffff, window 0x03a00007 belongs to base 0x03a00000.
    id_mask_ = xcb_get_setup(x_->get())->resource_id_mask;
    // Must come after client_ids_ and id_mask_ are set, because finding the active window's pid
    // uses both.
    refresh_active();
  }

  base::Result<std::vector<RunningApp>> running_apps() override {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(auto clients, normal_clients());
    // Each process with the claims of all its windows, in the order of its first window.
    std::vector<std::pair<std::int32_t, std::vector<internal::Claim>>> processes;
    for (const auto& [w, p] : clients) {
      // Unknown owners all carry pid 0; without this test their unrelated windows would merge into
      // one entry.
      if (p <= 0) continue;
      // The linear search keeps the order of first windows, which a map keyed by pid would lose:
      // windows of pids 40, 7, 40 give 40 with two claims, then 7 with one.
      auto it = std::ranges::find_if(processes, [&](const auto& e) { return e.first == p; });
      if (it == processes.end()) it = processes.insert(processes.end(), {p, {}});
      it->second.push_back(claim_of(w));
    }
    const auto& entries = desktop_entries_.get();
    std::vector<RunningApp> out;
    for (const auto& [pid, claims] : processes) {
      // Our own process is named without looking at its windows' claims or at any desktop file.
      if (pid == ::getpid()) {
        out.push_back({kOwnBundleId, kOwnName, pid, true});
        continue;
      }
      out.push_back(internal::identify(pid, internal::read_process(pid), claims, entries, &packages_));
    }
    return out;
  }

  std::optional<std::int32_t> frontmost_pid() override {
    std::lock_guard lock(mutex_);
    drain_events();
    return active_pid_;
  }

  // Each matching window costs several round trips in read_window(); one destroyed since the list
  // was read is left out rather than failing the call.
  base::Result<std::vector<AppWindow>> windows_of(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    ASSIGN_OR_RETURN(auto clients, normal_clients());
    std::vector<AppWindow> out;
    for (const auto& [w, p] : clients) {
      if (p != pid) continue;
      if (auto window = read_window(w)) out.push_back(std::move(*window));
    }
    return out;
  }

  std::optional<AppWindow> window_at(double x, double y) override {
    std::lock_guard lock(mutex_);
    xcb::Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x_->get(), xcb_query_tree(x_->get(), x_->root()), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Children are listed bottom to top.
    for (int i = count - 1; i >= 0; --i) {
      const xcb_window_t top = children[i];
      xcb::Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(x_->get(), xcb_get_window_attributes(x_->get(), top), nullptr));
      // Viewable means that the window and all its ancestors are mapped. Input-only windows show
      // nothing, so the search goes on below them.
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
          attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
        continue;
      xcb::Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(x_->get(), xcb_get_geometry(x_->get(), top), nullptr));
      if (!geometry) continue;
      // X reports the size without the border and the position of the border's outer corner, so
      // the border counts twice: width 200 with border 2 covers 204 pixels.
      const Frame outer{double(geometry->x), double(geometry->y), double(geometry->width + 2 * geometry->border_width),
                        double(geometry->height + 2 * geometry->border_width)};
      if (!contains(outer, x, y)) continue;
      if (!takes_input_at(top, x - geometry->x, y - geometry->y)) continue;
      // `top` may be the manager's frame, so the client inside it is looked for. Menus and other
      // windows without WM_STATE at or below them stand for themselves.
      const xcb_window_t client = client_below(top, 0).value_or(top);
      if (auto window = read_window(client)) return window;
      // The window went away while it was being read; what is already known is returned, with pid
      // 0 and no title.
      return AppWindow{client, 0, {}, outer, true};
    }
    return std::nullopt;
  }

  // The lock is held through the whole wait, so other calls on this Desktop block for as long as
  // this one does.
  base::Status activate(std::uint32_t window, std::chrono::milliseconds wait) override {
    std::lock_guard lock(mutex_);
    drain_events();
    // Events were drained just above, so the kept value is current enough to skip the request.
    if (active_window_ == window) return {};
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = x_->atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // a pager's request, which window managers do not second-guess
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = active_window_;
    // The message names the target window but goes to the root, where the window manager listens
    // with the substructure masks. Success here only means that the server took the event; whether
    // the manager acts on it shows in the loop below.
    TRY(x_->check(xcb_send_event_checked(x_->get(), 0, x_->root(),
                                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                         reinterpret_cast<const char*>(&message)),
                  "activate the window"));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const int fd = xcb_get_file_descriptor(x_->get());
    // The time left is worked out anew each round, so unrelated events do not lengthen the wait:
    // with 2000 ms, a wake-up after 300 ms leaves 1700. The result of poll is not needed, since a
    // timeout ends the loop at the next check.
    while (active_window_ != window) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
      drain_events();
      // A closed socket makes poll return at once each time, so without this the loop would spin
      // until the deadline.
      if (x_->broken()) return base::fail("the X connection was lost");
    }
    if (active_window_ != window) return base::fail("the window did not become active");
    return {};
  }

 private:
  // The NORMAL windows of the client list with their pids (0 when unknown), in list order.
  base::Result<std::vector<std::pair<xcb_window_t, std::int32_t>>> normal_clients() {
    auto clients = x_->cardinals(x_->root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    if (!clients) return base::fail("the window manager lists no client windows");
    std::vector<xcb_window_t> normals;
    for (xcb_window_t w : *clients)
      if (normal(w)) normals.push_back(w);
    const auto pids = client_pids(normals);
    std::vector<std::pair<xcb_window_t, std::int32_t>> out;
    for (xcb_window_t w : normals) {
      // Windows made by one client share a base, so one map entry serves them all.
      auto it = pids.find(w & ~id_mask_);
      out.emplace_back(w, it == pids.end() ? 0 : it->second);
    }
    return out;
  }

  // The process of the X client behind each window, by the client's resource base: the server
  // knows it from the client's socket (X-Resource, local clients only). One request for all.
  std::map<std::uint32_t, std::int32_t> client_pids(const std::vector<xcb_window_t>& windows) {
    std::map<std::uint32_t, std::int32_t> out;
    // Without client ids every pid stays unknown, and running_apps() then returns an empty list.
    if (!client_ids_ || windows.empty()) return out;
    std::vector<xcb_res_client_id_spec_t> specs;
    for (xcb_window_t w : windows) specs.push_back({w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
    xcb::Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(
        x_->get(), xcb_res_query_client_ids(x_->get(), static_cast<std::uint32_t>(specs.size()), specs.data()),
        nullptr));
    if (!reply) return out;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
      // The value is read as one 32-bit number, so an entry of another kind or of a length other
      // than 4 bytes is passed over.
      if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length != 4) continue;
      const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
      // Zero and anything above 2147483647 are dropped, so the cast cannot turn negative and the
      // window counts as having no known owner.
      if (pid > 0 && pid <= std::uint32_t(INT32_MAX))
        out[it.data->spec.client & ~id_mask_] = static_cast<std::int32_t>(pid);
    }
    return out;
  }

  std::int32_t pid_of(xcb_window_t w) {
    const auto pids = client_pids({w});
    auto it = pids.find(w & ~id_mask_);
    return it == pids.end() ? 0 : it->second;
  }

  // What a window says it is.
  internal::Claim claim_of(xcb_window_t w) {
    internal::Claim c;
    std::tie(c.instance, c.klass) = split_wm_class(x_->text(w, "WM_CLASS").value_or(""));
    c.app_id = x_->text(w, "_GTK_APPLICATION_ID").value_or("");
    return c;
  }

  // No window type is a normal window, as the window manager treats it.
  bool normal(xcb_window_t w) {
    auto types = x_->cardinals(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    if (!types || types->empty()) return true;
    // Only the first type decides, as the property lists types in order of preference: a dialog
    // that names NORMAL second is not normal.
    return types->front() == x_->atom("_NET_WM_WINDOW_TYPE_NORMAL");
  }

  std::optional<AppWindow> read_window(xcb_window_t w) {
    xcb::Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x_->get(), xcb_get_geometry(x_->get(), w), nullptr));
    if (!geometry) return std::nullopt;
    // Geometry gives a position relative to the parent, often the manager's frame, so the window's
    // own origin is translated to the root: a client at (4, 28) in a borderless frame at (100, 50)
    // lies at (104, 78).
    xcb::Reply<xcb_translate_coordinates_reply_t> at(
        xcb_translate_coordinates_reply(x_->get(), xcb_translate_coordinates(x_->get(), w, x_->root(), 0, 0), nullptr));
    if (!at) return std::nullopt;
    AppWindow out;
    out.id = w;
    out.pid = pid_of(w);
    auto title = x_->text(w, "_NET_WM_NAME");
    // An empty _NET_WM_NAME counts as missing too.
    if (!title || title->empty()) title = x_->text(w, "WM_NAME");
    out.title = title.value_or("");
    out.frame = {double(at->dst_x), double(at->dst_y), double(geometry->width), double(geometry->height)};
    xcb::Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x_->get(), xcb_get_window_attributes(x_->get(), w), nullptr));
    bool hidden = false;
    if (auto states = x_->cardinals(w, "_NET_WM_STATE", XCB_ATOM_ATOM))
      hidden = std::ranges::find(*states, x_->atom("_NET_WM_STATE_HIDDEN")) != states->end();
    // Both tests are needed, because a manager may keep a minimised window mapped and mark it only
    // as hidden. Without attributes the window counts as off screen.
    out.on_screen = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
    return out;
  }

  // The client window (the one with WM_STATE) at or below `w`, as a frame holds it.
  std::optional<xcb_window_t> client_below(xcb_window_t w, int depth) {
    if (x_->property(w, x_->atom("WM_STATE"), 0, 8)) return w;
    // Bounds the recursion: starting from depth 0, windows down to depth 5 are tested for
    // WM_STATE, but the children of those at depth 5 are not.
    if (depth > 4) return std::nullopt;
    xcb::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x_->get(), xcb_query_tree(x_->get(), w), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = count - 1; i >= 0; --i)
      if (auto found = client_below(children[i], depth + 1)) return found;
    return std::nullopt;
  }

  // Whether the window's input shape holds the point (relative to the window's origin); a
  // window with an empty input shape lets the pointer through to what lies below.
  bool takes_input_at(xcb_window_t w, double x, double y) {
    xcb::Reply<xcb_shape_get_rectangles_reply_t> shape(
        xcb_shape_get_rectangles_reply(x_->get(), xcb_shape_get_rectangles(x_->get(), w, XCB_SHAPE_SK_INPUT), nullptr));
    // No answer about the shape counts as taking input, which leaves the caller's rectangle test
    // to decide.
    if (!shape) return true;
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(shape.get());
    const int n = xcb_shape_get_rectangles_rectangles_length(shape.get());
    for (int i = 0; i < n; ++i)
      if (x >= r[i].x && y >= r[i].y && x < r[i].x + r[i].width && y < r[i].y + r[i].height) return true;
    return false;
  }

  void refresh_active() {
    auto active = x_->cardinal(x_->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    active_window_ = active.value_or(0);
    // Cleared first, so that the previous window's pid does not remain when the new one's owner is
    // unknown.
    active_pid_.reset();
    if (active_window_) {
      if (const auto pid = pid_of(active_window_); pid > 0) active_pid_ = pid;
    }
  }

  // Takes what is queued without waiting. The event does not carry the new value, so a burst of
  // changes is folded into one read of the property after the loop.
  void drain_events() {
    bool changed = false;
    const xcb_atom_t active = x_->atom("_NET_ACTIVE_WINDOW");
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(x_->get())}) {
      // The top bit marks events sent by another client and is masked off before the type is
      // compared.
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
      if (notify->window == x_->root() && notify->atom == active) changed = true;
    }
    if (changed) refresh_active();
  }

  std::mutex mutex_;  // the connection and everything below
  std::unique_ptr<xcb::Connection> x_;
  internal::DesktopEntries desktop_entries_;
  internal::InstalledPackages packages_;
  bool client_ids_ = false;  // the server tells each client's process
  std::uint32_t id_mask_ = 0;
  // Zero when no window is active; refresh_active() sets it together with active_pid_, so the two
  // describe the same moment.
  xcb_window_t active_window_ = 0;
  std::optional<std::int32_t> active_pid_;
};

}  // namespace

// A failed connection is returned as the error. On success the constructor has already read the
// active window, so frontmost_pid() can answer before any event arrives.
base::Result<std::shared_ptr<Desktop>> Desktop::open(const std::string& display_name,
                                                     const std::filesystem::path& package_database) {
  ASSIGN_OR_RETURN(auto conn, xcb::Connection::open(display_name));
  return std::shared_ptr<Desktop>(std::make_shared<X11Desktop>(std::move(conn), package_database));
}

}  // namespace platform::desktop_apps
