/*
 * Decodes PNG, JPEG, GIF, WebP, BMP and TIFF bytes into 8-bit pixels, resamples such images and
 * encodes them as JPEG or PNG. The decode() that takes bounds publishes them through a
 * thread-local pointer; the format decoders reach them through blank() and within_limits(), which
 * check the header's size before the pixel buffer is made. Pixels are stored row by row from the
 * top without padding, with one to four channels (grey, grey with alpha, RGB, RGBA), and scale()
 * and the encoders count on that layout. Failures come back as a German message.
 */
#include "extraction/image_codecs.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/little_endian.h"

namespace extraction::image_codecs {
namespace {

using extraction::RasterImage;

// The bounds of the decode() under way on this thread (the decoders below check them at their headers).
thread_local DecodeBounds* t_bounds = nullptr;

// Outside a bounded decode() this is a per-thread object with the default bounds, so the decoders
// need no null check.
DecodeBounds& bounds() {
  static thread_local DecodeBounds defaults;
  return t_bounds != nullptr ? *t_bounds : defaults;
}

base::Result<RasterImage> too_large() {
  return base::fail("Das Bild ist zu groß zum Verarbeiten (erlaubt sind höchstens " +
                    std::to_string(bounds().max_side) + "×" + std::to_string(bounds().max_side) + " Pixel und " +
                    std::to_string(bounds().max_bytes >> 20) + " MB Arbeitsspeicher).");
}

base::Result<RasterImage> unreadable(std::string_view reason) {
  return base::fail("Das Bild konnte nicht gelesen werden: " + std::string(reason));
}

// The sides are tested before the products, so with moderate side limits the multiplications
// cannot wrap. The width * height test must stay behind them in the && chain.
bool within_limits(std::uint64_t width, std::uint64_t height, unsigned channels) {
  DecodeBounds& b = bounds();
  // Only the first size seen is kept: a GIF's later check of its frame does not replace the screen
  // size. It is noted before the verdict, so a caller learns the size of a refused image too.
  if (t_bounds != nullptr && !b.header_size) b.header_size = std::pair{width, height};
  return width <= b.max_side && height <= b.max_side && width * height <= b.max_pixels &&
         width * height * channels <= b.max_bytes;
}

// The header's size, checked before the buffer is made.
base::Result<RasterImage> blank(std::uint64_t width, std::uint64_t height, unsigned channels) {
  // Zero is refused here, so later code may divide by a row's length and take the address of the
  // first pixel.
  if (width == 0 || height == 0) return unreadable("das Bild hat keine Pixel");
  if (!within_limits(width, height, channels)) return too_large();
  RasterImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = static_cast<std::uint8_t>(channels);
  image.pixels.resize(static_cast<std::size_t>(width * height * channels));
  return image;
}

const png_byte* as_png(std::string_view b) { return reinterpret_cast<const png_byte*>(b.data()); }

base::Result<RasterImage> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // The failing call releases its own state, so this return needs no png_image_free.
  if (!png_image_begin_read_from_memory(&png, as_png(bytes), bytes.size())) return unreadable(png.message);
  // The source's own colour type, 8 bits a sample.
  png.format &= PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR;
  // The two flags left give 1 channel for grey, 2 with alpha, 3 for colour and 4 for colour with
  // alpha.
  auto image = blank(png.width, png.height, PNG_IMAGE_SAMPLE_CHANNELS(png.format));
  if (!image) {
    // A successful begin holds memory that only finish_read or this call releases.
    png_image_free(&png);
    return image;
  }
  // A row stride of 0 means rows packed without gaps, as blank() sized the buffer. The call frees
  // the reader's state whether it succeeds or fails.
  if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) return unreadable(png.message);
  return image;
}

// Frees the handle on every return path. It must not be copied, or the handle would be destroyed
// twice.
struct TjHandle {
  tjhandle h;
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// The library's signature wants a non-const pointer, but the decompressor only reads the source.
unsigned char* as_jpeg(std::string_view b) {
  return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(b.data()));
}

base::Result<RasterImage> decode_jpeg(std::string_view bytes) {
  TjHandle tj{tjInitDecompress()};
  if (!tj.h) return unreadable(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, as_jpeg(bytes), bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    return unreadable(tjGetErrorStr2(tj.h));
  // Grey files keep one channel; others are asked for as RGB.
  const bool grey = colorspace == TJCS_GRAY;
  ASSIGN_OR_RETURN(RasterImage image, blank(std::uint64_t(width), std::uint64_t(height), grey ? 1 : 3));
  // The call also reports mere warnings as failure, for example when data ends early. Only a fatal
  // error drops the image; otherwise what was decoded is kept.
  if (tjDecompress2(tj.h, as_jpeg(bytes), bytes.size(), image.pixels.data(), width, 0, height,
                    grey ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL)
    return unreadable(tjGetErrorStr2(tj.h));
  return image;
}

// The read position of the GIF and TIFF callbacks. pos never passes bytes.size(), so the
// subtraction in the readers cannot wrap.
struct Memory {
  std::string_view bytes;
  std::size_t pos = 0;
};

// Near the end it hands over fewer bytes than asked, and the library takes the short count as a
// read error. A negative n counts as 0, since the cast would make it huge.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<Memory*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(std::size_t(std::max(n, 0)), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, take);
  m->pos += take;
  return int(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// The first frame on the logical screen; what the frame leaves uncovered stays transparent.
base::Result<RasterImage> decode_gif(std::string_view bytes) {
  // Must outlive gif, whose callback reads through this pointer.
  Memory mem{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&mem, gif_read, &err));
  if (!gif) return unreadable(GifErrorString(err));
  auto fail_gif = [&] { return unreadable(GifErrorString(gif->Error)); };
  GraphicsControlBlock gcb{};
  // Without a graphics control extension no palette index is transparent; this value matches none
  // of 0 to 255.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return fail_gif();
    if (type == TERMINATE_RECORD_TYPE) return unreadable("die GIF-Datei enthält kein Bild");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return fail_gif();
      // ext[0] is the block's length and the data starts behind it, so a block under four bytes is
      // not parsed. A later control block before the image replaces an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) (void)DGifExtensionToGCB(ext[0], ext + 1, &gcb);
      // The remaining sub-blocks must be read to the end, where ext becomes null, before the next
      // record can be fetched.
      while (ext)
        if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return fail_gif();
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return fail_gif();
    break;
  }
  const GifImageDesc desc = gif->Image;
  // Four channels in each case, because pixels outside the frame or of the transparent index need
  // an alpha of 0.
  ASSIGN_OR_RETURN(RasterImage image,
                   blank(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight), 4));
  // The frame has its own size in the file, independent of the screen. A 1×1 screen could come
  // with a frame of 65,535×65,535, and the buffer below would then ask for about 4 GB.
  if (!within_limits(std::uint64_t(desc.Width), std::uint64_t(desc.Height), 1)) return too_large();
  // The frame's own colour table takes precedence over the file's global one.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map) return unreadable("die GIF-Datei hat keine Farbtabelle");
  std::vector<GifPixelType> frame(std::size_t(desc.Width) * std::size_t(desc.Height));
  auto read_row = [&](int row) {
    return DGifGetLine(gif.get(), frame.data() + std::size_t(row) * std::size_t(desc.Width), desc.Width);
  };
  if (desc.Interlace) {
    // Interlaced rows arrive in four passes. With a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9; each is stored at its final place.
    constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = kStart[pass]; row < desc.Height; row += kStep[pass])
        if (read_row(row) != GIF_OK) return fail_gif();
  } else {
    for (int row = 0; row < desc.Height; ++row)
      if (read_row(row) != GIF_OK) return fail_gif();
  }
  for (int y = 0; y < desc.Height; ++y) {
    // Frame parts beyond the screen are dropped. With Left 8, Width 5 and a screen 10 wide, only x
    // = 0 and 1 land, in columns 8 and 9.
    const long cy = long(desc.Top) + y;
    if (cy < 0 || cy >= long(image.height)) continue;
    for (int x = 0; x < desc.Width; ++x) {
      const long cx = long(desc.Left) + x;
      if (cx < 0 || cx >= long(image.width)) continue;
      const int index = frame[std::size_t(y) * std::size_t(desc.Width) + std::size_t(x)];
      // The second test keeps the table read in range when the data names a colour the table
      // lacks; such a pixel stays transparent.
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      std::uint8_t* p = &image.pixels[(std::size_t(cy) * image.width + std::size_t(cx)) * 4];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  return image;
}

base::Result<RasterImage> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return unreadable("keine gültigen WebP-Daten");
  // The simple decoding calls below handle still images only.
  if (features.has_animation) return unreadable("animierte WebP-Bilder werden nicht unterstützt");
  const unsigned channels = features.has_alpha ? 4 : 3;
  ASSIGN_OR_RETURN(RasterImage image, blank(std::uint64_t(features.width), std::uint64_t(features.height), channels));
  // A WebP side is at most 16,383 pixels, so a row has at most 65,532 bytes and fits an int.
  const int stride = int(image.width * channels);
  auto* out = image.pixels.data();
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(data, bytes.size(), out, image.pixels.size(), stride) != nullptr
                      : WebPDecodeRGBInto(data, bytes.size(), out, image.pixels.size(), stride) != nullptr;
  if (!ok) return unreadable("die WebP-Daten sind beschädigt");
  return image;
}

// libtiff reads from memory through these.
tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  const std::size_t take = std::min<std::size_t>(std::size_t(std::max<tsize_t>(n, 0)), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, take);
  m->pos += take;
  return tsize_t(take);
}
// The file is opened for reading, so a write is answered with an error.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  // off is unsigned, so a step back arrives as a huge number and the sum wraps to the right place:
  // from 100, a step of -20 gives 80. From 5 it stays huge and is refused below.
  const std::uint64_t target = base + off;
  // The end itself is a valid position; anything beyond would break the readers' subtraction.
  if (target > m->bytes.size()) return toff_t(-1);
  m->pos = std::size_t(target);
  return target;
}
// The bytes belong to the caller of decode(), so there is nothing to release.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
// 0 says that no mapping is on offer, so the library goes through tiff_read and tiff_seek.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// Keeps the first message only, since later ones tend to follow from it. Text beyond the buffer is
// cut off.
int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* reason = static_cast<std::string*>(user);
  if (reason->empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *reason = module ? std::string(module) + ": " + buf : std::string(buf);
  }
  // Nonzero marks the message as handled, so the library's global handler does not print it as
  // well.
  return 1;
}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

base::Result<RasterImage> decode_tiff(std::string_view bytes) {
  // mem and reason are declared before tiff and so destroyed after it: closing may still use the
  // callbacks and the error handler.
  Memory mem{bytes};
  std::string reason;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &reason);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "rm", &mem, tiff_read, tiff_write, tiff_seek,
                                                           tiff_close, tiff_size, tiff_map, tiff_unmap, options));
  // The open call has taken over what it needs, so the options can go whether or not it succeeded.
  TIFFOpenOptionsFree(options);
  auto fail_tiff = [&] { return unreadable(reason.empty() ? "die TIFF-Daten sind beschädigt" : reason); };
  if (!tiff) return fail_tiff();
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
    return fail_tiff();
  std::uint16_t extra = 0;
  std::uint16_t* extra_kinds = nullptr;
  (void)TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  // Extra samples of whatever kind bring a fourth channel; without them the alpha the library
  // fills in is dropped. Grey files come out as RGB.
  const unsigned channels = extra > 0 ? 4 : 3;
  // The library fills 32-bit pixels whatever the channels kept.
  if (!within_limits(width, height, 4)) return too_large();
  ASSIGN_OR_RETURN(RasterImage image, blank(width, height, channels));
  std::vector<std::uint32_t> abgr(std::size_t(width) * height);
  // Asks for the top row first; the library's plain call would start at the bottom. The final 0
  // lets it carry on after an error inside the pixel data.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, abgr.data(), ORIENTATION_TOPLEFT, 0)) return fail_tiff();
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t px : abgr) {
    *out++ = std::uint8_t(TIFFGetR(px));
    *out++ = std::uint8_t(TIFFGetG(px));
    *out++ = std::uint8_t(TIFFGetB(px));
    if (channels == 4) *out++ = std::uint8_t(TIFFGetA(px));
  }
  return image;
}

using base::le16;
using base::le32;

// One channel of a bit-field pixel scaled to 8 bits.
std::uint8_t field(std::uint32_t value, std::uint32_t mask) {
  // A zero mask has no lowest set bit: the shift would be 32 and the division by zero.
  if (!mask) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  // With mask 0x7C00 the shift is 10 and max is 31; a field of 16 gives 16 * 255 / 31 = 131, and
  // 31 gives 255.
  return std::uint8_t(((value & mask) >> shift) * 255u / max);
}

// Uncompressed BMPs of 1, 4, 8, 16, 24 and 32 bits a pixel (with or without bit fields).
base::Result<RasterImage> decode_bmp(std::string_view b) {
  // 14 bytes of file header plus the smallest info header of 12; the fixed offsets of that branch
  // stay inside.
  if (b.size() < 26) return unreadable("die BMP-Datei ist zu kurz");
  const std::uint32_t data_at = le32(b, 10);
  const std::uint32_t header = le32(b, 14);
  std::int64_t width = 0, height = 0;
  unsigned bpp = 0, compression = 0, colours = 0, palette_entry = 4;
  // The old short header has 16-bit sizes and palette entries of three bytes instead of four.
  if (header == 12) {
    width = le16(b, 18);
    height = std::int16_t(le16(b, 20));
    bpp = le16(b, 24);
    palette_entry = 3;
  } else if (header >= 40 && b.size() >= 14 + std::size_t(header)) {
    width = std::int32_t(le32(b, 18));
    height = std::int32_t(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colours = le32(b, 46);
  } else {
    return unreadable("unbekannter BMP-Kopf");
  }
  const bool bitfields = compression == 3 || compression == 6;
  if (compression != 0 && !bitfields) return unreadable("komprimierte BMP-Dateien werden nicht unterstützt");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return unreadable("nicht unterstützte Farbtiefe " + std::to_string(bpp) + " Bit");
  if (bitfields && bpp != 16 && bpp != 32) return unreadable("Bitfelder bei " + std::to_string(bpp) + " Bit");
  const bool top_down = height < 0;
  // A negative width becomes 0, which blank() refuses.
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0;
  // A negative height means that the top row comes first. The 64-bit type matters: -2147483648 has
  // no positive counterpart in 32 bits.
  const std::uint64_t h = std::uint64_t(top_down ? -height : height);
  std::uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
  if (bitfields) {
    // The masks start at byte 54, right behind a 40-byte header or at the same place inside a
    // longer one.
    const std::size_t at = 14 + 40;
    if (b.size() < at + 12) return unreadable("die BMP-Datei ist zu kurz");
    for (int i = 0; i < 3; ++i) masks[i] = le32(b, at + 4 * std::size_t(i));
    if (header >= 56 && b.size() >= at + 16) masks[3] = le32(b, at + 12);
  } else if (bpp == 16) {
    // Without bit fields, 16 bits hold five each of red, green and blue, and the top bit is
    // ignored.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bpp == 32) {
    // The fourth byte is not taken as alpha, so such images come out with three channels.
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
  }
  const unsigned channels = masks[3] ? 4 : 3;
  ASSIGN_OR_RETURN(RasterImage image, blank(w, h, channels));
  std::vector<std::uint8_t> palette;
  if (bpp <= 8) {
    const std::size_t at = 14 + std::size_t(header);
    // Writers often store fewer entries than the depth allows: take those before the pixels.
    const std::size_t stored = data_at > at ? (std::min<std::size_t>(data_at, b.size()) - at) / palette_entry : 0;
    // A colour count of 0 means the full table. For 8 bits, a 40-byte header and pixels at 118,
    // (118 - 54) / 4 = 16 entries are stored, so 16 are taken and not 256.
    const std::size_t count = std::min<std::size_t>(colours ? std::min(colours, 1u << bpp) : 1u << bpp, stored);
    if (count == 0) return unreadable("die Farbtabelle der BMP-Datei fehlt");
    for (std::size_t i = 0; i < count; ++i)
      for (int c = 2; c >= 0; --c) palette.push_back(std::uint8_t(b[at + i * palette_entry + std::size_t(c)]));
  }
  // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16
  // bytes, one of them padding. blank() has refused w = 0, so the division below has a nonzero
  // divisor.
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  // Dividing what is left avoids a stride * h product. Once this holds, the row reads below stay
  // inside the file.
  if (data_at > b.size() || (b.size() - data_at) / stride < h) return unreadable("die Bilddaten sind abgeschnitten");
  for (std::uint64_t row = 0; row < h; ++row) {
    const std::uint64_t y = top_down ? row : h - 1 - row;
    const auto* src = reinterpret_cast<const std::uint8_t*>(b.data()) + data_at + row * stride;
    std::uint8_t* out = &image.pixels[std::size_t(y * w * channels)];
    for (std::uint64_t x = 0; x < w; ++x, out += channels) {
      if (bpp <= 8) {
        const unsigned bit = unsigned(x * bpp);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shifted by 8 - 4 - 4 = 0, its low half.
        const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // The palette may hold fewer colours than the depth can name, so the index is checked for
        // each pixel.
        if (index * 3 + 2 >= palette.size()) return unreadable("Farbindex außerhalb der Farbtabelle");
        std::memcpy(out, &palette[index * 3], 3);
      } else if (bpp == 24) {
        // The file stores blue first.
        out[0] = src[x * 3 + 2], out[1] = src[x * 3 + 1], out[2] = src[x * 3];
      } else {
        const auto px = static_cast<std::size_t>(data_at + row * stride + x * (bpp / 8));
        const std::uint32_t v = bpp == 16 ? le16(b, px) : le32(b, px);
        for (unsigned c = 0; c < channels; ++c) out[c] = field(v, masks[c]);
      }
    }
  }
  return image;
}

// For each output sample: the first source sample and the normalised tent weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `width` weights per output sample
  int width = 0;
};

// dst must be at least 1, as it divides. When shrinking, the tent widens with the ratio so that no
// source sample is skipped; when enlarging it stays one sample wide to each side, which is linear
// interpolation.
Taps taps_for(std::uint32_t src, std::uint32_t dst) {
  const double ratio = double(src) / double(dst);
  const double support = std::max(1.0, ratio);
  Taps t;
  t.width = int(std::ceil(support)) * 2 + 1;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(std::size_t(dst) * std::size_t(t.width), 0.0f);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres sit at half steps. For 4 samples to 2, ratio and support are 2 and the first
    // centre is 1.0; samples 0 to 3 weigh 0.75, 0.75, 0.25 and 0, which the sum of 1.75 turns into
    // about 0.43, 0.43, 0.14 and 0.
    const double centre = (i + 0.5) * ratio;
    const int lo = std::max(0, int(std::floor(centre - support)));
    const int hi = std::min(int(src) - 1, int(std::ceil(centre + support)));
    double sum = 0;
    int n = 0;
    float* w = &t.weights[std::size_t(i) * std::size_t(t.width)];
    // The width bound keeps the writes within this sample's slots; a source sample it cuts off
    // lies outside the tent and would weigh nothing.
    for (int j = lo; j <= hi && n < t.width; ++j, ++n) {
      const double weight = std::max(0.0, 1.0 - std::abs((j + 0.5 - centre) / support));
      w[n] = float(weight);
      sum += weight;
    }
    if (sum <= 0) {
      w[0] = 1.0f;
      n = 1;
      sum = 1;
    }
    // The weights must add up to 1, or edges, where part of the tent falls outside the image,
    // would turn darker.
    for (int k = 0; k < n; ++k) w[k] = float(w[k] / sum);
    t.first[i] = lo;
    t.count[i] = n;
  }
  return t;
}

}  // namespace

base::Result<RasterImage> decode(ImageFormat format, std::string_view bytes, DecodeBounds& limits) {
  // The previous pointer is put back afterwards, so a bounded decode() inside another one leaves
  // the outer bounds in force.
  DecodeBounds* outer = std::exchange(t_bounds, &limits);
  // Cleared first, because within_limits() keeps a size that is already there.
  limits.header_size.reset();
  auto image = decode(format, bytes);
  t_bounds = outer;
  return image;
}

// Runs under the bounds of a surrounding bounded call on this thread, else under the defaults.
base::Result<RasterImage> decode(ImageFormat format, std::string_view bytes) {
  switch (format) {
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Gif: return decode_gif(bytes);
    case ImageFormat::Webp: return decode_webp(bytes);
    case ImageFormat::Bmp: return decode_bmp(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::Svg: break;
  }
  return unreadable("das Format wird nicht gelesen");
}

// Works as two one-dimensional passes, which is much cheaper than weighing a whole rectangle per
// pixel. Both target sides must be at least 1. The float buffer between has the new width and the
// old height: 4000×3000 RGB to 400×300 needs 400 * 3000 * 3 floats, about 14 MB.
RasterImage scale(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  const unsigned ch = image.channels;
  const Taps across = taps_for(image.width, width);
  const Taps down = taps_for(image.height, height);
  // Across first, into floats; then down, rounding once.
  std::vector<float> mid(std::size_t(width) * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[std::size_t(y) * image.width * ch];
    float* out = &mid[std::size_t(y) * width * ch];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[std::size_t(x) * std::size_t(across.width)];
      const std::uint8_t* src = row + std::size_t(across.first[x]) * ch;
      // Room for four channels, the most an image may have here.
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < across.count[x]; ++k)
        for (unsigned c = 0; c < ch; ++c) acc[c] += w[k] * float(src[std::size_t(k) * ch + c]);
      for (unsigned c = 0; c < ch; ++c) out[std::size_t(x) * ch + c] = acc[c];
    }
  }
  RasterImage out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  out.pixels.resize(std::size_t(width) * height * ch);
  const std::size_t row_len = std::size_t(width) * ch;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &down.weights[std::size_t(y) * std::size_t(down.width)];
    // Adds whole weighted rows instead of walking down columns, so memory is read in order.
    for (int k = 0; k < down.count[y]; ++k) {
      const float* src = &mid[std::size_t(down.first[y] + k) * row_len];
      const float wk = w[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * src[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t(y) * row_len];
    // Float sums can land slightly outside the range, and without the clamp the cast to a byte
    // would wrap 256 to 0.
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = std::uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return out;
}

base::Result<std::string> encode_jpeg(const RasterImage& image, int quality) {
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* pixels = image.pixels.data();
  // The encoder is always given RGB. Three channels are passed on without a copy; one or two
  // repeat the grey value, and alpha is dropped, not blended.
  if (image.channels != 3) {
    rgb.resize(std::size_t(image.width) * image.height * 3);
    const unsigned ch = image.channels;
    for (std::size_t i = 0, n = std::size_t(image.width) * image.height; i < n; ++i) {
      const std::uint8_t* p = &image.pixels[i * ch];
      const bool grey = ch < 3;
      rgb[i * 3] = p[0];
      rgb[i * 3 + 1] = grey ? p[0] : p[1];
      rgb[i * 3 + 2] = grey ? p[0] : p[2];
    }
    pixels = rgb.data();
  }
  TjHandle tj{tjInitCompress()};
  auto fail_jpeg = [&] {
    return base::fail("Das Bild konnte nicht kodiert werden: " + std::string(tjGetErrorStr2(tj.h)));
  };
  if (!tj.h) return fail_jpeg();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 the library allocates the buffer itself, so it must go back through
  // tjFree, after a failure too. TJSAMP_420 halves the colour resolution in both directions.
  if (tjCompress2(tj.h, pixels, int(image.width), 0, int(image.height), TJPF_RGB, &out, &size, TJSAMP_420, quality,
                  0) != 0) {
    if (out) tjFree(out);
    return fail_jpeg();
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

base::Result<std::string> encode_png(const RasterImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  static constexpr png_uint_32 kFormats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  // Checked before the table is read: 1 to 4 channels map to entries 0 to 3.
  if (image.channels < 1 || image.channels > 4)
    return base::fail(std::string("Das Bild konnte nicht kodiert werden: ungültige Kanalzahl"));
  png.format = kFormats[image.channels - 1];
  auto fail_png = [&] { return base::fail("Das Bild konnte nicht kodiert werden: " + std::string(png.message)); };
  // Written once into room for the worst case, rather than once to learn the size and again.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string bytes;
  // The callback's result becomes the string's length. The write sets size to the bytes really
  // used, and 0 stands for failure, as a PNG is never empty.
  bytes.resize_and_overwrite(size, [&](char* out, std::size_t room) {
    if (!png_image_write_to_memory(&png, out, &size, 0, image.pixels.data(), 0, nullptr)) return std::size_t{0};
    return std::min<std::size_t>(size, room);
  });
  if (bytes.empty()) return fail_png();
  return bytes;
}

}  // namespace extraction::image_codecs
