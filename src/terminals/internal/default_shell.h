#pragma once
// The user's default shell: the start of terminal tabs, user scripts and agent shells.
//
// Thread-safety: reads the environment; call once threads no longer change it.

#include <string>

namespace terminals {

// SHELL when set and valid UTF-8, else "/bin/bash".
std::string default_shell();

}  // namespace terminals
