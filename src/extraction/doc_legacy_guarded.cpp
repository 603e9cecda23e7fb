#include "extraction/doc_legacy.h"
#include "extraction/guard.h"

namespace doc_legacy {

base::Result<std::string> extract_doc(std::string_view bytes, const extract::TextLimits& limits) {
  return extract::run_job({.job = "doc", .input = bytes, .label = "Das Word-Dokument", .limits = limits});
}

}  // namespace doc_legacy
