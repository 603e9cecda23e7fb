/*
 * Tests each byte against ASCII ranges, independent of locale, so a multi-byte UTF-8 character is
 * refused at its first byte.
 */
#include "doc_runtime/protocol/internal/id.h"

namespace doc_runtime::protocol {

bool is_valid_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLength) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace doc_runtime::protocol
