/*
 * Joins fixed names onto the data folder: root_dir_in forms the root, and logs_dir, skills_dir and
 * session_paths build on it and hand its error on unchanged. session_paths_in takes its base as
 * given and adds the check of the conversation id. model_path stands apart and only rewrites text.
 */
#include "doc_runtime/paths.h"

#include "base/utf8.h"
#include "doc_runtime/protocol/internal/id.h"
#include "framework/app_data_files.h"

namespace doc_runtime::paths {

namespace fs = std::filesystem;

std::expected<fs::path, DocRuntimeError> root_dir_in(const fs::path& data_dir) {
  auto root = framework::app_data::own_path(data_dir, framework::app_data::kDocRuntime);
  if (!root) {
    // own_path's text already reads "App-Datenverzeichnis nicht gefunden: …".
    return std::unexpected(DocRuntimeError{DocErrorCode::IoError, root.error()});
  }
  return *root;
}

std::expected<fs::path, DocRuntimeError> root_dir(const framework::App& app) {
  return root_dir_in(app.paths().data_dir);
}

std::expected<fs::path, DocRuntimeError> logs_dir(const framework::App& app) {
  auto root = root_dir(app);
  if (!root) return root;
  return *root / kLogs;
}

std::expected<fs::path, DocRuntimeError> skills_dir(const framework::App& app) {
  auto root = root_dir(app);
  if (!root) return root;
  return *root / kSkills;
}

std::expected<SessionPaths, DocRuntimeError> session_paths_in(const fs::path& base, std::string_view conversation_id) {
  // The id has to pass before it is joined: operator/ drops the base when its right side is
  // absolute, and a ".." would climb out of it.
  if (!doc_runtime::protocol::is_valid_id(conversation_id))
    return std::unexpected(
        DocRuntimeError{DocErrorCode::SessionInvalid, "Ungültige Dialog-ID für die Dokumentumgebung."});
  SessionPaths p;
  p.dir = base / std::string(conversation_id);
  p.uploads = p.dir / "uploads";
  p.outputs = p.dir / "outputs";
  p.tmp = p.dir / "tmp";
  p.skills = p.dir / "skills";
  return p;
}

std::expected<SessionPaths, DocRuntimeError> session_paths(const framework::App& app,
                                                           std::string_view conversation_id) {
  auto root = root_dir(app);
  if (!root) return std::unexpected(root.error());
  return session_paths_in(*root / kSessions, conversation_id);
}

std::string model_path(const fs::path& host) {
  std::string text = base::utf8_lossy(host.native());
  // Has to run before the loop, since the prefix is matched with its backslashes. \\?\C:\a\b is
  // cut to C:\a\b here and comes out as C:/a/b.
  if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace doc_runtime::paths
