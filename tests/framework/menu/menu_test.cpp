// The menu plugin through its real handlers, rendered by GTK on a private X server.
#include <gdk/gdkkeysyms.h>
#include <webkit2/webkit2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/framework/menu/gtk_env.h"
#include "platform/menu/menu.h"

namespace menu_test {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

// Runs menu commands against real GTK widgets. Tests build a menu from the leaves up, since an
// entry must exist before a container can list its resource id, and then inspect the widgets that
// result.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the harness is made; GoogleTest then leaves out the test body, so no
    // test sees a null h.
    if (!open_display()) GTEST_SKIP() << "no X server (Xvfb) here";
    h = std::make_unique<PluginHarness>();
  }

  // The "new" command answers with an array whose first element is the resource id. Any other
  // answer becomes 0, so the test goes on and fails at a later check.
  std::uint64_t make(const Json& args) {
    Json v = h->ok("menu", "new", args);
    return v.is_array() ? v[0].get<std::uint64_t>() : 0;
  }

  // The menu bar above the content of `window`, or nullptr.
  static GtkWidget* bar_of(GtkWidget* window) {
    // A window holds a single child. With a menu set, that child is a box with the bar first and
    // the content second; without one it is the content itself, and the result is nullptr.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    if (!GTK_IS_BOX(box)) return nullptr;
    GtkWidget* first = entry(box, 0);
    return GTK_IS_MENU_BAR(first) ? first : nullptr;
  }

  static GtkWidget* submenu_of(GtkWidget* item) { return gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)); }

  // The popup menu shown now, if any.
  static GtkWidget* shown_popup() {
    // GTK puts each open menu into a toplevel window of its own, so the popup is found among the
    // toplevels. A menu that was closed may still be listed but is not mapped, and a submenu is
    // attached to its menu item rather than to a window.
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (GTK_IS_MENU(child) && gtk_widget_get_mapped(child) &&
          GTK_IS_WINDOW(gtk_menu_get_attach_widget(GTK_MENU(child)))) {
        found = child;
      }
    }
    // Only the list belongs to the caller, not the windows in it.
    g_list_free(all);
    return found;
  }

  // Created in SetUp and not as a plain member, because the display must be open first.
  std::unique_ptr<PluginHarness> h;
};

TEST(AcceleratorTest, ParsesTheAcceleratorSyntax) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned mods;
  };
  // The key is the lowercase symbol even with Shift, which appears only among the modifiers. In
  // "Ctrl++" the first plus separates and the second is the key. A key without modifiers is
  // accepted too, as F12 shows.
  const Case ok[] = {
      {"CmdOrControl+Shift+O", GDK_KEY_o, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"CmdOrCtrl+K", GDK_KEY_k, GDK_CONTROL_MASK},
      {"CmdOrControl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"F12", GDK_KEY_F12, 0},
  };
  for (const auto& c : ok) {
    auto a = platform::menu::parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
  }
  // In turn: nothing at all, a modifier without a key, an unknown modifier, the key before its
  // modifier, two letters as a key, a function key that is refused, and a modifier alone.
  for (const char* bad : {"", "Ctrl+", "Hyper+K", "K+Ctrl", "Ctrl+KK", "F25", "Shift"}) {
    EXPECT_FALSE(platform::menu::parse_accelerator(bad)) << bad;
  }
}

TEST_F(MenuTest, WindowMenuBarShowsTheTreeAboveTheSameContent) {
  GtkWidget* window = h->make_window("main", true);
  // Remembered before the bar exists, so the checks below can tell that this very widget was moved
  // and not replaced by another.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  auto open = make({{"kind", "MenuItem"}, {"id", "open"}, {"text", "Öffnen"}, {"accelerator", "CmdOrCtrl+O"}});
  auto autosave = make({{"kind", "Check"}, {"id", "autosave"}, {"text", "Automatisch"}, {"checked", true}});
  auto sep = make({{"kind", "Predefined"}, {"item", "separator"}});
  auto quit = make({{"kind", "Predefined"}, {"item", "quit"}});
  auto services = make({{"kind", "Predefined"}, {"item", "services"}});
  auto file = make({{"kind", "Submenu"}, {"text", "Datei"}, {"items", {open, autosave, sep, quit, services}}});
  auto root = make({{"kind", "Menu"}, {"items", {file}}});

  // The answer is null because the window had no menu before; replacing a menu further down
  // returns the old one instead.
  EXPECT_EQ(h->ok("menu", "set_as_window_menu", {{"rid", root}}), nullptr);
  GtkWidget* bar = bar_of(window);
  ASSERT_NE(bar, nullptr);
  // The content moved below the bar as the very same widget.
  EXPECT_EQ(entry(gtk_bin_get_child(GTK_BIN(window)), 1), content);
  EXPECT_THAT(labels_of(bar), ElementsAre("Datei"));
  // The bar's entry is only the title "Datei"; the items hang in its submenu.
  GtkWidget* items = submenu_of(entry(bar, 0));
  ASSERT_NE(items, nullptr);
  // The macOS-only entry is not shown.
  EXPECT_THAT(labels_of(items), ElementsAre("Öffnen", "Automatisch", "-", "Beenden"));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry(items, 1))));
  guint key = 0;
  GdkModifierType mods{};
  // The accelerator is read from the label inside the menu item, so this checks what the user sees
  // and not just the stored model. "CmdOrCtrl+O" must arrive as a lowercase o with Control.
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry(items, 0)))), &key, &mods);
  EXPECT_EQ(key, guint(GDK_KEY_o));
  EXPECT_EQ(mods, GDK_CONTROL_MASK);

  // Changes reach the shown widgets.
  h->ok("menu", "set_text", {{"rid", open}, {"text", "Öffnen …"}});
  h->ok("menu", "set_enabled", {{"rid", open}, {"enabled", false}});
  h->ok("menu", "set_checked", {{"rid", autosave}, {"checked", false}});
  // A null accelerator removes the shortcut, which the label below reports as key 0.
  h->ok("menu", "set_accelerator", {{"rid", open}, {"accelerator", nullptr}});
  auto recent = make({{"kind", "MenuItem"}, {"id", "recent"}, {"text", "Zuletzt"}});
  // Position 1 puts the new item between "Öffnen …" and "Automatisch", which moves the check item
  // from index 1 to 2 in the checks below.
  h->ok("menu", "insert", {{"rid", file}, {"items", {recent}}, {"position", 1}});
  // The submenu is fetched again, so the test does not rely on the old widget surviving the
  // insertion.
  items = submenu_of(entry(bar, 0));
  EXPECT_THAT(labels_of(items), ElementsAre("Öffnen …", "Zuletzt", "Automatisch", "-", "Beenden"));
  EXPECT_FALSE(gtk_widget_get_sensitive(entry(items, 0)));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry(items, 2))));
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(entry(items, 0)))), &key, &mods);
  EXPECT_EQ(key, 0u);

  // A second menu replaces the bar and hands back the first.
  auto other = h->ok("menu", "create_default", Json::object());
  Json previous = h->ok("menu", "set_as_window_menu", {{"rid", other[0]}});
  ASSERT_TRUE(previous.is_array());
  // The old menu comes back under the same resource id it was set with.
  EXPECT_EQ(previous[0], root);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  EXPECT_THAT(labels_of(bar_of(window)), ElementsAre("Datei", "Bearbeiten", "Ansicht", "Fenster", "Hilfe"));
  // Still two children, so the old bar was taken out of the box and not left beside the new one.
  EXPECT_EQ(g_list_length(gtk_container_get_children(GTK_CONTAINER(box))), 2u);
  EXPECT_EQ(entry(box, 1), content);
}

TEST_F(MenuTest, ChoosingAnItemSendsTheMenuEvent) {
  GtkWidget* window = h->make_window("main", true);
  auto save = make({{"kind", "MenuItem"}, {"id", "save"}, {"text", "Sichern"}});
  auto wrap = make({{"kind", "Check"}, {"id", "wrap"}, {"text", "Umbruch"}});
  auto quit = make({{"kind", "Predefined"}, {"item", "quit"}, {"text", "Ende"}});
  auto edit = make({{"kind", "Submenu"}, {"text", "Bearbeiten"}, {"items", {save, wrap, quit}}});
  auto root = make({{"kind", "Menu"}, {"items", {edit}}});
  h->ok("menu", "set_as_window_menu", {{"rid", root}});
  GtkWidget* items = submenu_of(entry(bar_of(window), 0));

  // Activating an item runs its handlers before the call returns, so the event can be checked at
  // once without running the main loop.
  gtk_menu_item_activate(GTK_MENU_ITEM(entry(items, 0)));
  ASSERT_EQ(h->backend.emitted().size(), 1u);
  EXPECT_EQ(h->backend.emitted()[0].event, "menu-event");
  // The payload is JSON text, which is why the id is wrapped in quotes.
  EXPECT_EQ(h->backend.emitted()[0].payload, "\"save\"");
  EXPECT_EQ(h->backend.emitted()[0].target, "");

  // A check item flips its state before the event.
  gtk_menu_item_activate(GTK_MENU_ITEM(entry(items, 1)));
  // The item was created without a checked state, so true after one activation also shows that it
  // started unchecked.
  EXPECT_EQ(h->ok("menu", "is_checked", {{"rid", wrap}}), true);
  ASSERT_EQ(h->backend.emitted().size(), 2u);
  EXPECT_EQ(h->backend.emitted()[1].payload, "\"wrap\"");

  // Quit asks for the exit and sends nothing.
  gtk_menu_item_activate(GTK_MENU_ITEM(entry(items, 2)));
  // The count stays at two, and the exit request carries code 0. The custom text "Ende" does not
  // turn the item into an ordinary one.
  EXPECT_EQ(h->backend.emitted().size(), 2u);
  EXPECT_THAT(h->backend.exit_requests(), ElementsAre(0));
}

TEST_F(MenuTest, PopupShowsAMappedMenuInTheWindow) {
  h->make_window("main", true);
  auto a = make({{"kind", "MenuItem"}, {"id", "a"}, {"text", "Eins"}});
  auto b = make({{"kind", "MenuItem"}, {"id", "b"}, {"text", "Zwei"}});
  auto root = make({{"kind", "Menu"}, {"items", {a, b}}});

  // The popup is opened twice, once at a given position and once without one.
  for (const Json& args : {Json{{"rid", root}, {"position", {{"x", 20}, {"y", 30}}}}, Json{{"rid", root}}}) {
    EXPECT_EQ(h->ok("menu", "popup", args), nullptr) << args.dump();
    GtkWidget* shown = nullptr;
    // The menu is mapped only while GTK's main loop runs, so the test pumps until it appears.
    EXPECT_TRUE(pump_until([&] { return (shown = shown_popup()) != nullptr; })) << args.dump();
    if (!shown) continue;
    EXPECT_THAT(labels_of(shown), ElementsAre("Eins", "Zwei"));
    // TRUE closes the menu along with the activation, as a click would.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), entry(shown, 1), TRUE);
    // Waits for the popup to vanish, or the next round could find the old one and take it for the
    // new.
    EXPECT_TRUE(pump_until([] { return shown_popup() == nullptr; }));
  }
  // One event for each of the two rounds, both from the second item.
  ASSERT_EQ(h->backend.emitted().size(), 2u);
  EXPECT_EQ(h->backend.emitted()[1].payload, "\"b\"");
}

TEST_F(MenuTest, PopupPositionsCountFromTheContentBelowTheMenuBar) {
  GtkWidget* window = h->make_window("main", true);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  auto a = make({{"kind", "MenuItem"}, {"id", "a"}, {"text", "Eins"}});
  auto file = make({{"kind", "Submenu"}, {"text", "Datei"}, {"items", {a}}});
  auto bar = make({{"kind", "Menu"}, {"items", {file}}});
  // The item "a" is an entry of the submenu and of this popup at the same time.
  auto popup = make({{"kind", "Menu"}, {"items", {a}}});
  h->ok("menu", "set_as_window_menu", {{"rid", bar}});
  // A GTK widget reports a height of 1 until it is first laid out. Going on earlier would measure
  // the content's offset before the bar had taken its space.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_height(bar_of(window)) > 1; }));

  h->ok("menu", "popup", {{"rid", popup}, {"position", {{"x", 40}, {"y", 50}}}});
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(pump_until([&] { return (shown = shown_popup()) != nullptr; }));
  int window_x = 0, window_y = 0, content_x = 0, content_y = 0, menu_x = 0, menu_y = 0;
  // Origins are in screen coordinates, while the content's offset is relative to the window;
  // adding the two gives the point from which the popup's position counts.
  gdk_window_get_origin(gtk_widget_get_window(window), &window_x, &window_y);
  gtk_widget_translate_coordinates(content, window, 0, 0, &content_x, &content_y);
  EXPECT_GT(content_y, 0);  // the bar is above it
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(shown)), &menu_x, &menu_y);
  EXPECT_NEAR(menu_x, window_x + content_x + 40, 12);
  // With a bar 30 pixels high, the popup belongs at window_y + 30 + 50. Counting from the window's
  // top edge would put it 30 pixels too high, more than the tolerance of 12.
  EXPECT_NEAR(menu_y, window_y + content_y + 50, 12);
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
}

TEST_F(MenuTest, EntriesKeepTheirOrderAndIdentity) {
  auto a = make({{"kind", "MenuItem"}, {"id", "a"}, {"text", "A"}});
  auto b = make({{"kind", "MenuItem"}, {"id", "b"}, {"text", "B"}});
  auto c = make({{"kind", "MenuItem"}, {"id", "c"}, {"text", "C"}});
  auto inner = make({{"kind", "Submenu"}, {"id", "inner"}, {"text", "Innen"}, {"items", {c}}});
  auto root = make({{"kind", "Menu"}, {"id", "root"}});
  h->ok("menu", "append", {{"rid", root}, {"items", {b, inner}}});
  // An entry can be given as a pair of id and kind as well as by its bare resource id.
  h->ok("menu", "prepend", {{"rid", root}, {"items", {Json::array({a, "MenuItem"})}}});
  // Entries are listed as triples of resource id, menu id and kind; this picks the menu ids in
  // their order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& t : h->ok("menu", "items", {{"rid", root}})) out.push_back(t[1]);
    return out;
  };
  EXPECT_THAT(ids(), ElementsAre("a", "b", "inner"));
  // The search goes into submenus: "c" is not an entry of root but of "inner".
  EXPECT_EQ(h->ok("menu", "get", {{"rid", root}, {"id", "c"}}), Json::array({c, "c", "MenuItem"}));
  EXPECT_EQ(h->ok("menu", "get", {{"rid", root}, {"id", "none"}}), nullptr);
  h->ok("menu", "remove", {{"rid", root}, {"item", b}});
  EXPECT_THAT(ids(), ElementsAre("a", "inner"));
  // With "b" gone the entries are "a" and "inner", so position 0 hands back "a". A position past
  // the end answers null and is no error.
  EXPECT_EQ(h->ok("menu", "remove_at", {{"rid", root}, {"position", 0}}), Json::array({a, "a", "MenuItem"}));
  EXPECT_EQ(h->ok("menu", "remove_at", {{"rid", root}, {"position", 5}}), nullptr);
  EXPECT_EQ(h->ok("menu", "text", {{"rid", inner}}), "Innen");

  // A closed item that is still an entry is handed out under a new id.
  h->ok("resources", "close", {{"rid", c}});
  Json again = h->ok("menu", "get", {{"rid", inner}, {"id", "c"}});
  ASSERT_TRUE(again.is_array());
  EXPECT_NE(again[0], c);
  EXPECT_EQ(h->ok("menu", "text", {{"rid", again[0]}}), "C");
}

TEST_F(MenuTest, BadCallsGetClearErrors) {
  auto item = make({{"kind", "MenuItem"}, {"id", "x"}, {"text", "X"}});
  auto sub = make({{"kind", "Submenu"}, {"text", "S"}});
  // Since outer already holds sub, adding outer to sub would close a loop, which one of the cases
  // below tries.
  auto outer = make({{"kind", "Submenu"}, {"text", "O"}, {"items", {sub}}});
  auto root = make({{"kind", "Menu"}});
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The cases share these four objects. Two of them reach "a submenu cannot hold itself", directly
  // and through outer, and a top-level menu is refused as an entry for a reason of its own.
  const Case cases[] = {
      {"set_checked", {{"rid", item}, {"checked", true}}, "`set_checked` is not available on a MenuItem"},
      {"append", {{"rid", sub}, {"items", {outer}}}, "a submenu cannot hold itself"},
      {"append", {{"rid", sub}, {"items", {sub}}}, "a submenu cannot hold itself"},
      {"append", {{"rid", root}, {"items", {root}}}, "a menu cannot be an entry of another menu"},
      {"append", {{"rid", item}, {"items", {sub}}}, "a MenuItem has no entries"},
      {"new", {{"kind", "MenuItem"}, {"accelerator", "Hyper+K"}}, "invalid accelerator: Hyper+K"},
      {"text", {{"rid", 987654}}, "resource id 987654 is invalid"},
      {"popup", {{"rid", root}, {"label", "nowhere"}}, "window not found: nowhere"},
      {"set_as_window_menu", {{"rid", sub}}, "`set_as_window_menu` is not available on a Submenu"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h->err("menu", c.command, c.args), c.error) << c.command << " " << c.args.dump();
  EXPECT_THAT(h->err("menu", "new", {{"kind", "Predefined"}, {"item", "teleport"}}),
              ::testing::HasSubstr("unknown predefined menu item: teleport"));
  // The macOS-only calls answer null.
  for (const char* mac : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
    // These calls succeed and do nothing here, so callers need no check for the platform.
    EXPECT_EQ(h->ok("menu", mac, {{"rid", root}}), nullptr) << mac;
  }
}

// The web view moved below a menu bar keeps its page and still runs scripts.
TEST_F(MenuTest, AWebViewKeepsWorkingBelowTheMenuBar) {
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  GtkWidget* window = h->make_window("main", false);
  // A window takes only one child, so the harness's content has to go before the web view can be
  // added.
  gtk_widget_destroy(gtk_bin_get_child(GTK_BIN(window)));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  // The plus turns the lambda into a plain function pointer, as GTK signals need. It cannot
  // capture anything, so the flag travels through the user data pointer.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<p id=x>Seite</p>", "about:blank");
  // The page loads asynchronously, and the test waits for it, so that the move below happens to a
  // finished page.
  ASSERT_TRUE(pump_until([&] { return loaded; }, 30));

  h->ok("menu", "set_as_window_menu", {{"rid", h->ok("menu", "create_default", Json::object())[0]}});
  ASSERT_NE(bar_of(window), nullptr);
  // Moving the view means taking it out of the window and adding it to the box. If its last
  // reference were dropped in between, the view and its page would be destroyed.
  EXPECT_EQ(entry(gtk_bin_get_child(GTK_BIN(window)), 1), GTK_WIDGET(view));

  // Filled by the script's callback. It is declared outside the call because the callback runs
  // later, while the main loop is pumped.
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, "document.getElementById('x').textContent", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        // A null result means the script failed. The value and its string are both owned here and
        // must be released.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr)) {
          char* s = jsc_value_to_string(v);
          r->text = s;
          g_free(s);
          g_object_unref(v);
        }
        // Set on failure too, so the wait ends promptly and the text comparison reports the
        // problem.
        r->done = true;
      },
      &result);
  ASSERT_TRUE(pump_until([&] { return result.done; }, 30));
  EXPECT_EQ(result.text, "Seite");
}

// As in the headless program: the model works, showing anything says why it cannot.
TEST(MenuWithoutDisplayTest, ShowingNeedsADisplay) {
  // An earlier test in the same process may have opened a display, and this test needs there to be
  // none. It also avoids the MenuTest fixture, whose SetUp opens one.
  if (gdk_display_get_default()) GTEST_SKIP() << "this process has a display already";
  PluginHarness h;
  Json item = h.ok("menu", "new", {{"kind", "MenuItem"}, {"id", "x"}, {"text", "X"}});
  Json root = h.ok("menu", "new", {{"kind", "Menu"}, {"items", {item[0]}}});
  // Creating and changing menus touches only the model, which works without GTK being able to show
  // anything.
  EXPECT_EQ(h.ok("menu", "set_text", {{"rid", item[0]}, {"text", "Y"}}), nullptr);
  EXPECT_EQ(h.ok("menu", "text", {{"rid", item[0]}}), "Y");
  EXPECT_EQ(h.err("menu", "popup", {{"rid", root[0]}}), "menus need a display");
  EXPECT_EQ(h.err("menu", "set_as_window_menu", {{"rid", root[0]}}), "menus need a display");
  EXPECT_EQ(h.err("tray", "new", {{"id", "t"}}), "the tray needs a display");
  // The refused tray must not remain registered under its id.
  EXPECT_EQ(h.ok("tray", "get_by_id", {{"id", "t"}}), nullptr);
}

}  // namespace
}  // namespace menu_test
