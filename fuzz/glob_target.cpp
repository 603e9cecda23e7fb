// base::Glob compilation and matching under each option set. Input: one option byte, the pattern,
// a NUL, the text. An escaped text matches itself alone, and a leading "*" never loses a match.
#include "base/ascii.h"
#include "base/glob.h"
#include "fuzz_check.h"

namespace {

std::string fold_ascii(std::string_view text) { return base::ascii_lower(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::GlobOptions options;
  options.slash = (data[0] & 1) ? base::GlobSlash::Separator : base::GlobSlash::Plain;
  options.unit = (data[0] & 2) ? base::GlobUnit::CodePoint : base::GlobUnit::Byte;
  if (data[0] & 4) options.fold = fold_ascii;
  auto [pattern, text] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));

  auto literal = base::Glob::compile(base::Glob::escape(text), options);
  fuzz::check(literal.has_value(), "an escaped text does not compile", text);
  fuzz::check(literal->matches(text), "an escaped text does not match itself", text);

  auto glob = base::Glob::compile(pattern, options);
  if (!glob) {
    fuzz::check(!glob.error().empty(), "an empty pattern error");
    return 0;
  }
  const bool matched = glob->matches(text);
  (void)base::Glob::has_wildcard(pattern);
  if (matched && options.slash == base::GlobSlash::Plain) {
    auto widened = base::Glob::compile("*" + std::string(pattern), options);
    fuzz::check(widened && widened->matches(text), "a leading * lost a match", pattern);
  }
  return 0;
}
