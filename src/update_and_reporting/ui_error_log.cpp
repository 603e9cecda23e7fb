/*
 * Writes the front end's frame lines and error records to two logs. Both writers take the same
 * steps under one shared lock: make the folder, rotate the file, build the whole text in memory,
 * then append it in one call. The `_in` functions do this work; the app variants supply the
 * folder, and for error records the running version and the time, and fail before touching the
 * disk when no log folder is known.
 */
#include "update_and_reporting/ui_error_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/log_rotation.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "update_and_reporting/internal/staged_store.h"

namespace update_and_reporting {

std::string cut_to_chars(const std::string& line, std::size_t max_chars) {
  return std::string(base::utf8_first_scalars(line, max_chars));
}

namespace {

base::Status append(const std::filesystem::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and O_APPEND puts each
  // write at the current end of the file.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(base::IoError::last().text());
  // The 0600 above counts only when open creates the file, so an existing one is narrowed before
  // text goes in.
  if (auto narrowed = base::narrow_to_owner(fd.get()); !narrowed) return narrowed;
  int err = base::write_all(fd.get(), text);
  fd.reset();
  if (err != 0) return base::fail(base::os_error_text(err));
  return {};
}

std::mutex& log_mutex() {
  static std::mutex mutex;  // serialises the appends and rotations of both logs
  return mutex;
}

}  // namespace

base::Result<std::filesystem::path> log_frames_in(const std::filesystem::path& log_dir,
                                                  const std::vector<std::string>& lines) {
  std::lock_guard lock(log_mutex());
  TRY(base::make_private_dir(log_dir));
  auto path = log_dir / "frames.log";
  if (lines.empty()) return path;
  // Rotation comes before the append, so one batch can carry the file past its limit until a later
  // call.
  base::rotate_log_past(path, kRotateBytes);
  std::string text;
  // Lines after the first 2000 are dropped: a batch of 2500 adds 2000.
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
    text += cut_to_chars(lines[i], kMaxLineChars);
    text += '\n';
  }
  TRY(append(path, text));
  return path;
}

base::Result<std::filesystem::path> log_frames(framework::App& app, const std::vector<std::string>& lines) {
  if (app.paths().log_dir.empty()) return base::fail("Der Protokollordner ist unbekannt (HOME ist nicht gesetzt).");
  return log_frames_in(app.paths().log_dir, lines);
}

base::Result<std::filesystem::path> log_ui_error_in(const std::filesystem::path& log_dir, const UiError& error,
                                                    std::string_view version, std::int64_t at_ms) {
  std::lock_guard lock(log_mutex());
  TRY(base::make_private_dir(log_dir));
  auto path = log_dir / "ui-errors.log";
  base::rotate_log_past(path, kUiErrorRotateBytes);
  auto cut = [](const std::optional<std::string>& s) {
    // An absent field is written as null, so every record has the same keys.
    return s ? nlohmann::ordered_json(cut_to_chars(*s, kMaxFieldChars)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["at"] = at_ms;
  j["boundary"] = cut_to_chars(error.boundary, kMaxFieldChars);
  j["componentStack"] = cut(error.component_stack);
  j["message"] = cut_to_chars(error.message, kMaxFieldChars);
  j["stack"] = cut(error.stack);
  j["version"] = version;
  // Without indentation dump escapes line breaks, which keeps a multi-line stack on one line. The
  // replace handler substitutes invalid UTF-8, where the default one would throw.
  TRY(append(path, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"));
  return path;
}

base::Result<std::filesystem::path> log_ui_error(framework::App& app, const UiError& error) {
  if (app.paths().log_dir.empty()) return base::fail("Der Protokollordner ist unbekannt (HOME ist nicht gesetzt).");
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is recorded as 0.
  std::int64_t at = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return log_ui_error_in(app.paths().log_dir, error, update_and_reporting::running_version(), at);
}

}  // namespace update_and_reporting
