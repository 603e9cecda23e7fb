#pragma once
// RTF as plain text: one forward pass over the bytes that keeps the visible text, turns breaks
// into line feeds and cell marks into tabs, decodes \'hh and \uN escapes, and skips the groups
// that hold no visible text. Formatting is not interpreted.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/text_limits.h"

namespace extraction {

// Decodes the pending 8-bit bytes as one run (a UTF-8, UTF-16LE or UTF-16BE mark at its start
// selects that encoding, anything else is windows-1252), appends them to `output` and empties
// `pending`.
void flush_rtf_bytes(std::string& output, std::string& pending);

// The text of any bytes read as RTF (no header required); it never fails. Stops once the text
// holds limits.max_chars + 1 characters.
[[nodiscard]] std::string rtf_text(std::string_view bytes, const office_formats::TextLimits& limits);

// The guard job behind extract_rtf.
[[nodiscard]] base::Result<std::string> rtf_job(const JobInput& input);

}  // namespace extraction
