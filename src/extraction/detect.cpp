// File kinds: the name decides in this process; the content step runs in a guard helper.
#include <array>

#include "extraction/extract.h"

namespace extract {

std::string_view label(DocKind kind) {
  static constexpr std::array<std::string_view, 19> kLabels = {
      "pdf", "docx",    "xlsx", "pptx", "xls", "doc",    "odt", "ods",   "odp",   "rtf",
      "email", "onenote", "onetoc2", "zip", "tar", "tar.gz", "gz",  "image", "binary"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kLabels.size() ? kLabels[i] : "binary";
}

}  // namespace extract
