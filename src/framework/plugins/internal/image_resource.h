#pragma once
// An image held for the front end by resource id: straight 8-bit RGBA pixels, rows top to
// bottom. The clipboard answers read images as one and takes one to write; the image plugin's
// commands (size, rgba) read any ImageResource.
//
// Thread-safety: immutable after construction.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "framework/plugins/internal/resources.h"

namespace framework::plugins {

class ImageResource : public Resource {
 public:
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::span<const std::uint8_t> rgba() const = 0;  // width * height * 4 bytes
};

// An image that holds its own pixels; fails when their count does not match the size.
[[nodiscard]] base::Result<std::shared_ptr<ImageResource>> make_image_resource(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::vector<std::uint8_t> rgba);

}  // namespace framework::plugins
