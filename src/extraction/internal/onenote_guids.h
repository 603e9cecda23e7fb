#pragma once
// The revision-store file format and its file types, in their on-disk byte order (little-endian
// GUIDs), for the reader and for detecting a file's kind from its first bytes.

#include <string_view>

namespace extraction::onenote {

// guidFileFormat at offset 48 of the header: the desktop form and the packaged one.
inline constexpr std::string_view kDesktopFormatGuid =
    "\x3F\xDD\x9A\x10\x1B\x91\xF5\x49\xA5\xD0\x17\x91\xED\xC8\xAE\xD8";
inline constexpr std::string_view kPackagedFormatGuid =
    "\x2F\xE9\x8D\x63\xD4\xA6\xC1\x4B\x9A\x36\xB3\xFC\x25\x11\xA5\xB7";
// guidFileType at offset 0: a section, a notebook's table of contents.
inline constexpr std::string_view kSectionTypeGuid = "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3";
inline constexpr std::string_view kTocTypeGuid = "\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F";

}  // namespace extraction::onenote
