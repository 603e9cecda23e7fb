#pragma once
// The inspector window's URL checks: which page URLs count as a preview of this app.
//
// Thread-safety: pure apart from the own-port registry's lock.

#include <cstdint>
#include <utility>

#include "base/result.h"
#include "base/url.h"

namespace preview_devtools {

// The parsed URL and its port, when the text is "http://127.0.0.1:<port>/…" without user
// information, with an explicit non-default port that a preview page of ours serves on; else
// "previewNotOwnPage".
[[nodiscard]] base::Result<std::pair<base::Url, std::uint16_t>> preview_page_url(std::string_view text);

}  // namespace preview_devtools
