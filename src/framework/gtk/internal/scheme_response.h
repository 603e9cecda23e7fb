#pragma once
// Finishing a request on one of our custom schemes (the asset and the ipc scheme).
// Main thread only, as WebKit wants its requests.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::gtk::internal {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A body shared by whoever finishes the request; freed with its last holder.
using Body = std::shared_ptr<GBytes>;
Body body_of(std::string text);
Body body_of(std::vector<std::uint8_t> data);

// Answers `request` with `status`, its content type and further headers.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, const Headers& headers,
            const Body& body);

}  // namespace framework::gtk::internal
