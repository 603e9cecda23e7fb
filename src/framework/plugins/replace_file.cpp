#include "framework/plugins/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/io_error.h"

namespace framework::plugins::internal {

base::Status replace_file(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::fail(base::IoError::last().text());
  ::fchmod(fd, 0600);
  if (int err = base::write_all(fd, text); err != 0) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::fail(base::os_error_text(err));
  }
  ::close(fd);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    auto e = base::IoError::last();
    ::unlink(tmpl.c_str());
    return base::fail(e.text());
  }
  return {};
}

}  // namespace framework::plugins::internal
