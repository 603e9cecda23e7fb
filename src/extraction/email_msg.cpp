// The .msg branch: an Outlook message's string properties, read from its compound file.
#include <cstdint>
#include <ctime>

#include "base/trim.h"
#include "base/utf8.h"
#include "extraction/email.h"
#include "extraction/extract.h"
#include "office_formats/ole2.h"

namespace email {
namespace {

// A property stream holds a few strings; a longer one is read only up to this.
constexpr std::size_t kPropertyCap = std::size_t{16} << 20;
// The top-level message's property stream: a 32-byte header, then 16-byte entries.
constexpr std::string_view kPropertyStream = "__properties_version1.0";
constexpr std::size_t kTopLevelHeader = 32;
constexpr std::uint32_t kDeliveryTimeTag = 0x0E060040;  // PidTagMessageDeliveryTime, PT_SYSTIME

std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) | std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16 |
         std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24;
}

// FILETIME (100 ns since 1601) as RFC 3339 UTC; nothing for a time outside years 1601–9999.
std::string filetime_text(std::uint64_t ticks) {
  constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ULL;
  const auto seconds_since_1601 = static_cast<std::int64_t>(ticks / 10'000'000ULL);
  const std::int64_t unix_seconds = seconds_since_1601 - static_cast<std::int64_t>(kUnixEpochTicks / 10'000'000ULL);
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string delivery_time(const office_formats::CompoundFile& file) {
  auto stream = file.read(kPropertyStream, kPropertyCap);
  if (!stream || stream->size() < kTopLevelHeader) return {};
  for (std::size_t at = kTopLevelHeader; at + 16 <= stream->size(); at += 16) {
    if (le32(*stream, at) != kDeliveryTimeTag) continue;
    const std::uint64_t ticks = std::uint64_t(le32(*stream, at + 8)) | std::uint64_t(le32(*stream, at + 12)) << 32;
    if (ticks == 0) return {};
    return filetime_text(ticks);
  }
  return {};
}

}  // namespace

std::optional<std::string> property(const office_formats::CompoundFile& file, std::string_view storage,
                                    std::string_view tag) {
  for (std::string_view type : {std::string_view("001F"), std::string_view("001E")}) {
    std::string path = "/" + std::string(storage) + "/__substg1.0_" + std::string(tag) + std::string(type);
    for (std::size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
    // The reader names paths from below the root.
    auto bytes = file.read(std::string_view(path).substr(1), kPropertyCap);
    if (!bytes) continue;
    const std::string text = type == "001F" ? extract::decode_utf16(*bytes, extract::Utf16Order::LittleEndian)
                                            : base::utf8_lossy(*bytes);
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

base::Result<std::string> extract_msg(std::string_view bytes) {
  const std::string copy(bytes);
  auto opened = office_formats::CompoundFile::open(copy);
  if (!opened) return base::fail("Keine gültige .msg-Datei: " + opened.error());
  const office_formats::CompoundFile& file = *opened;

  EmailFields fields;
  std::size_t storages = 0;
  for (const office_formats::Ole2Entry* child : file.children("")) {
    if (child->kind != office_formats::Ole2Entry::Kind::Storage || !child->name.starts_with("__attach")) continue;
    if (++storages > kMaxAttachments) break;
    auto name = property(file, child->path, "3707");
    if (!name) name = property(file, child->path, "3704");
    if (name) fields.attachments.push_back(std::move(*name));
  }
  const auto sender_name = property(file, "", "0C1A");
  const auto sender_address = property(file, "", "0C1F");
  fields.from = join_addresses({Address{sender_name, sender_address}});
  const std::string body = property(file, "", "1000").value_or("");
  fields.to = property(file, "", "0E04").value_or("");
  fields.cc = property(file, "", "0E03").value_or("");
  fields.subject = property(file, "", "0037").value_or("");
  // The delivery time is a fixed-size value in the property stream; a string stream wins.
  fields.date = property(file, "", "0E06").value_or(delivery_time(file));
  return render(fields, body);
}

base::Result<std::string> msg_job(const extract::JobInput& input) { return extract_msg(input.bytes); }

}  // namespace email
