#pragma once
// The places a sandboxed program may use and how they travel to ambrel-doc-sandbox on its command
// line ("--ro P", "--rw P", "--ex P", "--env NAME=VALUE", then "--" and the program's argv). The
// helper execs the program with exactly the --env entries (bwrap itself adds PWD to what it passes). The helper links
// nothing but libc and libseccomp, so this file needs no other part of the program.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::sandbox {

enum class Access { Read, ReadWrite, Execute };

struct Place {
  std::filesystem::path path;  // canonical
  Access access = Access::Read;
  bool operator==(const Place&) const = default;
};

// The helper's own arguments after its name, as bwrap_args puts them: a list of (option, path)
// and the program's argv. Used by the helper and by tests.
struct HelperArgs {
  std::vector<Place> places;
  std::vector<std::string> env;   // NAME=VALUE, in order
  std::vector<std::string> argv;  // program first
};
[[nodiscard]] std::expected<HelperArgs, std::string> parse_helper_args(const std::vector<std::string>& args);

}  // namespace platform::sandbox
