#pragma once
// The helper's OneNote jobs: "onenote_section" (the section text), "onenote_objects" (one
// "{size}\t{path}" line per object), "onenote_object" (the object's name, a NUL, its bytes),
// "onenote_toc" (a table of contents: "F\t{file}" per entry, "W\t{warning}") and "onenote_counts"
// (a section's "{pages}\t{warnings}").

#include <string>

#include "base/result.h"
#include "extraction/guard.h"

namespace extraction::onenote {

[[nodiscard]] base::Result<std::string> section_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> objects_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> object_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> toc_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> counts_job(const extraction::JobInput& input);

}  // namespace extraction::onenote
