#pragma once
// Which application a process is. Window properties and the user's desktop files are anyone's
// to write, so a window's claim (_GTK_APPLICATION_ID, WM_CLASS) names the application only when
// a desktop file of that name starts the very program the process runs: its Exec resolves to
// the process's executable (or to the script its interpreter runs), and the Exec's operands
// stand among the process's arguments. A claim that disagrees gives way to the desktop file
// that does start the process; desktop files in folders only root may write outrank the user's.
// Where a launcher hands over to another program (a wrapper script that execs the real binary, a
// client that asks a server to open the window), no desktop file starts the process; then the
// system's desktop file a window claims names it when one installed package brought both (see
// installed_packages.h).
//
// Thread-safety: DesktopEntries is used by one thread at a time; the functions are pure apart
// from reading /proc and the file system.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_apps/desktop_apps.h"

namespace platform::desktop_apps::internal {

// An Exec value as words: quoting undone, field codes (%f, %U, …) left out, "%%" made "%", a
// leading `env` with its NAME=VALUE assignments left out; no words when it does not parse.
struct ExecLine {
  std::vector<std::string> words;
  bool fills_in = false;  // it had a field code, so the launcher may add arguments
  friend bool operator==(const ExecLine&, const ExecLine&) = default;
};
[[nodiscard]] ExecLine parse_exec(const std::string& exec);

struct DesktopEntry {
  std::string id;  // the file name without ".desktop"
  std::string name;
  std::string wm_class;  // StartupWMClass
  ExecLine exec;
  bool system = false;         // from a folder and a file only root may write, not the user's own
  std::filesystem::path path;  // the file it was read from
};

// The desktop files of opener::application_folders(), read again when a folder changes. An id
// in an earlier folder hides the same id later, except that the system's hides the user's.
class DesktopEntries {
 public:
  const std::vector<DesktopEntry>& get();

 private:
  std::vector<std::filesystem::path> folders_;
  std::vector<std::int64_t> stamps_;
  std::vector<DesktopEntry> entries_;
};

// What a running process is, as /proc tells it (which the process's own windows cannot change).
struct Process {
  dev_t dev = 0;  // of its executable
  ino_t ino = 0;
  std::string exe;                // the executable's path, as the kernel names it
  std::vector<std::string> args;  // its command line
  std::string cwd;                // its working folder, as a path that leads there from here
};
// None when /proc does not tell (the process ended, or it is another user's).
[[nodiscard]] std::optional<Process> read_process(pid_t pid);

// Whether `entry` starts `process`: its program (looked up in PATH) is the process's executable,
// or a script whose path stands as the interpreter's first or second argument; each of its other
// words that is no option appears among the arguments after that, in order; and what follows
// them is an option, unless the Exec lets the launcher fill in arguments. (So an interpreter's
// own desktop file does not start every script it runs.)
[[nodiscard]] bool starts(const DesktopEntry& entry, const Process& process);

// Root's alone: owned by root and writable by nobody else (a link is followed).
[[nodiscard]] bool roots(const struct stat& st);
[[nodiscard]] bool roots(const std::filesystem::path& p);
// The device and inode of the file at `path` (a link is followed).
[[nodiscard]] std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path);
// The program an Exec's first word names: a path as it is, else looked up in PATH.
[[nodiscard]] std::optional<std::string> program_of(const ExecLine& exec);

class InstalledPackages;

// What one window says it is.
struct Claim {
  std::string app_id;           // _GTK_APPLICATION_ID
  std::string instance, klass;  // WM_CLASS
};

// The application of process `pid` whose windows claim `claims` (client-list order, at least
// one). Verified: of the desktop files that start the process, the system's when any of them
// does, else the first window's claimed system desktop file that `packages` (when given) finds
// installed with the process's program, else the user's; of several that start it, the one the
// windows claim, else the one whose Exec says most. Else, unverified, the first window's claim as
// it stands (its desktop file's id and name, else the id it gives, else its class).
[[nodiscard]] RunningApp identify(std::int32_t pid, const std::optional<Process>& process,
                                  std::span<const Claim> claims, const std::vector<DesktopEntry>& entries,
                                  InstalledPackages* packages = nullptr);

}  // namespace platform::desktop_apps::internal
