#pragma once
// Secret masking for terminal transcripts: the five expressions of secret_patterns (URL
// credentials, authorization values, secret-looking assignments, well-known token formats,
// JSON Web Tokens) and the private-key blocks that only a line-by-line pass can see.
//
// Thread-safety: the expressions are compiled once (other threads wait) and read-only after;
// every function is safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terminals {

// The text with every entry of secret_patterns applied in order, and whether any matched.
[[nodiscard]] std::pair<std::string, bool> scrub_secrets(std::string_view text);

// Replaces the body lines of PEM private-key blocks by "[redacted]" and scrubs every other
// line; returns how many lines changed.
std::size_t redact_lines(std::vector<std::string>& lines);

}  // namespace terminals

namespace terminals {

struct Pattern {
  std::string_view expression;
  std::string_view replacement;  // "${1}" is capture group 1
};

// In the order they are applied.
inline constexpr Pattern kPatterns[] = {
    {R"((://[^/\s:@]+:)[^@\s/]+@)", "${1}[redacted]@"},
    {R"((?i)\b(bearer|basic|token)\s+[A-Za-z0-9._~+/=\-]{16,})", "${1} [redacted]"},
    {R"((?i)\b([A-Z0-9_.\-]*(?:secret|token|passwd|password|api[_\-]?key|access[_\-]?key|private[_\-]?key|credential)[A-Z0-9_.\-]*["']?\s*[=:]\s*["']?)[^\s"',;]{8,})",
     "${1}[redacted]"},
    {R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,}|sk-[A-Za-z0-9_\-]{20,}|xox[abposr]-[A-Za-z0-9\-]{10,}|AKIA[A-Z0-9]{16}|AIza[A-Za-z0-9_\-]{35}|npm_[A-Za-z0-9]{36})\b)",
     "[redacted]"},
    {R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", "[redacted]"},
};

}  // namespace terminals
