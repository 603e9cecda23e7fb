/*
 * Builds images that own their pixel bytes: make_image_resource compares the byte count with the
 * size, then moves the buffer into an OwnedImage and hands it out as an ImageResource.
 */
#include "framework/plugins/internal/image_resource.h"

namespace framework::plugins {
namespace {

class OwnedImage final : public ImageResource {
 public:
  OwnedImage(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  // The span points into rgba_, so it is valid only while the image is held.
  std::span<const std::uint8_t> rgba() const override { return rgba_; }

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> rgba_;
};

}  // namespace

base::Result<std::shared_ptr<ImageResource>> make_image_resource(std::uint32_t width, std::uint32_t height,
                                                                 std::vector<std::uint8_t> rgba) {
  // A 2x3 image needs 2 * 3 * 4 = 24 bytes; a zero side matches an empty buffer.
  if (rgba.size() != std::size_t(width) * height * 4)
    return base::fail("expected " + std::to_string(std::size_t(width) * height * 4) + " RGBA bytes for " +
                      std::to_string(width) + "×" + std::to_string(height) + " pixels, got " +
                      std::to_string(rgba.size()));
  return std::shared_ptr<ImageResource>(std::make_shared<OwnedImage>(width, height, std::move(rgba)));
}

}  // namespace framework::plugins
