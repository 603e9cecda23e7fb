/*
 * Turns a workspace path and an optional program choice into a launch through the platform opener.
 * Both entry points fetch the scope's roots from the app's managed state, resolve the path against
 * them and stat the result, and any failure on the way returns before a launch. A named browser
 * adds a lookup in the fixed table and a search for its desktop file.
 */
#include "os_services/open_with.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "platform/opener/opener.h"
#include "preview_inspect/fileserver.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace os_services {
namespace {

// The opener's answer for a program that is not one of ours to start.
base::Status unknown_program(std::string_view with) {
  return base::fail("No application named '" + std::string(with) + "' can open this.");
}

base::Result<workspace_access::ScopedRoots> scoped(framework::App& app, workspace_core::Scope scope) {
  auto* access = app.state<workspace_access::ZorivuState>();
  if (!access) return base::fail("state not managed: ZorivuState");
  return access->scoped(scope);
}

}  // namespace

const std::vector<Browser>& browsers() {
  static const std::vector<Browser> kBrowsers = {{"Google Chrome", {"google-chrome"}},
                                                 {"Firefox", {"firefox", "firefox-esr"}},
                                                 {"Microsoft Edge", {"microsoft-edge"}},
                                                 {"Brave Browser", {"brave-browser"}},
                                                 {"Opera", {"opera"}},
                                                 {"Vivaldi", {"vivaldi-stable"}},
                                                 {"Chromium", {"chromium"}}};
  return kBrowsers;
}

std::vector<OpenWithTarget> code_list_browsers() {
  std::vector<OpenWithTarget> found;
  for (const auto& browser : browsers()) {
    // The name serves as id and label alike, because code_open_path compares `with` against the
    // name.
    if (platform::opener::find_desktop_file(browser.desktop_ids))
      found.push_back({std::string(browser.name), std::string(browser.name)});
  }
  return found;
}

std::string to_json(const std::vector<OpenWithTarget>& targets) {
  // Starting from array() makes an empty list print as [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : targets) out.push_back({{"id", t.id}, {"label", t.label}});
  return out.dump();
}

base::Status code_open_path(framework::App& app, std::string_view path, workspace_core::Scope scope,
                            const std::optional<std::string>& with) {
  ASSIGN_OR_RETURN(auto view, scoped(app, scope));
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path(view, path, workspace_access::Reach::Extended));
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes while a folder, socket or
  // device is refused.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(std::string(kNotRegularFile));
  if (!with) return platform::opener::open_with_default(resolved.string());

  // Decided before anything is resolved again or started: only a listed, installed browser.
  std::optional<std::filesystem::path> program;
  // The in-app value skips the table and leaves `program` empty, so the final statement hands the
  // target to the default opener.
  if (*with != kInAppBrowser) {
    const auto& table = browsers();
    auto row = std::find_if(table.begin(), table.end(), [&](const Browser& b) { return b.name == *with; });
    if (row == table.end()) return unknown_program(*with);
    // Being in the table does not mean being installed. Without a desktop file the answer is the
    // same as for an unlisted name.
    program = platform::opener::find_desktop_file(row->desktop_ids);
    if (!program) return unknown_program(*with);
  }
  std::string target = resolved.string();
  // The path has already passed with extended reach. Passing the strict check too only changes the
  // form of the target, from a file path to a loopback URL.
  if (workspace_access::resolve_path(view, path, workspace_access::Reach::Strict)) {
    auto* files = app.state<preview_inspect::FileServerState>();
    if (!files) return base::fail("state not managed: FileServerState");
    ASSIGN_OR_RETURN(target, preview_inspect::file_loopback_url(app, view.state(), *files, scope,
                                                                preview_inspect::FileLane::preview, path));
  }
  return program ? platform::opener::open_with_desktop_file(*program, target)
                 : platform::opener::open_with_default(target);
}

base::Status code_reveal_path(framework::App& app, std::string_view path, workspace_core::Scope scope) {
  ASSIGN_OR_RETURN(auto view, scoped(app, scope));
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path(view, path, workspace_access::Reach::Extended));
  struct stat st {};
  // Existence is enough here: unlike code_open_path, a folder can be revealed.
  if (::stat(resolved.c_str(), &st) != 0) return base::fail(std::string(kMissing));
  return platform::opener::reveal(resolved);
}

}  // namespace os_services
