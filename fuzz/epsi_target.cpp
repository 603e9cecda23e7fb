// EPS previews (EPSI comments and the DOS EPS header's TIFF). Input: any bytes. A picture has as
// many samples as its sides say; a message is never empty.
#include "extraction/eps.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  office_formats::TextLimits limits;
  limits.image_samples = std::size_t{1} << 22;  // keeps each run small
  auto preview = extraction::read_preview(bytes, limits);
  if (!preview) {
    fuzz::check(!preview.error().empty(), "an empty message", bytes);
    return 0;
  }
  if (!*preview) return 0;
  const extraction::RasterImage& image = **preview;
  fuzz::check(image.width > 0 && image.height > 0 && image.channels >= 1 && image.channels <= 4, "a bad shape", bytes);
  fuzz::check(image.pixels.size() == std::size_t{image.width} * image.height * image.channels, "samples do not fit",
              bytes);
  return 0;
}
