#pragma once
// The assistant's memory store: small Markdown files with an index, one folder per scope beneath
// the base folder. Every operation takes its folder explicitly; the scope folder is opened
// without following links and every file step works beneath its descriptor.
// Writes keep the scope folders they wrote to open (checked to be still in place on every use)
// and watch them, so that the count against the file cap need not read the folder each time.
//
// Thread-safety: every function may run on any thread, also for the same scope at once; a file
// is replaced by one rename, so a reader sees the old text or the new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/atomic_file.h"
#include "base/result.h"

namespace framework {
class App;
}

namespace assistant_memory {

inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::size_t kMaxFiles = 200;
inline constexpr std::size_t kMaxFolders = 100;
inline constexpr std::size_t kMaxNameBytes = 100;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::string_view kIndexFile = "MEMORY.md";
inline constexpr std::string_view kFoldersFile = ".folders.json";
inline constexpr std::string_view kAccountScope = "account";

struct MemoryFile {
  std::string file;
  std::string head;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
};

struct MemoryScope {
  std::string scope;
  std::vector<std::string> folders;
  std::vector<MemoryFile> files;
  bool has_index = false;
};

struct MemoryWriteResult {
  bool created = false;
  std::uint64_t bytes = 0;
};

void to_json(nlohmann::ordered_json& out, const MemoryFile& file);
void to_json(nlohmann::ordered_json& out, const MemoryScope& scope);
void to_json(nlohmann::ordered_json& out, const MemoryWriteResult& result);

namespace tag_regex {
inline constexpr std::string_view TAG =
    "(?i)</?\\s*(system-reminder|system-notice|workspace-context|workspace-update|project-instructions|"
    "available_skills|skill-invocation|task-notification|persisted-output|functions|function_results|"
    "tool_result|vzrml:[a-z_]+)\\b";
// Whether the pattern matches anywhere in `text` (Unicode-aware \s and \b).
[[nodiscard]] bool matches(std::string_view text);
}  // namespace tag_regex

// The application-data folder joined with "zorivu-memory"; nothing is created.
[[nodiscard]] base::Result<std::filesystem::path> base_dir(const framework::App& app);

// 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool valid_scope_id(std::string_view id);
[[nodiscard]] std::string scope_for(const std::vector<std::string>& checked_folders);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> checked_folders(std::vector<std::string> folders);

// The checked scope folder list for a caller's folders, after the repository mapping when asked.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> scope_folders(
    const std::vector<std::string>& folders, bool git_scope);

struct ScopeDir {
  std::filesystem::path dir;
  std::vector<std::string> folders;
};
[[nodiscard]] std::expected<ScopeDir, std::string> dir_for_folders(const std::filesystem::path& base,
                                                                   const std::vector<std::string>& folders,
                                                                   bool git_scope);

[[nodiscard]] std::expected<std::string, std::string> checked_file(std::string_view name);
[[nodiscard]] std::vector<std::string> folders_of(const std::filesystem::path& scope_dir);
[[nodiscard]] std::vector<std::string> md_files(const std::filesystem::path& dir);
[[nodiscard]] std::string read_head(const std::filesystem::path& file);
// The scope's memory files without the index, sorted by name.
[[nodiscard]] std::vector<MemoryFile> memory_files(const std::filesystem::path& scope_dir);
// The same as compact JSON text, byte for byte what dump() makes of it, written as the files are
// read: a listing carries up to 4 KiB per file, which need not be held twice.
[[nodiscard]] std::string memory_files_json(const std::filesystem::path& scope_dir);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_in(const std::filesystem::path& scope_dir,
                                                                             std::string_view name);
[[nodiscard]] std::expected<MemoryWriteResult, std::string> write_in(const std::filesystem::path& scope_dir,
                                                                     const std::vector<std::string>& folders,
                                                                     std::string_view name, std::string_view text);
[[nodiscard]] std::expected<MemoryWriteResult, std::string> write_existing_in(const std::filesystem::path& scope_dir,
                                                                              std::string_view name,
                                                                              std::string_view text);

// How delete puts the shortened index in place (in the scope folder `dir_fd`).
using IndexWriter = std::function<std::expected<void, base::AtomicFileError>(int dir_fd, std::string_view name,
                                                                             std::string_view bytes)>;
[[nodiscard]] std::expected<bool, std::string> delete_in(const std::filesystem::path& scope_dir, std::string_view name);
[[nodiscard]] std::expected<bool, std::string> delete_in(const std::filesystem::path& scope_dir, std::string_view name,
                                                         const IndexWriter& write_index);
[[nodiscard]] std::expected<void, std::string> clear_in(const std::filesystem::path& scope_dir);
[[nodiscard]] std::vector<MemoryScope> scopes_in(const std::filesystem::path& base);
// The same as compact JSON text, written as memory_files_json writes the files.
[[nodiscard]] std::string scopes_json(const std::filesystem::path& base);

}  // namespace assistant_memory
