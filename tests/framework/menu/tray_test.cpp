// The tray plugin against a StatusNotifierWatcher on a private session bus.
#include <sys/stat.h>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/framework/menu/gtk_env.h"

namespace menu_test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A D-Bus call answered while the loop runs (the item lives in this very process).
GVariant* call_bus(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
  // The session bus connection is shared by the whole process, and this call adds a reference that
  // is dropped before returning. A synchronous call would block the main loop that has to serve
  // the request, so the call is started asynchronously and the loop is pumped meanwhile.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // The callback writes its result into this stack frame, so the function has to keep pumping
  // until done is set. An error reply also sets done but leaves value null, which is how callers
  // see a failed call.
  struct Slot {
    bool done = false;
    GVariant* value = nullptr;
  } slot;
  g_dbus_connection_call(
      bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        s->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        s->done = true;
      },
      &slot);
  pump_until([&] { return slot.done; }, 6);
  g_object_unref(bus);
  // The caller owns the returned reply and has to unref it.
  return slot.value;
}

// A text or object-path property of the item.
std::string string_property(const std::string& dest, const std::string& path, const char* name) {
  // Properties.Get wraps its answer twice: the reply is a tuple "(v)", and the value itself sits
  // inside that variant.
  GVariant* v = call_bus(dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  // A failed call gives a text that differs from the empty string returned for a property of
  // another type. Comparisons in a pump_until condition therefore just stay false and are tried
  // again.
  if (!v) return "<no answer>";
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  const bool text =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH);
  std::string out = text ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

std::vector<std::string> registered_items() {
  std::vector<std::string> out;
  GVariant* v =
      call_bus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  // A watcher that does not answer looks the same as one with no items.
  if (!v) return out;
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  GVariantIter it;
  g_variant_iter_init(&it, inner);
  // "&s" lends a pointer into inner, so each string has to be copied into out before inner is
  // released.
  const char* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.push_back(s);
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

// The ids of the exported menu's top entries by label.
std::map<std::string, int> exported_entries(const std::string& dest, const std::string& menu_path) {
  std::map<std::string, int> out;
  // GetLayout takes a parent id, a depth and a list of property names. Id 0 is the root, depth -1
  // means the full tree, and an empty list asks for all properties. The reply is a revision
  // followed by the layout (id, properties, children), hence child 1 below and then child 2.
  GVariant* v = call_bus(dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!v) return out;
  GVariant* layout = g_variant_get_child_value(v, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive as an array of variants, so each one is unboxed before its id (child 0) and
    // properties (child 1) can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // Entries without a label are left out, and if two entries share a label the later id wins.
    // The borrowed label becomes a std::string key before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out[label] = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(v);
  return out;
}

// Each test gets its own harness, while the bus, the watcher and the process live on between
// tests. New items are therefore recognised by comparing the watcher's count with the one taken in
// SetUp.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves h null, and gtest still runs TearDown afterwards, which is why TearDown
    // tests h first.
    if (!open_display()) GTEST_SKIP() << "no X server (Xvfb) here";
    ASSERT_TRUE(start_sni_watcher()) << "the StatusNotifierWatcher did not start";
    h = std::make_unique<PluginHarness>();
    // This count has to be taken before the test creates a tray, or wait_for_item would wait for
    // one more.
    known_ = registered_items().size();
  }

  // The bus name and object path of the item that registered since the test began.
  std::pair<std::string, std::string> wait_for_item() {
    std::vector<std::string> items;
    // The condition keeps its latest answer in items, so the list that ended the wait is the one
    // used below. A timeout gives an empty pair, which the tests check through the name.
    pump_until([&] { return (items = registered_items()).size() > known_; }, 8);
    if (items.size() <= known_) return {};
    // An entry is the bus name directly followed by the object path, so ":1.7/a/b" splits at the
    // first slash into ":1.7" and "/a/b". The newest item is taken to be the last in the list.
    auto slash = items.back().find('/');
    return {items.back().substr(0, slash), items.back().substr(slash)};
  }

  // Trays outlive a test; the next one in this process must not meet them.
  void TearDown() override {
    if (h) {
      // These are the ids the tests in this fixture use; a test that creates a tray under another
      // id has to add it here.
      for (const char* id : {"main-tray", "t"}) h->call("tray", "remove_by_id", {{"id", id}});
      // The condition is never true, so the loop runs for the full time and can work off what the
      // removal queued.
      pump_until([] { return false; }, 0.05);
    }
  }

  std::unique_ptr<PluginHarness> h;
  // Number of items the watcher knew before the test made its own.
  std::size_t known_ = 0;
};

Json png_image(PluginHarness& h) {
  // 4 by 4 pixels with 4 bytes each make 64 bytes; the buffer has to match the width and height
  // passed below.
  std::vector<std::uint8_t> px(4 * 4 * 4, 0x80);
  return h.ok("image", "new", {{"rgba", px}, {"width", 4}, {"height", 4}});
}

TEST_F(TrayTest, RegistersWithTheWatcherAndFollowsTitleAndTooltip) {
  auto image = png_image(*h);
  // "new" answers with an array whose first element is the resource id. That element, not the text
  // id, links items to menus and menus to trays.
  auto quit = h->ok("menu", "new", {{"kind", "MenuItem"}, {"id", "tray-quit"}, {"text", "Beenden"}});
  auto menu = h->ok("menu", "new", {{"kind", "Menu"}, {"items", {quit[0]}}});
  Json tray = h->ok("tray", "new", {{"id", "main-tray"}, {"icon", image}, {"menu", menu[0]}, {"tooltip", "Ambrel"}});
  ASSERT_TRUE(tray.is_array());
  EXPECT_EQ(tray[1], "main-tray");
  // The lookup gives back the same resource id that "new" returned, and null instead of an error
  // for an unknown id.
  EXPECT_EQ(h->ok("tray", "get_by_id", {{"id", "main-tray"}}), tray[0]);
  EXPECT_EQ(h->ok("tray", "get_by_id", {{"id", "other"}}), nullptr);

  auto [name, path] = wait_for_item();
  ASSERT_FALSE(name.empty()) << "RegisterStatusNotifierItem was never called";
  EXPECT_EQ(string_property(name, path, "Id"), "dev.ambrel.desktop-main-tray");
  // No title was set, and the item's Title property carries the tooltip. The tray's own title
  // shows up as XAyatanaLabel, as the two changes below confirm.
  EXPECT_EQ(string_property(name, path, "Title"), "Ambrel");

  h->ok("tray", "set_tooltip", {{"rid", tray[0]}, {"tooltip", "Ambrel läuft"}});
  h->ok("tray", "set_title", {{"rid", tray[0]}, {"title", "3 neu"}});
  EXPECT_TRUE(pump_until([&] { return string_property(name, path, "Title") == "Ambrel läuft"; }));
  EXPECT_TRUE(pump_until([&] { return string_property(name, path, "XAyatanaLabel") == "3 neu"; }));

  // The icon is a PNG file in a folder of its own, private to us, under the runtime folder.
  fs::path folder = string_property(name, path, "IconThemePath");
  // IconName comes without the extension, so it is added to find the file on disk.
  fs::path icon = folder / (string_property(name, path, "IconName") + ".png");
  EXPECT_EQ(folder.parent_path(), h->app->paths().runtime_dir);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions: access for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(pix, nullptr) << icon;
  EXPECT_EQ(gdk_pixbuf_get_width(pix), 4);
  g_object_unref(pix);

  h->ok("tray", "set_visible", {{"rid", tray[0]}, {"visible", false}});
  EXPECT_TRUE(pump_until([&] { return string_property(name, path, "Status") == "Passive"; }));

  EXPECT_EQ(h->ok("tray", "remove_by_id", {{"id", "main-tray"}}), nullptr);
  // Removing the tray also deletes its icon folder, though possibly only after the loop has run
  // on.
  EXPECT_TRUE(pump_until([&] { return !fs::exists(folder); }));
  EXPECT_EQ(h->ok("tray", "get_by_id", {{"id", "main-tray"}}), nullptr);
}

TEST_F(TrayTest, ClickingAnExportedMenuItemSendsTheMenuEvent) {
  auto open = h->ok("menu", "new", {{"kind", "MenuItem"}, {"id", "tray-open"}, {"text", "Ambrel öffnen"}});
  auto chat = h->ok("menu", "new", {{"kind", "MenuItem"}, {"id", "new-chat"}, {"text", "Neuer Dialog"}});
  auto menu = h->ok("menu", "new", {{"kind", "Menu"}, {"items", {open[0], chat[0]}}});
  Json tray = h->ok("tray", "new", {{"id", "main-tray"}, {"menu", menu[0]}});
  auto [name, path] = wait_for_item();
  ASSERT_FALSE(name.empty());
  std::string menu_path = string_property(name, path, "Menu");
  std::map<std::string, int> entries;
  // The menu may not be complete as soon as the item registers, so the layout is fetched again
  // until both entries are there.
  pump_until([&] { return (entries = exported_entries(name, menu_path)).size() == 2; });
  ASSERT_TRUE(entries.contains("Neuer Dialog")) << entries.size();

  // A caption changed afterwards reaches the exported menu.
  h->ok("menu", "set_text", {{"rid", open[0]}, {"text", "Öffnen"}});
  EXPECT_TRUE(pump_until([&] { return exported_entries(name, menu_path).contains("Öffnen"); }));

  // A click as a panel would send it: the entry's id, the event type, an unused data value and a
  // timestamp of 0.
  GVariant* answer = call_bus(name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", entries["Neuer Dialog"], "clicked", g_variant_new_int32(0), 0u));
  if (answer) g_variant_unref(answer);
  EXPECT_TRUE(pump_until([&] { return !h->backend.emitted().empty(); }));
  // Exactly one event: neither the other item nor the earlier text change may add one.
  ASSERT_EQ(h->backend.emitted().size(), 1u);
  EXPECT_EQ(h->backend.emitted()[0].event, "menu-event");
  // The payload is JSON text, so the id arrives with its quotes.
  EXPECT_EQ(h->backend.emitted()[0].payload, "\"new-chat\"");
}

TEST_F(TrayTest, IconFoldersStayInsideTheAppsOwnFolders) {
  Json tray = h->ok("tray", "new", {{"id", "t"}});
  ASSERT_TRUE(tray.is_array());
  EXPECT_EQ(h->err("tray", "set_temp_dir_path", {{"rid", tray[0]}, {"path", "/tmp"}}),
            "folder not allowed for tray icons: /tmp");
  // This path begins with the cache folder but leaves it through "..", so comparing prefixes of
  // the raw text would let it pass. The error repeats the path as it was given.
  std::string escape = (h->app->paths().cache_dir / ".." / "elsewhere").string();
  EXPECT_EQ(h->err("tray", "set_temp_dir_path", {{"rid", tray[0]}, {"path", escape}}),
            "folder not allowed for tray icons: " + escape);
  fs::path inside = h->app->paths().cache_dir / "icons";
  EXPECT_EQ(h->ok("tray", "set_temp_dir_path", {{"rid", tray[0]}, {"path", inside.string()}}), nullptr);
  EXPECT_EQ(h->ok("tray", "set_icon", {{"rid", tray[0]}, {"icon", png_image(*h)}}), nullptr);
  std::vector<fs::path> made;
  // One tray with one icon leaves a single subfolder holding a single file, so an icon set after
  // the folder change lands in the new place.
  for (const auto& e : fs::directory_iterator(inside)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(made[0]), fs::directory_iterator()), 1);

  EXPECT_EQ(h->err("tray", "new", {{"id", "t"}}), "a tray icon with id t exists already");
  // The id passed as the menu exists but belongs to a tray. A resource of the wrong kind is
  // refused with the same text as an invalid id.
  EXPECT_EQ(h->err("tray", "set_menu", {{"rid", tray[0]}, {"menu", tray[0]}}),
            "resource id " + tray[0].dump() + " is invalid");
}

}  // namespace
}  // namespace menu_test
