#pragma once
// The content step of the file-kind detection, run in a guard helper: the magic-byte sniffer
// (libmagic) and our own checks of ZIP packages and OLE2 compound files.
//
// Thread-safety: the sniffer's database is loaded once (load_sniffer) and used by one job at a time.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/extract.h"
#include "extraction/guard.h"

namespace extraction {

inline constexpr std::string_view kDetectJob = "detect";
inline constexpr std::string_view kSniffJob = "sniff";

// Loads the magic database (a warm-up: it reads files, before the helper's filter is on).
void load_sniffer();
// The media type the sniffer recognises, or nothing ("application/octet-stream" counts as nothing).
[[nodiscard]] std::optional<std::string> sniff_media_type(std::string_view bytes);

// The kind of bytes that neither the name nor the leading bytes decided.
[[nodiscard]] DocKind detect_kind_by_content(std::string_view bytes);

// Jobs: "detect" answers the kind's label, "sniff" the media type (empty for nothing).
[[nodiscard]] base::Result<std::string> detect_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> sniff_job(const JobInput& input);

}  // namespace extraction
