/*
 * Two paths lead from bytes to disk here. Saving takes two calls: the dialog coroutine yields a
 * path, and a separate blocking call writes to it under the application's lock. Opening is one
 * chain in open_blob, which reduces the name to its last component, checks the extension against a
 * fixed list, prepares the base folder, sweeps old entries, writes into a new folder and hands the
 * file to the opener. The name counter is the one piece of mutable state kept here.
 */
#include "os_services/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "platform/dialogs/dialogs.h"
#include "platform/opener/opener.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_core/scope.h"

namespace os_services {
namespace {

constexpr std::int64_t kStaleSeconds = 86'400;

// Compared with a lower-cased extension without its dot. The size must equal the number of
// entries: a larger one would pad the array with empty views, and a name without an extension
// would then match.
constexpr std::array<std::string_view, 68> kOpenable = {
    "pdf", "doc",  "docx", "docm", "dot",  "dotx", "odt",   "rtf",     "txt",  "md",   "markdown", "csv",
    "tsv", "json", "xml",  "yaml", "yml",  "log",  "xls",   "xlsx",    "xlsm", "ods",  "ppt",      "pptx",
    "odp", "epub", "eml",  "msg",  "ics",  "vcf",  "pages", "numbers", "key",  "png",  "jpg",      "jpeg",
    "gif", "webp", "bmp",  "tif",  "tiff", "svg",  "heic",  "heif",    "avif", "ico",  "mp3",      "m4a",
    "wav", "aac",  "flac", "ogg",  "opus", "oga",  "mp4",   "m4v",     "mov",  "webm", "mkv",      "avi",
    "zip", "tar",  "gz",   "tgz",  "bz2",  "xz",   "7z",    "rar"};

// The part after the last dot of the final component; none for "name" and ".name".
std::optional<std::string_view> raw_extension(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = leaf.rfind('.');
  // "a.tar.gz" gives "gz" and "name." gives an empty extension rather than none. ".." needs its
  // own test because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || leaf == "..") return std::nullopt;
  return leaf.substr(dot + 1);
}

// A real folder of ours that nobody else may enter; made when missing.
base::Status ensure_private_folder(const std::filesystem::path& folder) {
  // An existing entry is no failure yet, since the checks below decide about it. mkdir makes one
  // level only, so the parent must exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::IoError::last().text());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the folder test even when it points
  // to a proper folder.
  if (::lstat(folder.c_str(), &st) != 0) return base::fail(base::IoError::last().text());
  // The mask 07777 includes the setuid, setgid and sticky bits, so a folder with mode 01700 is
  // refused too.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return base::fail("The preview folder " + folder.string() +
                      " is refused: it must be a real folder of this user with mode 0700.");
  return {};
}

// Process-wide as the pid beside it in the folder names: two applications never share a name.
std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::optional<std::string> save_extension(std::string_view name) {
  auto ext = raw_extension(name);
  if (!ext || !base::is_valid_utf8(*ext)) return std::nullopt;
  return base::ascii_lower(*ext);
}

framework::Awaitable<base::Result<std::optional<std::filesystem::path>>> pick_save_path(framework::App& app,
                                                                                        std::string suggested) {
  platform::dialogs::SaveRequest request;
  // "Report.PDF" gives a filter shown as "PDF" with the pattern "*.pdf". Without an extension the
  // dialog gets no filter.
  if (auto ext = save_extension(suggested); ext && !ext->empty()) {
    std::string shown = base::ascii_upper(*ext);
    request.filters.push_back({shown, {"*." + *ext}});
  }
  request.suggested_name = std::move(suggested);
  using Answer = base::Result<std::optional<std::string>>;
  // Runs on the blocking pool, since it waits there for the main thread's reply. The request is
  // held by value, but app by reference, so app must outlive the wait.
  auto body = [&app, request = std::move(request)]() -> Answer {
    platform::dialogs::PostMain post = [&app](std::function<void()> task) { return app.post_main(std::move(task)); };
    std::function<void(platform::dialogs::Reply<Answer>)> show = [request](auto reply) {
      platform::dialogs::installed()->save_file(request, std::move(reply));
    };
    auto answer = platform::dialogs::wait_on_main<Answer>(post, std::move(show));
    if (!answer) return std::unexpected(answer.error());
    if (!*answer) return std::optional<std::string>();  // dropped unanswered: cancelled
    return **answer;
  };
  auto chosen = co_await framework::run_blocking<std::optional<std::string>>(std::move(body));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return std::optional<std::filesystem::path>();
  if (!(*chosen)->starts_with('/')) co_return std::unexpected(std::string(kUrlPath));
  co_return std::optional<std::filesystem::path>(**chosen);
}

base::Status write_chosen_file(const framework::App& app, const std::filesystem::path& target, std::string_view bytes) {
  // Without the shared locks nothing is written, as other writers could not be kept out.
  const auto* locks = app.state<workspace_access::FileWriteLocks>();
  if (locks == nullptr) return base::fail(std::string("state not managed: FileWriteLocks"));
  // Held in a named variable so that it lasts until atomic_write has returned.
  const auto lock = locks->acquire(target);
  return workspace_access::atomic_write(target, bytes);
}

base::Status ensure_openable_extension(std::string_view name) {
  // A missing extension becomes the empty text, which is not in the list: "README" is refused,
  // "Scan.PDF" passes as "pdf".
  auto ext = base::ascii_lower(base::utf8_lossy(raw_extension(name).value_or("")));
  if (std::find(kOpenable.begin(), kOpenable.end(), ext) == kOpenable.end())
    return base::fail(std::string(kNotOpenable));
  return {};
}

std::string blob_name(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // "../x.pdf" has become "x.pdf" by now, while "a/b/" leaves an empty leaf and falls back to
  // "download".
  if (leaf.empty() || leaf == "." || leaf == ".." || !base::is_valid_utf8(leaf)) return "download";
  return std::string(leaf);
}

base::Result<std::filesystem::path> preview_base(const framework::App& app) {
  const auto& paths = app.paths();
  std::filesystem::path base;
  if (!paths.runtime_dir.empty()) {
    // Checked before the subfolder, which can only be made once this one exists.
    if (auto st = ensure_private_folder(paths.runtime_dir); !st) return std::unexpected(st.error());
    base = paths.runtime_dir / "ambrel-preview";
  } else {
    // The user id keeps the folders of several users apart in a shared temporary folder.
    base = paths.temp_dir / ("ambrel-preview-" + std::to_string(::geteuid()));
  }
  if (auto st = ensure_private_folder(base); !st) return std::unexpected(st.error());
  return base;
}

void sweep_stale_preview_dirs(const std::filesystem::path& folder, std::int64_t now_seconds) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // An error while listing ends the sweep quietly; what remains waits for a later one.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // An entry aged exactly 86,400 seconds stays, one of 86,401 goes.
    if (now_seconds - static_cast<std::int64_t>(st.st_mtime) <= kStaleSeconds) continue;
    // remove_all takes a link away, never what it points to.
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::string next_preview_dir_name() { return std::to_string(::getpid()) + "-" + std::to_string(g_counter++); }

base::Status open_blob(const framework::App& app, std::string_view file_name, std::string_view bytes) {
  const std::string name = blob_name(file_name);
  // Comes before any folder is made, so a refused type leaves nothing on disk.
  TRY(ensure_openable_extension(name));
  ASSIGN_OR_RETURN(auto base, preview_base(app));
  sweep_stale_preview_dirs(base, static_cast<std::int64_t>(std::time(nullptr)));
  // A folder that exists already (a pid of an earlier boot) is never reused.
  std::filesystem::path folder;
  for (int attempt = 0;; ++attempt) {
    folder = base / next_preview_dir_name();
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    // Only a name already taken is worth another try with the next number; any other error ends
    // the loop at once.
    if (errno != EEXIST || attempt >= 1000) return base::fail(base::IoError::last().text());
  }
  const auto file = folder / name;
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(workspace_core::fs_error(base::IoError::last()));
  int written = base::write_all(fd.get(), bytes);
  // A failed close counts as a failed write, but an earlier write error is kept. Closing comes
  // before opening, so the program finds the complete file.
  if (int err = fd.close(); err != 0 && written == 0) written = err;
  if (written != 0) return base::fail(workspace_core::fs_error(base::IoError::from_errno(written)));
  // The file stays behind because the program may still be reading it; a later sweep removes its
  // folder.
  return platform::opener::open_with_default(file.string());
}

}  // namespace os_services
