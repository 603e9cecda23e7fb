#pragma once
// The helper's OneNote jobs: "onenote_section" (the section text), "onenote_objects" (one
// "{size}\t{path}" line per object), "onenote_object" (the object's name, a NUL, its bytes),
// "onenote_toc" (a table of contents: "F\t{file}" per entry, "W\t{warning}") and "onenote_counts"
// (a section's "{pages}\t{warnings}").

#include <string>

#include "base/result.h"
#include "extraction/guard.h"

namespace onenote {

[[nodiscard]] base::Result<std::string> section_job(const extract::JobInput& input);
[[nodiscard]] base::Result<std::string> objects_job(const extract::JobInput& input);
[[nodiscard]] base::Result<std::string> object_job(const extract::JobInput& input);
[[nodiscard]] base::Result<std::string> toc_job(const extract::JobInput& input);
[[nodiscard]] base::Result<std::string> counts_job(const extract::JobInput& input);

}  // namespace onenote
