/*
 * Searches PATH from left to right for a program, falls back to the bare name when there is no
 * hit, and words the error of a failed start.
 */
#include "processes/command_resolver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/component_path.h"

namespace processes {

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    // The last entry has no colon; substr then takes the rest, which is tried before the loop
    // gives up. "/a::/b" yields "/a", an empty entry and "/b".
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      std::filesystem::path candidate = base::join_path(std::filesystem::path(std::string(entry)), name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat st {};
  // One execute bit of owner, group or others is enough: 0744 passes, 0644 does not.
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

std::string resolve_command(std::string_view name) {
  if (auto found = find_executable(name)) return found->native();
  return std::string(name);
}

std::string spawn_error_message(std::string_view program, const base::IoError& error) {
  // The system's code decides when there is one; the kind counts only without it.
  bool not_found = error.os_code ? *error.os_code == ENOENT : error.kind == base::IoErrorKind::NotFound;
  if (not_found) return std::string(program) + " wurde nicht gefunden. Ist es installiert und im PATH?";
  return error.text();
}

}  // namespace processes
