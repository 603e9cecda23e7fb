// store: JSON key-value files in the application's data folder, written whole to a private
// temporary and renamed, mode 0600.
//   load {path, defaults?, autoSave?} → rid · get_store {path} → rid | null
//   set {rid, key, value} · get {rid, key} → value | null · has/delete {rid, key} → bool
//   clear, reset, keys, values, entries, length, reload, save {rid}
// resources: close {rid} (any resource of the plugins).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/guarded.h"
#include "base/io_error.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/json_index.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"
#include "framework/plugins/internal/replace_file.h"
#include "framework/plugins/internal/resources.h"

namespace framework::plugins::internal {
namespace {

namespace fs = std::filesystem;

// One loaded file. Each rid handed out for the same file refers to this one object, so a change
// made through one rid shows through the others. The map in stores() holds a reference of its own
// besides those of the rids.
struct Store : Resource {
  fs::path file;
  Json defaults = Json::object();
  Json values = Json::object();
  bool auto_save = false;
};

using Stores = std::map<fs::path, std::shared_ptr<Store>>;

// The loaded stores by file; the lock also guards every store's contents.
base::Guarded<Stores>& stores() {
  static base::Guarded<Stores> s;
  return s;
}

// A store name stays a relative path inside the data folder: absolute paths, ".." and NUL
// would let a page write any file of the user, and a name of the program's own files there
// (in any spelling that reaches the same file) would let it rewrite the program's state.
base::Result<fs::path> store_file(const App& app, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return base::fail("invalid store path");
  fs::path p(name);
  if (p.is_absolute()) return base::fail("store path must be relative to the application's data folder");
  fs::path relative;
  // Rebuilds the path from its real parts, so that spellings of one file share one key in
  // stores(): "./a//b/" becomes "a/b". Any ".." is refused outright, even where it would stay
  // inside the folder, as in "a/../b".
  for (const auto& part : p) {
    if (part == "..") return base::fail("store path must stay inside the application's data folder");
    if (!part.empty() && part != ".") relative /= part;
  }
  // A name such as "." has no parts left and would mean the data folder itself.
  if (relative.empty()) return base::fail("invalid store path");
  // The first part alone is compared, so a reserved folder name covers everything beneath it.
  if (app_data::is_own_name(relative.begin()->native()))
    return base::fail("store path must not name one of the application's own files");
  if (app.paths().data_dir.empty()) return base::fail("the application's data folder is unknown");
  return app.paths().data_dir / relative;
}

// Callers hold the stores' lock, so the text written is one consistent state of `values`.
base::Status write_store(const Store& store) { return replace_file(store.file, store.values.dump(2)); }

// Read under the nesting limit of call arguments, which every store written here keeps.
base::Status read_store(Store& store) {
  // A file that cannot be read, such as one not written yet, gives the defaults and no error. A
  // file that is read but malformed is an error.
  auto text = base::read_file(store.file);
  if (!text) {
    store.values = store.defaults;
    return {};
  }
  // On failure this returns before assigning, so a failed reload leaves the values in memory as
  // they were.
  ASSIGN_OR_RETURN(store.values, read_store_text(*text, store.file));
  return {};
}

base::Result<std::shared_ptr<Store>> by_rid(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
  return resource_as<Store>(rid);
}

// Loading a file twice gives two rids for one store, and each of them has to be closed separately.
std::uint64_t new_rid(std::shared_ptr<Store> store) { return add_resource(std::move(store)); }

using StoreBody = std::function<base::Result<Json>(Store&, const ArgReader&, bool& changed)>;

// Runs `body` under the stores' lock; a change is saved when the store saves itself.
void add_store_command(CommandTable& table, std::string_view command, StoreBody body) {
  add_blocking(table, "store", command,
               [body = std::move(body)](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
                 // Looked up before the stores' lock is taken. The shared pointer keeps the store
                 // alive for the rest of the call even if another call closes the rid.
                 ASSIGN_OR_RETURN(auto store, by_rid(args));
                 return stores().with_lock([&](Stores&) -> base::Result<Json> {
                   bool changed = false;
                   ASSIGN_OR_RETURN(auto answer, body(*store, args, changed));
                   // The body reports through `changed` whether there is anything to save. If the
                   // save fails, the caller gets the error while the change stays in memory.
                   if (changed && store->auto_save) {
                     if (auto st = write_store(*store); !st) return std::unexpected(st.error());
                   }
                   return answer;
                 });
               });
}

}  // namespace

base::Result<Json> read_store_text(std::string_view text, const fs::path& file) {
  if (std::string error; !validate_json(text, &error))
    return base::fail("the store " + file.string() + " cannot be read: " + error);
  // Parsing with exceptions off gives a discarded value on bad input, which the object test below
  // turns into an error. The validation above runs first because it can say what is wrong.
  auto v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return base::fail("the store " + file.string() + " is not a JSON object");
  return v;
}

void register_store_plugin(CommandTable& table) {
  add_blocking(table, "store", "load", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto name, args.string("path"));
    ASSIGN_OR_RETURN(auto defaults, args.opt_json("defaults"));
    ASSIGN_OR_RETURN(auto auto_save, args.opt_bool("autoSave"));
    ASSIGN_OR_RETURN(auto file, store_file(*inv.app, name));
    return stores().with_lock([&](Stores& by_file) -> base::Result<Json> {
      auto& store = by_file[file];
      // `defaults` and `autoSave` count for the load that builds the store. A later load of the
      // same file joins the existing store, ignores both and gets another rid.
      if (!store) {
        auto fresh = std::make_shared<Store>();
        fresh->file = file;
        if (defaults) {
          if (!defaults->is_object()) return base::fail("defaults must be a JSON object");
          fresh->defaults = Json::parse(defaults->dump());
        }
        fresh->auto_save = auto_save.value_or(false);
        if (auto st = read_store(*fresh); !st) return std::unexpected(st.error());
        // Kept only after the read has succeeded, so after a malformed file the next load reads it
        // again from disk.
        store = fresh;
      }
      // Takes the resource table's lock while the stores' lock is held. Code that holds the
      // table's lock must therefore not ask for the stores' lock, or the two could deadlock.
      return new_rid(store);
    });
  });
  add_blocking(table, "store", "get_store", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto name, args.string("path"));
    ASSIGN_OR_RETURN(auto file, store_file(*inv.app, name));
    return stores().with_lock([&](Stores& by_file) -> base::Result<Json> {
      auto it = by_file.find(file);
      if (it == by_file.end()) return nullptr;
      return new_rid(it->second);
    });
  });
  add_store_command(table, "set", [](Store& st, const ArgReader& args, bool& changed) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto key, args.string("key"));
    ASSIGN_OR_RETURN(auto value, args.json("value"));
    // Goes through text, so the stored value is built afresh and shares nothing with the call's
    // arguments. An existing key is overwritten.
    st.values[key] = Json::parse(value.dump());
    changed = true;
    return nullptr;
  });
  add_store_command(table, "get", [](Store& st, const ArgReader& args, bool&) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto key, args.string("key"));
    auto it = st.values.find(key);
    // Null is the answer both for a missing key and for a stored null; `has` tells the two apart.
    return it == st.values.end() ? Json(nullptr) : *it;
  });
  add_store_command(table, "has", [](Store& st, const ArgReader& args, bool&) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto key, args.string("key"));
    return st.values.contains(key);
  });
  add_store_command(table, "delete", [](Store& st, const ArgReader& args, bool& changed) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto key, args.string("key"));
    // One result serves as the answer and as the save trigger: deleting a missing key answers
    // false and does not rewrite the file.
    changed = st.values.erase(key) > 0;
    return changed;
  });
  add_store_command(table, "clear", [](Store& st, const ArgReader&, bool& changed) -> base::Result<Json> {
    // Empties the store without regard to its defaults, which `reset` would bring back.
    st.values = Json::object();
    changed = true;
    return nullptr;
  });
  add_store_command(table, "reset", [](Store& st, const ArgReader&, bool& changed) -> base::Result<Json> {
    // These are the defaults from the load that built the store; if it gave none, this does the
    // same as `clear`.
    st.values = st.defaults;
    changed = true;
    return nullptr;
  });
  add_store_command(table, "keys", [](Store& st, const ArgReader&, bool&) -> base::Result<Json> {
    Json out = Json::array();
    // `keys`, `values` and `entries` walk the same object, so their items match by position as
    // long as nothing changes between the calls.
    for (auto& [k, v] : st.values.items()) out.push_back(k);
    return out;
  });
  add_store_command(table, "values", [](Store& st, const ArgReader&, bool&) -> base::Result<Json> {
    Json out = Json::array();
    for (auto& [k, v] : st.values.items()) out.push_back(v);
    return out;
  });
  add_store_command(table, "entries", [](Store& st, const ArgReader&, bool&) -> base::Result<Json> {
    Json out = Json::array();
    // Each entry is a two-element array: {"a": 1} gives [["a", 1]].
    for (auto& [k, v] : st.values.items()) out.push_back(Json::array({k, v}));
    return out;
  });
  add_store_command(table, "length",
                    [](Store& st, const ArgReader&, bool&) -> base::Result<Json> { return st.values.size(); });
  add_store_command(table, "reload", [](Store& st, const ArgReader&, bool&) -> base::Result<Json> {
    // Unsaved changes are dropped. `changed` stays false because the values have just come from
    // the file or the defaults, so an auto-saving store does not write them back.
    if (auto r = read_store(st); !r) return std::unexpected(r.error());
    return nullptr;
  });
  add_store_command(table, "save", [](Store& st, const ArgReader&, bool&) -> base::Result<Json> {
    // Writes whether or not the store saves itself; without autoSave this is how changes reach the
    // disk.
    if (auto r = write_store(st); !r) return std::unexpected(r.error());
    return nullptr;
  });

  // Closing a store's rid does not take the store out of stores(): a later load of that file finds
  // it with its values in memory, saved or not.
  add_blocking(table, "resources", "close", [](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
    TRY(close_resource(rid));
    return nullptr;
  });
}

}  // namespace framework::plugins::internal
