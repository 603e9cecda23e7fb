#include "file_tools/image_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>

#include "base/base64.h"
#include "base/io_error.h"
#include "extraction/eps.h"
#include "extraction/guard.h"
#include "extraction/image_codecs.h"
#include "file_tools/file_info.h"
#include "file_tools/images.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"

namespace zorivu {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;
using extract::RasterImage;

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
  return "application/octet-stream";
}

std::string budget_message(std::size_t size) {
  return "Das aufbereitete Bild ist mit " + std::to_string(size) +
         " Bytes zu groß (Grenze: " + std::to_string(kEncodedImageBudget) + " Bytes). Bitte maxEdge kleiner wählen.";
}

// The helper's input and answer: fixed-width little-endian numbers, then the bytes.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
bool get32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[std::size_t(i)])) << (8 * i);
  in.remove_prefix(4);
  return true;
}
bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

std::string encode_job_input(std::string_view bytes, const std::optional<std::string>& extension,
                             std::optional<std::uint32_t> max_edge) {
  std::string in;
  in.reserve(bytes.size() + 32);
  in.push_back(max_edge ? 1 : 0);
  put32(in, max_edge.value_or(0));
  in.push_back(extension ? 1 : 0);
  put32(in, std::uint32_t(extension ? extension->size() : 0));
  if (extension) in += *extension;
  in += bytes;
  return in;
}

constexpr std::string_view kBadFrame = "Das Bild konnte nicht gelesen werden: unerwartete Antwort des Hilfsprozesses";

}  // namespace

std::string zorivu_image_json(const ZorivuImage& image) {
  Json j = Json::object();
  j["path"] = image.path;
  j["name"] = image.name;
  j["mediaType"] = image.media_type;
  j["data"] = image.data;
  j["width"] = image.width;
  j["height"] = image.height;
  j["sourceWidth"] = image.source_width;
  j["sourceHeight"] = image.source_height;
  j["size"] = image.size;
  j["resized"] = image.resized;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::uint32_t effective_edge(std::optional<std::uint32_t> max_edge) {
  return std::clamp<std::uint32_t>(max_edge.value_or(kDefaultImageEdge), 1, kLargestImageEdge);
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const double factor = std::min(double(edge) / double(width), double(edge) / double(height));
  auto side = [&](std::uint32_t s) { return std::max<std::uint32_t>(1, std::uint32_t(std::lround(s * factor))); };
  return {side(width), side(height)};
}

base::Result<EncodedImage> encode_image(const RasterImage& image, bool jpeg) {
  if (jpeg) {
    ASSIGN_OR_RETURN(std::string bytes, extract::image_codecs::encode_jpeg(image, kImageJpegQuality));
    return EncodedImage{std::move(bytes), "image/jpeg"};
  }
  ASSIGN_OR_RETURN(std::string bytes, extract::image_codecs::encode_png(image));
  return EncodedImage{std::move(bytes), "image/png"};
}

base::Result<EncodedImage> encode_image_within_budget(const RasterImage& image, bool jpeg_first) {
  ASSIGN_OR_RETURN(EncodedImage first, encode_image(image, jpeg_first));
  if (first.bytes.size() <= kEncodedImageBudget) return first;
  if (jpeg_first) return base::fail(budget_message(first.bytes.size()));
  ASSIGN_OR_RETURN(EncodedImage jpeg, encode_image(image, true));
  if (jpeg.bytes.size() <= kEncodedImageBudget) return jpeg;
  return base::fail(budget_message(jpeg.bytes.size()));
}

base::Result<ModelImage> encode_for_model(std::string_view bytes, std::optional<std::string> extension,
                                          std::optional<std::uint32_t> max_edge) {
  const std::optional<ImageFormat> format = detect_raster_format(bytes);
  RasterImage source;
  if (format) {
    ASSIGN_OR_RETURN(source, extract::image_codecs::decode(*format, bytes));
  } else {
    return base::fail(
        std::string("Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, GIF, WebP, BMP, TIFF, EPS)."));
  }
  const std::uint32_t edge = effective_edge(max_edge);
  const bool fits = std::max(source.width, source.height) <= edge;
  ModelImage out;
  out.source_width = source.width;
  out.source_height = source.height;
  if (format && fits && bytes.size() <= kPassThroughLimit) {
    out.media_type = media_type_of(*format);
    out.width = source.width;
    out.height = source.height;
    return out;
  }
  if (!fits) {
    auto [w, h] = fitted_size(source.width, source.height, edge);
    source = extract::image_codecs::scale(source, w, h);
  }
  ASSIGN_OR_RETURN(EncodedImage encoded,
                   encode_image_within_budget(source, format.has_value() && *format != ImageFormat::Png));
  out.media_type = std::move(encoded.media_type);
  out.bytes = std::move(encoded.bytes);
  out.width = source.width;
  out.height = source.height;
  out.resized = true;
  return out;
}

base::Result<std::string> image_guard_job(std::string_view in) {
  if (in.size() < 10) return base::fail(std::string(kBadFrame));
  const bool has_edge = in[0] != 0;
  in.remove_prefix(1);
  std::uint32_t edge = 0;
  (void)get32(in, edge);
  const bool has_ext = in[0] != 0;
  in.remove_prefix(1);
  std::string ext;
  if (!get_text(in, ext)) return base::fail(std::string(kBadFrame));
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
  answer += image.bytes;
  return answer;
}

base::Result<ZorivuImage> encode_image_bytes(const fs::path& path, std::string_view bytes,
                                             std::optional<std::uint32_t> max_edge) {
  // An EPS picture is drawn here (Ghostscript cannot start from a helper); the image job then
  // fits and encodes its PNG like any other picture.
  std::optional<std::string> extension = extension_of(path);
  std::string_view source = bytes;
  std::string eps_png;
  if (!detect_raster_format(bytes) &&
      eps::is_eps(bytes, extension ? std::optional<std::string_view>(*extension) : std::nullopt)) {
    ASSIGN_OR_RETURN(extract::RasterImage picture, eps::decode_eps_preview(bytes));
    ASSIGN_OR_RETURN(eps_png, eps::preview_as_png(picture));
    source = eps_png;
    extension = "png";
  }
  ASSIGN_OR_RETURN(std::string answer,
                   extract::guard_parse("Das Bild", kImageGuardJob, encode_job_input(source, extension, max_edge)));
  std::string_view in = answer;
  ZorivuImage image;
  if (!get32(in, image.width) || !get32(in, image.height) || !get32(in, image.source_width) ||
      !get32(in, image.source_height) || in.empty())
    return base::fail(std::string(kBadFrame));
  image.resized = in[0] != 0;
  in.remove_prefix(1);
  if (!get_text(in, image.media_type)) return base::fail(std::string(kBadFrame));
  const std::string_view data = image.resized ? in : source;
  image.data = base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  image.path = path_text(path);
  image.name = leaf_name(path);
  image.size = bytes.size();
  return image;
}

namespace {

std::string too_large_file(std::optional<std::uint64_t> size) {
  if (size)
    return "Die Bilddatei ist zu groß (" + std::to_string(*size) + " Bytes); das Limit liegt bei " +
           std::to_string(kImageReadLimit) + " Bytes (24 MB).";
  return "Die Bilddatei ist zu groß; das Limit liegt bei " + std::to_string(kImageReadLimit) + " Bytes (24 MB).";
}

}  // namespace

base::Result<ZorivuImage> encode_image_reader(const fs::path& path, base::UniqueFd file,
                                              std::optional<std::uint32_t> max_edge) {
  std::string bytes;
  char buf[65'536];
  while (bytes.size() <= kImageReadLimit) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kImageReadLimit + 1 - bytes.size());
    ssize_t n = ::read(file.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::IoError::last().text());
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
  }
  file.reset();
  if (bytes.size() > kImageReadLimit) return base::fail(too_large_file(std::nullopt));
  return encode_image_bytes(path, bytes, max_edge);
}

base::Result<ZorivuImage> read_image_inner(const ScopedRoots& view, std::string_view path,
                                           std::optional<std::uint32_t> max_edge) {
  ASSIGN_OR_RETURN(ResolvedPath resolved, resolve_path_in_root(view, path, Reach::Extended));
  ASSIGN_OR_RETURN(OpenedFile file, open_regular(resolved));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (size > kImageReadLimit) return base::fail(too_large_file(size));
  ASSIGN_OR_RETURN(std::string bytes, read_bytes(file, kImageReadLimit));
  return encode_image_bytes(resolved.path, bytes, max_edge);
}

}  // namespace zorivu
