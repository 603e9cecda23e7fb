// Servers reached over an address come with the HTTP transport; until then connecting fails.
#include "local_mcp/http.h"

namespace local_mcp {

base::Result<std::shared_ptr<HttpSession>> HttpSession::connect(const std::string&, const files::Pairs&, bool,
                                                                std::shared_ptr<std::atomic<bool>>, LineSink) {
  return base::fail("Server über eine Adresse werden in dieser Version noch nicht unterstützt.");
}

std::string_view sign_in_text() {
  return "Der MCP-Server verlangt eine Anmeldung. Die Anmeldung per OAuth wird für Server auf diesem Gerät noch nicht "
         "unterstützt: Trage ein Zugangstoken als Header ein (zum Beispiel Authorization) oder richte den Server über "
         "den Ambrel-Server ein.";
}

}  // namespace local_mcp
