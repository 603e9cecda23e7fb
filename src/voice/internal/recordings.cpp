/*
 * Maps session names to folders on disk and reads, lists and removes what lies in them, and words
 * the outcome of numbered tasks. A caller gets a base folder from root, which falls back to a
 * temporary folder kept for the life of the process when the app has no data folder. An empty path
 * stands for "no folder": listing and removing take it as nothing to do, while creating reports it
 * as an error.
 */
#include "voice/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "base/capped_read.h"
#include "base/debug_quoted.h"
#include "base/guarded.h"
#include "base/json_string.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace voice {

// The alphabet has neither '/' nor '.', so an accepted id is one path component and can't be "..":
// "12ab-F0" passes, "../x" and "" don't.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

namespace {

// The private temporary folder of this process, made on first need.
base::Guarded<std::optional<std::filesystem::path>> g_temp_root;

// The first successful call fixes the folder, and later calls get the same one whatever `temp_dir`
// they pass. A failed mkdtemp leaves `made` empty, so the next call tries again.
std::filesystem::path temp_root(const std::filesystem::path& temp_dir) {
  return g_temp_root.with_lock([&](std::optional<std::filesystem::path>& made) {
    if (!made) {
      std::string pattern = ((temp_dir.empty() ? std::filesystem::path("/tmp") : temp_dir) / "ambrel-voice-XXXXXX");
      if (mkdtemp(pattern.data())) made = pattern;
    }
    // Without one every later step fails on the empty path, which names the fault.
    return made.value_or(std::filesystem::path());
  });
}

}  // namespace

std::filesystem::path root(const framework::AppPaths& paths, std::string_view name) {
  if (!paths.data_dir.empty()) return paths.data_dir / name;
  auto base_dir = temp_root(paths.temp_dir);
  if (base_dir.empty()) return {};
  return base_dir / name;
}

std::expected<void, base::IoError> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(base::IoError::from_errno(ENOENT));
  // The root too: one made by an older version may still be open to others.
  for (const auto& folder : {dir.parent_path(), dir}) {
    if (auto made = base::make_private_dir(folder); !made)
      return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, made.error()));
  }
  return {};
}

base::Result<std::vector<std::string>> list_folders(const std::filesystem::path& root_dir) {
  std::vector<std::string> names;
  if (root_dir.empty()) return names;
  base::UniqueFd fd(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return names;
    return base::fail(base::IoError::last().text());
  }
  // fdopendir takes over the descriptor only when it succeeds. Until then `fd` still owns it and
  // closes it on the error return; afterwards closedir does.
  DIR* dir = fdopendir(fd.get());
  if (!dir) return base::fail(base::IoError::last().text());
  (void)fd.release();
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    // Some file systems don't fill in d_type. The look-up doesn't follow links, so a link to a
    // folder is left out here just as it is when d_type is given.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
    }
    if (folder && base::is_valid_utf8(name)) names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

base::Status remove_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (auto removed = base::remove_tree(dir); !removed) return base::fail(removed.error().text());
  return {};
}

base::Result<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& path, std::size_t cap,
                                                       std::string_view too_large) {
  // The caller supplies the wording for an oversized file, so each kind of recording can name
  // itself in the message.
  auto bytes = base::read_capped_regular(path, cap);
  if (!bytes) {
    switch (bytes.error().kind) {
      case base::CappedReadError::Kind::TooLarge: return base::fail(std::string(too_large));
      case base::CappedReadError::Kind::NotRegular:
        return base::fail(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file").text());
      case base::CappedReadError::Kind::Io: break;
    }
    return base::fail(bytes.error().error.text());
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::uint64_t, base::IoError> file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::IoError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

std::string json_strings(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    base::append_json_string_lossy(out, names[i]);
  }
  return out + "]";
}

namespace {
// Atomic, so tasks started on different threads get different numbers, beginning with 1.
std::atomic<std::uint64_t> g_task_ids{1};
}

std::uint64_t next_task_id() { return g_task_ids.fetch_add(1); }

// Rethrowing is the way to reach the exception's type; `error` must therefore hold one. Something
// that isn't a std::exception has no text, and the sentence ends after "panicked".
std::string panic_text(std::uint64_t id, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "task " + std::to_string(id) + " panicked with message " + base::debug_quoted(e.what());
  } catch (...) {}
  return "task " + std::to_string(id) + " panicked";
}

std::string cancelled_text(std::uint64_t id) { return "task " + std::to_string(id) + " was cancelled"; }

}  // namespace voice
