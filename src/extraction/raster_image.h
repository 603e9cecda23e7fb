#pragma once
// A decoded picture in memory: 8-bit samples, rows top to bottom without padding.
//
// Thread-safety: a plain value.

#include <cstdint>
#include <vector>

namespace extraction {

struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  std::uint8_t channels = 0;
  std::vector<std::uint8_t> pixels;  // width × height × channels bytes
};

}  // namespace extraction
