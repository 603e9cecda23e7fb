#pragma once
// Our origin's pages on the "ambrel" scheme: each request path (with its query) is answered by
// the back end's asset function. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "framework/gtk/gtk_backend.h"

namespace framework::gtk::internal {

using Assets = std::function<AssetResponse(std::string_view path)>;

// `assets` may be empty: every request is then not found. The context keeps it.
void register_asset_scheme(WebKitWebContext* context, Assets assets);

}  // namespace framework::gtk::internal
