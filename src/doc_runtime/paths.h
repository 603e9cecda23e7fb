#pragma once
// The runtime root and the fixed folders below it, the host folders of one conversation's session,
// and the text under which a host path is shown to the model and the front end. Paths are only
// formed here: nothing is created, opened or checked on disk.
//
// Thread-safety: pure computations on the arguments and the application's paths.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "doc_runtime/internal/error.h"
#include "framework/app.h"

namespace doc_runtime::paths {

// <root>/sessions/<id>, lexically, links not resolved.
struct SessionPaths {
  std::filesystem::path dir;
  std::filesystem::path uploads;
  std::filesystem::path outputs;
  std::filesystem::path tmp;
  std::filesystem::path skills;
};

// <data_dir>/doc-runtime; io_error "App-Datenverzeichnis nicht gefunden: …" when the application
// has no data folder.
[[nodiscard]] std::expected<std::filesystem::path, DocRuntimeError> root_dir(const framework::App& app);
// The same from a data folder, for callers and tests that hold the folder itself.
[[nodiscard]] std::expected<std::filesystem::path, DocRuntimeError> root_dir_in(const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<std::filesystem::path, DocRuntimeError> logs_dir(const framework::App& app);
[[nodiscard]] std::expected<std::filesystem::path, DocRuntimeError> skills_dir(const framework::App& app);
[[nodiscard]] std::expected<SessionPaths, DocRuntimeError> session_paths(const framework::App& app,
                                                                         std::string_view conversation_id);
// session_invalid "Ungültige Dialog-ID für die Dokumentumgebung." for an id that breaks the rule.
[[nodiscard]] std::expected<SessionPaths, DocRuntimeError> session_paths_in(const std::filesystem::path& base,
                                                                            std::string_view conversation_id);

// Lossy UTF-8, a leading "\\?\" dropped, backslashes turned into "/". Never fails.
[[nodiscard]] std::string model_path(const std::filesystem::path& host);

inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kHostTmp = "host-tmp";
inline constexpr std::string_view kSkills = "skills";
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::string_view kQa = "qa";
inline constexpr std::string_view kLastUsedSuffix = ".last-used";

}  // namespace doc_runtime::paths
