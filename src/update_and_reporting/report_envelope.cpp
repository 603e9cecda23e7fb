#include "update_and_reporting/error_reporting.h"

// An envelope's bytes, in a file of their own: the crash child's program writes envelopes and
// links nothing else of the client.

namespace update_and_reporting::error_client {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string serialize(const Envelope& envelope) {
  std::string out = compact(envelope.header) + "\n";
  for (const auto& item : envelope.items) {
    json header = item.header;
    header["length"] = item.payload.size();
    out += compact(header) + "\n" + item.payload + "\n";
  }
  return out;
}

}  // namespace update_and_reporting::error_client
