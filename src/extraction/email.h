#pragma once
// E-mail files as text: Outlook .msg (a compound file) and MIME .eml, rendered as a block of German
// header lines, the attachment names, then the body. extract_email runs each format's reading in a
// guard helper under its own label and sentence; the other functions are that reading in process.
//
// Thread-safety: pure functions (GMime is initialised once, on first use).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/text_limits.h"

namespace office_formats {
class CompoundFile;
}

namespace extraction {

struct EmailFields {
  std::string from;
  std::string to;
  std::string cc;
  std::string date;
  std::string subject;
  std::vector<std::string> attachments;  // in message order
};

// One address of a header; either part may be missing.
struct Address {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

// At most this many attachments are looked at.
inline constexpr std::size_t kMaxAttachments = 50;

// The rendered text, or a German error text. Compound files are Outlook messages, everything else
// is read as MIME; a crash while reading gives "{label} konnte nicht gelesen werden — der Aufbau
// wird nicht unterstützt." after a report with the site "extraction::guard". The text stops at
// limits.max_chars + 1 characters.
[[nodiscard]] base::Result<std::string> extract_email(std::string_view bytes,
                                                      const office_formats::TextLimits& limits = {});

// The .msg branch, in process; each property stream is read up to limits.part_cap.
[[nodiscard]] base::Result<std::string> extract_msg(std::string_view bytes,
                                                    const office_formats::TextLimits& limits = {});
// The .eml branch, in process.
[[nodiscard]] base::Result<std::string> extract_eml(std::string_view bytes);

// A string property of the message ("" as `storage`) or of one of its storages, by its four-digit
// tag: the UTF-16 stream, else the 8-bit one, trimmed; nothing when both are missing or blank.
[[nodiscard]] std::optional<std::string> property(const office_formats::CompoundFile& file, std::string_view storage,
                                                  std::string_view tag, std::size_t cap = office_formats::kPartCap);

// "{name} <{address}>", or the part present; empty ones left out; joined by ", ".
[[nodiscard]] std::string join_addresses(const std::vector<Address>& addresses);
// The header lines, the attachment line, an empty line, the trimmed body.
[[nodiscard]] std::string render(const EmailFields& fields, std::string_view body);
// An HTML body as plain text: tags dropped, line breaks for br, p, div, tr and li, a few character
// references decoded, runs of empty lines shrunk to one.
[[nodiscard]] std::string html_to_text(std::string_view html);

// At most limits.max_chars + 1 characters of the text.
[[nodiscard]] std::string cut_to_limit(std::string text, const office_formats::TextLimits& limits);

// The guard jobs of the two branches.
[[nodiscard]] base::Result<std::string> msg_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> eml_job(const extraction::JobInput& input);

}  // namespace extraction
