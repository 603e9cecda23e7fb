// The guarded entry point of RTF text.
#include "extraction/extractors.h"
#include "extraction/guard.h"

namespace extraction {

base::Result<std::string> extract_rtf(std::string_view bytes, const office_formats::TextLimits& limits) {
  JobRequest request;
  request.job = "rtf";
  request.input = bytes;
  request.label = "Die RTF-Datei";
  request.limits = limits;
  return run_job(request);
}

}  // namespace extraction
