#pragma once
// The second way to tell which application a process is, one a window cannot forge either: the
// system's desktop file and the program the process runs came in one installed package. It
// serves where the desktop file's program hands over to another one (a wrapper script that
// execs the real binary, a client that asks a server to open the window), so that no desktop
// file starts the process itself. dpkg's database says which package installed a file:
// info/<package>.list (also <package>:<arch>.list) names every path a package installed, and
// status gives each package's source and version; only root's lists and status count.
//
// The package of a system desktop file brought the process's program when:
//  - the executable is root's alone, in folders that are root's alone (or sticky, so nobody
//    else can move root's entries out of them), so nobody can plant a binary a list names;
//  - the desktop file's program is not that executable: there the Exec's operands decide
//    (starts()), so an interpreter's own desktop file names no script it runs;
//  - the same package's list names the executable; or that of another package built from the
//    same source at the same version does, and the desktop file's program (its links followed)
//    lies in the executable's own folder, which is no folder of commands (where interpreters
//    that run anyone's scripts live).
// A desktop file of the user's never qualifies. Without a database (another distribution)
// nothing does.
//
// The database is read lazily and kept while info/ and status are unchanged: which desktop
// files the lists name on the first question, a package's whole list when a question needs it,
// status only when a package's siblings do.
//
// Thread-safety: used by one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_stamp.h"
#include "base/unique_fd.h"
#include "platform/desktop_apps/internal/app_identity.h"

namespace platform::desktop_apps::internal {

class InstalledPackages {
 public:
  // `database` is dpkg's folder (/var/lib/dpkg), holding info/ and status.
  explicit InstalledPackages(std::filesystem::path database);

  [[nodiscard]] bool installed_together(const DesktopEntry& entry, const Process& process);

 private:
  struct Package {
    std::string list;  // its list's name without ".list"
    bool read = false;
    std::unordered_multimap<std::string, std::string> files;  // file name → listed path
  };
  struct Listed {
    std::string path;
    std::size_t package;
  };

  void refresh();
  void index();
  [[nodiscard]] std::vector<std::size_t> owners_of(const std::filesystem::path& file) const;
  [[nodiscard]] bool lists(std::size_t package, const Process& process);
  [[nodiscard]] std::vector<std::size_t> siblings_of(std::size_t package);

  std::filesystem::path database_;
  bool indexed_ = false;
  bool stale_ = false;  // stamped in the tick of a change: read again next time
  std::optional<base::FileStamp> info_stamp_, status_stamp_;
  base::UniqueFd info_;
  std::vector<Package> packages_;
  std::unordered_multimap<std::string, Listed> desktop_files_;  // by file name
  bool sources_read_ = false;
  std::vector<std::string> source_of_;  // per package: its source and version, empty when unknown
  std::unordered_map<std::string, std::vector<std::size_t>> by_source_;
};

}  // namespace platform::desktop_apps::internal
