// The menu plugin; the tray and image plugins live beside it (tray_plugin.cpp,
// image_plugin.cpp) and share the resource kinds of menu_group.h.
#include "framework/plugins/menu_group.h"

#include <array>
#include <map>

#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/menu_group_internal.h"
#include "framework/plugins/plugin_registry.h"

namespace framework::plugins {
namespace menu = platform::menu;

namespace {

// The rid under which each live node is known; a node whose rid was closed gets a new one
// when it is handed out again.
std::map<const menu::Node*, std::uint64_t>& rid_of() {
  // Keys are raw addresses that keep nothing alive. rid_for adds an entry and
  // MenuResource::on_close removes it; a stale one could give an old rid to a new node at the same
  // address.
  static std::map<const menu::Node*, std::uint64_t> m;
  return m;
}

}  // namespace

// Forgets the rid but leaves the tree alone: a menu that lists the node still holds it, and
// rid_for registers it again when it is next handed out.
void MenuResource::on_close() {
  auto it = rid_of().find(node_.get());
  if (it != rid_of().end()) rid_of().erase(it);
}

namespace internal {
namespace {

// Read in both directions: kind_name turns a kind into its name, and new_item turns the name into
// a kind.
constexpr std::array<std::pair<menu::Kind, std::string_view>, 6> kKinds{{
    {menu::Kind::Menu, "Menu"},
    {menu::Kind::Submenu, "Submenu"},
    {menu::Kind::Normal, "MenuItem"},
    {menu::Kind::Check, "Check"},
    {menu::Kind::Icon, "Icon"},
    {menu::Kind::Predefined, "Predefined"},
}};

std::string_view kind_name(menu::Kind k) {
  for (const auto& [kind, name] : kKinds) {
    if (kind == k) return name;
  }
  return "";
}

// Gives a node the same rid for as long as that rid is open, so the front end does not see one
// item under two ids. Otherwise it registers a new resource, which makes even a read such as
// `items` able to create one.
std::uint64_t rid_for(const std::shared_ptr<menu::Node>& node) {
  if (auto it = rid_of().find(node.get()); it != rid_of().end()) return it->second;
  std::uint64_t rid = add_resource(std::make_shared<MenuResource>(node));
  rid_of()[node.get()] = rid;
  return rid;
}

// Answers [rid, id, kind], the form in which existing entries are handed to the front end.
Json triple(const std::shared_ptr<menu::Node>& node) {
  return Json::array({rid_for(node), node->id, kind_name(node->kind)});
}

// An entry argument: a rid, or [rid, kind].
base::Result<std::uint64_t> entry_rid(const nlohmann::json& v) {
  // For [7, "Check"] this takes 7 and ignores the kind. An empty array is kept as it is and fails
  // the number test below, as do negative numbers and fractions.
  const nlohmann::json& rid = v.is_array() && !v.empty() ? v[0] : v;
  if (!rid.is_number_unsigned()) return base::fail("expected a resource id or [rid, kind]");
  return rid.get<std::uint64_t>();
}

// Resolves the whole list before returning, so one bad entry fails the call while the target menu
// is still unchanged. `into` is the container that will receive the entries, or null for a new
// node, which nothing can contain yet.
base::Result<std::vector<std::shared_ptr<menu::Node>>> read_entries(const ArgReader& args, std::string_view key,
                                                                    const menu::Node* into) {
  ASSIGN_OR_RETURN(auto list, args.json(key));
  if (!list.is_array()) return base::fail(args.wrap(key, "expected an array of menu items"));
  std::vector<std::shared_ptr<menu::Node>> out;
  for (const auto& v : list) {
    auto rid = entry_rid(v);
    if (!rid) return base::fail(args.wrap(key, rid.error()));
    ASSIGN_OR_RETURN(auto item, resource_as<MenuResource>(*rid));
    const auto& node = item->node();
    if (node->kind == menu::Kind::Menu) return base::fail("a menu cannot be an entry of another menu");
    // Refuses an entry that already contains the target, since adding it would close a loop in the
    // tree.
    if (into && menu::contains(*node, *into)) return base::fail("a submenu cannot hold itself");
    out.push_back(node);
  }
  return out;
}

base::Result<std::shared_ptr<menu::Node>> node_arg(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
  ASSIGN_OR_RETURN(auto r, resource_as<MenuResource>(rid));
  return r->node();
}

// Resolves `rid` and insists on a node that can hold entries; the commands that read or change a
// list of entries start here.
base::Result<std::shared_ptr<menu::Node>> container_arg(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto node, node_arg(args));
  if (!node->is_container()) return base::fail("a " + std::string(kind_name(node->kind)) + " has no entries");
  return node;
}

// The node, when its kind is one of `kinds`.
base::Result<std::shared_ptr<menu::Node>> node_of_kind(const ArgReader& args, const std::vector<menu::Kind>& kinds) {
  ASSIGN_OR_RETURN(auto node, node_arg(args));
  for (auto k : kinds) {
    if (node->kind == k) return node;
  }
  // Names the command by the part after the bar: "plugin:menu|set_checked" is reported as
  // `set_checked`.
  return base::fail("`" + args.command().substr(args.command().find('|') + 1) + "` is not available on a " +
                    std::string(kind_name(node->kind)));
}

// Parsing serves only as a check; the text is stored as given. An absent accelerator gives
// nullopt, which clears the old one when set_accelerator assigns it.
base::Result<std::optional<std::string>> accelerator_arg(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto text, args.opt_string("accelerator"));
  if (text && !menu::parse_accelerator(*text)) return base::fail("invalid accelerator: " + *text);
  return text;
}

std::string fresh_id() {
  // One counter for the whole process, without a lock, so it relies on menu commands staying on
  // the main thread.
  static std::uint64_t next = 1;
  return "ambrel-menu-" + std::to_string(next++);
}

base::Result<Json> new_item(const ArgReader& args) {
  // Must list the same names as kKinds: a name accepted here but missing there would leave the
  // node with its default kind.
  static constexpr std::array<std::string_view, 6> kNames{"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
  ASSIGN_OR_RETURN(auto kind_text, args.variant("kind", kNames));
  auto node = std::make_shared<menu::Node>();
  for (const auto& [kind, name] : kKinds) {
    if (name == kind_text) node->kind = kind;
  }
  ASSIGN_OR_RETURN(auto id, args.opt_string("id"));
  // An empty id is treated like a missing one and replaced by a generated id.
  node->id = id && !id->empty() ? *id : fresh_id();
  ASSIGN_OR_RETURN(auto text, args.opt_string("text"));
  node->text = text.value_or("");
  ASSIGN_OR_RETURN(auto enabled, args.opt_bool("enabled"));
  node->enabled = enabled.value_or(true);
  ASSIGN_OR_RETURN(auto checked, args.opt_bool("checked"));
  node->checked = checked.value_or(false);
  ASSIGN_OR_RETURN(node->accelerator, accelerator_arg(args));
  ASSIGN_OR_RETURN(node->icon, image_arg(args, "icon"));
  // `item` is read for this kind alone, and there it is required.
  if (node->kind == menu::Kind::Predefined) {
    ASSIGN_OR_RETURN(auto name, args.string("item"));
    auto p = menu::predefined_from_name(name);
    if (!p) return base::fail(args.wrap("item", "unknown predefined menu item: " + name));
    node->predefined = *p;
  }
  // For kinds without entries, an `items` argument is ignored rather than refused.
  if (node->is_container()) {
    ASSIGN_OR_RETURN(auto given, args.opt_json("items"));
    if (given) {
      ASSIGN_OR_RETURN(node->items, read_entries(args, "items", nullptr));
    }
  }
  // The node gets its rid last, so an argument that fails above leaves no resource behind.
  return Json::array({rid_for(node), node->id});
}

void add_entries(menu::Node& into, std::size_t at, std::vector<std::shared_ptr<menu::Node>> entries) {
  // Clamped before the signed conversion, so a position past the end appends: 9 in a menu of three
  // becomes 3. `append` passes the current size and `prepend` passes 0.
  at = std::min(at, into.items.size());
  into.items.insert(into.items.begin() + std::ptrdiff_t(at), entries.begin(), entries.end());
  // Refresh comes after the list is complete, so it works on the new entries.
  menu::refresh(into);
}

// Searches depth first and returns the first match, so an item inside an earlier submenu wins over
// a later sibling with the same id. The root's entries are depth 0; entries below depth 32 are not
// searched.
std::shared_ptr<menu::Node> find_by_id(const menu::Node& in, std::string_view id, int depth = 0) {
  if (depth > 32) return nullptr;
  for (const auto& item : in.items) {
    if (item->id == id) return item;
    if (item->is_container()) {
      if (auto found = find_by_id(*item, id, depth + 1)) return found;
    }
  }
  return nullptr;
}

// Leaves the text empty; the `text` command then answers with the standard caption.
std::shared_ptr<menu::Node> predefined(menu::Predefined p) {
  auto n = std::make_shared<menu::Node>();
  n->kind = menu::Kind::Predefined;
  n->predefined = p;
  n->id = fresh_id();
  return n;
}

std::shared_ptr<menu::Node> submenu(std::string text, std::vector<std::shared_ptr<menu::Node>> items) {
  auto n = std::make_shared<menu::Node>();
  n->kind = menu::Kind::Submenu;
  n->id = fresh_id();
  n->text = std::move(text);
  n->items = std::move(items);
  return n;
}

// File, Edit, View, Window and Help with the standard items.
std::shared_ptr<menu::Node> default_menu() {
  using P = menu::Predefined;
  // Each call builds a new tree with new ids. create_default gives a rid to the root alone; the
  // entries get theirs when `items` or `get` hands them out.
  auto root = std::make_shared<menu::Node>();
  root->kind = menu::Kind::Menu;
  root->id = fresh_id();
  root->items = {
      submenu("Datei", {predefined(P::CloseWindow), predefined(P::Separator), predefined(P::Quit)}),
      submenu("Bearbeiten",
              {predefined(P::Undo), predefined(P::Redo), predefined(P::Separator), predefined(P::Cut),
               predefined(P::Copy), predefined(P::Paste), predefined(P::Separator), predefined(P::SelectAll)}),
      submenu("Ansicht", {predefined(P::Fullscreen)}),
      submenu("Fenster",
              {predefined(P::Minimize), predefined(P::Maximize), predefined(P::Separator), predefined(P::CloseWindow)}),
      submenu("Hilfe", {predefined(P::About)}),
  };
  return root;
}

// An empty label counts as absent and means the calling window. Whether that window exists is left
// to the callers, which check it before they use the label.
base::Result<std::string> window_arg(const IpcInvocation& inv, const ArgReader& args) {
  ASSIGN_OR_RETURN(auto label, args.opt_string("label"));
  return label && !label->empty() ? *label : inv.caller.window_label;
}

// Remembers the menu last set for each window label, so set_as_window_menu can answer with the one
// it replaced. The shared pointer keeps that menu alive even after its rid is closed.
std::map<std::string, std::shared_ptr<menu::Node>, std::less<>>& window_menus() {
  static std::map<std::string, std::shared_ptr<menu::Node>, std::less<>> m;
  return m;
}

// Wraps a property change in the steps the setters share: check the kind, run `set`, then refresh.
// A failed `set` returns before the refresh. Both `kinds` and `set` are moved into the handler
// because it outlives this call.
void add_setter(CommandTable& table, std::string_view command, std::vector<menu::Kind> kinds,
                std::function<base::Status(menu::Node&, const ArgReader&)> set) {
  add(table, "menu", command,
      [kinds = std::move(kinds), set = std::move(set)](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
        ASSIGN_OR_RETURN(auto node, node_of_kind(args, kinds));
        TRY(set(*node, args));
        menu::refresh(*node);
        return nullptr;
      });
}

// The commands that change entries resolve the container and the other arguments first and alter
// the list last, so a failed call leaves the menu as it was. Commands with nothing to report
// answer null.
void register_menu_plugin(CommandTable& table) {
  using K = menu::Kind;
  add(table, "menu", "new", [](IpcInvocation&, const ArgReader& args) { return new_item(args); });
  add(table, "menu", "create_default", [](IpcInvocation&, const ArgReader&) -> base::Result<Json> {
    auto root = default_menu();
    return Json::array({rid_for(root), root->id});
  });
  add(table, "menu", "append", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto entries, read_entries(args, "items", node.get()));
    add_entries(*node, node->items.size(), std::move(entries));
    return nullptr;
  });
  add(table, "menu", "prepend", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto entries, read_entries(args, "items", node.get()));
    add_entries(*node, 0, std::move(entries));
    return nullptr;
  });
  add(table, "menu", "insert", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto entries, read_entries(args, "items", node.get()));
    ASSIGN_OR_RETURN(auto position, args.u64("position"));
    add_entries(*node, std::size_t(position), std::move(entries));
    return nullptr;
  });
  add(table, "menu", "remove", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto v, args.json("item"));
    auto rid = entry_rid(v);
    if (!rid) return base::fail(args.wrap("item", rid.error()));
    ASSIGN_OR_RETURN(auto item, resource_as<MenuResource>(*rid));
    // Compares node identity, not id or text, and removes the first occurrence only, should the
    // same node be listed twice.
    auto it = std::find(node->items.begin(), node->items.end(), item->node());
    if (it == node->items.end()) return base::fail("the item is not an entry of this menu");
    node->items.erase(it);
    menu::refresh(*node);
    return nullptr;
  });
  add(table, "menu", "remove_at", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto position, args.u64("position"));
    // A position past the end is no error; the answer is null, which tells the caller that nothing
    // was removed.
    if (position >= node->items.size()) return nullptr;
    // Holds the node across the erase, which may drop the last other reference; the answer below
    // still needs it.
    auto item = node->items[position];
    node->items.erase(node->items.begin() + std::ptrdiff_t(position));
    menu::refresh(*node);
    return triple(item);
  });
  add(table, "menu", "items", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    Json out = Json::array();
    // An entry whose rid was closed is registered again here and appears under a new rid.
    for (const auto& item : node->items) out.push_back(triple(item));
    return out;
  });
  add(table, "menu", "get", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto id, args.string("id"));
    auto found = find_by_id(*node, id);
    // An unknown id answers null rather than failing.
    if (!found) return nullptr;
    return triple(found);
  });
  add(table, "menu", "popup", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, container_arg(args));
    ASSIGN_OR_RETURN(auto label, window_arg(inv, args));
    ASSIGN_OR_RETURN(auto pos, args.opt_json("position"));
    std::optional<menu::Position> at;
    if (pos) {
      // The object test must come first, because looking up a string key in an array or a number
      // throws. A missing "x" or "y" is read as null and fails the number test.
      if (!pos->is_object() || !(*pos)["x"].is_number() || !(*pos)["y"].is_number()) {
        return base::fail(args.wrap("position", "expected {x, y} numbers"));
      }
      at = menu::Position{(*pos)["x"].get<double>(), (*pos)["y"].get<double>()};
    }
    if (!inv.app->window(label)) return base::fail("window not found: " + label);
    TRY(menu::popup(node, label, at, activation_handler(*inv.app)));
    return nullptr;
  });
  add(table, "menu", "set_as_window_menu", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, node_of_kind(args, {K::Menu}));
    ASSIGN_OR_RETURN(auto label, window_arg(inv, args));
    if (!inv.app->window(label)) return base::fail("window not found: " + label);
    // Done before the map is touched, so a failure keeps the record of the old menu.
    TRY(menu::set_window_menu(label, node, activation_handler(*inv.app)));
    // The lookup creates an empty entry for a label seen for the first time, hence the null test
    // below. Setting the same menu again also answers null, since nothing was replaced.
    auto previous = std::exchange(window_menus()[label], node);
    if (!previous || previous == node) return nullptr;
    return Json::array({rid_for(previous), previous->id});
  });
  // These commands do nothing here beyond checking that `rid` names a menu node, so an invalid id
  // still fails and a valid one answers null.
  for (const char* mac_only : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}) {
    add(table, "menu", mac_only, [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
      TRY(node_arg(args));
      return nullptr;
    });
  }
  add(table, "menu", "text", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, node_of_kind(args, {K::Submenu, K::Normal, K::Check, K::Icon, K::Predefined}));
    // A predefined item without its own text reports the standard caption; one renamed by set_text
    // reports the new text.
    if (node->kind == K::Predefined && node->text.empty())
      return std::string(menu::predefined_caption(node->predefined));
    return node->text;
  });
  add(table, "menu", "is_enabled", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    // Top-level menus and predefined items are left out, as they are in set_enabled.
    ASSIGN_OR_RETURN(auto node, node_of_kind(args, {K::Submenu, K::Normal, K::Check, K::Icon}));
    return node->enabled;
  });
  add(table, "menu", "is_checked", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto node, node_of_kind(args, {K::Check}));
    return node->checked;
  });
  add_setter(table, "set_text", {K::Submenu, K::Normal, K::Check, K::Icon, K::Predefined},
             [](menu::Node& n, const ArgReader& args) -> base::Status {
               ASSIGN_OR_RETURN(n.text, args.string("text"));
               return {};
             });
  add_setter(table, "set_enabled", {K::Submenu, K::Normal, K::Check, K::Icon},
             [](menu::Node& n, const ArgReader& args) -> base::Status {
               ASSIGN_OR_RETURN(n.enabled, args.boolean("enabled"));
               return {};
             });
  add_setter(table, "set_checked", {K::Check}, [](menu::Node& n, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(n.checked, args.boolean("checked"));
    return {};
  });
  add_setter(table, "set_accelerator", {K::Normal, K::Check, K::Icon},
             [](menu::Node& n, const ArgReader& args) -> base::Status {
               ASSIGN_OR_RETURN(n.accelerator, accelerator_arg(args));
               return {};
             });
  add_setter(table, "set_icon", {K::Icon}, [](menu::Node& n, const ArgReader& args) -> base::Status {
    // Without an `icon` argument the result is nullopt, which removes the current icon.
    ASSIGN_OR_RETURN(n.icon, image_arg(args, "icon"));
    return {};
  });
}

}  // namespace

// Looks up a node for code that needs something to show as a menu, so plain items are refused
// although their rid is valid.
base::Result<std::shared_ptr<menu::Node>> menu_from_rid(std::uint64_t rid) {
  ASSIGN_OR_RETURN(auto r, resource_as<MenuResource>(rid));
  if (r->node()->kind != menu::Kind::Menu && r->node()->kind != menu::Kind::Submenu) {
    return base::fail("resource id " + std::to_string(rid) + " is no menu");
  }
  return r->node();
}

base::Result<std::optional<menu::Rgba>> image_arg(const ArgReader& args, std::string_view key) {
  ASSIGN_OR_RETURN(auto rid, args.opt_u64(key));
  // No rid means no image, which is not an error; an unknown rid, or one of another kind, is.
  if (!rid) return std::optional<menu::Rgba>();
  ASSIGN_OR_RETURN(auto image, resource_as<ImageResource>(*rid));
  auto px = image->rgba();
  // Copies the pixels, so the menu item keeps its icon after the image resource is closed.
  return std::optional<menu::Rgba>(menu::Rgba{image->width(), image->height(), {px.begin(), px.end()}});
}

menu::Activate activation_handler(App& app) {
  // Captures the application by reference, so `app` must outlive the menus that hold this handler.
  return [&app](const menu::Node& item) {
    if (item.kind == menu::Kind::Predefined) {
      // Quit is the one predefined item acted on here; the others end without a menu event.
      if (item.predefined == menu::Predefined::Quit) app.request_exit(0);
      return;
    }
    // The event carries the item's id, not its rid, so it works for items whose rid is closed or
    // was never given.
    app.emit(kMenuEvent, json_string(item.id));
  };
}

void register_menu_group(CommandTable& table) {
  register_menu_plugin(table);
  register_tray_plugin(table);
  register_image_plugin(table);
}

}  // namespace internal
}  // namespace framework::plugins
