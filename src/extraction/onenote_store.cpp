// The revision-store reader: the file header first, so that a damaged or foreign file gets a
// precise description.
#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "extraction/onenote.h"

namespace onenote {
namespace {

constexpr std::size_t kHeaderBytes = 1024;
// guidFileType of a section and of a table of contents, and guidFileFormat, as stored (little-endian GUIDs).
constexpr std::string_view kSectionType = "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3";
constexpr std::string_view kTocType = "\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F";
constexpr std::string_view kPackagedType = "\x2F\xE9\x8D\x63\xD4\xA6\xC1\x4B\x9A\x36\xB3\xFC\x25\x11\xA5\xB7";
constexpr std::string_view kDesktopFormat = "\x3F\xDD\x9A\x10\x1B\x91\xF5\x49\xA5\xD0\x17\x91\xED\xC8\xAE\xD8";

base::Status check_header(std::string_view bytes, std::string_view type) {
  if (bytes.size() < kHeaderBytes)
    return std::unexpected(
        fmt::format("die Datei ist kürzer als ihr Kopf ({} von {} Bytes)", bytes.size(), kHeaderBytes));
  const std::string_view file_type = bytes.substr(0, 16);
  if (file_type == kPackagedType) return std::unexpected(std::string("die gepackte Form wird noch nicht gelesen"));
  if (file_type != type) return std::unexpected(std::string("die Dateikennung fehlt"));
  if (bytes.substr(48, 16) != kDesktopFormat) return std::unexpected(std::string("unbekanntes Dateiformat im Kopf"));
  return {};
}

}  // namespace

base::Result<ParsedSection> read_revision_store(std::string_view bytes, std::string_view display_name) {
  if (auto header = check_header(bytes, kSectionType); !header) return std::unexpected(header.error());
  (void)display_name;
  return std::unexpected(std::string("der Inhalt des Revisionsspeichers wird noch nicht gelesen"));
}

base::Result<ParsedNotebook> read_notebook_store(std::string_view toc_bytes, int folder) {
  (void)folder;
  if (auto header = check_header(toc_bytes, kTocType); !header) return std::unexpected(header.error());
  return std::unexpected(std::string("der Inhalt des Inhaltsverzeichnisses wird noch nicht gelesen"));
}

}  // namespace onenote
