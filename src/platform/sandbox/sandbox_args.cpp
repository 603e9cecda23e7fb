/*
 * Reads the helper's command line back into places, environment and argv, in one pass that gives
 * up with an error text at the first malformed pair.
 */
#include "platform/sandbox/internal/sandbox_args.h"

#include <string_view>

namespace platform::sandbox {

std::expected<HelperArgs, std::string> parse_helper_args(const std::vector<std::string>& args) {
  HelperArgs out;
  std::size_t i = 0;
  // Options come in pairs, hence the step of two, and a "--" ends them only in option position:
  // --ro /a -- prog -- x gives one place and the argv prog, --, x.
  for (; i < args.size() && args[i] != "--"; i += 2) {
    if (i + 1 >= args.size()) return std::unexpected("missing path after " + args[i]);
    Access access;
    if (args[i] == "--env") {
      // The search for "=" comes first, so front() never meets an empty string; A= passes, =A does
      // not.
      if (args[i + 1].find('=') == std::string::npos || args[i + 1].front() == '=') {
        return std::unexpected("not an environment entry: " + args[i + 1]);
      }
      out.env.push_back(args[i + 1]);
      continue;
    }
    if (args[i] == "--ro") {
      access = Access::Read;
    } else if (args[i] == "--rw") {
      access = Access::ReadWrite;
    } else if (args[i] == "--ex") {
      access = Access::Execute;
    } else {
      return std::unexpected("unknown option " + args[i]);
    }
    if (args[i + 1].empty() || args[i + 1].front() != '/')
      return std::unexpected("not an absolute path: " + args[i + 1]);
    out.places.push_back({args[i + 1], access});
  }
  if (i >= args.size() || i + 1 >= args.size()) return std::unexpected("no program");
  out.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

}  // namespace platform::sandbox
