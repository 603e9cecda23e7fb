#pragma once
// Our origin's pages on the "ambrel" scheme: each request path (with its query) is answered by
// the back end's asset function. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/gtk/gtk_backend.h"

namespace framework::gtk::internal {

using Assets = std::function<AssetResponse(std::string_view path)>;

// `assets` may be empty: every request is then not found. The context keeps it. A page's
// policy admits `connect_source` as well (the loopback endpoint's own origin), when given.
void register_asset_scheme(WebKitWebContext* context, Assets assets, std::optional<std::string> connect_source);

// `policy` with `source` added to its connect-src (or, without one, to a connect-src copied
// from default-src); a policy restricting neither stays as it is.
std::string with_connect_source(std::string_view policy, std::string_view source);

}  // namespace framework::gtk::internal
