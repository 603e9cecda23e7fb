#pragma once
// The folder a command, a dev server or a terminal tab starts in, opened once for the child to
// change into by descriptor: changing into it by name would follow a link swapped into the path
// after the check.
//
// Thread-safety: stateless; safe from any thread.

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "workspace_access/path_resolution.h"

namespace terminals {

// `folder` opened beneath the folder that admitted it (an O_PATH descriptor); `not_folder` is the
// refusal when it is missing, not a folder or no longer reached that way.
[[nodiscard]] base::Result<base::UniqueFd> open_working_folder(const workspace_access::ResolvedPath& folder,
                                                               std::string not_folder);

}  // namespace terminals
