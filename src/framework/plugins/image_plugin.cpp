// The image plugin: images as RGBA resources, decoded with gdk-pixbuf. Only the PNG, JPEG
// and ICO loaders are ever reached, chosen by the bytes' signature, so a page cannot steer
// its bytes into the other, less tried loaders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/menu_group.h"
#include "framework/plugins/internal/menu_group_internal.h"
#include "framework/plugins/plugin_registry.h"

namespace framework::plugins {
namespace fs = std::filesystem;

namespace {

// Both limits are 67,108,864. At four bytes a pixel, the pixel limit allows 256 MiB of RGBA; an
// 8192x8192 image is exactly at it and passes, because the checks use `>`.
constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr std::uint64_t kMaxPixels = 64u << 20;

// Gives the gdk-pixbuf loader name for the leading bytes, or null when no signature matches. The
// size test comes before std::equal, so short or empty input is not read past its end.
const char* loader_for(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return "png";
  if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
  if (starts({0x00, 0x00, 0x01, 0x00})) return "ico";
  return nullptr;
}

// Reads `n` bytes from `at` as a big-endian number: 0x01 0x02 gives 258. It checks no bounds, so
// the caller must have shown that at + n fits, and `n` may be at most 4.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + std::size_t(i)];
  return v;
}

// The canvas size a PNG or JPEG header declares, read before any decoder allocates it.
std::optional<std::uint64_t> declared_pixels(std::span<const std::uint8_t> b, std::string_view type) {
  if (type == "png") {
    // The 8-byte signature, the chunk length and the chunk type take 16 bytes; width and height
    // follow as four bytes each, so 24 are needed.
    if (b.size() < 24) return std::nullopt;
    // Widened before the multiplication, since two 32-bit sides can overflow 32 bits.
    return std::uint64_t(be(b, 16, 4)) * be(b, 20, 4);
  }
  if (type != "jpeg") return std::nullopt;
  // Skips the two-byte start marker, then walks the segments until one declares the frame size. A
  // nullopt means the size is unknown, not that the image is refused; decode_image then relies on
  // the size-prepared handler.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    std::uint8_t marker = b[at + 1];
    // 0xFF may be repeated as padding before a marker, so step one byte and look again.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone, with no length field to skip by.
    if ((marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
      at += 2;
      continue;
    }
    std::uint32_t length = be(b, at + 2, 2);
    // C4, C8 and CC lie in the range of the frame headers but do not start a frame, so their bytes
    // must not be read as a size.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // Marker (2), length (2) and precision (1) come first, which puts the height at +5 and the
    // width at +7.
    if (frame && at + 9 <= b.size()) return std::uint64_t(be(b, at + 5, 2)) * be(b, at + 7, 2);
    // The length counts its own two bytes but not the marker's two. Even a length of 0 moves `at`
    // forward, so the loop ends.
    at += 2 + length;
  }
  return std::nullopt;
}

base::Result<platform::menu::Rgba> rgba_of(GdkPixbuf* decoded) {
  // Makes a new pixbuf with four channels, whether or not `decoded` had alpha. This function
  // releases that copy; `decoded` stays with the caller.
  GdkPixbuf* pix = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (!pix) return base::fail("invalid image: cannot convert it to RGBA");
  platform::menu::Rgba out;
  out.width = std::uint32_t(gdk_pixbuf_get_width(pix));
  out.height = std::uint32_t(gdk_pixbuf_get_height(pix));
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const std::uint8_t* src = gdk_pixbuf_read_pixels(pix);
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  // Copies row by row because a pixbuf row may be padded to `stride` bytes, while the result is
  // packed at width * 4.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + std::size_t(y) * out.width * 4, src + std::size_t(y) * std::size_t(stride),
                std::size_t(out.width) * 4);
  }
  g_object_unref(pix);
  return out;
}

// A regular file inside the application's data or cache folder, read whole.
base::Result<std::vector<std::uint8_t>> read_app_file(const App& app, const std::string& path) {
  if (!fs::path(path).is_absolute()) return base::fail("path not allowed: " + path);
  std::error_code ec;
  // Resolves symlinks and ".." first, so the folder test judges the real location. A path that
  // does not exist fails here.
  fs::path real = fs::canonical(path, ec);
  if (ec) return base::fail("cannot read " + path + ": " + base::os_error_text(ec.value()));
  // Compares whole path components, not text: for the folder /a/data, /a/data/x.png is inside and
  // /a/data2/x.png is not. An empty folder path, or one that cannot be resolved, contains nothing.
  auto inside = [&](const fs::path& dir) {
    if (dir.empty()) return false;
    std::error_code e;
    fs::path base = fs::canonical(dir, e);
    if (e) return false;
    auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    return b == base.end();
  };
  if (!inside(app.paths().data_dir) && !inside(app.paths().cache_dir)) {
    return base::fail("path not allowed: " + path);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW fails if the last component
  // has become a symlink since it was resolved. The type and size checks below use the descriptor,
  // so they describe the file that was opened.
  base::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::fail("cannot read " + path + ": " + base::os_error_text(errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail("not a file: " + path);
  }
  if (std::size_t(st.st_size) > kMaxFileBytes) {
    return base::fail("image file too large: " + path);
  }
  // The limit is passed again because the file can grow after fstat; EFBIG gets the same message
  // as the size check above.
  auto bytes = base::read_file(fd.get(), kMaxFileBytes);
  if (!bytes && bytes.error().os_code == EFBIG) return base::fail("image file too large: " + path);
  if (!bytes) return base::fail("cannot read " + path + ": " + bytes.error().text());
  out.assign(bytes->begin(), bytes->end());
  return out;
}

base::Result<internal::Json> new_image(platform::menu::Rgba image) {
  ASSIGN_OR_RETURN(auto resource, make_image_resource(image.width, image.height, std::move(image.pixels)));
  return internal::Json(add_resource(std::move(resource)));
}

}  // namespace

base::Result<platform::menu::Rgba> decode_image(std::span<const std::uint8_t> bytes) {
  const char* type = loader_for(bytes);
  if (!type) return base::fail("unsupported image format: PNG, JPEG or ICO expected");
  // Runs before a loader exists, so an oversized PNG or JPEG header is turned away without
  // decoding.
  if (auto pixels = declared_pixels(bytes, type); pixels && *pixels > kMaxPixels) return base::fail("image too large");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string text = error ? error->message : type;
    if (error) g_error_free(error);
    return base::fail("cannot decode images: " + text);
  }
  // What the header check cannot see (an ICO's embedded images) is caught here.
  bool too_large = false;
  // gdk-pixbuf emits this before it allocates the pixels. The handler cannot abort the load, so it
  // shrinks the target to 1x1 and sets the flag. The flag is a local variable, so the loader must
  // be done before this function returns.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer flag) {
                     if (std::uint64_t(w) * std::uint64_t(h) > kMaxPixels) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The loader must be closed before its last reference goes, even after a failed write, hence the
  // call stands before `&& ok`. After a failure it gets no error pointer, because a GError that is
  // already set must not be set again.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  base::Result<platform::menu::Rgba> out = base::fail("invalid image");
  // Tested first, since the 1x1 decode may well have succeeded.
  if (too_large) {
    out = base::fail("image too large");
  } else if (!ok) {
    out = base::fail("invalid image: " + std::string(error ? error->message : "cannot decode it"));
  } else if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) {
    // The pixbuf belongs to the loader, so its pixels are copied out before the unref below.
    out = rgba_of(pix);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return out;
}

namespace internal {

void register_image_plugin(CommandTable& table) {
  add(table, "image", "new", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    platform::menu::Rgba image;
    ASSIGN_OR_RETURN(image.pixels, args.bytes("rgba"));
    ASSIGN_OR_RETURN(image.width, args.u32("width"));
    ASSIGN_OR_RETURN(image.height, args.u32("height"));
    // Zero sides are refused here because make_image_resource would accept them with an empty
    // buffer. A 2x2 image needs 16 bytes.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::uint64_t(image.width) * image.height * 4) {
      return base::fail("the RGBA bytes do not match the size " + std::to_string(image.width) + "x" +
                        std::to_string(image.height));
    }
    return new_image(std::move(image));
  });
  add_blocking(table, "image", "from_bytes", [](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto bytes, args.bytes("bytes"));
    ASSIGN_OR_RETURN(auto image, decode_image(bytes));
    return new_image(std::move(image));
  });
  add_blocking(table, "image", "from_path", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    ASSIGN_OR_RETURN(auto bytes, read_app_file(*inv.app, path));
    ASSIGN_OR_RETURN(auto image, decode_image(bytes));
    return new_image(std::move(image));
  });
  // Registered directly rather than through `add`, because the answer is raw bytes instead of
  // JSON. `px` is a view into the image, which `image` keeps alive until the copy is made.
  table.add("plugin:image|rgba", [](IpcInvocation&& inv) {
    ArgReader args(inv);
    auto rid = args.u64("rid");
    if (!rid) return inv.resolver.reject(rid.error());
    auto image = resource_as<ImageResource>(*rid);
    if (!image) return inv.resolver.reject(image.error());
    auto px = (*image)->rgba();
    inv.resolver.resolve_bytes(std::vector<std::uint8_t>(px.begin(), px.end()));
  });
  add(table, "image", "size", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
    ASSIGN_OR_RETURN(auto image, resource_as<ImageResource>(rid));
    return Json{{"width", image->width()}, {"height", image->height()}};
  });
}

}  // namespace internal
}  // namespace framework::plugins
