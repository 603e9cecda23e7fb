#pragma once
// The German sentence a failed git run shows the user: four failures the user can fix get their
// own text, every other one shows git's own words behind "Git-Fehler: ".
//
// Thread-safety: pure.

#include <string>

#include "git/captured_run.h"

namespace git {

[[nodiscard]] std::string git_error_message(const GitRun& run);

}  // namespace git
