#pragma once
// Installing a plugin from a folder the user picked: the folder's manifest read, the folder
// walked and copied into a staging folder of the plugin's cache folder, the copy checked, moved
// into place as the version's install folder and recorded in installed_plugins.json, then the
// plugin evaluated and its view answered. The approvals are never touched.
//
// The copy opens every file without following a link and takes exactly the walked file (same
// device, inode and size), so a file swapped after the walk never lands in the store. An install
// never loses the installed plugin: a same-version folder is put aside and deleted, with the
// other versions, only once the new row is written; on a failure before that it is put back.
//
// Thread-safety: installs of one name run one at a time (an InstallTurn, state.h), others at
// once; the store's read-modify-write holds the state lock.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "plugins/evaluate.h"
#include "plugins/internal/store.h"

namespace framework {
class App;
}

namespace plugins {

// Points where a test changes the world between two steps; empty ones do nothing.
struct InstallSeams {
  std::function<void()> after_walk;                       // the source walked, nothing copied yet
  std::function<void()> before_map_write;                 // the new folder in place, the map about to be written
  std::function<void(std::string_view rel)> file_opened;  // a walked file opened and checked, not yet read
};

[[nodiscard]] base::Result<PluginView> install_inner(framework::App& app, std::string_view path);
[[nodiscard]] base::Result<PluginView> install_inner(framework::App& app, std::string_view path,
                                                     const InstallSeams& seams);

// At start: the plugins folder is made the user's alone when it is wider, and every staging
// folder an install left in a plugin's cache folder goes, unless the process it names still runs
// (this one included: an install of ours may have begun). Nothing there is no failure.
void remove_stale_staging(const Paths& paths);

}  // namespace plugins
