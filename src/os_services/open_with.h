#pragma once
// Opening workspace files with their default program or a listed browser, and revealing them
// in the file manager. Paths pass the workspace's resolution first; a file inside a granted
// folder goes to a named browser as its loopback URL on the preview file server, not as a path.
// `with` picks only a row of the browser table (exact match), started through its desktop file.
//
// Thread-safety: stateless; the calls block while a program is launched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}

namespace os_services {

inline constexpr std::string_view kNotRegularFile = "Die Datei existiert nicht oder ist kein reguläres File.";
inline constexpr std::string_view kMissing = "Die Datei existiert nicht.";
inline constexpr std::string_view kInAppBrowser = "inAppBrowser";

struct OpenWithTarget {
  std::string id;
  std::string label;
};

struct Browser {
  std::string_view name;
  std::vector<std::string> desktop_ids;
};
// The browsers looked for, in the order they are listed.
const std::vector<Browser>& browsers();

[[nodiscard]] std::vector<OpenWithTarget> code_list_browsers();
// The JSON array of {"id","label"} objects.
std::string to_json(const std::vector<OpenWithTarget>& targets);

[[nodiscard]] base::Status code_open_path(framework::App& app, std::string_view path, workspace_core::Scope scope,
                                          const std::optional<std::string>& with);
[[nodiscard]] base::Status code_reveal_path(framework::App& app, std::string_view path, workspace_core::Scope scope);

}  // namespace os_services
