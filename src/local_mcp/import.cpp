// Another desktop assistant's MCP configuration, handed to the front end as text for import.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "local_mcp/detect.h"
#include "local_mcp/policy.h"

namespace local_mcp {

base::Result<std::optional<std::string>> local_mcp_read_vizari_desktop_config() {
  const auto found = vizari_desktop_config_path();
  if (!found) return std::nullopt;
  const auto& path = *found;
  // Non-blocking, so a FIFO at the path cannot hold the caller; only a regular file is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return base::fail(base::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return base::fail(base::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file").text());
  auto text = base::read_file(fd.get());
  if (!text) return base::fail(text.error().text());
  if (!base::is_valid_utf8(*text))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  return std::optional<std::string>(*std::move(text));
}

}  // namespace local_mcp
