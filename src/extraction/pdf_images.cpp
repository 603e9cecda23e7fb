/*
 * Picks one picture per PDF page for text recognition, the one with the most declared pixels among
 * those it can use. pdf_page_images walks the pages, gathers the image objects from their resource
 * dictionaries and hands candidates to usable_image, which passes a JPEG on or turns raw samples
 * into a PNG. One inflate budget covers all pages of a call, so what an early page uses up is gone
 * for later ones. Unusable images are passed over without an error; a document that yields no
 * picture at all is one.
 */
#include "extraction/internal/pdf_images.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "base/clock.h"
#include "base/utf8.h"
#include "extraction/image_codecs.h"
#include "extraction/internal/ocr.h"
#include "office_formats/pdf_objects.h"

namespace extraction {
namespace {

using office_formats::pdf_name;

// Zero and negative values count as missing, which lets the callers divide by the result.
std::optional<std::uint64_t> positive_int(QPDFObjectHandle object) {
  if (!object.isInteger()) return std::nullopt;
  const long long value = object.getIntValue();
  if (value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The filter names, an unreadable list counting as none.
std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isName()) return {pdf_name(filter)};
  std::vector<std::string> out;
  if (filter.isArray()) {
    for (QPDFObjectHandle& item : filter.getArrayAsVector()) {
      if (!item.isName()) return {};
      out.push_back(pdf_name(item));
    }
  }
  return out;
}

// The bytes as the file stores them, with the stream's filters not undone: for a DCTDecode image
// that is the JPEG data itself.
std::optional<std::string> raw_data(QPDFObjectHandle stream) {
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  if (!raw) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
}

// Raw samples of a grey or RGB image, 8 bits or (grey) 1 bit a sample, as a picture.
std::optional<RasterImage> samples_picture(QPDFObjectHandle dict, std::string_view samples, std::uint64_t width,
                                           std::uint64_t height) {
  QPDFObjectHandle bits_object = dict.getKey("/BitsPerComponent");
  // A missing or non-integer bit depth is taken as 8.
  const long long bits = bits_object.isInteger() ? bits_object.getIntValue() : 8;
  const std::string space = pdf_name(dict.getKey("/ColorSpace"));
  std::uint8_t components = 0;
  if (space == "DeviceGray" || space == "CalGray" || space == "G") components = 1;
  if (space == "DeviceRGB" || space == "CalRGB" || space == "RGB") components = 3;
  // A colour space outside the two lists gives no picture, as the number of components per pixel
  // would be unknown.
  if (components == 0) return std::nullopt;
  RasterImage picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.channels = components;
  if (bits == 8) {
    // An RGB image of 100 by 50 needs 3 * 100 * 50 = 15000 bytes. Fewer reject the picture,
    // surplus bytes are ignored.
    const std::uint64_t needed = components * width * height;
    if (samples.size() < needed) return std::nullopt;
    picture.pixels.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(needed));
    return picture;
  }
  if (bits == 1 && components == 1) {
    // Rows start on a byte boundary: 10 pixels take 2 bytes, and pixel 9 is bit 6 of the second
    // byte, since the leftmost pixel sits in the highest bit. The length test divides by the row
    // size, which is at least 1 because width is positive.
    const std::uint64_t row = (width + 7) / 8;
    if (samples.size() / row < height) return std::nullopt;
    picture.pixels.resize(width * height);
    for (std::uint64_t y = 0; y < height; ++y) {
      const auto* in = reinterpret_cast<const unsigned char*>(samples.data()) + y * row;
      std::uint8_t* out = picture.pixels.data() + y * width;
      for (std::uint64_t x = 0; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
    return picture;
  }
  return std::nullopt;
}

// The picture an image object gives for recognition, or nothing when the rules skip it.
std::optional<std::string> usable_image(QPDFObjectHandle image, std::uint64_t width, std::uint64_t height,
                                        const office_formats::TextLimits& limits,
                                        office_formats::InflateBudget& budget) {
  QPDFObjectHandle dict = image.getDict();
  const std::vector<std::string> filters = filters_of(dict);
  if (filters.size() == 1 && filters[0] == "DCTDecode") {
    auto jpeg = raw_data(image);
    if (!jpeg) return std::nullopt;
    // A JPEG within the side limit goes on unchanged, without decoding. The sides compared are the
    // ones the dictionary declares; a larger picture is decoded and scaled down to a PNG.
    if (width <= kMaxRecognitionSide && height <= kMaxRecognitionSide) return jpeg;
    auto decoded = image_codecs::decode(ImageFormat::Jpeg, *jpeg);
    if (!decoded) return std::nullopt;
    return downscale_to_png(std::move(*decoded));
  }
  std::optional<std::string> samples;
  if (filters.empty()) {
    samples = raw_data(image);
  } else if (filters.size() == 1 && filters[0] == "FlateDecode") {
    auto compressed = raw_data(image);
    // Output beyond image_samples is cut rather than refused here; samples_picture then rejects
    // the image if the bytes kept are too few for its size.
    if (compressed) samples = inflate_samples(*compressed, &budget, limits.image_samples);
  }
  if (!samples) return std::nullopt;
  auto picture = samples_picture(dict, *samples, width, height);
  // Frees the samples before the PNG is made, so that the buffer and its copy in the picture are
  // not both held during that step.
  samples.reset();
  if (!picture) return std::nullopt;
  return downscale_to_png(std::move(*picture));
}

// The page's resource dictionaries: its own when written inside it, then the referenced ones of
// the page and its ancestors, nearest first, each node once.
std::vector<QPDFObjectHandle> page_resources(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle own = page.getKey("/Resources");
  if (own.isDictionary() && !own.isIndirect()) out.push_back(own);
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = page;
  for (int hops = 0; node.isDictionary() && hops < 1024; ++hops) {
    // Stops at a parent link that leads back to a visited node. Direct nodes have no object number
    // to remember, so the hop limit bounds the walk for them.
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle resources = node.getKey("/Resources");
    if (resources.isIndirect() && resources.isDictionary()) out.push_back(resources);
    node = node.getKey("/Parent");
  }
  return out;
}

}  // namespace

// Inflates a zlib stream in pieces of at most 32 KiB, up to cap bytes. Reaching the cap is a
// success even if the stream goes on; below it, only a stream that ended properly counts, so
// damaged or shortened data and a spent budget give nothing. A null budget means that nothing is
// charged.
std::optional<std::string> inflate_samples(std::string_view compressed, office_formats::InflateBudget* budget,
                                           std::size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  unsigned char buffer[32 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  // zlib counts its input in a 32-bit field on the usual platforms, so longer input is clipped to
  // what fits.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
  int status = Z_OK;
  while (out.size() < cap) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    // The last piece is trimmed to the cap: with 10 bytes of room left and 32768 inflated, 10 are
    // charged and kept.
    const std::size_t produced = std::min(sizeof buffer - z.avail_out, cap - out.size());
    if (budget != nullptr && !budget->take(produced)) {
      status = Z_MEM_ERROR;
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (status == Z_STREAM_END) break;
    if (produced == 0 && z.avail_in == 0) {
      status = Z_BUF_ERROR;  // the data ended before the stream did
      break;
    }
  }
  inflateEnd(&z);
  if (out.size() < cap && status != Z_STREAM_END) return std::nullopt;
  return out;
}

base::Result<std::vector<PageImage>> pdf_page_images(std::string_view pdf, std::optional<PageRange> range,
                                                     const office_formats::TextLimits& limits) {
  auto loaded = office_formats::load_pdf(pdf);
  if (!loaded) return base::fail("PDF konnte nicht gelesen werden: " + loaded.error());
  office_formats::InflateBudget budget(limits.inflate_budget);
  std::vector<PageImage> images;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pages = QPDFPageDocumentHelper((*loaded)->qpdf).getAllPages();
  } catch (const std::exception& e) {
    return base::fail("PDF konnte nicht gelesen werden: " + std::string(e.what()));
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::uint64_t number = i + 1;
    if (range && (number < range->first || number > range->last)) continue;
    // Pages outside the range are skipped before this test and take none of the allowed pictures.
    if (images.size() >= kMaxPageImages) break;
    std::optional<std::string> best;
    std::uint64_t best_pixels = 0;
    try {
      for (QPDFObjectHandle resources : page_resources(pages[i].getObjectHandle())) {
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (!xobjects.isDictionary()) continue;
        for (const std::string& key : xobjects.getKeys()) {
          QPDFObjectHandle image = xobjects.getKey(key);
          if (!image.isStream()) continue;
          QPDFObjectHandle dict = image.getDict();
          if (pdf_name(dict.getKey("/Subtype")) != "Image") continue;
          const auto width = positive_int(dict.getKey("/Width"));
          const auto height = positive_int(dict.getKey("/Height"));
          // Dividing the limit instead of multiplying the sides keeps huge declared values from
          // wrapping around, so the product below fits.
          if (!width || !height || *width > kMaxDeclaredPixels / *height) continue;
          const std::uint64_t pixels = *width * *height;
          // An image no larger than the best so far is dropped before its data is read, which
          // saves budget; of two equal ones the first stays. A larger one replaces the best only
          // if usable_image succeeds.
          if (best && pixels <= best_pixels) continue;
          if (auto picture = usable_image(image, *width, *height, limits, budget)) {
            best = std::move(picture);
            best_pixels = pixels;
          }
        }
      }
    } catch (const std::exception&) {
      continue;  // the page's resources cannot be read: no picture from it
    }
    if (best) images.push_back({number, std::move(*best)});
  }
  if (images.empty()) return base::fail(std::string(kNoPageImages));
  return images;
}

}  // namespace extraction
