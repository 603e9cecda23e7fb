// Stand-in until the pinned install lands: the developer override alone.
#include "agent_cli/vizari_cli_install.h"

#include <cstdlib>

namespace vizari_cli_install {

base::Result<ResolvedCli> resolve_cli(const framework::App&) {
  const char* path = std::getenv("ZORV_VIZARI_CLI_PATH");
  if (path && *path) return ResolvedCli{path, "2.1.292", {}};
  return base::fail("vizari_cli_not_installed: Die Vizari-CLI 2.1.292 ist auf diesem Gerät noch nicht eingerichtet.");
}

}  // namespace vizari_cli_install
