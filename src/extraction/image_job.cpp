/*
 * Turns image bytes into a picture within a size and byte limit, and carries that work across a
 * process boundary. encode_image_job_input packs the request; image_guard_job unpacks it, runs
 * encode_for_model and packs the result, which decode_image_job_answer unpacks. Both frames are
 * plain field sequences without tags, so a change to a writer needs the same change in its reader.
 * Nothing is shared between calls: all data moves through arguments and results.
 */
#include "extraction/image_job.h"

#include <algorithm>
#include <cmath>

#include "base/little_endian.h"

namespace extraction {

namespace {

std::string budget_message(std::size_t size) {
  return "Das aufbereitete Bild ist mit " + std::to_string(size) +
         " Bytes zu groß (Grenze: " + std::to_string(kEncodedImageBudget) + " Bytes). Bitte maxEdge kleiner wählen.";
}

// The helper's input and answer: fixed-width little-endian numbers, then the bytes.
void put32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 1568 is 0x620 and becomes 20 06 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
// Reads from the front of `in` and consumes what it read, so successive calls walk the frame; on a
// short input both arguments stay untouched.
bool get32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = base::le32(in, 0);
  in.remove_prefix(4);
  return true;
}
bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  // The length is checked against what is left before anything is copied, so a length larger than
  // the frame fails instead of giving a shortened text.
  if (!get32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

constexpr std::string_view kBadFrame = "Das Bild konnte nicht gelesen werden: unerwartete Antwort des Hilfsprozesses";

}  // namespace

std::optional<ImageFormat> detect_raster_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  // RIFF is a container that other formats use too, so the tag at offset 8, after the four size
  // bytes, has to match as well.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (b.starts_with("BM")) return ImageFormat::Bmp;
  // The explicit length 4 keeps the zero byte in the signature; built from the bare literal, the
  // second view would end after "MM" and match far too much.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)))
    return ImageFormat::Tiff;
  return std::nullopt;
}

std::string_view media_type_of(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::Webp: return "image/webp";
    case ImageFormat::Bmp: return "image/bmp";
    case ImageFormat::Tiff: return "image/tiff";
    case ImageFormat::Svg: return "image/svg+xml";
  }
  // Reached only for a value outside the enumerators.
  return "application/octet-stream";
}

std::uint32_t effective_edge(std::optional<std::uint32_t> max_edge) {
  return std::clamp<std::uint32_t>(max_edge.value_or(kDefaultImageEdge), 1, kLargestImageEdge);
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  // The smaller ratio wins so that both sides fit: 4000×3000 at edge 1568 gives min(0.392, 0.523),
  // hence 1568×1176. The factor exceeds 1 for a picture smaller than the edge, so callers must
  // check first if they don't want it enlarged.
  const double factor = std::min(double(edge) / double(width), double(edge) / double(height));
  // A very thin picture would otherwise lose a side: 10000×2 at 1568 scales the height to 0.31,
  // which rounds to 0 and is raised to 1.
  auto side = [&](std::uint32_t s) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(s * factor))); };
  return {side(width), side(height)};
}

base::Result<EncodedImage> encode_image(const RasterImage& image, bool jpeg) {
  if (jpeg) {
    ASSIGN_OR_RETURN(std::string bytes, extraction::image_codecs::encode_jpeg(image, kImageJpegQuality));
    return EncodedImage{std::move(bytes), "image/jpeg"};
  }
  ASSIGN_OR_RETURN(std::string bytes, extraction::image_codecs::encode_png(image));
  return EncodedImage{std::move(bytes), "image/png"};
}

base::Result<EncodedImage> encode_image_within_budget(const RasterImage& image, bool jpeg_first) {
  ASSIGN_OR_RETURN(EncodedImage first, encode_image(image, jpeg_first));
  if (first.bytes.size() <= kEncodedImageBudget) return first;
  // JPEG was already the first attempt, and a second one would repeat the same encoding at the
  // same quality.
  if (jpeg_first) return base::fail(budget_message(first.bytes.size()));
  ASSIGN_OR_RETURN(EncodedImage jpeg, encode_image(image, true));
  if (jpeg.bytes.size() <= kEncodedImageBudget) return jpeg;
  return base::fail(budget_message(jpeg.bytes.size()));
}

base::Result<ModelImage> encode_for_model(std::string_view bytes, std::optional<std::string> extension,
                                          std::optional<std::uint32_t> max_edge) {
  (void)extension;  // EPS, the one kind it named, is drawn before this step
  const std::optional<ImageFormat> format = detect_raster_format(bytes);
  // EPS pictures never come here: the program draws them and encodes the picture itself.
  if (!format)
    return base::fail(
        std::string("Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, GIF, WebP, BMP, TIFF, EPS)."));
  ASSIGN_OR_RETURN(RasterImage source, extraction::image_codecs::decode(*format, bytes));
  // Decoding comes before this test even for files that pass through, because the sides are read
  // from the decoded picture.
  const bool fits = std::max(source.width, source.height) <= effective_edge(max_edge);
  // Both conditions must hold: a 1200×800 file of 3 MB fits the default edge but is still encoded
  // anew, without scaling.
  if (fits && bytes.size() <= kPassThroughLimit) {
    ModelImage out;
    out.media_type = media_type_of(*format);
    out.width = out.source_width = source.width;
    out.height = out.source_height = source.height;
    return out;
  }
  // A PNG source tries PNG first; the other formats go straight to JPEG and so lose any alpha.
  return encode_decoded_for_model(std::move(source), max_edge, *format != ImageFormat::Png);
}

base::Result<ModelImage> encode_decoded_for_model(RasterImage source, std::optional<std::uint32_t> max_edge,
                                                  bool jpeg_first) {
  const std::uint32_t edge = effective_edge(max_edge);
  ModelImage out;
  // Taken before `source` is replaced by its scaled version below.
  out.source_width = source.width;
  out.source_height = source.height;
  if (std::max(source.width, source.height) > edge) {
    auto [w, h] = fitted_size(source.width, source.height, edge);
    source = extraction::image_codecs::scale(source, w, h);
  }
  ASSIGN_OR_RETURN(EncodedImage encoded, encode_image_within_budget(source, jpeg_first));
  out.media_type = std::move(encoded.media_type);
  out.bytes = std::move(encoded.bytes);
  out.width = source.width;
  out.height = source.height;
  // Set even when no scaling took place: it marks a new encoding, as opposed to a file passed
  // through.
  out.resized = true;
  return out;
}

base::Result<std::string> image_guard_job(const JobInput& input) {
  std::string_view in = input.bytes;
  // The fixed fields take 1 + 4 + 1 + 4 = 10 bytes. This one check keeps both flag reads in bounds
  // and means the unchecked get32 below cannot fail.
  if (in.size() < 10) return base::fail(std::string(kBadFrame));
  const bool has_edge = in[0] != 0;
  in.remove_prefix(1);
  std::uint32_t edge = 0;
  (void)get32(in, edge);
  const bool has_ext = in[0] != 0;
  in.remove_prefix(1);
  std::string ext;
  if (!get_text(in, ext)) return base::fail(std::string(kBadFrame));
  // What remains of `in` is the image itself. The flags keep an absent edge apart from a given 0:
  // the first becomes 1568, the second 1.
  ASSIGN_OR_RETURN(ModelImage image, encode_for_model(in, has_ext ? std::optional(ext) : std::nullopt,
                                                      has_edge ? std::optional(edge) : std::nullopt));
  std::string answer;
  answer.reserve(image.bytes.size() + 64);
  put32(answer, image.width);
  put32(answer, image.height);
  put32(answer, image.source_width);
  put32(answer, image.source_height);
  answer.push_back(image.resized ? 1 : 0);
  put32(answer, std::uint32_t(image.media_type.size()));
  answer += image.media_type;
  // The image bytes carry no length and run to the end of the answer, so they must stay last.
  answer += image.bytes;
  return answer;
}

std::string encode_image_job_input(std::string_view bytes, const std::optional<std::string>& extension,
                                   std::optional<std::uint32_t> max_edge) {
  std::string in;
  in.reserve(bytes.size() + 32);
  in.push_back(max_edge ? 1 : 0);
  // The edge field is written even when absent, as 0, so the fields after it keep their offsets.
  put32(in, max_edge.value_or(0));
  in.push_back(extension ? 1 : 0);
  put32(in, std::uint32_t(extension ? extension->size() : 0));
  if (extension) in += *extension;
  in += bytes;
  return in;
}

base::Result<ModelImage> decode_image_job_answer(std::string_view in) {
  ModelImage image;
  // The final empty() test protects the read of the flag byte that follows the four numbers.
  if (!get32(in, image.width) || !get32(in, image.height) || !get32(in, image.source_width) ||
      !get32(in, image.source_height) || in.empty())
    return base::fail(std::string(kBadFrame));
  image.resized = in[0] != 0;
  in.remove_prefix(1);
  if (!get_text(in, image.media_type)) return base::fail(std::string(kBadFrame));
  // Nothing left here is a valid answer: it is how a passed-through file arrives.
  image.bytes.assign(in);
  return image;
}

}  // namespace extraction
