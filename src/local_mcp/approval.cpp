/*
 * Applies a user's patch to a server declared in a file: approval, revocation, the enabled flag
 * and the disabled tools. file_server_patch_from_json reads the patch, update_file_server_inner
 * checks it against the current declaration, and store_patch writes it to the config. An approval
 * is the hash of the launch declaration, so it holds for that one form of it.
 */
#include "local_mcp/approval.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "framework/json_fields.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/tools.h"

namespace local_mcp {
namespace json_fields = framework::json_fields;
namespace {

using json_fields::Read;

// null stands for "leave as it is".
template <class T, class Reader>
Read<std::optional<T>> nullable(std::string_view text, Reader reader) {
  ASSIGN_OR_RETURN(const nlohmann::json value, json_fields::any_value(text));
  if (value.is_null()) return std::optional<T>();
  // The reader gets the raw text again, once the parsed value has ruled out null.
  ASSIGN_OR_RETURN(T read, reader(text));
  return std::optional<T>(std::move(read));
}

base::Status store_patch(framework::App& app, LocalMcpState& state, const FileServerPatch& patch,
                         const std::string& current_hash) {
  // Held from the read to the write, so that two patches under this lock cannot overwrite each
  // other's changes.
  const std::lock_guard lock(state.config_lock());
  ASSIGN_OR_RETURN(const auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig stored, read_config_at(path));
  FileServerState& entry = stored.file_state_mut(patch.server_id);
  if (patch.approve_hash) entry.approved_hash = current_hash;
  // Comes after the approval, so a patch with both ends up revoked.
  if (patch.revoke) {
    entry.approved_hash.reset();
    entry.auto_start = false;
  }
  if (patch.enabled) {
    entry.enabled = *patch.enabled;
    // Disabling also clears the automatic start; enabling again does not bring it back.
    if (!entry.enabled) entry.auto_start = false;
  }
  if (patch.disabled_tools) entry.disabled_tools = *patch.disabled_tools;
  return write_config_at(path, stored);
}

}  // namespace

base::Result<FileServerPatch> file_server_patch_from_json(std::string_view text) {
  // The lambda gives the macros a function to return from with the reader's error type, which is
  // turned into a plain message afterwards.
  auto read = [&]() -> Read<FileServerPatch> {
    TRY(json_fields::scan_strict(text));
    ASSIGN_OR_RETURN(const json_fields::Members members, json_fields::members_of(text, "struct FileServerPatch"));
    FileServerPatch patch;
    bool has_id = false;
    // Unknown keys are passed over. Just serverId is required, and an empty one still counts as
    // given here.
    for (const auto& [key, value] : members) {
      if (key == "serverId") {
        ASSIGN_OR_RETURN(patch.server_id, json_fields::text_value(value));
        has_id = true;
      } else if (key == "approveHash") {
        ASSIGN_OR_RETURN(patch.approve_hash, json_fields::nullable_text(value));
      } else if (key == "revoke") {
        ASSIGN_OR_RETURN(patch.revoke, json_fields::flag(value));
      } else if (key == "enabled") {
        ASSIGN_OR_RETURN(patch.enabled, nullable<bool>(value, json_fields::flag));
      } else if (key == "disabledTools") {
        ASSIGN_OR_RETURN(patch.disabled_tools, nullable<std::vector<std::string>>(value, json_fields::texts));
      }
    }
    if (!has_id) return std::unexpected(json_fields::missing(text, "serverId"));
    return patch;
  };
  auto patch = read();
  if (!patch) return base::fail(std::move(patch.error().message));
  return *std::move(patch);
}

base::Result<std::string> update_file_server_inner(framework::App& app, LocalMcpState& state,
                                                   const FileServerPatch& patch) {
  if (!is_file_server_id(patch.server_id)) return base::fail(std::string(kNotDeclared));
  ASSIGN_OR_RETURN(const ServerConfig server, find_server(app, patch.server_id));
  // A plugin's server can still be enabled, disabled or have its tools changed; approval and
  // revocation are refused.
  if (server.origin == files::Origin::Plugin && (patch.approve_hash || patch.revoke))
    return base::fail(std::string(kPluginServer));
  // The user approved what was shown; a file edited since then needs another look.
  const std::string current = launch_hash_of(server);
  if (patch.approve_hash && *patch.approve_hash != current) return base::fail(std::string(kDeclarationChanged));
  // Stored before the stop, so a failed write returns with the server left as it was.
  TRY(store_patch(app, state, patch, current));
  // An absent `enabled` does not equal false, so a patch that leaves it out stops nothing by
  // itself.
  if (patch.revoke || patch.enabled == false) stop_server(state, server.id);
  lifecycle_log(app, server.name, patch.approve_hash ? "approved from file" : "file server updated");
  // Looked up again because the first copy predates the write.
  ASSIGN_OR_RETURN(const ServerConfig fresh, find_server(app, patch.server_id));
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return view_of(state, fresh).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace local_mcp
