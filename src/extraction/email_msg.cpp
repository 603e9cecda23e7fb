// The .msg branch: an Outlook message's string properties, read from its compound file.
#include <cstdint>
#include <ctime>

#include "base/trim.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "extraction/email.h"
#include "extraction/extract.h"
#include "office_formats/ole2.h"

namespace extraction {
namespace {

// The top-level message's property stream: a 32-byte header, then 16-byte entries.
constexpr std::string_view kPropertyStream = "__properties_version1.0";
// Entries start behind this header; a stream shorter than it yields no delivery time.
constexpr std::size_t kTopLevelHeader = 32;
constexpr std::uint32_t kDeliveryTimeTag = 0x0E060040;  // PidTagMessageDeliveryTime, PT_SYSTIME

// FILETIME (100 ns since 1601) as RFC 3339 UTC; nothing for a time outside years 1601–9999.
std::string filetime_text(std::uint64_t ticks) {
  constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ULL;
  // Whole seconds only, the fraction is cut off. 116,444,736,000,000,000 ticks are 11,644,473,600
  // seconds, and subtracting the same epoch value gives 0, so the text is "1970-01-01T00:00:00Z".
  const auto seconds_since_1601 = static_cast<std::int64_t>(ticks / 10'000'000ULL);
  const std::int64_t unix_seconds = seconds_since_1601 - static_cast<std::int64_t>(kUnixEpochTicks / 10'000'000ULL);
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Fallback for messages without a date string. A missing stream, a missing tag or a zero time
// gives an empty string, and render then omits the date line.
std::string delivery_time(const office_formats::CompoundFile& file, std::size_t cap) {
  auto stream = file.read(kPropertyStream, cap);
  if (!stream || stream->size() < kTopLevelHeader) return {};
  // The bound demands a full 16-byte entry, so both reads below stay inside the stream and a
  // cut-off tail is ignored.
  for (std::size_t at = kTopLevelHeader; at + 16 <= stream->size(); at += 16) {
    if (base::le32(*stream, at) != kDeliveryTimeTag) continue;
    // The value fills the second half of the entry: for the first one the tag is at byte 32 and
    // the time at byte 40.
    const std::uint64_t ticks = base::le64(*stream, at + 8);
    if (ticks == 0) return {};
    return filetime_text(ticks);
  }
  return {};
}

}  // namespace

std::optional<std::string> property(const office_formats::CompoundFile& file, std::string_view storage,
                                    std::string_view tag, std::size_t cap) {
  // The UTF-16 stream is tried first. If it is missing or holds only white space, the 8-bit one
  // gets its turn.
  for (std::string_view type : {std::string_view("001F"), std::string_view("001E")}) {
    std::string path = "/" + std::string(storage) + "/__substg1.0_" + std::string(tag) + std::string(type);
    // An empty storage name gives "//__substg1.0_0037001F"; doubled slashes shrink to one, and the
    // single leading slash is cut off for the read.
    for (std::size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
    // The reader names paths from below the root.
    auto bytes = file.read(std::string_view(path).substr(1), cap);
    if (!bytes) continue;
    // An odd last byte of a UTF-16 stream is dropped, not replaced.
    const std::string_view raw =
        type == "001F" ? std::string_view(*bytes).substr(0, bytes->size() & ~std::size_t{1}) : std::string_view(*bytes);
    const std::string text =
        type == "001F" ? extraction::decode_utf16(raw, extraction::Utf16Order::LittleEndian) : base::utf8_lossy(raw);
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

base::Result<std::string> extract_msg(std::string_view bytes, const office_formats::TextLimits& limits) {
  // Declared before the opened file, so it is destroyed after it.
  const std::string copy(bytes);
  auto opened = office_formats::CompoundFile::open(copy);
  if (!opened) return base::fail("Keine gültige .msg-Datei: " + opened.error());
  const office_formats::CompoundFile& file = *opened;
  const std::size_t cap = limits.part_cap;

  EmailFields fields;
  std::size_t storages = 0;
  for (const office_formats::Ole2Entry* child : file.children("")) {
    if (child->kind != office_formats::Ole2Entry::Kind::Storage || !child->name.starts_with("__attach")) continue;
    // Counts attachment storages, named or not, before their properties are read: the 51st ends
    // the loop.
    if (++storages > kMaxAttachments) break;
    auto name = property(file, child->path, "3707", cap);
    // Asked only when "3707" is missing or blank; if both are, the attachment is not listed.
    if (!name) name = property(file, child->path, "3704", cap);
    if (name) fields.attachments.push_back(std::move(*name));
  }
  const auto sender_name = property(file, "", "0C1A", cap);
  const auto sender_address = property(file, "", "0C1F", cap);
  // Either part may be missing. With neither, the result is empty and the sender line disappears.
  fields.from = join_addresses({Address{sender_name, sender_address}});
  const std::string body = property(file, "", "1000", cap).value_or("");
  fields.to = property(file, "", "0E04", cap).value_or("");
  fields.cc = property(file, "", "0E03", cap).value_or("");
  fields.subject = property(file, "", "0037", cap).value_or("");
  // The delivery time is a fixed-size value in the property stream; a string stream wins.
  fields.date = property(file, "", "0E06", cap).value_or(delivery_time(file, cap));
  return render(fields, body);
}

// The part cap already bounds each property stream; this cut bounds the rendered text as a whole.
base::Result<std::string> msg_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(std::string text, extract_msg(input.bytes, input.limits));
  return cut_to_limit(std::move(text), input.limits);
}

}  // namespace extraction
