#include "base/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {

namespace {

enum class Case { lower, upper };

std::string mapped(std::string_view text, Case to) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return to == Case::lower ? ascii_lower(text) : ascii_upper(text);
  std::string valid = utf8_lossy(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), std::int32_t(valid.size())));
  if (to == Case::lower)
    u.toLower(icu::Locale::getRoot());
  else
    u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return mapped(text, Case::lower); }

std::string unicode_upper(std::string_view text) { return mapped(text, Case::upper); }

}  // namespace base
