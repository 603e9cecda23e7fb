/*
 * Copies a byte stream from a descriptor to an append-only log until the stream ends, a write
 * fails or the log cannot be opened, rotating by size between whole chunks.
 */
#include "doc_runtime/vm/qemu/internal/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"
#include "base/log_rotation.h"
#include "base/unique_fd.h"

namespace doc_runtime::vm::qemu {

namespace {

base::UniqueFd open_log(const std::filesystem::path& log) {
  return base::UniqueFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

void pump_console(int read_fd, const std::filesystem::path& log) {
  base::UniqueFd source(read_fd);
  base::UniqueFd out = open_log(log);
  if (!out) return;
  struct stat st {};
  std::uint64_t size = ::fstat(out.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The size counts what the log held before this call too. At 1,044,480 bytes, a chunk of 8,192
    // would reach 1,052,672, so it goes whole into the new file.
    if (size + static_cast<std::uint64_t>(n) > kConsoleLogLimit) {
      base::rotate_log(log, 2);
      out = open_log(log);
      if (!out) return;
      size = 0;
    }
    if (base::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))) != 0) break;
    size += static_cast<std::uint64_t>(n);
  }
}

}  // namespace doc_runtime::vm::qemu
