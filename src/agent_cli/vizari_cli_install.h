#pragma once
// The pinned agent program: its install status, the verified download, and the verified program
// that sessions and title runs start.
//
// Thread-safety: any thread; every operation blocks (file, network, process work): call from the
// blocking pool.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace framework {
class App;
}

namespace vizari_cli_install {

// The program a session or title run starts.
struct ResolvedCli {
  std::filesystem::path path;  // shown in messages; what is started when `file` is empty
  std::string version;         // major.minor.patch
  // The verified program file, opened read-only: started through SpawnOptions::exec_fd, so a
  // file swapped after its digest was checked never runs. Empty for a developer override.
  base::UniqueFd file;
};

// The verified pinned program (its digest re-checked unless its identity is cached), or the
// developer override; an error text beginning with a vizari_cli_* code otherwise.
[[nodiscard]] base::Result<ResolvedCli> resolve_cli(const framework::App& app);

}  // namespace vizari_cli_install
