#pragma once
// Little-endian integers read from bytes, as binary file formats store them. The caller checks
// that the bytes reach far enough.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

[[nodiscard]] inline std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                << 8);
}
[[nodiscard]] inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{le16(bytes, at)} | std::uint32_t{le16(bytes, at + 2)} << 16;
}
[[nodiscard]] inline std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return std::uint64_t{le32(bytes, at)} | std::uint64_t{le32(bytes, at + 4)} << 32;
}

}  // namespace base
