#pragma once
// Shared pieces of the workspace-access tests: a capture of the diagnostic lines, and small
// file helpers.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_capture.h"
#include "support/files.h"
#include "support/forked.h"

namespace workspace_access::testing {

using LogCapture = base::LogCapture;

using test_support::read_file;
using test_support::write_file;

// Runs `body` in a child process as the unprivileged user "nobody" (root passes every permission
// check, so refusals need one) and returns the text it produced; nullopt when the child failed.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
  return test_support::run_forked([&] {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    return body();
  });
}

}  // namespace workspace_access::testing
