/*
 * Masks secrets in terminal text: scrub_secrets runs a table of PCRE2 patterns over one text, and
 * redact_lines applies it line by line while tracking private-key blocks that span lines. The
 * patterns are compiled once and shared by all threads, while each thread has its own match data.
 * matches() has to run just before substitute() on the same text, because the first replacement
 * reuses its result.
 */
#include "terminals/internal/redaction.h"

// Must stand before the include: it makes the plain pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace terminals {

namespace {

// The replacement is a view into the pattern table.
struct Compiled {
  pcre2_code* code = nullptr;
  std::string_view replacement;
};

// Unicode \s and \b as the expressions mean them; any bytes are accepted (invalid UTF-8 never
// matches a character), so no caller has to validate first.
const std::array<Compiled, std::size(terminals::kPatterns)>& compiled() {
  // Leaked on purpose: tab threads may still scrub while the process exits.
  static const auto* table = [] {
    auto* out = new std::array<Compiled, std::size(terminals::kPatterns)>();
    for (std::size_t i = 0; i < out->size(); ++i) {
      const auto& p = terminals::kPatterns[i];
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.expression.data()), p.expression.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
      // A pattern that does not compile is a programming error, so it throws and is not skipped.
      if (!code) throw std::logic_error("valid secret pattern");
      (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
      (*out)[i] = {code, p.replacement};
    }
    return out;
  }();
  return *table;
}

struct MatchData {
  // Room for four offset pairs: the whole match and three groups.
  pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

// Match data is written by each match, so threads cannot share it; one per thread avoids a lock.
pcre2_match_data* thread_match_data() {
  thread_local MatchData md;
  return md.data;
}

// A result of 0 is a match too, one with more groups than the match data holds.
bool matches(const Compiled& c, std::string_view text) {
  return pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, thread_match_data(),
                     nullptr) >= 0;
}

// The first match is the one matches() left in this thread's match data.
std::string substitute(const Compiled& c, std::string_view text) {
  // 64 bytes are spare for replacements longer than what they replace. If they do not suffice,
  // PCRE2 reports the needed length and the second round uses it, matching afresh.
  std::string out(text.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(
        c.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | (attempt == 0 ? PCRE2_SUBSTITUTE_MATCHED : 0),
        thread_match_data(), nullptr, reinterpret_cast<PCRE2_SPTR>(c.replacement.data()), c.replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length + 1, '\0');
  }
  return std::string(text);
}

// Two separate searches let the key type in between vary, as in "RSA PRIVATE KEY". A certificate's
// opening line does not count.
bool opens_key_block(std::string_view line) {
  return line.find("-----BEGIN") != std::string_view::npos && line.find("PRIVATE KEY-----") != std::string_view::npos;
}

bool closes_key_block(std::string_view line) { return line.find("-----END") != std::string_view::npos; }

}  // namespace

std::pair<std::string, bool> scrub_secrets(std::string_view text) {
  std::string current(text);
  bool changed = false;
  // Each pattern sees the text as the ones before it left it, so the table's order matters.
  for (const auto& c : compiled()) {
    if (!matches(c, current)) continue;
    current = substitute(c, current);
    changed = true;
  }
  return {std::move(current), changed};
}

// Between the markers each line is replaced whole, since key material on its own may fit no
// pattern. The marker lines stay: an opening, three lines of key and a closing give a count of 3.
// A block without an end runs to the last line.
std::size_t redact_lines(std::vector<std::string>& lines) {
  std::size_t redacted = 0;
  bool in_block = false;
  for (auto& line : lines) {
    if (in_block) {
      if (closes_key_block(line)) {
        in_block = false;
      } else {
        line = "[redacted]";
        ++redacted;
      }
    } else if (opens_key_block(line)) {
      in_block = true;
    } else if (auto [text, changed] = scrub_secrets(line); changed) {
      // Counted once, however many secrets the line held.
      line = std::move(text);
      ++redacted;
    }
  }
  return redacted;
}

}  // namespace terminals
