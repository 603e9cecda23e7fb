#include "office_formats/package_parts.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "base/io_error.h"
#include "base/little_endian.h"
#include "base/utf8.h"

namespace office_formats {
namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One central-directory record, as far as naming, copying and the layout check need it.
struct DirectoryEntry {
  std::string name;  // the bytes as stored
  std::string text;  // the name as text (zip_name_text)
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t local_offset = 0;
};

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Locator = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kUnicodePathField = 0x7075;

// CP437 above ASCII, the code page of names that do not say they are UTF-8.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

bool fits(std::string_view bytes, std::uint64_t at, std::uint64_t length) {
  return at <= bytes.size() && length <= bytes.size() - at;
}

// The 64-bit sizes and offset of a directory record, from its ZIP64 extra field where the 32-bit
// ones are saturated.
void apply_zip64(std::string_view extra, std::uint32_t size, DirectoryEntry& entry) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = base::le16(extra, at);
    const std::uint16_t length = base::le16(extra, at + 2);
    if (at + 4 + length > extra.size()) return;
    if (id == 0x0001) {
      std::string_view field = extra.substr(at + 4, length);
      auto take = [&](std::uint64_t& value) {
        if (field.size() < 8) return;
        value = base::le64(field, 0);
        field.remove_prefix(8);
      };
      std::uint64_t uncompressed = 0;
      if (size == 0xFFFFFFFF) take(uncompressed);
      if (entry.compressed_size == 0xFFFFFFFF) take(entry.compressed_size);
      if (entry.local_offset == 0xFFFFFFFF) take(entry.local_offset);
      return;
    }
    at += 4 + length;
  }
}

// Where the end-of-directory record begins: the last one within the reach of an archive comment.
std::optional<std::size_t> end_record_at(std::string_view bytes) {
  if (bytes.size() < 22) return std::nullopt;
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  for (std::size_t end = bytes.size() - 22;; --end) {
    if (base::le32(bytes, end) == kEndSignature) return end;
    if (end == lowest) return std::nullopt;
  }
}

// What the end records say: where the directory begins, its size and entry count.
struct EndRecord {
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_at = 0;
};

bool saturated(const EndRecord& record) {
  return record.count == 0xFFFF || record.directory_size == 0xFFFFFFFF || record.directory_at == 0xFFFFFFFF;
}

EndRecord end_record(std::string_view bytes, std::size_t at) {
  return {base::le16(bytes, at + 10), base::le32(bytes, at + 12), base::le32(bytes, at + 16)};
}

EndRecord zip64_record(std::string_view bytes, std::uint64_t at) {
  return {base::le64(bytes, at + 32), base::le64(bytes, at + 40), base::le64(bytes, at + 48)};
}

base::Result<EndRecord> read_end_record(std::string_view bytes) {
  const auto end = end_record_at(bytes);
  if (!end) return base::fail(std::string("das Archiv hat kein Inhaltsverzeichnis"));
  EndRecord record = end_record(bytes, *end);
  if (saturated(record) && *end >= 20 && base::le32(bytes, *end - 20) == kEnd64Locator) {
    const std::uint64_t at = base::le64(bytes, *end - 12);
    if (!fits(bytes, at, 56) || base::le32(bytes, at) != kEnd64Signature)
      return base::fail(std::string("das ZIP64-Inhaltsverzeichnis fehlt"));
    record = zip64_record(bytes, at);
  }
  return record;
}

// The bytes before the archive itself, as a self-extracting program has them when its stub was put
// in front of an archive whose offsets count from the archive's own start: the directory then ends
// that many bytes later than the end records say. 0 when the offsets fit the bytes as they are.
std::uint64_t leading_bytes(std::string_view bytes) {
  const auto end = end_record_at(bytes);
  if (!end) return 0;
  EndRecord record = end_record(bytes, *end);
  std::uint64_t directory_end = *end;
  if (saturated(record) && *end >= 20 + 56 && base::le32(bytes, *end - 20) == kEnd64Locator) {
    // The ZIP64 record sits just before its locator (when it carries no extensible data).
    directory_end = *end - 20 - 56;
    if (base::le32(bytes, directory_end) != kEnd64Signature) return 0;
    record = zip64_record(bytes, directory_end);
  }
  if (record.directory_at > directory_end || record.directory_size > directory_end - record.directory_at) return 0;
  const std::uint64_t lead = directory_end - record.directory_at - record.directory_size;
  if (lead == 0 || (record.count > 0 && base::le32(bytes, record.directory_at + lead) != kDirectorySignature)) return 0;
  return lead;
}

// The name of an Info-ZIP Unicode path field, when the field still belongs to the stored name
// (its check sum is the name's): a tool that renamed the entry without knowing the field left it stale.
std::optional<std::string_view> unicode_path(std::string_view stored, std::string_view extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = base::le16(extra, at);
    const std::uint16_t length = base::le16(extra, at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    const std::string_view field = extra.substr(at + 4, length);
    if (id == kUnicodePathField && field.size() >= 5 && field[0] == 1) {
      const auto sum = crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size()));
      if (sum == base::le32(field, 1)) return field.substr(5);
      return std::nullopt;
    }
    at += 4 + length;
  }
  return std::nullopt;
}

// The central directory where the end record says it is, and where it begins.
base::Result<std::pair<std::vector<DirectoryEntry>, std::uint64_t>> read_directory(std::string_view bytes) {
  ASSIGN_OR_RETURN(const EndRecord end, read_end_record(bytes));
  const auto [count, directory_size, directory_at] = end;
  if (!fits(bytes, directory_at, directory_size))
    return base::fail(std::string("das Inhaltsverzeichnis liegt außerhalb des Archivs"));
  std::vector<DirectoryEntry> entries;
  std::uint64_t at = directory_at;
  const std::uint64_t stop = directory_at + directory_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > stop || base::le32(bytes, at) != kDirectorySignature)
      return base::fail(std::string("das Inhaltsverzeichnis ist beschädigt"));
    DirectoryEntry entry;
    entry.made_by = base::le16(bytes, at + 4);
    entry.flags = base::le16(bytes, at + 8);
    entry.dos_time = base::le16(bytes, at + 12);
    entry.dos_date = base::le16(bytes, at + 14);
    entry.compressed_size = base::le32(bytes, at + 20);
    const std::uint32_t size = base::le32(bytes, at + 24);
    const std::uint16_t name_length = base::le16(bytes, at + 28);
    const std::uint16_t extra_length = base::le16(bytes, at + 30);
    const std::uint16_t comment_length = base::le16(bytes, at + 32);
    entry.external_attributes = base::le32(bytes, at + 38);
    entry.local_offset = base::le32(bytes, at + 42);
    const std::uint64_t record_end = at + 46 + name_length + extra_length + comment_length;
    if (record_end > stop) return base::fail(std::string("das Inhaltsverzeichnis ist beschädigt"));
    entry.name = std::string(bytes.substr(at + 46, name_length));
    const std::string_view extra = bytes.substr(at + 46 + name_length, extra_length);
    entry.text = zip_name_text(entry.name, entry.flags, extra);
    apply_zip64(extra, size, entry);
    entries.push_back(std::move(entry));
    at = record_end;
  }
  return std::pair(std::move(entries), directory_at);
}

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

namespace {

base::Result<zip_t*> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // No copy and no ownership: the archive reads the caller's bytes in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(std::move(text));
  }
  zip_error_fini(&error);
  return archive;
}

// The entries' names as text, in index order, from our reading of the directory; where only libzip
// could read it, its names as stored.
std::vector<std::string> entry_texts(zip_t* archive, std::string_view bytes) {
  const zip_int64_t count = std::max<zip_int64_t>(zip_get_num_entries(archive, 0), 0);
  std::vector<std::string> names;
  if (auto directory = read_directory(bytes);
      directory && directory->first.size() == static_cast<std::uint64_t>(count)) {
    for (DirectoryEntry& entry : directory->first) names.push_back(std::move(entry.text));
    return names;
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

}  // namespace

std::string zip_name_text(std::string_view stored, std::uint16_t flags, std::string_view extra_fields) {
  if ((flags & kUtf8Flag) != 0) return base::utf8_lossy(stored);
  if (const auto unicode = unicode_path(stored, extra_fields)) return base::utf8_lossy(*unicode);
  std::string text;
  text.reserve(stored.size());
  for (const char c : stored) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      base::append_utf8(text, kCp437High[byte - 0x80]);
    }
  }
  return text;
}

base::Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) {
    // A self-extracting program: the archive is what follows its stub.
    const std::uint64_t lead = leading_bytes(bytes);
    if (lead == 0) return base::fail(std::move(archive).error());
    auto behind = open_archive(bytes.substr(lead));
    if (!behind) return base::fail(std::move(archive).error());
    archive = behind;
    bytes.remove_prefix(lead);
  }
  return ZipArchive(*archive, bytes, entry_texts(*archive, bytes));
}

ZipArchive::ZipArchive(zip* archive, std::string_view bytes, std::vector<std::string> names)
    : archive_(archive), bytes_(bytes), names_(std::move(names)), by_name_(names_.size()) {
  for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  // Stable: of two entries with one name, the first in the directory is the one found.
  std::ranges::stable_sort(by_name_, {}, [&](std::size_t i) -> std::string_view { return names_[i]; });
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  const auto found =
      std::ranges::lower_bound(by_name_, name, {}, [&](std::size_t i) -> std::string_view { return names_[i]; });
  if (found == by_name_.end() || names_[*found] != name) return std::nullopt;
  return *found;
}

std::size_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::optional<std::string> ZipArchive::entry_name(std::size_t index) const {
  if (index >= names_.size()) return std::nullopt;
  return names_[index];
}

std::optional<ZipArchive::EntryStat> ZipArchive::entry_stat(std::size_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0)
    return std::nullopt;
  if (index >= names_.size() || !std::unique_ptr<zip_file_t, FileCloser>(zip_fopen_index(archive_.get(), index, 0)))
    return std::nullopt;
  return EntryStat{names_[index], (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0,
                   (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0};
}

bool ZipArchive::has_entry(std::string_view name) const { return find(name).has_value(); }

std::expected<std::string, PartError> ZipArchive::read(std::string_view name, std::size_t cap,
                                                       office_formats::InflateBudget& budget) const {
  auto part = read_capped(name, cap, budget);
  if (!part) return std::unexpected(std::move(part.error()));
  return std::move(part->bytes);
}

std::expected<ZipArchive::CappedPart, PartError> ZipArchive::read_capped(std::string_view name, std::size_t cap,
                                                                         office_formats::InflateBudget& budget) const {
  const auto index = find(name);
  if (!index) return std::unexpected(PartError{PartError::Kind::Missing, "No such file"});
  return read_index_capped(*index, cap, budget);
}

std::expected<std::string, PartError> ZipArchive::read_index(std::size_t index, std::size_t cap,
                                                             office_formats::InflateBudget& budget) const {
  auto part = read_index_capped(index, cap, budget);
  if (!part) return std::unexpected(std::move(part.error()));
  return std::move(part->bytes);
}

std::expected<ZipArchive::CappedPart, PartError> ZipArchive::read_index_capped(
    std::size_t index, std::size_t cap, office_formats::InflateBudget& budget) const {
  cap = std::min(cap, kMaxPartBytes);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, 0, &stat) != 0)
    return std::unexpected(PartError{PartError::Kind::Missing, archive_error(archive_.get())});
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) return std::unexpected(PartError{PartError::Kind::Missing, archive_error(archive_.get())});

  const std::uint64_t declared =
      (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : std::numeric_limits<std::uint64_t>::max();
  // Up to the cap the whole declared content is read, and one byte more shows a stream that lies.
  const bool whole = declared <= cap;
  const std::uint64_t want = whole ? declared + 1 : cap;
  std::string out;
  while (out.size() < want) {
    const std::size_t at = out.size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - at));
    out.resize(at + chunk);
    const zip_int64_t got = zip_fread(file.get(), out.data() + at, chunk);
    if (got < 0) return std::unexpected(PartError{PartError::Kind::Unreadable, zip_file_strerror(file.get())});
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (!budget.take(static_cast<std::uint64_t>(got)))
      return std::unexpected(PartError{PartError::Kind::Unreadable, "Entpackgrenze der Datei erreicht", true});
  }
  if (whole && out.size() > declared)
    return std::unexpected(PartError{PartError::Kind::Unreadable, "Inhalt länger als im Archiv angegeben"});
  const bool cut = !whole && out.size() == want;
  return CappedPart{std::move(out), cut, declared};
}

namespace {

// The directory, after checking that every entry's local header and data lie before the directory
// on bytes no other entry uses.
base::Result<std::vector<DirectoryEntry>> checked_directory(std::string_view bytes) {
  ASSIGN_OR_RETURN(auto directory, read_directory(bytes));
  auto& [entries, directory_at] = directory;
  struct Span {
    std::uint64_t begin, end;
    std::size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DirectoryEntry& entry = entries[i];
    const std::uint64_t at = entry.local_offset;
    if (!fits(bytes, at, 30) || base::le32(bytes, at) != kLocalSignature)
      return base::fail(fmt::format("der Eintrag '{}' hat keinen gültigen Kopf", entry.name));
    const std::uint64_t data = at + 30 + base::le16(bytes, at + 26) + base::le16(bytes, at + 28);
    if (data > directory_at || entry.compressed_size > directory_at - data)
      return base::fail(fmt::format("der Eintrag '{}' reicht über das Archiv hinaus", entry.name));
    spans.push_back({at, data + entry.compressed_size, i});
  }
  std::ranges::sort(spans, {}, &Span::begin);
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      return base::fail(fmt::format("die Einträge '{}' und '{}' teilen sich Daten", entries[spans[i - 1].entry].name,
                                    entries[spans[i].entry].name));
  return std::move(entries);
}

struct DosStamp {
  std::uint16_t time, date;
};

void put16(std::string& bytes, std::uint64_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// libzip keeps an entry's time as local time and turns it back into DOS form when it writes, which
// moves a time the local zone skips; the stored stamps are put back into both headers.
base::Status restamp(std::string& bytes, std::span<const DosStamp> stamps) {
  ASSIGN_OR_RETURN(const auto directory, read_directory(bytes));
  const auto& entries = directory.first;
  if (entries.size() != stamps.size())
    return base::fail(fmt::format("das neue Archiv hat {} Einträge statt {}", entries.size(), stamps.size()));
  std::uint64_t at = directory.second;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t local = entries[i].local_offset;
    if (!fits(bytes, local, 30)) return base::fail(std::string("das neue Archiv ist beschädigt"));
    for (const std::uint64_t header : {at + 12, local + 10}) {
      put16(bytes, header, stamps[i].time);
      put16(bytes, header + 2, stamps[i].date);
    }
    at += std::size_t{46} + base::le16(bytes, at + 28) + base::le16(bytes, at + 30) + base::le16(bytes, at + 32);
  }
  return {};
}

}  // namespace

base::Status check_entry_layout(const ZipArchive& archive) {
  ASSIGN_OR_RETURN(const auto entries, checked_directory(archive.bytes()));
  if (entries.size() != archive.entry_count())
    return base::fail(fmt::format("das Inhaltsverzeichnis nennt {} Einträge, gelesen wurden {}", entries.size(),
                                  archive.entry_count()));
  return {};
}

}  // namespace office_formats

namespace office_formats {

base::Result<std::string> read_part(const office_formats::ZipArchive& archive, std::string_view name) {
  const auto missing = [&] { return base::fail(fmt::format("Der Teil '{}' fehlt im Dokument.", name)); };
  if (name.find('\0') != std::string_view::npos || !archive.has_entry(name)) return missing();
  std::optional<office_formats::ZipArchive::EntryStat> stat;
  for (std::size_t i = 0, n = archive.entry_count(); i < n && !stat; ++i)
    if (archive.entry_name(i) == name) stat = archive.entry_stat(i);
  if (!stat) return missing();
  if (stat->size > kPartLimit)
    return base::fail(fmt::format("'{}' ist zu groß für eine gezielte Änderung ({} Bytes, Maximum {}).", name,
                                  stat->size, kPartLimit));
  // The declared size is tested first; the read then stops at it, so a stream that runs on is an error.
  office_formats::InflateBudget budget(kPartLimit);
  auto text = archive.read(name, kPartLimit, budget);
  if (!text) {
    if (text.error().kind == office_formats::PartError::Kind::Missing) return missing();
    return base::fail(fmt::format("'{}' ist kein lesbares XML: {}", name, text.error().message));
  }
  if (!base::is_valid_utf8(*text))
    return base::fail(fmt::format(
        "'{}' ist kein lesbares XML: {}", name,
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text()));
  return std::move(*text);
}

namespace {

// libzip's texts: of an archive, of an error record, of a source.
std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Extra fields libzip writes itself (ZIP64 sizes, UTF-8 name and comment) and refuses to be handed.
bool written_by_libzip(zip_uint16_t id) { return id == 0x0001 || id == 0x7075 || id == 0x6375; }

// One entry of `from` copied into `to` raw, with what its directory record says about it.
base::Status copy_raw(zip_t* to, zip_t* from, std::size_t index, const office_formats::DirectoryEntry& entry) {
  zip_source_t* data = zip_source_zip(to, from, index, ZIP_FL_COMPRESSED, 0, -1);
  if (data == nullptr) return base::fail(error_text(zip_get_error(to)));
  // The name's bytes as stored; the flag only keeps what the record said of their encoding.
  const zip_flags_t encoding = (entry.flags & 0x0800) != 0 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
  const zip_int64_t added = zip_file_add(to, entry.name.c_str(), data, encoding);
  if (added < 0) {
    zip_source_free(data);
    return base::fail(error_text(zip_get_error(to)));
  }
  const auto at = static_cast<zip_uint64_t>(added);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(from, index, ZIP_FL_UNCHANGED, &stat) != 0 || (stat.valid & ZIP_STAT_COMP_METHOD) == 0)
    return base::fail(error_text(zip_get_error(from)));
  // The same method as the data has: libzip then writes the data as it is.
  if (zip_set_file_compression(to, at, stat.comp_method, 0) != 0 ||
      zip_file_set_dostime(to, at, entry.dos_time, entry.dos_date, 0) != 0 ||
      zip_file_set_external_attributes(to, at, 0, static_cast<zip_uint8_t>(entry.made_by >> 8),
                                       entry.external_attributes) != 0)
    return base::fail(error_text(zip_get_error(to)));
  for (const zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    const zip_int16_t count = zip_file_extra_fields_count(from, index, where);
    if (count < 0) return base::fail(error_text(zip_get_error(from)));
    for (zip_uint16_t i = 0; i < static_cast<zip_uint16_t>(count); ++i) {
      zip_uint16_t id = 0, length = 0;
      const zip_uint8_t* field = zip_file_extra_field_get(from, index, i, &id, &length, where);
      if (field == nullptr) return base::fail(error_text(zip_get_error(from)));
      if (written_by_libzip(id)) continue;
      if (zip_file_extra_field_set(to, at, id, ZIP_EXTRA_FIELD_NEW, field, length, where) != 0)
        return base::fail(error_text(zip_get_error(to)));
    }
  }
  zip_uint32_t comment_length = 0;
  if (const char* comment = zip_file_get_comment(from, index, &comment_length, ZIP_FL_ENC_RAW);
      comment != nullptr && comment_length > 0) {
    if (zip_file_set_comment(to, at, comment, static_cast<zip_uint16_t>(comment_length), 0) != 0)
      return base::fail(error_text(zip_get_error(to)));
  }
  return {};
}

// The finished archive's bytes, read back from the buffer it was written into.
base::Result<std::string> source_bytes(zip_source_t* source) {
  if (zip_source_open(source) != 0) return base::fail(error_text(zip_source_error(source)));
  std::string out;
  char chunk[64 * 1024];
  while (true) {
    const zip_int64_t got = zip_source_read(source, chunk, sizeof chunk);
    if (got < 0) {
      std::string text = error_text(zip_source_error(source));
      zip_source_close(source);
      return base::fail(std::move(text));
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  zip_source_close(source);
  return out;
}

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// 1980-01-01 00:00:00 in DOS form, so the same parts give the same bytes whenever they are written.
constexpr zip_uint16_t kFirstDosDate = (1 << 5) | 1;

// An archive being written into a buffer in memory. Data handed to add_new and copy_raw must stay
// alive until finish(), which is when libzip reads it.
class NewArchive {
 public:
  static base::Result<NewArchive> open() {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) {
      std::string text = error_text(&error);
      zip_error_fini(&error);
      return base::fail(std::move(text));
    }
    // The writer's close frees its source; this reference keeps the written bytes for reading back.
    zip_source_keep(buffer.get());
    zip_t* to = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (to == nullptr) {
      zip_source_free(buffer.get());  // the reference the writer would have taken
      std::string text = error_text(&error);
      zip_error_fini(&error);
      return base::fail(std::move(text));
    }
    zip_error_fini(&error);
    return NewArchive(std::move(buffer), to);
  }

  NewArchive(NewArchive&& other) noexcept
      : buffer_(std::move(other.buffer_)), to_(std::exchange(other.to_, nullptr)), stamps_(std::move(other.stamps_)) {}
  NewArchive& operator=(NewArchive&&) = delete;
  ~NewArchive() {
    if (to_ != nullptr) zip_discard(to_);
  }

  zip_t* handle() const { return to_; }
  void stamp(office_formats::DosStamp stamp) { stamps_.push_back(stamp); }

  // `bytes` as a new entry, deflated at `level`, dated 1980-01-01, external attributes 0.
  base::Status add_new(std::string_view name, std::string_view bytes, int level) {
    if (name.find('\0') != std::string_view::npos) return base::fail(std::string("Invalid argument"));
    zip_source_t* fresh = zip_source_buffer(to_, bytes.data(), bytes.size(), 0);
    if (fresh == nullptr) return base::fail(error_text(zip_get_error(to_)));
    const zip_int64_t added = zip_file_add(to_, std::string(name).c_str(), fresh, ZIP_FL_ENC_GUESS);
    if (added < 0) {
      zip_source_free(fresh);
      return base::fail(error_text(zip_get_error(to_)));
    }
    const auto at = static_cast<zip_uint64_t>(added);
    if (zip_set_file_compression(to_, at, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) != 0 ||
        zip_file_set_dostime(to_, at, 0, kFirstDosDate, 0) != 0 ||
        zip_file_set_external_attributes(to_, at, 0, ZIP_OPSYS_DOS, 0) != 0)
      return base::fail(error_text(zip_get_error(to_)));
    stamps_.push_back({0, kFirstDosDate});
    return {};
  }

  // Writes the archive and gives its bytes; the archive is gone afterwards, whatever the outcome.
  base::Result<std::string> finish() {
    if (zip_close(to_) != 0) return base::fail(error_text(zip_get_error(to_)));
    to_ = nullptr;
    ASSIGN_OR_RETURN(std::string out, source_bytes(buffer_.get()));
    TRY(office_formats::restamp(out, stamps_));
    return out;
  }

 private:
  NewArchive(std::unique_ptr<zip_source_t, SourceFree> buffer, zip_t* to) : buffer_(std::move(buffer)), to_(to) {}
  std::unique_ptr<zip_source_t, SourceFree> buffer_;
  zip_t* to_;
  std::vector<office_formats::DosStamp> stamps_;
};

}  // namespace

base::Result<std::string> replace_part_dropping(const office_formats::ZipArchive& archive, std::string_view name,
                                                std::string_view new_bytes, std::span<const std::string> drop) {
  // Raw copies of entries that share or overrun their bytes would multiply them.
  ASSIGN_OR_RETURN(const auto entries, office_formats::checked_directory(archive.bytes()));
  zip_t* from = archive.archive_.get();
  if (entries.size() != archive.entry_count())
    return base::fail(fmt::format("das Inhaltsverzeichnis nennt {} Einträge, gelesen wurden {}", entries.size(),
                                  archive.entry_count()));
  if (name.find('\0') != std::string_view::npos) return base::fail(std::string("Invalid argument"));

  ASSIGN_OR_RETURN(NewArchive out, NewArchive::open());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry_name = entries[i].text;
    if (entry_name == name || std::ranges::find(drop, entry_name) != drop.end()) continue;
    TRY(copy_raw(out.handle(), from, i, entries[i]));
    out.stamp({entries[i].dos_time, entries[i].dos_date});
  }
  // zlib's usual level: libzip's own default is the slowest one, several times slower on a large
  // worksheet for a few percent of size.
  TRY(out.add_new(name, new_bytes, 6));
  int comment_length = 0;
  if (const char* comment = zip_get_archive_comment(from, &comment_length, ZIP_FL_ENC_RAW);
      comment != nullptr && comment_length > 0) {
    if (zip_set_archive_comment(out.handle(), comment, static_cast<zip_uint16_t>(comment_length)) != 0)
      return base::fail(error_text(zip_get_error(out.handle())));
  }
  return out.finish();
}

base::Result<std::string> write_package(std::span<const PackageEntry> entries) {
  ASSIGN_OR_RETURN(NewArchive out, NewArchive::open());
  // A fast level: a large new workbook deflates three times faster than at level 6, a few
  // percent larger.
  for (const PackageEntry& entry : entries) TRY(out.add_new(entry.name, entry.bytes, 3));
  return out.finish();
}

std::string preserve_space_on_runs(std::string_view text) {
  constexpr std::string_view kBare = "<w:t>";
  constexpr std::string_view kKept = "<w:t xml:space=\"preserve\">";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(kBare, at)) != std::string_view::npos; at = found + kBare.size()) {
    out.append(text.substr(at, found - at));
    out.append(kKept);
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> attribute(const base::XmlEvent& start_tag, std::string_view qualified) {
  for (const base::XmlAttribute& each : start_tag.attributes)
    if (each.name == qualified) return base::xml_unescape(each.value);
  return std::nullopt;
}

}  // namespace office_formats

namespace office_formats {
namespace {

constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

// An unsigned 32-bit decimal with one optional leading "+"; kNoNumber otherwise.
std::uint32_t part_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kNoNumber;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return kNoNumber;
  return value;
}

std::string_view without_leading(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return text;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view without_trailing_xml(std::string_view text) {
  while (text.ends_with(".xml")) text.remove_suffix(4);
  return text;
}

}  // namespace

std::vector<std::string> package_entry_names(const office_formats::ZipArchive& archive) {
  std::vector<std::string> names;
  const std::size_t count = archive.entry_count();
  for (std::size_t i = 0; i < count; ++i)
    if (auto name = archive.entry_name(i)) names.push_back(std::move(*name));
  return names;
}

std::vector<DocxPart> numbered_docx_parts(std::span<const std::string> entry_names, std::string_view prefix,
                                          std::string_view label) {
  const std::string start = "word/" + std::string(prefix);
  std::vector<std::pair<std::uint32_t, DocxPart>> numbered;
  for (const std::string& entry : entry_names) {
    if (!entry.starts_with(start) || !entry.ends_with(".xml")) continue;
    // Every leading "word/" and trailing ".xml" goes for the key, every leading prefix for the number.
    const std::string_view stem = without_trailing_xml(without_leading(entry, "word/"));
    const std::uint32_t number = part_number(without_leading(stem, prefix));
    numbered.emplace_back(number,
                          DocxPart{entry, std::string(stem), std::string(label) + " " + std::to_string(number)});
  }
  std::ranges::stable_sort(numbered, {}, &std::pair<std::uint32_t, DocxPart>::first);
  std::vector<DocxPart> parts;
  parts.reserve(numbered.size());
  for (auto& [number, part] : numbered) parts.push_back(std::move(part));
  return parts;
}

base::Result<std::vector<DocxPart>> docx_parts(std::string_view bytes) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges DOCX: " + archive.error());
  const std::vector<std::string> names = package_entry_names(*archive);
  std::vector<DocxPart> parts{{"word/document.xml", "document", std::nullopt}};
  for (auto&& [prefix, label] : {std::pair{"header", "Kopfzeile"}, std::pair{"footer", "Fußzeile"}})
    std::ranges::move(numbered_docx_parts(names, prefix, label), std::back_inserter(parts));
  for (auto&& [path, name, label] : {std::tuple{"word/footnotes.xml", "footnotes", "Fußnoten"},
                                     std::tuple{"word/endnotes.xml", "endnotes", "Endnoten"},
                                     std::tuple{"word/comments.xml", "comments", "Kommentare"}})
    if (std::ranges::find(names, path) != names.end()) parts.push_back({path, name, std::string(label)});
  return parts;
}

std::vector<std::string> slide_parts(const office_formats::ZipArchive& archive) {
  std::vector<std::pair<std::uint32_t, std::string>> slides;
  for (std::string& name : package_entry_names(archive)) {
    if (name.size() < 16 || !name.starts_with("ppt/slides/slide") || !name.ends_with(".xml")) continue;
    const std::uint32_t number = slide_number(name);
    slides.emplace_back(number, std::move(name));
  }
  std::ranges::stable_sort(slides, {}, &std::pair<std::uint32_t, std::string>::first);
  std::vector<std::string> names;
  names.reserve(slides.size());
  for (auto& [number, name] : slides) names.push_back(std::move(name));
  return names;
}

std::uint32_t slide_number(std::string_view part_name) {
  return part_number(without_trailing_xml(without_leading(part_name, "ppt/slides/slide")));
}

}  // namespace office_formats
