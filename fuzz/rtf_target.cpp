// RTF text. Input: any bytes. The text is valid UTF-8, holds at most the cap + 1 characters, and
// a cap only ever cuts the uncapped text.
#include "base/utf8.h"
#include "extraction/internal/rtf.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rtf = fuzz::as_text(data, size);
  const std::string whole = extraction::rtf_text(rtf, office_formats::TextLimits{});
  fuzz::check(base::is_valid_utf8(whole), "RTF text is not UTF-8", rtf);
  office_formats::TextLimits small;
  small.max_chars = 7;
  const std::string capped = extraction::rtf_text(rtf, small);
  fuzz::check(base::utf8_scalar_count(capped) <= small.max_chars + 1, "the cap was passed", rtf);
  fuzz::check(std::string_view(whole).starts_with(capped), "the capped text is no prefix", rtf);
  return 0;
}
