/*
 * Opens a resolved folder as a path-only descriptor and replaces any open error with the caller's
 * refusal text.
 */
#include "terminals/working_folder.h"

#include <fcntl.h>

#include <utility>

#include "workspace_access/confined_open.h"

namespace terminals {

base::Result<base::UniqueFd> open_working_folder(const workspace_access::ResolvedPath& folder, std::string not_folder) {
  // O_DIRECTORY makes anything but a folder fail.
  auto fd = workspace_access::open_confined(folder, O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                            workspace_access::MissingFolders::Refuse);
  if (!fd) return base::fail(std::move(not_folder));
  return std::move(*fd);
}

}  // namespace terminals
