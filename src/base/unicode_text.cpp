/*
 * Maps case and splits words by Unicode rules, with ICU supplying mappings and character
 * properties. Both case functions share one helper that goes through ICU's string type and back,
 * while the word split decodes the text step by step and puts each scalar to the alphanumeric
 * test.
 */
#include "base/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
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
  // The root locale keeps the result independent of the system's language: "I" becomes "i" under
  // Turkish settings too.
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

bool is_unicode_alphanumeric(char32_t ch) {
  const auto c = static_cast<UChar32>(ch);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The returned views point into `text` and are valid only as long as its bytes are.
std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, at = 0;
  bool in_word = false;
  while (at < text.size()) {
    auto step = decode_utf8_step(text, at);
    // A zero-length step would never advance `at`, so it takes the rest of the text and ends the
    // loop.
    const std::size_t length = step.length == 0 ? text.size() - at : step.length;
    const bool alnum = step.scalar && is_unicode_alphanumeric(*step.scalar);
    if (alnum && !in_word) start = at;
    if (!alnum && in_word) words.push_back(text.substr(start, at - start));
    in_word = alnum;
    at += length;
  }
  // A word that reaches the end has no separator after it to add it.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace base
