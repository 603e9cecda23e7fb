// An object of a section as text: its bytes come back from the helper and are read by the
// entry's own kind.
#include <nlohmann/json.hpp>

#include "extraction/archives.h"
#include "extraction/guard.h"
#include "extraction/onenote.h"

namespace extraction::onenote {

base::Result<extraction::EntryText> extract_object(std::string_view bytes, std::string_view entry) {
  auto reply = extraction::run_job({.job = "onenote_object",
                                    .input = bytes,
                                    .args = nlohmann::json({{"entry", std::string(entry)}})
                                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                    .label = "Der OneNote-Abschnitt"});
  if (!reply) return std::unexpected(reply.error());
  const std::size_t nul = reply->find('\0');
  if (nul == std::string::npos) return std::unexpected(extraction::guard_crash_message("Der OneNote-Abschnitt"));
  return extraction::extract_entry_bytes(std::string_view(*reply).substr(0, nul),
                                         std::string_view(*reply).substr(nul + 1));
}

}  // namespace extraction::onenote
