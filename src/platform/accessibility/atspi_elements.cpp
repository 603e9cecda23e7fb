// Other applications' controls over the accessibility bus, on D-Bus connections of our own that
// no main loop dispatches. (libatspi shares its connection with the toolkit's own bridge, whose
// main loop took replies our threads were waiting for, so that calls waited out their time-out
// and walks came back empty.) An application's whole tree comes in one call of its cache
// (org.a11y.atspi.Cache.GetItems, on its own peer-to-peer bus); what the cache does not hold is
// asked for in batches of calls sent together, so a walk costs a few round trips, not one per
// element and property.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/elements.h"

namespace platform::accessibility {
namespace {

// Applies to each call by itself. The calls of a batch wait side by side, so 50 of them to a
// silent application cost about 0.8 s together, where 50 single calls would take 40 s.
constexpr int kTimeoutMs = 800;
// Bounds the elements a focus search looks at, so a huge tree, or one whose links form a loop,
// still ends the search.
constexpr std::size_t kFocusSearchLimit = 5000;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

// Releases the one reference a Variant owns. unique_ptr does not run its deleter on null, so a
// failed call can be held as an empty Variant.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// `multi_line` for text controls, `editable` for combo boxes (one the user types into is a
// combo box, a list to choose from a pop-up button).
std::string role_name(std::uint32_t role, bool multi_line, bool editable) {
  // A role without a case gives an empty name, and so does the 0 that remains when the role could
  // not be read.
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: return multi_line ? "AXTextArea" : "AXTextField";
    // Named like any other text field; that it holds a password is told by secure().
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return editable ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_MENU: return "AXMenuItem";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_PAGE_TAB: return "AXTab";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_COLOR_CHOOSER: return "AXColorWell";
    case ATSPI_ROLE_DATE_EDITOR: return "AXDateField";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW: return "AXWindow";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION: return "AXGroup";
    case ATSPI_ROLE_LIST: return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    default: return "";
  }
}

// For these roles the displayed text is preferred to the accessible name when a label is chosen.
bool text_first(std::uint32_t role) {
  return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION ||
         role == ATSPI_ROLE_HEADING;
}

// Text made only of white space counts as missing, so the search for a label moves on to the next
// source.
bool usable(const std::string& text) { return !base::trim_unicode_white_space(text).empty(); }

// Shortest decimal form: whole numbers without a fraction.
std::string number_text(double v) {
  if (!std::isfinite(v)) return {};
  // A value equal to its own truncation is whole: 3.0 prints as "3", while 0.25 goes on to
  // to_chars and prints as "0.25".
  if (v == std::trunc(v)) {
    const double clamped = std::clamp(v, -9.2233720368547758e18, 9.2233720368547758e18);
    return std::to_string(static_cast<std::int64_t>(clamped));
  }
  char buffer[64];
  // Fixed form avoids exponents but can be long: 1e-100 needs more than 64 characters, so to_chars
  // reports an error and the result is empty.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

// An AT-SPI state set: two 32-bit words of bits.
struct States {
  std::uint32_t words[2] = {0, 0};
  bool has(AtspiStateType s) const {
    const auto bit = static_cast<unsigned>(s);
    // State 35 sits in word 35 / 32 = 1 at bit 35 % 32 = 3. The bound is tested first because a
    // state of 64 or more would index past the two words.
    return bit < 64 && (words[bit / 32] >> (bit % 32) & 1u) != 0;
  }
};

States states_of(GVariant* au) {
  States out;
  GVariantIter it;
  g_variant_iter_init(&it, au);
  guint32 word = 0;
  // An array shorter than two words leaves the rest at zero, and words after the second are
  // ignored.
  for (int i = 0; i < 2 && g_variant_iter_next(&it, "u", &word); ++i) out.words[i] = word;
  return out;
}

// One object on the bus, and what an application's cache says of it.
struct Node {
  std::string bus_name, path;
  std::string parent_path;  // the parent's path, when it is of the same application
  std::int32_t index = 0;
  // The number the application reports, not the number cached: children() relies on the cache only
  // when the two agree. live_node leaves this field, index and parent_path at their defaults.
  std::int32_t child_count = 0;
  std::set<std::string> interfaces;
  std::string name, description;
  std::uint32_t role = 0;
  States states;
  bool has(const char* iface) const { return interfaces.contains(iface); }
};

// One connection over which an application is asked: its own peer-to-peer bus, or the
// accessibility bus with its name as the destination.
struct Link {
  GDBusConnection* connection = nullptr;  // one reference of ours
  std::string destination;                // empty on a peer-to-peer bus
  std::string bus_name;                   // the application's name on the accessibility bus
  // Only a peer-to-peer link is asked for a whole cache; see tree_of.
  bool peer = false;
  Link() = default;
  // A copy would share the single reference, and the two destructors would release it twice.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (connection) g_object_unref(connection);
  }
  // A peer-to-peer connection has no bus daemon that routes by name, so its calls carry no
  // destination.
  const char* dest() const { return destination.empty() ? nullptr : destination.c_str(); }
};
using LinkPtr = std::shared_ptr<const Link>;

// One call of a batch.
struct Call {
  std::string path;
  const char* iface;
  const char* method;
  // Sending consumes the floating reference, so a Call can be sent once only.
  GVariant* args;  // floating or null
  // An answer of another type is turned into a failed call by GDBus, which is why the readers
  // unpack without checking the outer type again.
  const GVariantType* reply;
};

// What one call in flight needs to deliver its answer. Both pointers lead into locals of call_all,
// which therefore must not return before every callback has run. call_done deletes the object.
struct Pending {
  std::size_t* left;
  Variant* out;
};

void call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  // The finish call gives a full reference or null. Either way the slot is set and the counter
  // goes down; if a failure skipped the decrement, call_all would wait for ever.
  pending->out->reset(v);
  --*pending->left;
  delete pending;
}

// The calls sent together and their answers in order (null for each that failed): the
// application answers one after the other without a round trip between them. The answers come
// to a main context of this thread only.
std::vector<Variant> call_all(const Link& link, std::vector<Call> calls) {
  // Sized once and not grown while calls are in flight, because each Pending points at its own
  // element.
  std::vector<Variant> out(calls.size());
  if (calls.empty()) return out;
  GMainContext* context = g_main_context_new();
  // GDBus delivers a callback to the context that was the thread's default when the call began, so
  // the push must come before the sends. The callbacks then run inside the iteration below, on
  // this thread, and `left` needs no lock.
  g_main_context_push_thread_default(context);
  std::size_t left = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& c = calls[i];
    g_dbus_connection_call(link.connection, link.dest(), c.path.c_str(), c.iface, c.method, c.args, c.reply,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, call_done,
                           new Pending{&left, &out[i]});
  }
  while (left > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

Variant call_one(const Link& link, const std::string& path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply) {
  // The flag keeps the bus from starting a service for a name that has gone. A null result covers
  // an error answer, a time-out and an answer of the wrong type.
  return Variant(g_dbus_connection_call_sync(link.connection, link.dest(), path.c_str(), iface, method, args, reply,
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, nullptr));
}

Call property(const std::string& path, const char* iface, const char* name) {
  // Get wraps the property's value in a variant, so the answer has to go through unboxed before
  // its type can be tested.
  return {path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)")};
}

// The value inside a Properties.Get answer.
Variant unboxed(const Variant& reply) {
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  // "v" yields a new reference to the inner value. The returned Variant takes it over, so it may
  // outlive the reply.
  g_variant_get(reply.get(), "(v)", &inner);
  return Variant(inner);
}

std::string string_of(const Variant& v) {
  // A property can hold any type, and g_variant_get_string accepts only string types. An answer of
  // another type reads as empty.
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(v.get(), nullptr);
}

// An answer of one string: "(s)".
std::string first_string(const Variant& reply) {
  if (!reply) return {};
  const gchar* s = nullptr;
  g_variant_get(reply.get(), "(&s)", &s);
  return s ? s : "";
}

std::optional<Frame> extents_of(const Variant& reply) {
  if (!reply) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
  // The integers become doubles so they can be compared directly with the caller's frame and
  // point.
  return Frame{double(x), double(y), double(w), double(h)};
}

Call extents_call(const std::string& path) {
  // Screen coordinates, since window_of compares these frames with a window's position and
  // element_at compares them with a point on the screen.
  return {path, kComponent, "GetExtents", g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)),
          G_VARIANT_TYPE("((iiii))")};
}

Call text_call(const std::string& path) {
  // An end offset of -1 means the end of the text, so the whole content comes back without its
  // length being asked first.
  return {path, kText, "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)")};
}

std::string placeholder_of(const Variant& reply) {
  if (!reply) return {};
  g_autoptr(GVariant) map = g_variant_get_child_value(reply.get(), 0);
  const gchar* value = nullptr;
  // "&s" points into the map. The string to return is built before the map is released at the end
  // of the scope.
  if (g_variant_lookup(map, "placeholder-text", "&s", &value) && value) return value;
  return {};
}

class Client;

// Reads one element would answer, taken in a walk; each is answered from here once, and later
// reads go to the bus again, so a kept element stays current.
struct Prefetched {
  std::optional<std::string> role, label;
  // The outer optional says whether a walk took this read, the inner one whether the element has a
  // value. For a password field the outer is set and the inner empty, so value() answers "none"
  // without asking the bus.
  std::optional<std::optional<std::string>> value;
  std::optional<bool> secure, focused;
  std::optional<std::optional<Frame>> frame;
};

// An application's cache: its nodes by path, and each one's children in order.
struct Tree {
  std::map<std::string, Node> nodes;
  // Each list holds only paths that are keys of `nodes`, so nodes.at() on them cannot throw. The
  // parent used as the key may itself be absent from `nodes`.
  std::map<std::string, std::vector<std::string>> children;
};

// A handle on one object: its path, the link to ask it over and the client that makes its
// children. Each of role, label, value, secure, focused and frame first takes what a walk left for
// it and asks the application only when that is gone. Shared ownership keeps the link and client
// alive as long as an element is held.
class AtspiElement final : public Element {
 public:
  AtspiElement(std::shared_ptr<Client> client, LinkPtr link, std::string path)
      : client_(std::move(client)), link_(std::move(link)), path_(std::move(path)) {}

  const Link& link() const { return *link_; }
  const std::string& path() const { return path_; }

  std::string role() const override;
  std::string label() const override;
  std::optional<std::string> value() const override;
  bool secure() const override;
  bool focused() const override;
  std::optional<Frame> frame() const override;
  std::vector<ElementPtr> children() const override;
  bool focus() override;
  bool perform(ElementAction action) override;
  bool replace_selection(std::string_view text) override;

  // What a walk of `tree` takes for this element, and the tree its children come from once.
  void prefetch(Prefetched p, std::shared_ptr<const Tree> tree) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was still unread from an earlier walk, tree included.
    prefetched_ = std::move(p);
    tree_ = std::move(tree);
  }

 private:
  template <class T>
  std::optional<T> take(std::optional<T> Prefetched::*field) const {
    std::lock_guard lock(mutex_);
    // Taking and clearing happen in one step, so of two threads only one gets the stored answer
    // and the other asks the bus. The lock is released before such a call, which may block until
    // its time-out.
    return std::exchange(prefetched_.*field, std::nullopt);
  }
  Node live_node() const;

  std::shared_ptr<Client> client_;
  LinkPtr link_;
  std::string path_;
  mutable std::mutex mutex_;  // guards what follows
  // Mutable because the const getters use up what is stored here.
  mutable Prefetched prefetched_;
  mutable std::shared_ptr<const Tree> tree_;
};

// The accessibility bus and the links to its applications.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes over the caller's reference to `bus`, which the destructor drops. Links that fall back
  // to this connection hold references of their own.
  explicit Client(GDBusConnection* bus) : bus_(bus) {}
  ~Client() { g_object_unref(bus_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process behind a name on the bus, as the bus knows it.
  std::optional<std::int32_t> pid_of(const std::string& bus_name) {
    g_autoptr(GVariant) r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    // No answer, for example because the name has left the bus, gives no process id. It then
    // equals no pid in application_of and fails the ownership check in peer_of.
    if (!r) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    return static_cast<std::int32_t>(pid);
  }

  // The registered applications' names on the bus.
  std::vector<std::string> applications() {
    g_autoptr(GVariant) r =
        g_dbus_connection_call_sync(bus_, "org.a11y.atspi.Registry", kRoot, kAccessible, "GetChildren", nullptr,
                                    G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    std::vector<std::string> out;
    // A registry that does not answer looks like one with no applications. The paths in the answer
    // are dropped, since application_of addresses each application at kRoot.
    if (!r) return out;
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &name, &path)) out.emplace_back(name);
    return out;
  }

  // The link to an application: its peer-to-peer bus when it offers one that its own process
  // serves, else the accessibility bus.
  LinkPtr link(const std::string& bus_name) {
    {
      std::lock_guard lock(mutex_);
      // A link whose connection has closed is not handed out again; a new one is made below and
      // replaces it in the map.
      if (auto it = links_.find(bus_name); it != links_.end() && !g_dbus_connection_is_closed(it->second->connection))
        return it->second;
    }
    // Made without the lock, because peer_of makes blocking calls. Two threads may each build a
    // link for the same name: the later one stays in the map, and the other lives on with the
    // elements that hold it.
    auto made = std::make_shared<Link>();
    made->bus_name = bus_name;
    if (GDBusConnection* peer = peer_of(bus_name)) {
      made->connection = peer;
      made->peer = true;
    } else {
      // ~Link releases one reference in either case. A peer connection arrives with its own, while
      // the shared bus connection needs an extra one here.
      made->connection = G_DBUS_CONNECTION(g_object_ref(bus_));
      made->destination = bus_name;
    }
    std::lock_guard lock(mutex_);
    links_[bus_name] = made;
    return made;
  }

  std::shared_ptr<AtspiElement> element(const std::string& bus_name, const std::string& path) {
    // shared_from_this requires the client to be owned by a shared_ptr already, as open()
    // arranges.
    return std::make_shared<AtspiElement>(shared_from_this(), link(bus_name), path);
  }

  // The application's cache; none where it offers none (no peer-to-peer bus).
  std::shared_ptr<Tree> tree_of(const Link& link) {
    if (!link.peer) return nullptr;
    auto reply = call_one(link, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", nullptr,
                          G_VARIANT_TYPE("(a((so)(so)(so)iiassusau))"));
    // Null here means "ask element by element": the callers treat a failed GetItems just like a
    // missing peer-to-peer bus.
    if (!reply) return nullptr;
    auto tree = std::make_shared<Tree>();
    g_autoptr(GVariant) items = g_variant_get_child_value(reply.get(), 0);
    const gsize n = g_variant_n_children(items);
    for (gsize i = 0; i < n; ++i) {
      g_autoptr(GVariant) item = g_variant_get_child_value(items, i);
      const gchar *bus = nullptr, *path = nullptr, *app_bus = nullptr, *app_path = nullptr, *parent_bus = nullptr,
                  *parent_path = nullptr, *name = nullptr, *description = nullptr;
      gint32 index = 0, count = 0;
      guint32 role = 0;
      GVariantIter* ifaces = nullptr;
      GVariant* states = nullptr;
      // The "&" strings are borrowed from `item` and copied into the node before it is released.
      // "as" creates an iterator and "@au" a new reference, and both have to be freed by hand
      // below.
      g_variant_get(item, "((&s&o)(&s&o)(&s&o)iias&su&s@au)", &bus, &path, &app_bus, &app_path, &parent_bus,
                    &parent_path, &index, &count, &ifaces, &name, &role, &description, &states);
      Node node;
      node.bus_name = link.bus_name;
      node.path = path;
      // A parent with another bus name leaves parent_path empty, so the node is kept but listed
      // under no parent in this tree.
      if (parent_bus && std::string_view(parent_bus) == bus) node.parent_path = parent_path;
      node.index = index;
      node.child_count = count;
      const gchar* iface = nullptr;
      while (g_variant_iter_next(ifaces, "&s", &iface)) node.interfaces.insert(iface);
      g_variant_iter_free(ifaces);
      node.name = name;
      node.description = description;
      node.role = role;
      node.states = states_of(states);
      g_variant_unref(states);
      // If the cache lists a path twice, the later item replaces the earlier one.
      tree->nodes[node.path] = std::move(node);
    }
    // Grouped in a second pass over the map, where each path occurs once, so a path listed twice
    // cannot become two children.
    for (const auto& [path, node] : tree->nodes)
      if (!node.parent_path.empty()) tree->children[node.parent_path].push_back(path);
    // The map yields paths in text order, not in the order on screen: "/10" with index 1 comes
    // before "/9" with index 0, and sorting by index puts "/9" first.
    for (auto& [parent, kids] : tree->children)
      std::ranges::sort(kids, {}, [&](const std::string& p) { return tree->nodes.at(p).index; });
    return tree;
  }

 private:
  GDBusConnection* peer_of(const std::string& bus_name) {
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(bus_, bus_name.c_str(), kRoot, "org.a11y.atspi.Application",
                                                        "GetApplicationBusAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, nullptr);
    if (!r) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    // An empty address means that the application offers no bus of its own; link() then uses the
    // accessibility bus.
    if (!address || !*address) return nullptr;
    // No message-bus flag: nobody at the other end of a peer-to-peer connection would answer a
    // Hello.
    GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, nullptr);
    if (!peer) return nullptr;
    // The address is the application's word: only its own process may answer for it.
    const auto owner = pid_of(bus_name);
    // Stays -1 when the stream is not a socket or gives no credentials. That matches no real
    // process id, so an unproven peer is turned down.
    pid_t served_by = -1;
    if (GIOStream* stream = g_dbus_connection_get_stream(peer); G_IS_SOCKET_CONNECTION(stream)) {
      GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
      if (g_autoptr(GCredentials) credentials = g_socket_get_credentials(socket, nullptr))
        served_by = g_credentials_get_unix_pid(credentials, nullptr);
    }
    if (!owner || served_by != *owner) {
      // Closed and released here because no Link has taken it over yet. The caller gets null and
      // goes through the accessibility bus instead.
      g_dbus_connection_close_sync(peer, nullptr, nullptr);
      g_object_unref(peer);
      return nullptr;
    }
    return peer;
  }

  GDBusConnection* bus_;
  std::mutex mutex_;  // guards links_
  std::map<std::string, LinkPtr> links_;
};

// Everything a walk reads of these nodes, in one batch: their frames, and the texts and values
// the cache does not hold. Element i gets node i's reads.
void prefetch_all(const Link& link, const std::vector<const Node*>& nodes,
                  const std::vector<std::shared_ptr<AtspiElement>>& elements, const std::shared_ptr<const Tree>& tree) {
  std::vector<Call> calls;
  struct Slots {
    // Positions in the batch, empty where no call was made. If node 0 asks for frame and text and
    // node 1 for its frame only, the answers are 0, 1 and 2, and slots[1].frame is 2.
    std::optional<std::size_t> frame, text, value, attributes;
  };
  std::vector<Slots> slots(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = *nodes[i];
    auto add = [&](Call c) {
      calls.push_back(std::move(c));
      return calls.size() - 1;
    };
    if (n.has(kComponent)) slots[i].frame = add(extents_call(n.path));
    // The text of a password field is not even requested, so it does not enter this process
    // through a walk.
    if (n.has(kText) && n.role != ATSPI_ROLE_PASSWORD_TEXT) slots[i].text = add(text_call(n.path));
    if (n.has(kValue)) slots[i].value = add(property(n.path, kValue, "CurrentValue"));
    // The attributes serve only for the placeholder, the last source of a label, so the call is
    // saved whenever the name or description will do.
    if (!usable(n.name) && !usable(n.description))
      slots[i].attributes = add({n.path, kAccessible, "GetAttributes", nullptr, G_VARIANT_TYPE("(a{ss})")});
  }
  const auto answers = call_all(link, std::move(calls));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = *nodes[i];
    const Slots& s = slots[i];
    Prefetched p;
    bool editable_combo = n.states.has(ATSPI_STATE_EDITABLE);
    if (n.role == ATSPI_ROLE_COMBO_BOX && !editable_combo && tree) {
      // GTK marks neither kind editable: a combo box one can type into holds a text control.
      if (auto kids = tree->children.find(n.path); kids != tree->children.end())
        editable_combo = std::ranges::any_of(kids->second, [&](const std::string& k) {
          const auto r = tree->nodes.at(k).role;
          return r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY;
        });
    }
    const bool text_control = n.role == ATSPI_ROLE_TEXT || n.role == ATSPI_ROLE_ENTRY;
    p.role = role_name(n.role, text_control && n.states.has(ATSPI_STATE_MULTI_LINE), editable_combo);
    p.secure = n.role == ATSPI_ROLE_PASSWORD_TEXT;
    p.focused = n.states.has(ATSPI_STATE_FOCUSED);
    // The expression has type optional<Frame>, so the stored outer optional is set even when there
    // is no frame, and frame() then answers without another call.
    p.frame = s.frame ? extents_of(answers[*s.frame]) : std::nullopt;
    std::optional<std::string> text;
    // A failed text call leaves `text` unset, so the value below can still come from the Value
    // interface. An empty text that was read does count as the value.
    if (s.text && answers[*s.text]) text = first_string(answers[*s.text]);
    std::string label;
    // The sources are tried in the order AtspiElement::label() uses: text for label-like roles,
    // then name, description and placeholder. The two must agree, or an element's label would
    // change between its first and second read.
    if (text_first(n.role) && text && usable(*text)) {
      label = *text;
    } else if (usable(n.name)) {
      label = n.name;
    } else if (usable(n.description)) {
      label = n.description;
    } else if (s.attributes) {
      if (auto placeholder = placeholder_of(answers[*s.attributes]); usable(placeholder)) label = placeholder;
    }
    // Stored even when empty, so that an element without a label is not asked again on its first
    // read.
    p.label = label;
    if (*p.secure) {
      // An empty optional<string> sets the outer optional. Assigning a bare nullopt would clear it
      // and send value() to the bus.
      p.value = std::optional<std::string>();
    } else if (text) {
      p.value = text;
    } else if (s.value) {
      auto v = unboxed(answers[*s.value]);
      p.value = v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)
                    ? std::optional<std::string>(number_text(g_variant_get_double(v.get())))
                    : std::nullopt;
    } else {
      p.value = std::optional<std::string>();
    }
    // Each element also gets the tree, which lets its own children() carry on from the cache one
    // level further down.
    elements[i]->prefetch(std::move(p), tree);
  }
}

Node AtspiElement::live_node() const {
  Node n;
  n.bus_name = link_->bus_name;
  n.path = path_;
  // Five reads in one batch, used below by position. Each is evaluated by itself: a failed one
  // leaves its field empty or zero and does not spoil the others.
  auto answers = call_all(*link_, {{path_, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)")},
                                   {path_, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)")},
                                   {path_, kAccessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)")},
                                   property(path_, kAccessible, "Name"),
                                   property(path_, kAccessible, "Description")});
  if (answers[0]) g_variant_get(answers[0].get(), "(u)", &n.role);
  if (answers[1]) {
    g_autoptr(GVariant) au = g_variant_get_child_value(answers[1].get(), 0);
    n.states = states_of(au);
  }
  if (answers[2]) {
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(answers[2].get(), "(as)", &it);
    const gchar* iface = nullptr;
    while (g_variant_iter_next(it, "&s", &iface)) n.interfaces.insert(iface);
  }
  n.name = string_of(unboxed(answers[3]));
  n.description = string_of(unboxed(answers[4]));
  return n;
}

std::string AtspiElement::role() const {
  if (auto p = take(&Prefetched::role)) return *p;
  const Node n = live_node();
  const bool text = n.role == ATSPI_ROLE_TEXT || n.role == ATSPI_ROLE_ENTRY;
  bool editable = n.states.has(ATSPI_STATE_EDITABLE);
  // Looked into only when the state leaves it open, because children() asks the application and
  // also uses up any tree this element still holds.
  if (n.role == ATSPI_ROLE_COMBO_BOX && !editable)
    for (const auto& child : children()) {
      // The cast holds because children() creates nothing but AtspiElement objects.
      const auto* c = static_cast<const AtspiElement*>(child.get());
      auto r = call_one(c->link(), c->path(), kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
      guint32 role = 0;
      if (r) g_variant_get(r.get(), "(u)", &role);
      if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY) editable = true;
    }
  return role_name(n.role, text && n.states.has(ATSPI_STATE_MULTI_LINE), editable);
}

std::string AtspiElement::label() const {
  if (auto p = take(&Prefetched::label)) return *p;
  const Node n = live_node();
  // An empty or failed text read falls through to the name, as in prefetch_all.
  if (text_first(n.role) && n.has(kText))
    if (auto t = first_string(
            call_one(*link_, path_, kText, "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)")));
        usable(t))
      return t;
  if (usable(n.name)) return n.name;
  if (usable(n.description)) return n.description;
  auto attributes = call_one(*link_, path_, kAccessible, "GetAttributes", nullptr, G_VARIANT_TYPE("(a{ss})"));
  if (auto placeholder = placeholder_of(attributes); usable(placeholder)) return placeholder;
  return {};
}

std::optional<std::string> AtspiElement::value() const {
  if (auto p = take(&Prefetched::value)) return *p;
  const Node n = live_node();
  // Returns before any text is requested, so a password field's content is not fetched on a live
  // read either.
  if (n.role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;
  // Text goes before the numeric value. A control with both interfaces reports its text, and the
  // number is read only if the text call fails.
  if (n.has(kText))
    if (auto r = call_one(*link_, path_, kText, "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)")))
      return first_string(r);
  if (n.has(kValue)) {
    auto v = unboxed(call_one(*link_, path_, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kValue, "CurrentValue"), G_VARIANT_TYPE("(v)")));
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return number_text(g_variant_get_double(v.get()));
  }
  return std::nullopt;
}

bool AtspiElement::secure() const {
  if (auto p = take(&Prefetched::secure)) return *p;
  auto r = call_one(*link_, path_, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  guint32 role = 0;
  if (r) g_variant_get(r.get(), "(u)", &role);
  return r && role == ATSPI_ROLE_PASSWORD_TEXT;
}

bool AtspiElement::focused() const {
  if (auto p = take(&Prefetched::focused)) return *p;
  auto r = call_one(*link_, path_, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
  // Without an answer the element counts as not focused.
  if (!r) return false;
  g_autoptr(GVariant) au = g_variant_get_child_value(r.get(), 0);
  return states_of(au).has(ATSPI_STATE_FOCUSED);
}

std::optional<Frame> AtspiElement::frame() const {
  if (auto p = take(&Prefetched::frame)) return *p;
  return extents_of(call_one(*link_, path_, kComponent, "GetExtents",
                             g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), G_VARIANT_TYPE("((iiii))")));
}

std::vector<ElementPtr> AtspiElement::children() const {
  std::shared_ptr<const Tree> tree;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and used once. A later call on the same element asks the
    // application again and so sees children added or removed since the walk.
    tree = std::exchange(tree_, nullptr);
  }
  std::vector<std::shared_ptr<AtspiElement>> kids;
  const Node* self = nullptr;
  const std::vector<std::string>* cached = nullptr;
  if (tree) {
    // Pointers into the tree's maps stay valid below, because `tree` is const and held until the
    // function returns.
    if (auto it = tree->nodes.find(path_); it != tree->nodes.end()) self = &it->second;
    if (auto it = tree->children.find(path_); it != tree->children.end()) cached = &it->second;
  }
  // A cached count of zero settles the matter without a call. An element missing from the cache
  // has no count and goes on to the live branch.
  if (self && self->child_count == 0) return {};
  // The cache holds all of them, or the application keeps some to itself (a list that manages
  // its rows, say): then they are asked for.
  if (self && cached && std::int32_t(cached->size()) == self->child_count) {
    // Built side by side with `kids`, since prefetch_all gives element i the reads of node i.
    std::vector<const Node*> nodes;
    for (const auto& p : *cached) {
      kids.push_back(client_->element(link_->bus_name, p));
      nodes.push_back(&tree->nodes.at(p));
    }
    // One batch covers all the children, and each receives the tree, so a walk of a cached
    // application costs about one round trip per parent.
    prefetch_all(*link_, nodes, kids, tree);
  } else {
    auto r = call_one(*link_, path_, kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
    // A failed call is reported as no children.
    if (!r) return {};
    g_autoptr(GVariantIter) it = nullptr;
    g_variant_get(r.get(), "(a(so))", &it);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &bus, &path)) kids.push_back(client_->element(bus, path));
    // Their frames together, as a walk needs them all.
    std::vector<Call> calls;
    for (const auto& k : kids) calls.push_back(extents_call(k->path()));
    // A batch travels over one link, so the children must all share it. Comparing addresses is
    // enough, as link() returns the same object for a name while its connection is open. Children
    // on different links are left to fetch their frames one by one.
    if (!kids.empty() && std::ranges::all_of(kids, [&](const auto& k) { return &k->link() == &kids[0]->link(); })) {
      auto answers = call_all(kids[0]->link(), std::move(calls));
      for (std::size_t i = 0; i < kids.size(); ++i) {
        Prefetched p;
        p.frame = extents_of(answers[i]);
        // Only the frame is filled in; role, label and the rest still go to the application.
        // Without a tree, the children of these elements are asked for live too.
        kids[i]->prefetch(std::move(p), nullptr);
      }
    }
  }
  return {kids.begin(), kids.end()};
}

bool AtspiElement::focus() {
  auto r = call_one(*link_, path_, kComponent, "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"));
  gboolean ok = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &ok);
  // Stays FALSE when the call itself failed, so "no answer" and "refused" look the same to the
  // caller.
  return ok;
}

bool AtspiElement::perform(ElementAction action) {
  auto count = unboxed(call_one(*link_, path_, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kAction, "NActions"), G_VARIANT_TYPE("(v)")));
  // The type is checked before the count is read as an int32; an element without the Action
  // interface ends here.
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return false;
  // The names that do not change with the language (GetActions gives the translated ones).
  std::vector<Call> calls;
  for (gint32 i = 0; i < g_variant_get_int32(count.get()); ++i)
    calls.push_back({path_, kAction, "GetName", g_variant_new("(i)", i), G_VARIANT_TYPE("(s)")});
  const auto names = call_all(*link_, std::move(calls));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name that could not be read becomes an empty string and matches nothing, while its
    // position still counts. So `i` remains the right index for DoAction.
    const std::string n = first_string(names[i]);
    // Toolkits name the same action differently, hence the alternatives. With the names "focus"
    // and "click", a press skips index 0 and performs index 1.
    const bool wanted = action == ElementAction::kPress ? (n == "click" || n == "press" || n == "activate")
                                                        : (n == "showMenu" || n == "show menu" || n == "menu");
    if (!wanted) continue;
    auto done = call_one(*link_, path_, kAction, "DoAction", g_variant_new("(i)", gint32(i)), G_VARIANT_TYPE("(b)"));
    gboolean ok = FALSE;
    if (done) g_variant_get(done.get(), "(b)", &ok);
    // A refused action does not end the search: a later one with a matching name is tried as well.
    if (ok) return true;
  }
  return false;
}

bool AtspiElement::replace_selection(std::string_view text) {
  auto ifaces = call_one(*link_, path_, kAccessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)"));
  if (!ifaces) return false;
  g_autoptr(GVariant) list = g_variant_get_child_value(ifaces.get(), 0);
  // The array is ours to free, but its strings belong to `list`, which must outlive the loop
  // below.
  g_autofree const gchar** names = g_variant_get_strv(list, nullptr);
  bool editable = false, has_text = false;
  for (const gchar** n = names; n && *n; ++n) {
    editable = editable || std::string_view(*n) == kEditableText;
    has_text = has_text || std::string_view(*n) == kText;
  }
  // Checked before anything is changed: without EditableText neither the deletion nor the
  // insertion could work.
  if (!editable) return false;
  // Where the new text goes, as a character offset. It stays 0 when the element has no Text
  // interface or does not tell its caret.
  gint32 at = 0;
  if (has_text) {
    auto answers = call_all(*link_, {property(path_, kText, "CaretOffset"),
                                     property(path_, kText, "CharacterCount"),
                                     {path_, kText, "GetNSelections", nullptr, G_VARIANT_TYPE("(i)")}});
    auto caret = unboxed(answers[0]);
    auto count = unboxed(answers[1]);
    if (caret && g_variant_is_of_type(caret.get(), G_VARIANT_TYPE_INT32)) at = g_variant_get_int32(caret.get());
    // A negative caret means that no position is known, so the text is appended at the end.
    if (at < 0 && count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32))
      at = g_variant_get_int32(count.get());
    gint32 selections = 0;
    if (answers[2]) g_variant_get(answers[2].get(), "(i)", &selections);
    if (selections > 0) {
      if (auto range =
              call_one(*link_, path_, kText, "GetSelection", g_variant_new("(i)", 0), G_VARIANT_TYPE("(ii)"))) {
        gint32 start = 0, end = 0;
        g_variant_get(range.get(), "(ii)", &start, &end);
        // An empty range has nothing to delete, and the caret position stands.
        if (end > start) {
          (void)call_one(*link_, path_, kEditableText, "DeleteText", g_variant_new("(ii)", start, end),
                         G_VARIANT_TYPE("(b)"));
          // In "open file" with 5 to 9 selected and the caret at 9, the deletion leaves "open ".
          // Position 9 no longer exists, so the text must go in at 5.
          at = start;
        }
      }
    }
  }
  // InsertText needs a terminated C string, which a string_view does not promise.
  const std::string owned(text);
  // The length is in bytes.
  auto done =
      call_one(*link_, path_, kEditableText, "InsertText",
               g_variant_new("(isi)", std::max(at, 0), owned.c_str(), gint32(owned.size())), G_VARIANT_TYPE("(b)"));
  gboolean ok = FALSE;
  if (done) g_variant_get(done.get(), "(b)", &ok);
  return ok;
}

// Answers questions about one process's user interface. Each query first finds the application
// registered under the pid. window_of and focused_element then try to fetch its whole cache in one
// call and fall back to live reads where there is none, while element_at leaves the hit test to
// the application.
class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  ElementPtr application(std::int32_t pid) override { return application_of(pid); }

  ElementPtr window_of(std::int32_t pid, std::string_view title, const Frame& frame) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    // The whole tree at once, where the application keeps it; the walk reads from it.
    std::shared_ptr<const Tree> tree = client_->tree_of(app->link());
    // The empty Prefetched means that nothing is known about the application itself; only the tree
    // matters. The children() call below uses it up and reads all the windows in one batch.
    app->prefetch({}, tree);
    ElementPtr best;
    double best_distance = 0;
    for (const auto& child : app->children()) {
      const auto* w = static_cast<const AtspiElement*>(child.get());
      const std::optional<Frame> f = child->frame();
      if (!f) continue;
      // The name comes from the tree and not from label(), which would use up the prefetched label
      // and could return a description or placeholder that says nothing about the title.
      std::string name;
      if (tree)
        if (auto it = tree->nodes.find(w->path()); it != tree->nodes.end()) name = it->second.name;
      if (!tree)
        name = string_of(unboxed(call_one(w->link(), w->path(), "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", kAccessible, "Name"), G_VARIANT_TYPE("(v)"))));
      // The frame's extents may include the window manager's decorations.
      const double dw = f->width - frame.width, dh = f->height - frame.height;
      // For a window of 800 by 600, reported extents of 810 by 640 pass with differences of 10 and
      // 40. A width of 790 fails at -10, and one of 870 at 70.
      if (dw < -2 || dh < -2 || dw > kDecorations || dh > kDecorations) continue;
      // With offsets of 5 and 20 and size differences of 10 and 40, the distance is 75 under the
      // right title and 100075 under another. The title thus outweighs any ordinary difference in
      // position, yet a window whose title differs can still be chosen when no better one fits.
      const double distance = std::abs(f->x - frame.x) + std::abs(f->y - frame.y) + std::abs(dw) + std::abs(dh) +
                              (name == title ? 0 : kTitleMismatch);
      // The strict comparison keeps the earlier window when two are equally near.
      if (!best || distance < best_distance) {
        best = child;
        best_distance = distance;
      }
    }
    // The window's own reads and its children come from the same tree.
    if (best && tree) {
      // The comparison above has used up the prefetched frame, so the reads are taken afresh, for
      // the chosen window only.
      const auto* w = static_cast<const AtspiElement*>(best.get());
      if (auto it = tree->nodes.find(w->path()); it != tree->nodes.end())
        prefetch_all(w->link(), {&it->second}, {std::static_pointer_cast<AtspiElement>(best)}, tree);
    }
    return best;
  }

  ElementPtr focused_element(std::int32_t pid) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    // Where a cache exists its answer is final: if it shows no focused element, the live search is
    // not tried.
    if (auto tree = client_->tree_of(app->link())) return focused_in(*app, *tree);
    return focused_live(*app);
  }

  ElementPtr element_at(std::int32_t pid, double x, double y) override {
    auto app = application_of(pid);
    if (!app) return nullptr;
    for (const auto& window : app->children()) {
      auto f = window->frame();
      // The right and bottom edges lie outside: a window at x = 100 with width 50 covers 100 up
      // to, but not including, 150. A point on a shared edge therefore falls into one window only.
      if (!f || x < f->x || y < f->y || x >= f->x + f->width || y >= f->y + f->height) continue;
      auto current = std::static_pointer_cast<AtspiElement>(window);
      // Each round asks the element found so far for a more precise one. The bound ends the
      // descent if an application keeps naming new objects.
      for (int depth = 0; depth < 64; ++depth) {
        auto r = call_one(
            current->link(), current->path(), kComponent, "GetAccessibleAtPoint",
            g_variant_new("(iiu)", gint32(std::floor(x)), gint32(std::floor(y)), guint32(ATSPI_COORD_TYPE_SCREEN)),
            G_VARIANT_TYPE("((so))"));
        if (!r) break;
        const gchar* bus = nullptr;
        const gchar* path = nullptr;
        g_variant_get(r.get(), "((&s&o))", &bus, &path);
        // The null object or the element itself means that nothing lies deeper. The bus name is
        // compared too, since two applications may use the same path.
        if (!path || std::string_view(path) == "/org/a11y/atspi/null" ||
            (std::string_view(path) == current->path() && std::string_view(bus) == current->link().bus_name))
          break;
        // The answer may name another application; element() then picks the link that belongs to
        // it.
        current = client_->element(bus, path);
      }
      // The first window that contains the point decides, even if the descent stopped at the
      // window itself.
      return current;
    }
    return nullptr;
  }

 private:
  // The largest amount by which a reported width or height may exceed the requested one.
  static constexpr double kDecorations = 64;
  static constexpr double kTitleMismatch = 100000;

  // The application of `pid` among those registered on the bus.
  std::shared_ptr<AtspiElement> application_of(std::int32_t pid) {
    // Costs one call per registered name until the pid matches. If a process registered several
    // names, the first one is used.
    for (const auto& name : client_->applications())
      if (client_->pid_of(name) == pid) return client_->element(name, kRoot);
    return nullptr;
  }

  // Active windows first: a focused control of a window in the background has no keys.
  ElementPtr focused_in(const AtspiElement& app, const Tree& tree) {
    auto windows = tree.children.find(kRoot);
    if (windows == tree.children.end()) return nullptr;
    std::vector<std::string> order;
    // Two passes over the same list put the active windows first and keep the original order
    // within each group.
    for (bool active : {true, false})
      for (const auto& w : windows->second)
        if (tree.nodes.at(w).states.has(ATSPI_STATE_ACTIVE) == active) order.push_back(w);
    // The stack is filled in reverse so that the first window is on top: for the order A, B it
    // holds B, A, and A is popped first. Children are pushed the same way, which gives a
    // depth-first search in document order.
    std::vector<std::string> stack(order.rbegin(), order.rend());
    std::size_t seen = 0;
    while (!stack.empty() && ++seen <= kFocusSearchLimit) {
      const std::string path = stack.back();
      stack.pop_back();
      const Node& n = tree.nodes.at(path);
      // Tested before the SHOWING state, so a focused element is accepted even if it is not marked
      // as showing.
      if (n.states.has(ATSPI_STATE_FOCUSED)) return client_->element(app.link().bus_name, path);
      // What is not showing is skipped with everything beneath it, which also saves the search
      // from hidden pages and closed menus.
      if (!n.states.has(ATSPI_STATE_SHOWING)) continue;
      if (auto kids = tree.children.find(path); kids != tree.children.end())
        for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) stack.push_back(*it);
    }
    return nullptr;
  }

  // The same asked element by element, for an application that keeps no cache.
  ElementPtr focused_live(const AtspiElement& app) {
    std::vector<ElementPtr> windows = app.children(), inactive;
    // The predicate does two jobs: it removes inactive windows and collects them in `inactive`, to
    // be appended after the active ones. A window whose state cannot be read counts as inactive
    // but is still searched.
    std::erase_if(windows, [&](const ElementPtr& w) {
      auto r = call_one(static_cast<const AtspiElement&>(*w).link(), static_cast<const AtspiElement&>(*w).path(),
                        kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
      bool active = false;
      if (r) {
        g_autoptr(GVariant) au = g_variant_get_child_value(r.get(), 0);
        active = states_of(au).has(ATSPI_STATE_ACTIVE);
      }
      if (!active) inactive.push_back(w);
      return !active;
    });
    windows.insert(windows.end(), inactive.begin(), inactive.end());
    std::vector<ElementPtr> stack(windows.rbegin(), windows.rend());
    std::size_t seen = 0;
    while (!stack.empty() && ++seen <= kFocusSearchLimit) {
      auto e = stack.back();
      stack.pop_back();
      const auto* a = static_cast<const AtspiElement*>(e.get());
      auto r = call_one(a->link(), a->path(), kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
      // An element that does not answer is passed over together with its subtree, while the rest
      // of the stack is still searched.
      if (!r) continue;
      g_autoptr(GVariant) au = g_variant_get_child_value(r.get(), 0);
      const States s = states_of(au);
      if (s.has(ATSPI_STATE_FOCUSED)) return e;
      if (!s.has(ATSPI_STATE_SHOWING)) continue;
      auto kids = e->children();
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return nullptr;
  }

  std::shared_ptr<Client> client_;
};

}  // namespace

base::Result<std::shared_ptr<Accessibility>> Accessibility::open() {
  // Runs first because it also asks for assistive technology support to be switched on. It returns
  // only yes or no, so the address is fetched separately afterwards.
  if (!probe(Enable::kYes)) return base::fail("the accessibility bus does not answer");
  const auto address = bus_address();
  if (!address) return base::fail("the accessibility bus does not answer");
  // A connection of our own, dispatched by no main loop: its replies reach only the threads
  // that wait for them.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return base::fail("the accessibility bus does not answer");
  // The Client takes over the reference to `bus`. It is created by make_shared because its
  // element() relies on shared_from_this.
  return std::shared_ptr<Accessibility>(std::make_shared<AtspiAccessibility>(std::make_shared<Client>(bus)));
}

}  // namespace platform::accessibility
