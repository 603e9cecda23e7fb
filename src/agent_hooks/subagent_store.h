#pragma once
// The sub-agent store: the transcripts of the agent's sub-agent tasks, kept for the front end
// as opaque texts in "<app data>/subagents/<conversation id>/<task id>.json". A private store:
// folders 0700, files 0600, a transcript replaced by renaming a complete temporary onto it. Every
// successful put prunes the whole store to 200 MiB (oldest first) and then of every file older
// than 30 days (on base's clock), so no sweeper thread is needed.
//
// Thread-safety: every operation blocks on the file system; call them from the blocking pool
// (the commands run them through failures_named()). Puts and deletes are serialised by one process-wide lock; gets and
// lists take none and see a transcript whole or not at all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/ipc.h"
#include "framework/pool_answer.h"
#include "framework/task.h"

namespace agent_hooks {

inline constexpr std::string_view kFolderName = framework::app_data::kSubagents;
inline constexpr std::size_t kLargestTranscript = 16'777'216;
inline constexpr std::uint64_t kStoreBudget = 209'715'200;
inline constexpr std::chrono::seconds kMaxAge{2'592'000};

inline constexpr std::string_view kBadId = "Ungültige Id.";
inline constexpr std::string_view kTooLarge = "Der Verlauf ist zu groß zum Speichern.";
inline constexpr std::string_view kNoDataDir = "Das App-Datenverzeichnis konnte nicht ermittelt werden.";

struct StoredSubagentTranscript {
  std::string task_id;
  std::string content;
};
// {"taskId":…,"content":…} per record, in the store's order.
[[nodiscard]] std::string to_json(const std::vector<StoredSubagentTranscript>& transcripts);

// One file seen by the pruning that follows every successful put.
struct Entry {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
};

// "<app data>/subagents"; creates nothing.
[[nodiscard]] base::Result<std::filesystem::path> store_root(const framework::App& app);
// Path arithmetic only; both ids must follow the store's id rule.
[[nodiscard]] base::Result<std::filesystem::path> task_file(const std::filesystem::path& root,
                                                            std::string_view conversation_id, std::string_view task_id);
// The file's UTF-8 text; nullopt when it does not exist.
[[nodiscard]] base::Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path);

// Without a conversation id, the first conversation folder (in listing order) holding the task.
[[nodiscard]] base::Result<std::optional<std::string>> get_in(const std::filesystem::path& root,
                                                              const std::optional<std::string>& conversation_id,
                                                              std::string_view task_id);
[[nodiscard]] base::Status put_in(const std::filesystem::path& root, std::string_view conversation_id,
                                  std::string_view task_id, std::string_view content);
// Oldest first by modification time; files that are not readable transcripts are left out.
[[nodiscard]] base::Result<std::vector<StoredSubagentTranscript>> list_in(const std::filesystem::path& root,
                                                                          std::string_view conversation_id);
[[nodiscard]] base::Status delete_in(const std::filesystem::path& root, std::string_view conversation_id);

// How a command of the store answers from the pool: the body's own failures pass unchanged; when
// it throws or is dropped before it ran, the answer is "<label> failed: <reason>" with the
// runtime's reason ("task panicked: …", "task was cancelled").
[[nodiscard]] framework::PoolAnswer failures_named(std::string label);

}  // namespace agent_hooks
