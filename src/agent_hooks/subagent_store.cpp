#include "agent_hooks/subagent_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "tool_output/tool_output.h"
#include "workspace_core/scope.h"

namespace agent_hooks {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr mode_t kFolderMode = 0700;

// Serialises what changes the store's tree: a put with its pruning, and a delete. It guards no
// memory, only the files below the store root.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

std::unexpected<std::string> fs_failure(int err) {
  return std::unexpected(workspace_core::fs_error(base::IoError::from_errno(err)));
}

// The conversation folder and the missing folders above it, each 0700 (under the umask).
base::Status make_folders(const fs::path& dir) {
  if (::mkdir(dir.c_str(), kFolderMode) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return {};
  if (err != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) return fs_failure(err);
  TRY(make_folders(dir.parent_path()));
  if (::mkdir(dir.c_str(), kFolderMode) == 0 || errno == EEXIST) return {};
  return fs_failure(errno);
}

// A partial transcript has no use; nothing of the old one is lost.
base::Status write_replacing(const fs::path& target, std::string_view content) {
  if (auto written = base::write_file_atomically(target, content); !written)
    return std::unexpected(workspace_core::fs_error(written.error().error));
  return {};
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in `dir` as listed ("." and ".." left out); empty when it cannot be listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return names;
  while (const dirent* e = ::readdir(stream.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Under the store lock; whatever fails is passed over.
void prune(const fs::path& root, std::chrono::system_clock::time_point now) {
  std::vector<Entry> entries;
  for (const auto& folder_name : names_in(root)) {
    const fs::path folder = root / folder_name;
    struct stat st {};
    if (!lstat_of(folder, st) || !S_ISDIR(st.st_mode)) continue;
    for (const auto& name : names_in(folder)) {
      fs::path path = folder / name;
      if (!lstat_of(path, st) || !S_ISREG(st.st_mode)) continue;
      entries.push_back({std::move(path), mtime_of(st), static_cast<std::uint64_t>(st.st_size)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  for (const auto& e : entries) {
    // Only strictly more than the maximal age is old; a time after now never is.
    if (total <= kStoreBudget && now - e.modified <= kMaxAge) continue;
    if (::unlink(e.path.c_str()) == 0) total -= std::min(total, e.size);
  }
  for (const auto& name : names_in(root)) ::rmdir((root / name).c_str());
}

}  // namespace

std::string to_json(const std::vector<StoredSubagentTranscript>& transcripts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : transcripts) {
    nlohmann::ordered_json record;
    record["taskId"] = t.task_id;
    record["content"] = t.content;
    out.push_back(std::move(record));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<fs::path> store_root(const framework::App& app) {
  const auto& data = app.paths().data_dir;
  if (data.empty()) return base::fail(std::string(kNoDataDir));
  return data / kFolderName;
}

base::Result<fs::path> task_file(const fs::path& root, std::string_view conversation_id, std::string_view task_id) {
  // The tool-output store's id rule: no id can name a parent or leave its folder.
  if (!tool_output::is_valid_id(conversation_id) || !tool_output::is_valid_id(task_id))
    return base::fail(std::string(kBadId));
  return root / std::string(conversation_id) / (std::string(task_id) + std::string(kSuffix));
}

base::Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fs_failure(errno);
  }
  auto read = base::read_file(fd.get());
  if (!read) return base::fail(workspace_core::fs_error(read.error()));
  std::string text = *std::move(read);
  if (!base::is_valid_utf8(text)) {
    return base::fail(workspace_core::fs_error(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<std::string>> get_in(const fs::path& root, const std::optional<std::string>& conversation_id,
                                                std::string_view task_id) {
  if (!tool_output::is_valid_id(task_id)) return base::fail(std::string(kBadId));
  if (conversation_id) {
    ASSIGN_OR_RETURN(auto path, task_file(root, *conversation_id, task_id));
    return read_if_present(path);
  }
  const std::string file = std::string(task_id) + std::string(kSuffix);
  for (const auto& name : names_in(root)) {
    ASSIGN_OR_RETURN(auto text, read_if_present(root / name / file));
    if (text) return text;
  }
  return std::optional<std::string>();
}

base::Status put_in(const fs::path& root, std::string_view conversation_id, std::string_view task_id,
                    std::string_view content) {
  if (content.size() > kLargestTranscript) return base::fail(std::string(kTooLarge));
  ASSIGN_OR_RETURN(auto target, task_file(root, conversation_id, task_id));
  std::lock_guard lock(store_lock());
  TRY(make_folders(target.parent_path()));
  TRY(write_replacing(target, content));
  prune(root, base::clock().system_now());
  return {};
}

base::Result<std::vector<StoredSubagentTranscript>> list_in(const fs::path& root, std::string_view conversation_id) {
  if (!tool_output::is_valid_id(conversation_id)) return base::fail(std::string(kBadId));
  const fs::path folder = root / std::string(conversation_id);
  struct Found {
    StoredSubagentTranscript transcript;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Found> found;
  for (const auto& raw_name : names_in(folder)) {
    const std::string name = base::utf8_lossy(raw_name);
    if (!name.ends_with(kSuffix)) continue;
    std::string task_id = name.substr(0, name.size() - kSuffix.size());
    if (!tool_output::is_valid_id(task_id)) continue;
    const fs::path path = folder / raw_name;
    struct stat st {};
    if (!lstat_of(path, st)) continue;
    auto text = read_if_present(path);
    if (!text || !*text) continue;
    found.push_back({{std::move(task_id), **std::move(text)}, mtime_of(st)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified < b.modified; });
  std::vector<StoredSubagentTranscript> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.transcript));
  return out;
}

base::Status delete_in(const fs::path& root, std::string_view conversation_id) {
  if (!tool_output::is_valid_id(conversation_id)) return base::fail(std::string(kBadId));
  const fs::path folder = root / std::string(conversation_id);
  std::lock_guard lock(store_lock());
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fs_failure(ec.value());
  return {};
}

framework::PoolAnswer failures_named(std::string label) {
  framework::PoolAnswer how;
  how.failure_text = [label = std::move(label)](std::string_view failure) {
    return label + " failed: " + framework::task_failure_reason(failure);
  };
  return how;
}

}  // namespace agent_hooks
