#pragma once
// The tool-output store: large outputs of the assistant's tools kept as plain files, one per
// output, under "<app data>/tool-output/<scope>/<conversation id>/<output id>.log", read back
// in windows of numbered lines. Folders are 0700 and entries 0600, created exclusively and
// never through a link. A finished entry has its line ends counted beside it (".<id>.lines",
// internal/line_index.h), so that a window costs its own lines; entries without one are read
// whole. A sweeper removes entries older than 7 days every 6 hours (on base's
// clock).
//
// Thread-safety: the free functions are stateless and safe from any thread; races with a
// deletion or a sweep surface as system errors. An EntryWriter is shared by a run's readers and
// its finisher: callers hold mutex() for every append and for finish.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/component_path.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "workspace_core/scope.h"

namespace tool_output {

namespace internal {
class LineCounter;
class LineIndex;
}  // namespace internal

inline constexpr std::uint64_t kEntryCap = 67'108'864;
inline constexpr std::string_view kStopMarker = "\n[output recording stopped at 64 MB]\n";
inline constexpr std::string_view kBadId = "Ungültige Kennung für eine gespeicherte Ausgabe.";
inline constexpr std::chrono::seconds kRetention{604'800};
inline constexpr std::chrono::seconds kSweepPeriod{21'600};

// "<app data>/tool-output".
[[nodiscard]] inline base::Result<std::filesystem::path> base_dir(const framework::App& app) {
  return framework::app_data::own_path(app.paths().data_dir, framework::app_data::kToolOutput);
}

// 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] inline bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// base/<scope>/<conversation id>; path arithmetic only.
[[nodiscard]] inline base::Result<std::filesystem::path> conversation_dir(const std::filesystem::path& base,
                                                                          workspace_core::Scope scope,
                                                                          std::string_view conversation_id) {
  if (!is_valid_id(conversation_id)) return base::fail(std::string(kBadId));
  return base / std::string(workspace_core::wire_name(scope)) / std::string(conversation_id);
}

[[nodiscard]] inline base::Result<std::filesystem::path> entry_path(const std::filesystem::path& base,
                                                                    workspace_core::Scope scope,
                                                                    std::string_view conversation_id,
                                                                    std::string_view output_id,
                                                                    std::string_view extension) {
  auto dir = conversation_dir(base, scope, conversation_id);
  if (!dir) return dir;
  if (!is_valid_id(output_id)) return base::fail(std::string(kBadId));
  return *dir / (std::string(output_id) + "." + std::string(extension));
}

// The canonical folder of the conversation named by the ledger key's text before its first
// ":", only when it is a real folder (not a link) inside the canonical base. Creates nothing.
[[nodiscard]] inline std::optional<std::filesystem::path> read_only_conversation_root(const std::filesystem::path& base,
                                                                                      workspace_core::Scope scope,
                                                                                      std::string_view ledger_key) {
  namespace fs = std::filesystem;
  std::string_view id = ledger_key.substr(0, ledger_key.find(':'));
  auto folder = conversation_dir(base, scope, id);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*folder, ec))) return std::nullopt;
  auto canonical_base = base::canonicalize(base);
  auto canonical_folder = base::canonicalize(*folder);
  if (!canonical_base || !canonical_folder) return std::nullopt;
  if (!base::has_component_prefix(*canonical_folder, *canonical_base)) return std::nullopt;
  return *std::move(canonical_folder);
}

// 32 lower-case hex digits of a random version-4 UUID.
[[nodiscard]] std::string new_entry_id();

// The first listed conversation holding a regular file <output id>.<extension>; nullopt when
// none does; an invalid conversation id met on the way fails.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> find_entry(
    const std::filesystem::path& base, workspace_core::Scope scope, const std::vector<std::string>& conversation_ids,
    std::string_view output_id, std::string_view extension);

struct StoredEntry {
  std::string output_id;
  std::string path;
  std::uint64_t bytes = 0;
};
[[nodiscard]] std::string to_json(const StoredEntry& entry);

// Writes content (cut at the cap, no marker) into a new entry.
[[nodiscard]] base::Result<StoredEntry> store_in(const std::filesystem::path& base, workspace_core::Scope scope,
                                                 std::string_view conversation_id, std::string_view content);

// One entry being streamed while a command runs.
class EntryWriter {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<EntryWriter>> create(const std::filesystem::path& base,
                                                                         workspace_core::Scope scope,
                                                                         std::string_view conversation_id);
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  std::mutex& mutex() { return mutex_; }
  // Records up to the cap, then the stop marker once; a failed write closes the file silently.
  void append(std::string_view bytes);
  // Closes; keeps the file and gives its id only when keep is set and the file still exists.
  std::optional<std::string> finish(bool keep);

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t written() const { return written_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  EntryWriter(std::filesystem::path path, std::string id, base::UniqueFd fd);
  std::mutex mutex_;  // guards everything below once created: the file, the counts, the flags
  std::filesystem::path path_;
  std::string id_;
  base::UniqueFd fd_;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
  std::unique_ptr<internal::LineCounter> lines_;  // line ends of what reached the file
};

struct OutputWindow {
  std::string output_id;
  std::string content;
  std::uint64_t start_line = 1;
  std::uint64_t line_count = 0;
  std::uint64_t total_lines = 0;
  std::optional<std::uint64_t> total_matches;
  bool truncated = false;
  std::optional<std::string> notice;
};
[[nodiscard]] std::string to_json(const OutputWindow& window);

// A window over the entry open at fd (at its start). Unfiltered with the entry's line index,
// only the window's own lines are read; otherwise the whole entry is, a filter with a text it
// requires passing over the lines without that text by one search over the buffer.
[[nodiscard]] base::Result<OutputWindow> read_window(std::string_view output_id, int fd,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> limit,
                                                     const std::optional<std::string>& grep,
                                                     const internal::LineIndex* index = nullptr);

// The text cut to 2000 characters plus "… [line cut]" when longer.
[[nodiscard]] std::string clip_line(std::string_view text);

// Body of code_command_output_read.
[[nodiscard]] base::Result<OutputWindow> read_output(const std::filesystem::path& base, workspace_core::Scope scope,
                                                     const std::vector<std::string>& conversation_ids,
                                                     std::string_view output_id, std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> limit,
                                                     const std::optional<std::string>& grep);

// Body of tool_output_delete_conversations.
[[nodiscard]] base::Status delete_conversations(const std::filesystem::path& base,
                                                const std::vector<std::string>& conversation_ids);

// Removes entries modified more than max_age before now; the number removed.
std::size_t sweep_in(const std::filesystem::path& base, std::chrono::system_clock::time_point now,
                     std::chrono::seconds max_age);

// Starts the sweeper thread, owned by the application and joined at exit; nothing when the
// base folder is unknown or it already runs.
void init(framework::App& app);

[[nodiscard]] base::Result<std::string> tool_output_conversation_dir(const framework::App& app,
                                                                     workspace_core::Scope scope,
                                                                     std::string_view conversation_id);

}  // namespace tool_output
