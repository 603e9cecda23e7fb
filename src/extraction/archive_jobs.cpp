// Archives and gzip in the helper: ZIP through our ZIP reader, tar through libarchive fed by our
// own stream, gzip through zlib. Every cap counts bytes produced, never the sizes an archive declares.
#include "extraction/internal/archive_jobs.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "extraction/archives.h"
#include "extraction/extract.h"
#include "office_formats/package_parts.h"
#include "platform/tar/confined_tar.h"

namespace extraction {

// Turns archive bytes into reply strings: the job functions take a JobInput, unpack in memory and
// return either a wire text or an error message. Tar data is pulled on demand, from TarStream
// through the feed callback into the libarchive reader, and a gzipped tar passes through
// GzipStream first, in pieces of at most kGzipChunk bytes. The wire builders and their parsers
// form pairs and must change together. State lives in the objects of one job, so nothing carries
// over between calls.
constexpr std::size_t kGzipChunk = 32 * 1024;

// Held behind a unique_ptr so that z keeps its address when a GzipStream is moved; zlib's internal
// state points back at the z_stream it was initialised with.
struct GzipStream::State {
  z_stream z{};
  // A view, not a copy: the compressed bytes must outlive the stream.
  std::string_view input;
  std::array<char, kGzipChunk> out{};
  bool open = false;
  bool done = false;
};

// cap limits the inflated bytes over the whole stream, all members together. A failed zlib start
// is only remembered in `open` and reported by the first next().
GzipStream::GzipStream(std::string_view bytes, std::uint64_t cap) : state_(std::make_unique<State>()), left_(cap) {
  state_->input = bytes;
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  state_->z.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  // 16 + 15: gzip framing only, the largest window.
  state_->open = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}
GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() {
  // A moved-from stream has no state, and one that never opened has nothing for zlib to release.
  if (state_ && state_->open) inflateEnd(&state_->z);
}

// Returns the next piece of inflated data; an empty view means the end or the cap, and cut() tells
// which. The view points into the one output buffer, so the following call overwrites it.
base::Result<std::string_view> GzipStream::next() {
  State& s = *state_;
  if (!s.open) return base::fail("zlib konnte nicht gestartet werden");
  while (!s.done) {
    if (left_ == 0) {
      // Set when the cap is used up before the end of the stream was seen.
      cut_ = true;
      return std::string_view{};
    }
    // Never offering zlib more room than is left makes the cap exact: with 40000 bytes allowed,
    // the first call gets 32768 and the second at most 7232.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kGzipChunk, left_));
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.data());
    s.z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t got = room - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      const std::size_t used = s.input.size() - s.z.avail_in;
      const std::string_view rest = s.input.substr(used);
      // A further member follows only when its magic does; anything else after the end is ignored.
      if (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1f &&
          static_cast<unsigned char>(rest[1]) == 0x8b)
        inflateReset(&s.z);
      else
        s.done = true;
    } else if (rc == Z_BUF_ERROR && s.z.avail_in == 0) {
      // No input left and no progress possible, yet no end marker: the data was truncated. Empty
      // input ends here too.
      return base::fail("unerwartetes Ende der komprimierten Daten");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::fail(s.z.msg != nullptr ? std::string(s.z.msg) : "zlib-Fehler " + std::to_string(rc));
    }
    // A call may consume only header or trailer bytes and yield nothing. The loop then goes on,
    // because callers would take an empty piece for the end.
    if (got > 0) {
      left_ -= got;
      return std::string_view(s.out.data(), got);
    }
  }
  return std::string_view{};
}

TarStream::TarStream(std::string_view bytes, bool gzip, std::uint64_t cap) {
  // For gzip the cap counts unpacked bytes; a plain tar is simply shortened to it.
  if (gzip)
    gzip_.emplace(bytes, cap);
  else
    plain_ = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cap)));
}

base::Result<std::string_view> TarStream::next() {
  if (gzip_) return gzip_->next();
  // Hands out the whole plain tar as one piece without copying, then empty views, which is how the
  // end is signalled.
  return std::exchange(plain_, std::string_view{});
}

TarStream tar_reader(std::string_view bytes, bool gzip, std::uint64_t cap) { return TarStream(bytes, gzip, cap); }

namespace {

// What a job may produce: the Part's caps within the job's inflate budget.
std::uint64_t output_cap(const JobInput& input, std::uint64_t cap) {
  return std::min<std::uint64_t>(cap, input.limits.inflate_budget);
}

nlohmann::json args_of(const JobInput& input) {
  // With exceptions switched off, malformed JSON comes back as a discarded value. That is no
  // object, so the job runs with empty arguments.
  auto args = nlohmann::json::parse(input.args, nullptr, false);
  return args.is_object() ? args : nlohmann::json::object();
}

std::string name_arg(const nlohmann::json& args) {
  auto it = args.find("name");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool gzip_arg(const nlohmann::json& args) {
  auto it = args.find("gzip");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// ---- tar through libarchive ----

struct TarFeed {
  TarStream stream;
  std::string error;  // the stream's own failure, when it ended the read
};

// libarchive's read callback: a positive count is data, 0 the end, -1 a failure. The piece stays
// in the stream's buffer, which is enough because libarchive is done with it before it asks again.
la_ssize_t feed(struct archive* a, void* data, const void** buffer) {
  auto* f = static_cast<TarFeed*>(data);
  auto piece = f->stream.next();
  if (!piece) {
    f->error = piece.error();
    // The message goes in as an argument, not as the format, so a percent sign in it stays
    // literal.
    archive_set_error(a, EIO, "%s", f->error.c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

using platform::tar::Reader;

std::string tar_error(std::string words) { return words.empty() ? std::string("unbekannter Fehler") : words; }

// The returned reader keeps a pointer to feed_state, so the caller must declare feed_state first
// and leave it in place for as long as the reader lives.
base::Result<Reader> open_tar(TarFeed& feed_state) {
  auto reader = Reader::open(Reader::Filters::None, [&feed_state](struct archive* a) {
    return archive_read_open(a, &feed_state, nullptr, &feed, nullptr);
  });
  if (!reader) return base::fail("Kein gültiges TAR-Archiv: " + tar_error(std::move(reader.error())));
  return *std::move(reader);
}

// The entry's path as text: invalid UTF-8 replaced, none at all the empty text.
std::string tar_path(struct archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  return path != nullptr ? base::utf8_lossy(path) : std::string();
}

// The next header; false at the end or at an entry that cannot be read (`error` then says why).
bool next_tar_header(Reader& reader, struct archive_entry** entry, std::string* error) {
  auto next = reader.next(Reader::Warnings::Accept);
  if (!next) *error = tar_error(std::move(next.error()));
  *entry = next.value_or(nullptr);
  return *entry != nullptr;
}

// Removes an incomplete UTF-8 sequence at the end, if there is one.
void drop_split_character(std::string& text) {
  // Walks back over continuation bytes to the lead byte and compares the length it announces with
  // the bytes present. Text ending in E2 82 finds E2 at back = 2 with length 3, so two bytes go; a
  // complete E2 82 AC has length 3 at back = 3 and stays.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) text.resize(text.size() - back);
    return;
  }
}

}  // namespace

nlohmann::ordered_json entries_json(const std::vector<ArchiveEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ArchiveEntry& e : entries)
    list.push_back({{"path", base::utf8_lossy(e.path)},
                    {"size", e.size},
                    {"compressedSize", e.compressed_size},
                    {"isDir", e.is_dir}});
  return list;
}

// Writes per entry "size compressed dir length", a newline and then the path. A file "a/b" of 5
// bytes, 4 compressed, becomes "5 4 0 3", newline, "a/b". The length prefix lets paths contain
// spaces and newlines.
std::string entries_wire(const std::vector<ArchiveEntry>& entries) {
  std::string wire;
  for (const ArchiveEntry& e : entries) {
    // Converted before its length is taken, since replacing invalid bytes can change the byte
    // count.
    const std::string path = base::utf8_lossy(e.path);
    wire += std::to_string(e.size);
    wire += ' ';
    wire += std::to_string(e.compressed_size);
    wire += e.is_dir ? " 1 " : " 0 ";
    wire += std::to_string(path.size());
    wire += '\n';
    wire += path;
  }
  return wire;
}

// Reverses entries_wire and rejects the whole text at the first irregularity; an empty text is an
// empty list.
std::optional<std::vector<ArchiveEntry>> entries_from_wire(std::string_view wire) {
  std::vector<ArchiveEntry> entries;
  // Reads one number, requires `end` right after it and removes both from the front of wire.
  // Overflow, a missing digit or a number at the very end of the text gives nullopt.
  const auto number = [&](char end) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [at, error] = std::from_chars(wire.data(), wire.data() + wire.size(), value);
    if (error != std::errc{} || at == wire.data() + wire.size() || *at != end) return std::nullopt;
    wire.remove_prefix(static_cast<std::size_t>(at - wire.data()) + 1);
    return value;
  };
  while (!wire.empty()) {
    // A failed field makes the later ones nullopt as well, so testing length alone covers all four
    // before dir is dereferenced.
    const auto size = number(' ');
    const auto compressed = size ? number(' ') : std::nullopt;
    const auto dir = compressed ? number(' ') : std::nullopt;
    const auto length = dir ? number('\n') : std::nullopt;
    if (!length || *dir > 1 || *length > wire.size()) return std::nullopt;
    entries.push_back({std::string(wire.substr(0, *length)), *size, *compressed, *dir == 1});
    wire.remove_prefix(*length);
  }
  return entries;
}

base::Result<std::string> zip_list_job(const JobInput& input) {
  auto archive = office_formats::ZipArchive::open(input.bytes);
  if (!archive) return base::fail("Kein gültiges ZIP-Archiv: " + archive.error());
  std::vector<ArchiveEntry> entries;
  const std::size_t count = std::min(archive->entry_count(), kMaxListedEntries);
  for (std::size_t i = 0; i < count; ++i) {
    auto stat = archive->entry_stat(i);
    // An entry without readable metadata is left out of the listing, but still counts towards the
    // cap on entries looked at.
    if (!stat) continue;
    // Must be taken before the name is moved away in the next statement.
    const bool dir = stat->name.ends_with('/');
    entries.push_back({std::move(stat->name), stat->size, stat->compressed_size, dir});
  }
  return entries_wire(entries);
}

// One line of JSON, then the raw bytes, for example {"cut":false,"size":5}, newline, "hello".
// Compact JSON holds no raw newline, so the first one ends the header whatever the content is.
std::string entry_content_wire(const EntryContent& content) {
  std::string wire = nlohmann::json{{"cut", content.cut}, {"size", content.declared_size}}.dump();
  wire += '\n';
  wire += content.bytes;
  return wire;
}

base::Result<EntryContent> entry_content_from_wire(std::string wire) {
  // Without a newline an empty text is parsed, which is no object and therefore fails below. From
  // there on `line` is a real position.
  const std::size_t line = wire.find('\n');
  const nlohmann::json head =
      nlohmann::json::parse(std::string_view(wire).substr(0, line == std::string::npos ? 0 : line), nullptr, false);
  if (!head.is_object() || !head.contains("cut") || !head["cut"].is_boolean() || !head.contains("size") ||
      !head["size"].is_number_unsigned())
    return base::fail(std::string("the entry job's answer has a malformed header line"));
  EntryContent content{std::move(wire), head["cut"].get<bool>(), head["size"].get<std::uint64_t>()};
  // Removes header and newline in place, so the content is not copied into a second string.
  content.bytes.erase(0, line + 1);
  return content;
}

base::Result<std::string> zip_entry_job(const JobInput& input) {
  const std::string name = name_arg(args_of(input));
  auto archive = office_formats::ZipArchive::open(input.bytes);
  if (!archive) return base::fail("Kein gültiges ZIP-Archiv: " + archive.error());
  office_formats::InflateBudget budget(input.limits.inflate_budget);
  auto content = archive->read_capped(name, kMaxEntryBytes, budget);
  if (!content) {
    // A missing entry gets its own wording, apart from one that exists but cannot be read.
    if (content.error().kind == office_formats::PartError::Kind::Missing)
      return base::fail("Eintrag '" + name + "' nicht gefunden: " + content.error().message);
    return base::fail("Eintrag '" + name + "' konnte nicht gelesen werden: " + content.error().message);
  }
  return entry_content_wire({std::move(content->bytes), content->cut, content->declared_size});
}

base::Result<std::string> tar_list_job(const JobInput& input) {
  TarFeed feed_state{tar_reader(input.bytes, gzip_arg(args_of(input)), output_cap(input, kMaxTarBytes)), {}};
  ASSIGN_OR_RETURN(Reader a, open_tar(feed_state));
  std::vector<ArchiveEntry> entries;
  struct archive_entry* entry = nullptr;
  std::string error;
  // The first unreadable header ends the listing without a message.
  while (entries.size() < kMaxListedEntries && next_tar_header(a, &entry, &error)) {
    // An unset or negative size is listed as 0. Tar does not compress single entries, so the same
    // number serves as the compressed size.
    const std::uint64_t size = archive_entry_size_is_set(entry) != 0
                                   ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                   : 0;
    entries.push_back({tar_path(entry), size, size, archive_entry_filetype(entry) == AE_IFDIR});
  }
  return entries_wire(entries);
}

base::Result<std::string> tar_entry_job(const JobInput& input) {
  const auto args = args_of(input);
  const std::string name = name_arg(args);
  TarFeed feed_state{tar_reader(input.bytes, gzip_arg(args), output_cap(input, kMaxTarBytes)), {}};
  ASSIGN_OR_RETURN(Reader a, open_tar(feed_state));
  struct archive_entry* entry = nullptr;
  std::string error;
  while (next_tar_header(a, &entry, &error)) {
    // Compares the same lossy text that tar_list_job reports, so a listed name finds its entry.
    // With duplicate names the first one wins.
    if (tar_path(entry) != name) continue;
    EntryContent content;
    std::array<char, kGzipChunk> chunk{};
    while (content.bytes.size() < kMaxEntryBytes) {
      // Limits the last read so that the content stops exactly at kMaxEntryBytes.
      const std::size_t want = std::min(chunk.size(), kMaxEntryBytes - content.bytes.size());
      const la_ssize_t got = archive_read_data(a.handle(), chunk.data(), want);
      if (got < 0)
        return base::fail("Eintrag '" + name + "' konnte nicht gelesen werden: " + tar_error(a.error_text()));
      if (got == 0) break;
      content.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    const std::uint64_t declared = archive_entry_size_is_set(entry) != 0
                                       ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                       : 0;
    // An entry of exactly kMaxEntryBytes is complete; only a larger declared size marks it as cut.
    content.cut = content.bytes.size() == kMaxEntryBytes && declared > kMaxEntryBytes;
    content.declared_size = declared;
    return entry_content_wire(content);
  }
  // A header that could not be read ended the search early, so the entry may still exist further
  // on; that is reported apart from a search that reached the end.
  if (!error.empty()) return base::fail("TAR-Lesefehler: " + error);
  return base::fail("Eintrag '" + name + "' nicht im Archiv gefunden.");
}

base::Result<std::string> gz_job(const JobInput& input) {
  GzipStream stream(input.bytes, output_cap(input, kMaxTarBytes));
  std::string out;
  for (;;) {
    auto piece = stream.next();
    if (!piece) return base::fail("gzip-Dekomprimierung fehlgeschlagen: " + piece.error());
    if (piece->empty()) break;
    out.append(*piece);
  }
  // A cut may split the last character; it must not turn the whole text into a guessed encoding.
  if (stream.cut()) drop_split_character(out);
  // Valid UTF-8 is taken as it is; decode_text chooses an encoding only for other bytes.
  std::string text = base::is_valid_utf8(out) ? std::move(out) : decode_text(out).text;
  // The character limit applies to the decoded text, separately from the byte cap on unpacking.
  office_formats::TextSink sink(input.limits.max_chars);
  sink.append(text);
  return std::move(sink).take();
}

}  // namespace extraction
