/*
 * Resolves a requested folder within the caller's scope, opens it, and starts a desktop program in
 * it. The target word selects the program, and all routes end in the same launcher, which gets
 * both the path and the open descriptor. Only a failure to start comes back as an error.
 */
#include "terminals/open_folder.h"

#include "base/utf8.h"
#include "processes/command_resolver.h"
#include "platform/process/spawn.h"
#include "terminals/working_folder.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace terminals {

namespace {

// When the search finds nothing the bare name is passed on, so the failure surfaces at the spawn
// and its message names the program.
std::string found_or_bare(std::string_view name) {
  auto found = processes::find_executable(name);
  return found ? found->string() : std::string(name);
}

}  // namespace

base::Status spawn_launcher(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, int cwd_fd) {
  platform::process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = cwd;
  options.cwd_fd = cwd_fd;
  options.env = platform::process::Environment::inherit();
  auto started = platform::process::spawn_detached(std::move(options));
  if (!started) return base::fail(processes::spawn_error_message(base::utf8_lossy(program), started.error()));
  return {};
}

// The desktop's opener program stands in for the file manager's own.
base::Status open_in_file_manager(const std::filesystem::path& folder, int folder_fd) {
  return spawn_launcher(found_or_bare("xdg-open"), {base::utf8_lossy(folder.string())}, folder, folder_fd);
}

base::Status code_open_folder_in(const workspace_access::ZorivuState& access, workspace_core::Scope scope,
                                 std::string_view path, std::string_view target) {
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path_in_root(access.scoped(scope), path,
                                                                         workspace_access::Reach::Extended));
  const std::filesystem::path& folder = resolved.path;
  std::error_code ec;
  // The error_code overload makes a failed lookup return false instead of throwing, so a missing
  // folder and a path that is not a folder get the same message. This runs before the target is
  // examined, so a bad folder is reported ahead of an unknown target.
  if (!std::filesystem::is_directory(folder, ec)) return base::fail("Der Ordner existiert nicht mehr.");
  // The descriptor is held until this function returns, which covers the spawn call that uses it.
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd, open_working_folder(resolved, "Der Ordner existiert nicht mehr."));
  const std::string text = base::utf8_lossy(folder.string());
  if (target == "files") return open_in_file_manager(folder, folder_fd.get());
  if (target == "editor") {
    // The first editor found is used, and its result is final: if it fails to start, the next one
    // is not tried. The file manager steps in only when neither is installed.
    for (std::string_view editor : {"code", "cursor"}) {
      if (auto found = processes::find_executable(editor))
        return spawn_launcher(found->string(), {text}, folder, folder_fd.get());
    }
    return open_in_file_manager(folder, folder_fd.get());
  }
  // The desktop's preferred terminal, opened in the folder (it takes no folder argument).
  if (target == "terminal") return spawn_launcher(found_or_bare("x-terminal-emulator"), {}, folder, folder_fd.get());
  return base::fail("Unbekanntes Ziel.");
}

}  // namespace terminals
