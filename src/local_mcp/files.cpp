#include "local_mcp/files.h"

#include "base/utf8.h"

namespace local_mcp::files {

const char* origin_text(Origin origin) {
  switch (origin) {
    case Origin::Workspace: return "workspace";
    case Origin::Global: return "global";
    case Origin::Plugin: return "plugin";
  }
  return "global";
}

nlohmann::ordered_json config_file_json(const ConfigFileView& view) {
  using nlohmann::ordered_json;
  ordered_json skipped = ordered_json::array();
  for (const SkippedEntry& entry : view.skipped) {
    ordered_json item = ordered_json::object();
    item["name"] = base::utf8_lossy(entry.name);
    item["reason"] = entry.reason;
    item["detail"] = entry.detail ? ordered_json(base::utf8_lossy(*entry.detail)) : ordered_json();
    skipped.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  // A path is bytes; the front end gets text.
  out["path"] = base::utf8_lossy(view.path);
  out["origin"] = origin_text(view.origin);
  out["serverCount"] = view.server_count;
  out["error"] = view.error ? ordered_json(base::utf8_lossy(*view.error)) : ordered_json();
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace local_mcp::files
