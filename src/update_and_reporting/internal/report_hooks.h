#pragma once
// What decides whether an event leaves the machine and what of it: the drop rules (start-up
// failures of the GTK back end and panics inside the PDF libraries) and the rebuilt event that
// keeps only a short list of fields, each scrubbed. Strict events carry no free text at all.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace update_and_reporting {

// `panic_location` is the capturing thread's last panic location. Nothing: drop the event.
[[nodiscard]] std::optional<nlohmann::json> before_send(const nlohmann::json& event, bool strict,
                                                        const std::optional<std::string>& panic_location);
[[nodiscard]] nlohmann::json before_breadcrumb(const nlohmann::json& breadcrumb, bool strict);

}  // namespace update_and_reporting
