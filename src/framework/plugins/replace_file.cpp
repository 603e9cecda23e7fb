/*
 * Replaces the whole text of a file through an atomic write with mode 0600, creating its parent
 * folders first.
 */
#include "framework/plugins/internal/replace_file.h"

#include <string>

#include "base/atomic_file.h"
#include "base/io_error.h"

namespace framework::plugins::internal {

base::Status replace_file(const std::filesystem::path& target, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::fail(base::IoError::from_errno(ec.value()).text());
  // For a target named a.json the prefix is ".a.json.", which makes the temporary a hidden file
  // recognisable by its target.
  const std::string prefix = "." + target.filename().string() + ".";
  base::AtomicFileOptions o;
  o.mode = 0600;
  o.temp_prefix = prefix;
  auto written = base::write_file_atomically(target, text, o);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

}  // namespace framework::plugins::internal
