/*
 * Finds the preview picture inside an EPS file and packs pictures into a byte string that can
 * leave a guard helper. read_preview tries the TIFF named by a DOS header first, then the hex
 * preview in the PostScript comments. The two jobs turn a picture into the answer built by
 * picture_answer, and read_picture_answer takes it apart again, so these two must agree on the
 * layout byte for byte.
 */
#include "extraction/eps.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "extraction/image_codecs.h"

namespace extraction {
namespace {

using extraction::RasterImage;

constexpr std::string_view kDosSignature = "\xC5\xD0\xD3\xC6";
constexpr std::string_view kBeginPreview = "%%BeginPreview:";
constexpr std::uint64_t kMaxTiffPreview = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxPixels = 100'000'000;

// Lowest byte first, matching le32 on the reading side: 258 is written as 02 01 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 30 bytes also guarantee that the header fields read at offsets 16, 20 and 24 exist; callers
// test this before reading them.
bool is_dos_eps(std::string_view bytes) { return bytes.size() >= 30 && bytes.starts_with(kDosSignature); }

// Without the codec's own lead-in, the reason reads as the preview's.
std::string codec_reason(std::string error) {
  constexpr std::string_view kLead = "Das Bild konnte nicht gelesen werden: ";
  if (std::string_view(error).starts_with(kLead)) error.erase(0, kLead.size());
  return error;
}

// ---- EPSI ----

std::vector<std::uint64_t> header_numbers(std::string_view line) {
  std::vector<std::uint64_t> numbers;
  const std::string text = base::utf8_lossy(line);
  std::size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (at < text.size()) {
    while (at < text.size() && space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    std::string_view piece = std::string_view(text).substr(at, end - at);
    at = end;
    // from_chars accepts no plus sign, so one is removed here.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Only pieces that are a number from start to end count. "12x", "-3" or a value too large for
    // 64 bits is skipped, and the numbers after it move up.
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) numbers.push_back(value);
  }
  return numbers;
}

// Returns -1 for characters that are not hex digits, which read_epsi uses to skip percent signs,
// blanks and line breaks.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads width, height and depth from the header, gathers the hex digits into bytes, then spreads
// the packed samples to one grey byte a pixel. Size and depth are checked before the pixel buffer
// is allocated.
base::Result<std::optional<RasterImage>> read_epsi(std::string_view bytes, std::size_t begin,
                                                   const office_formats::TextLimits& limits) {
  const std::size_t header_start = begin + kBeginPreview.size();
  const std::size_t lf = bytes.find('\n', header_start);
  const std::vector<std::uint64_t> numbers = header_numbers(
      bytes.substr(header_start, lf == std::string_view::npos ? std::string_view::npos : lf - header_start));
  if (numbers.size() < 3) return base::fail(std::string("Der Vorschau-Kopf der EPS-Datei ist unvollständig."));
  const std::uint64_t width = numbers[0];
  const std::uint64_t height = numbers[1];
  const std::uint64_t depth = numbers[2];
  std::uint64_t pixels = 0;
  // Our buffer holds one grey sample a pixel: the job's sample cap bounds it as well.
  if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &pixels) || pixels > kMaxPixels ||
      pixels > limits.image_samples)
    return base::fail("Die eingebettete Vorschau hat eine unbrauchbare Größe (" + std::to_string(width) + "×" +
                      std::to_string(height) + ").");
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
    return base::fail("Die eingebettete Vorschau hat eine nicht unterstützte Farbtiefe (" + std::to_string(depth) +
                      " Bit).");

  std::string data;
  if (lf != std::string_view::npos) {
    const std::size_t end = bytes.find("%%EndPreview", lf);
    // Without an end mark the region runs to the end of the file.
    const std::string_view region = bytes.substr(lf, end == std::string_view::npos ? std::string_view::npos : end - lf);
    int high = -1;
    for (char c : region) {
      const int v = hex_digit(c);
      if (v < 0) continue;
      // Two digits make one byte, even across a line break: A then 5 gives 0xA5.
      if (high < 0) {
        high = v;
      } else {
        data.push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
    // A single digit left over becomes the high half of a last byte whose low half is zero.
    if (high >= 0) data.push_back(static_cast<char>(high << 4));
  }

  // Each row starts on a byte boundary: 10 pixels of 1 bit need (10 + 7) / 8 = 2 bytes, the last 6
  // bits being padding.
  const std::uint64_t row_bytes = (depth * width + 7) / 8;
  const std::uint32_t max_sample = (1u << depth) - 1;
  RasterImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = 1;
  image.pixels.resize(pixels);
  for (std::uint64_t r = 0; r < height; ++r) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t bit = x * depth;
      const std::uint64_t at = r * row_bytes + bit / 8;
      // Pixels past the end of the data stay white, so a shortened preview still gives a picture
      // of full size.
      std::uint32_t sample = max_sample;
      if (at < data.size()) {
        const auto byte = static_cast<unsigned char>(data[at]);
        // The leftmost pixel sits in the highest bits. At depth 2, pixel 1 starts at bit 2 and is
        // shifted down by 8 - 2 - 2 = 4. The accepted depths divide 8, so no sample crosses a
        // byte.
        sample = (byte >> (8 - depth - bit % 8)) & max_sample;
      }
      // Stretches the sample to 0..255: at depth 2 the values 0, 1, 2, 3 become 0, 85, 170, 255.
      image.pixels[r * width + x] = static_cast<std::uint8_t>(std::lround(double(sample) * 255.0 / double(max_sample)));
    }
  }
  return std::optional<RasterImage>(std::move(image));
}

}  // namespace

bool is_eps(std::string_view bytes, std::optional<std::string_view> extension) {
  // A matching extension decides alone, whatever the bytes are; otherwise the signature must
  // match.
  if (extension && (*extension == "eps" || *extension == "epsf" || *extension == "epsi" || *extension == "ps"))
    return true;
  if (bytes.size() < 4) return false;
  return bytes.starts_with(kDosSignature) || bytes.starts_with("%!PS");
}

base::Result<std::optional<RasterImage>> read_preview(std::string_view bytes,
                                                      const office_formats::TextLimits& limits) {
  if (is_dos_eps(bytes)) {
    const std::uint64_t offset = base::le32(bytes, 20);
    const std::uint64_t length = base::le32(bytes, 24);
    // Both values come from 32-bit fields but are held in 64 bits, so the sum cannot wrap. A
    // length of zero, over the cap or past the end leads on to the EPSI search.
    if (length >= 1 && length <= kMaxTiffPreview && offset + length <= bytes.size()) {
      auto tiff = extraction::image_codecs::decode(extraction::ImageFormat::Tiff, bytes.substr(offset, length));
      // A TIFF that is present but broken ends the search with an error; the EPSI preview is not
      // tried then.
      if (!tiff)
        return base::fail("Die eingebettete Vorschau der EPS-Datei ist beschädigt: " + codec_reason(tiff.error()));
      return std::optional<RasterImage>(std::move(*tiff));
    }
  }
  if (bytes.size() >= kBeginPreview.size()) {
    if (const std::size_t begin = bytes.find(kBeginPreview); begin != std::string_view::npos)
      return read_epsi(bytes, begin, limits);
  }
  // Success without a picture: the file carries no preview, which is not an error.
  return std::optional<RasterImage>();
}

base::Result<std::string> preview_as_png(const RasterImage& picture) {
  auto png = extraction::image_codecs::encode_png(picture);
  if (!png) return base::fail("Die EPS-Vorschau konnte nicht umgewandelt werden: " + png.error());
  return std::move(*png);
}

base::Result<std::string> preview_job(const extraction::JobInput& input) {
  ASSIGN_OR_RETURN(std::optional<RasterImage> preview, read_preview(input.bytes, input.limits));
  if (!preview) return std::string("N");
  return picture_answer(*preview);
}

base::Result<std::string> rendered_png_job(const extraction::JobInput& input) {
  auto decoded = extraction::image_codecs::decode(extraction::ImageFormat::Png, input.bytes);
  if (!decoded) return base::fail("Das gerenderte Bild konnte nicht gelesen werden: " + codec_reason(decoded.error()));
  // Widening before the product matters: 65536 × 65536 would wrap to 0 in 32 bits and pass the
  // limit.
  if (std::uint64_t{decoded->width} * decoded->height > kMaxPixels)
    return base::fail("Die gerenderte Grafik ist zu groß (" + std::to_string(decoded->width) + "×" +
                      std::to_string(decoded->height) + " Pixel).");
  return picture_answer(*decoded);
}

std::string picture_answer(const RasterImage& image) {
  std::string out = "P";
  put32(out, image.width);
  put32(out, image.height);
  out.push_back(static_cast<char>(image.channels));
  out.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return out;
}

// Three outcomes: the outer optional is empty for a malformed answer, the inner one is empty for
// "N", and otherwise it holds the picture.
std::optional<std::optional<RasterImage>> read_picture_answer(std::string_view answer) {
  if (answer == "N") return std::optional<RasterImage>();
  // The fixed part takes 1 + 4 + 4 + 1 = 10 bytes, which the reads below rely on.
  if (answer.size() < 10 || answer[0] != 'P') return std::nullopt;
  RasterImage image;
  image.width = base::le32(answer, 1);
  image.height = base::le32(answer, 5);
  image.channels = static_cast<std::uint8_t>(answer[9]);
  const std::string_view samples = answer.substr(10);
  if (image.channels < 1 || image.channels > 4 ||
      std::uint64_t{image.width} * image.height * image.channels != samples.size())
    return std::nullopt;
  image.pixels.assign(samples.begin(), samples.end());
  return std::optional<RasterImage>(std::move(image));
}

bool has_only_wmf_preview(std::string_view bytes) {
  return is_dos_eps(bytes) && base::le32(bytes, 16) != 0 && base::le32(bytes, 24) == 0;
}

}  // namespace extraction
