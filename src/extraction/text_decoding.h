#pragma once
// The byte-to-text decoders several formats share: windows-1252 as the WHATWG Encoding Standard
// defines it, and UTF-16 in either byte order.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace extract {

// Every byte decodes: 0x80–0x9F through the standard's table, its five unassigned bytes to the C1
// control of the same value (0x81 → U+0081).
[[nodiscard]] std::string decode_windows_1252(std::string_view bytes);

enum class Utf16Order { LittleEndian, BigEndian };
// An odd last byte is ignored; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string decode_utf16(std::string_view bytes, Utf16Order order);

}  // namespace extract
