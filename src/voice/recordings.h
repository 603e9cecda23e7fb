#pragma once
// What the dictation spool and the meeting chunks share: the session-id rule, their root folder
// in the application-data folder (or a private temporary one), private folders and files, the
// session listing and removal, and the task frame whose failures name the task.
//
// Recordings are the user's voice: every folder is made 0700 and every file 0600, and a root
// outside the data folder comes from mkdtemp, never a fixed name in the shared temporary folder.
//
// Thread-safety: stateless but for the process-wide temporary root and task counter, both safe
// from any thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/run_blocking.h"
#include "framework/task.h"

namespace voice {

inline constexpr std::string_view kBadSessionId = "Ungültige Sitzungs-ID.";

// 1 to 64 bytes, each an ASCII hex digit of either case or '-'.
[[nodiscard]] bool valid_session_id(std::string_view id);

// `name` in the application-data folder, or in a private folder made once per process in the
// temporary folder when there is no data folder.
[[nodiscard]] std::filesystem::path root(const framework::AppPaths& paths, std::string_view name);

// Makes `dir` and its missing parents 0700 and narrows `dir` and its parent (the root) when wider.
[[nodiscard]] std::expected<void, base::IoError> make_private_dirs(const std::filesystem::path& dir);

// The names of the folders directly in `root` (links not followed, names that are not UTF-8
// left out), in the order the system lists them; none when `root` does not exist.
[[nodiscard]] base::Result<std::vector<std::string>> list_folders(const std::filesystem::path& root);

// The folder and everything in it; nothing there is no failure.
[[nodiscard]] base::Status remove_folder(const std::filesystem::path& dir);

// A stored recording whole; over `cap` bytes it fails with `too_large`, any other failure with
// the I/O error text.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read_recording(const std::filesystem::path& path, std::size_t cap,
                                                                     std::string_view too_large);

// The status of a regular file, or why not.
[[nodiscard]] std::expected<std::uint64_t, base::IoError> file_size(const std::filesystem::path& path);

// A JSON array of texts.
[[nodiscard]] std::string json_strings(const std::vector<std::string>& names);

// "task {id} panicked with message \"…\"" or "task {id} panicked", and "task {id} was cancelled".
[[nodiscard]] std::string panic_text(std::uint64_t id, std::exception_ptr error);
[[nodiscard]] std::string cancelled_text(std::uint64_t id);
[[nodiscard]] std::uint64_t next_task_id();

// Runs `body` on the blocking pool; its panic or its cancellation answers in the task's words.
template <class T, class Body>
framework::Awaitable<base::Result<T>> run_task(Body body) {
  const std::uint64_t id = next_task_id();
  auto guarded = [body = std::move(body), id]() mutable -> base::Result<T> {
    try {
      return body();
    } catch (...) {
      return std::unexpected(panic_text(id, std::current_exception()));
    }
  };
  auto result = co_await framework::run_blocking<T>(std::move(guarded));
  if (!result && result.error() == framework::task_cancelled_text()) co_return std::unexpected(cancelled_text(id));
  co_return result;
}

}  // namespace voice
