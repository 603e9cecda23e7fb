#pragma once
// Looking into ZIP, tar, tar.gz and gzip files in memory: listing entries, turning one entry into
// text by its own kind, and a single gzip file into text. Nothing is unpacked to disk. The archive
// work runs in guard helpers; an entry's text comes from the extractor of the entry's kind.
//
// Every cap counts bytes actually produced, never sizes the archive declares: 32 MiB an entry,
// 64 MiB of tar data or gzip output, all of it within the job's inflate budget.
//
// Thread-safety: blocking; call from a blocking worker. No state survives a call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "extraction/text_limits.h"

namespace extraction {

inline constexpr std::size_t kMaxListedEntries = 2'000;
inline constexpr std::size_t kMaxEntryBytes = 33'554'432;  // an entry's content is cut here
inline constexpr std::size_t kMaxTarBytes = 67'108'864;    // tar data, and gzip output, end here

// One entry of a listing; as JSON: "path", "size", "compressedSize", "isDir", in this order.
struct ArchiveEntry {
  std::string path;  // as stored (tar: invalid UTF-8 replaced)
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;  // tar: the same as size
  bool is_dir = false;
};

// An entry's text and the label of its kind ("pdf", "docx", …, "gz", "image", "text").
struct EntryText {
  std::string text;
  std::string kind;
};

// The first 2,000 entries in central-directory order; entries that cannot be opened (a password)
// are left out.
[[nodiscard]] base::Result<std::vector<ArchiveEntry>> list_zip(std::string_view bytes);
// The first 2,000 entries in stream order, ending quietly at the first unreadable header.
[[nodiscard]] base::Result<std::vector<ArchiveEntry>> list_tar(std::string_view bytes, bool gzip);
// The entry named exactly `name`, as text.
[[nodiscard]] base::Result<EntryText> extract_zip_entry(std::string_view bytes, std::string_view name);
// The first entry named exactly `name`; an unreadable header before it is "TAR-Lesefehler: {error}".
[[nodiscard]] base::Result<EntryText> extract_tar_entry(std::string_view bytes, bool gzip, std::string_view name);
// An entry's content as text by the kind its name and bytes give; not shortened.
[[nodiscard]] base::Result<EntryText> extract_entry_bytes(std::string_view name, std::string_view bytes);
// A gzip file's text: valid UTF-8 as it is, anything else through decode_text. The text stops one
// character past limits.max_chars (the caller's cut sees that it was cut).
[[nodiscard]] base::Result<std::string> extract_gz(std::string_view bytes,
                                                   const office_formats::TextLimits& limits = {});

// The listing as a JSON array (the keys above, in order; paths made valid UTF-8).
[[nodiscard]] nlohmann::ordered_json entries_json(const std::vector<ArchiveEntry>& entries);
// The listing as the list jobs send it back: per entry "size compressed dir length\n" and the
// path's bytes (made valid UTF-8), so a long listing costs no JSON tree on either side.
[[nodiscard]] std::string entries_wire(const std::vector<ArchiveEntry>& entries);
// Nothing for bytes that are not such a listing.
[[nodiscard]] std::optional<std::vector<ArchiveEntry>> entries_from_wire(std::string_view wire);

}  // namespace extraction
