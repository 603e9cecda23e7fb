#include "update_and_reporting/ui_error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "framework/app.h"

namespace ui_error_log {

std::string cut_to_chars(const std::string& line, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Count lead bytes only; continuation bytes belong to the character before.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return line.substr(0, i);
      ++chars;
    }
  }
  return line;
}

base::Status log_frames_in(const std::filesystem::path& log_dir, const std::vector<std::string>& lines) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The frame records are the user's own: the folder and the file are private, also when an
  // older version left them readable to others.
  TRY(base::make_private_dir(log_dir));
  if (lines.empty()) return {};
  auto path = log_dir / "frames.log";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && std::uintmax_t(st.st_size) > kRotateBytes) {
    auto rotated = log_dir / "frames.log.1";
    if (::rename(path.c_str(), rotated.c_str()) != 0) return base::fail(base::IoError::last().text());
  }
  std::string text;
  for (const auto& l : lines) {
    text += cut_to_chars(l, kMaxLineChars);
    text += '\n';
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(base::IoError::last().text());
  if (auto narrowed = base::narrow_to_owner(fd.get()); !narrowed) return narrowed;
  int err = base::write_all(fd.get(), text);
  fd.reset();
  if (err != 0) return base::fail(base::os_error_text(err));
  return {};
}

base::Status log_frames(framework::App& app, const std::vector<std::string>& lines) {
  if (app.paths().log_dir.empty()) return base::fail("Der Protokollordner ist unbekannt (HOME ist nicht gesetzt).");
  return log_frames_in(app.paths().log_dir, lines);
}

}  // namespace ui_error_log
