#include "terminals/internal/default_shell.h"

#include <cstdlib>

#include "base/utf8.h"

namespace terminals {

std::string default_shell() {
  // Taken unchanged when set, even empty; nothing checks that the program exists.
  const char* shell = std::getenv("SHELL");
  if (shell && base::is_valid_utf8(shell)) return shell;
  return "/bin/bash";
}

}  // namespace terminals
