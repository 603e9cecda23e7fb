/*
 * Takes a snapshot of the main window's web view and turns it into Base64 pictures wrapped in
 * JSON. capture_blocking posts the request to the main thread and sleeps on a shared ReplySlot,
 * which the snapshot, a timer or a dropped request fills. The resulting CapturedImage then goes
 * either to crop_and_encode, with a checked Rect and a width limit, or whole to
 * encode_window_shot. Both first pass it through read_snapshot, which validates the buffer and
 * yields RGB or RGBA, so the later steps can rely on a picture that is not empty.
 */
#include "preview_servers/capture.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/wake_fd.h"
#include "extraction/image_codecs.h"
#include "file_tools/image_read.h"
#include "framework/runtime.h"
#include "framework/timers.h"

namespace preview_servers {
namespace {

using extraction::RasterImage;

constexpr std::string_view kNotVisible =
    "Die Vorschau ist gerade nicht sichtbar. Bitte zuerst mit previewInSidebar öffnen.";
constexpr std::string_view kTookTooLong = "Der Bildabgriff der Vorschau hat zu lange gedauert.";
constexpr auto kCaptureWait = std::chrono::seconds(15);

// The one answer of one capture: the first offer wins (the snapshot, the time-out, or the
// note that the request was dropped); later ones go nowhere. Shared by the waiter, the timer
// and the main-thread request, so a late snapshot writes into live memory nobody reads.
class ReplySlot {
 public:
  // The value is stored under the lock before the flag is raised, so a waiter that sees the flag
  // always finds a reply. Only the winning offer raises it.
  void offer(base::Result<CapturedImage> reply) {
    const bool first = value_.with_lock([&](std::optional<base::Result<CapturedImage>>& v) {
      if (v) return false;
      v = std::move(reply);
      return true;
    });
    if (first) done_.store(true);
  }

  // Call once per slot, since the reply is moved out. The poll only puts the thread to sleep; the
  // flag decides, so an interrupted or early return from poll just leads to another check.
  base::Result<CapturedImage> wait() {
    while (!done_.load()) {
      pollfd p{done_.fd(), POLLIN, 0};
      (void)::poll(&p, 1, done_.poll_limit(-1));
    }
    // Moving out of *v leaves the optional engaged, so an offer that comes after the wait still
    // finds it taken and is discarded.
    return value_.with_lock([](std::optional<base::Result<CapturedImage>>& v) { return std::move(*v); });
  }

 private:
  base::Guarded<std::optional<base::Result<CapturedImage>>> value_;
  base::CancelFlag done_;
};

// Holds the slot for the main thread; dropped without having answered (the loop went away
// before the snapshot came), it closes the wait as a snapshot that never arrived.
class PendingReply {
 public:
  explicit PendingReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (slot_) slot_->offer(base::fail(std::string(kTookTooLong)));
  }
  // Emptying slot_ first means the destructor has nothing left to offer, and a second answer does
  // nothing.
  void answer(base::Result<CapturedImage> reply) {
    if (auto slot = std::exchange(slot_, nullptr)) slot->offer(std::move(reply));
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// Maps each way a snapshot can fail to a message for the user. A snapshot that succeeded but has
// no area or no bytes counts as a failure too.
base::Result<CapturedImage> from_snapshot(std::expected<framework::ViewSnapshot, framework::SnapshotFailure> shot) {
  if (!shot) {
    return base::fail(shot.error() == framework::SnapshotFailure::NoWebView
                          ? "Die Vorschau ist nicht verfügbar."
                          : "Die Vorschau konnte nicht abgegriffen werden.");
  }
  if (shot->width == 0 || shot->height == 0 || shot->pixels.empty()) return base::fail("Der Bildabgriff war leer.");
  return *std::move(shot);
}

// Steps shared by both shots: the size limit, reading the pixels, the empty picture. The
// snapshot's premultiplied ARGB words become RGB, or RGBA when any pixel is not opaque.
base::Result<RasterImage> read_snapshot(const CapturedImage& image) {
  if (image.pixels.size() > kMaxSnapshotBytes)
    return base::fail("Der Bildabgriff ist unerwartet groß und wurde verworfen.");
  // Must come before the length check below, where height - 1 would wrap around for a height of 0.
  if (image.width == 0 || image.height == 0) return base::fail("Der Bildabgriff ist leer.");
  const std::uint64_t row_bytes = std::uint64_t{image.width} * 4;
  // The last row need not carry its stride padding. With width 10, stride 48 and height 3 the
  // buffer needs 48 * 2 + 40 = 136 bytes, not 144. The 64-bit arithmetic keeps large dimensions
  // from wrapping.
  if (image.stride < row_bytes || image.pixels.size() < std::uint64_t{image.stride} * (image.height - 1) + row_bytes) {
    return base::fail("Der Bildabgriff konnte nicht gelesen werden: die Bilddaten sind kürzer als das Bild");
  }
  // memcpy reads the word in the machine's byte order without requiring the buffer to be aligned
  // for 32-bit access.
  auto word_at = [&](std::uint32_t x, std::uint32_t y) {
    std::uint32_t word;
    std::memcpy(&word, image.pixels.data() + std::size_t{y} * image.stride + std::size_t{x} * 4, 4);
    return word;
  };
  // A first pass settles the channel count, because the output is sized before any pixel is
  // written. One pixel that is not opaque is enough to end both loops.
  bool opaque = true;
  for (std::uint32_t y = 0; y < image.height && opaque; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if ((word_at(x, y) >> 24) != 0xFF) {
        opaque = false;
        break;
      }
    }
  }
  RasterImage out;
  out.width = image.width;
  out.height = image.height;
  out.channels = opaque ? 3 : 4;
  out.pixels.resize(std::size_t{image.width} * image.height * out.channels);
  std::uint8_t* to = out.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t w = word_at(x, y);
      const std::uint32_t a = w >> 24;
      std::uint32_t rgb[3] = {(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF};
      if (a != 0xFF) {
        // Undoes the premultiplication with rounding: alpha 128 and colour 64 give (64 * 255 + 64)
        // / 128 = 128. Alpha 0 would divide by zero and becomes black; the cap at 255 covers a
        // colour value larger than its alpha.
        for (auto& c : rgb) c = a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
      }
      *to++ = static_cast<std::uint8_t>(rgb[0]);
      *to++ = static_cast<std::uint8_t>(rgb[1]);
      *to++ = static_cast<std::uint8_t>(rgb[2]);
      if (!opaque) *to++ = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

// A page measure in snapshot pixels: halves away from zero, 0 when not above 0 or not finite.
std::uint32_t snapshot_pixels(double value, double scale) {
  // For example, 100.25 page pixels at scale 2 are 200.5 and become 201. The range checks come
  // before the cast, because converting an out-of-range double to an integer is undefined.
  const double v = std::round(value * scale);
  if (!std::isfinite(v) || !(v > 0)) return 0;
  return v >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

// The height that keeps the aspect at `width` of a `from_width` × `from_height` picture.
std::uint32_t scaled_height(std::uint32_t from_height, std::uint32_t width, std::uint32_t from_width) {
  // A crop 1600 wide and 800 high, brought to width 1280, gets height 800 * 0.8 = 640. Very flat
  // pictures keep at least one row.
  const double h = std::round(double(from_height) * (double(width) / double(from_width)));
  if (!std::isfinite(h) || h < 1) return 1;
  return h >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(h);
}

// Copies row by row without bounds checks: the caller must pass a rectangle that lies wholly
// inside the image.
RasterImage crop(const RasterImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                 std::uint32_t height) {
  RasterImage out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  const std::size_t row = std::size_t{width} * image.channels;
  out.pixels.resize(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* from = image.pixels.data() + (std::size_t{top + y} * image.width + left) * image.channels;
    std::memcpy(out.pixels.data() + std::size_t{y} * row, from, row);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

base::Result<Rect> Rect::make(double x, double y, double width, double height, double viewport_width,
                              double viewport_height) {
  // Runs first because comparisons with NaN are false, so NaN would slip through the size checks
  // below.
  for (double v : {x, y, width, height, viewport_width, viewport_height}) {
    if (!std::isfinite(v)) return base::fail("Die Maße der Vorschau sind ungültig.");
  }
  if (width < 2 || height < 2) return base::fail(std::string(kNotVisible));
  // The viewport width later divides the snapshot width to give the scale, so it must not be zero.
  if (viewport_width < 2 || viewport_height < 2) return base::fail("Das Fenster ist zu klein für einen Bildabgriff.");
  return Rect{std::max(x, 0.0), std::max(y, 0.0), width, height, viewport_width};
}

std::uint32_t width_limit(std::optional<std::uint32_t> max_width) {
  if (!max_width) return kDefaultWidthLimit;
  // An explicit 0 is therefore not "no limit" but 200, and 5000 becomes 1568.
  return std::clamp(*max_width, kMinWidthLimit, kMaxWidthLimit);
}

base::Result<CapturedImage> capture_blocking(framework::App& app) {
  if (!app.window("main")) return base::fail("Hauptfenster nicht gefunden.");
  auto slot = std::make_shared<ReplySlot>();
  // Armed before the request is posted, so the wait below ends even if the main thread never gets
  // to the snapshot. The callback shares ownership of the slot and may run after this function has
  // returned.
  framework::Timer deadline = framework::runtime().timers().after(
      kCaptureWait, "preview-capture", [slot] { slot->offer(base::fail(std::string(kTookTooLong))); });
  // The request and the snapshot callback share one PendingReply. When the last of them is
  // destroyed unanswered, its destructor fills the slot and wakes the waiter.
  auto request = [&app, pending = std::make_shared<PendingReply>(slot)] {
    app.backend().snapshot_visible("main", [pending](auto shot) { pending->answer(from_snapshot(std::move(shot))); });
  };
  // Returns the posting error directly, without waiting on the slot.
  if (auto posted = app.post_main(std::move(request)); !posted) {
    return base::fail("Der Bildabgriff konnte nicht gestartet werden: " + posted.error());
  }
  auto reply = slot->wait();
  deadline.cancel();
  return reply;
}

base::Result<PreviewScreenshot> crop_and_encode(const CapturedImage& image, const Rect& rect, std::uint32_t limit) {
  ASSIGN_OR_RETURN(RasterImage picture, read_snapshot(image));
  // Snapshot pixels per page pixel: a snapshot 2560 wide over a viewport of 1280 gives 2, so a
  // rectangle at x = 100 starts at column 200. The same factor serves both axes.
  const double scale = double(picture.width) / rect.viewport_width;
  // Capping at the last column and row keeps the subtractions below from wrapping. A rectangle
  // beyond the right edge is left with a width of 1 and is refused as not visible.
  const std::uint32_t left = std::min(snapshot_pixels(rect.x, scale), picture.width - 1);
  const std::uint32_t top = std::min(snapshot_pixels(rect.y, scale), picture.height - 1);
  const std::uint32_t crop_w = std::min(picture.width - left, snapshot_pixels(rect.width, scale));
  const std::uint32_t crop_h = std::min(picture.height - top, snapshot_pixels(rect.height, scale));
  if (crop_w < 2 || crop_h < 2) return base::fail(std::string(kNotVisible));
  RasterImage area = crop(picture, left, top, crop_w, crop_h);
  // Only shrinks; a crop narrower than the limit keeps its size. The result reports the size after
  // scaling alongside the crop's own size.
  const bool scaled = crop_w > limit;
  if (scaled) area = extraction::image_codecs::scale(area, limit, scaled_height(crop_h, limit, crop_w));
  ASSIGN_OR_RETURN(auto encoded, file_tools::encode_image_within_budget(area, false));
  return PreviewScreenshot{
      std::move(encoded.media_type), base64(encoded.bytes), area.width, area.height, crop_w, crop_h, scaled};
}

base::Result<WindowScreenshot> encode_window_shot(const CapturedImage& image) {
  ASSIGN_OR_RETURN(RasterImage picture, read_snapshot(image));
  // Only the width is bounded here; the height follows from the aspect ratio.
  if (picture.width > kMaxWindowShotWidth) {
    picture = extraction::image_codecs::scale(picture, kMaxWindowShotWidth,
                                              scaled_height(picture.height, kMaxWindowShotWidth, picture.width));
  }
  auto png = extraction::image_codecs::encode_png(picture);
  if (!png) {
    // The codec's text names the image; the reason after its colon is the encoder's own.
    const auto& text = png.error();
    // Without a colon the whole text is used; otherwise the + 2 skips the colon and the space
    // after it.
    const auto colon = text.find(": ");
    return base::fail("Der Bildabgriff konnte nicht kodiert werden: " +
                      (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  return WindowScreenshot{"image/png", base64(*png), picture.width, picture.height};
}

std::string to_json(const PreviewScreenshot& shot) {
  // ordered_json keeps keys in insertion order, where plain json would sort them, so the order of
  // these assignments is the order in the reply.
  nlohmann::ordered_json j;
  j["mediaType"] = shot.media_type;
  j["data"] = shot.data;
  j["width"] = shot.width;
  j["height"] = shot.height;
  j["sourceWidth"] = shot.source_width;
  j["sourceHeight"] = shot.source_height;
  j["scaled"] = shot.scaled;
  return j.dump();
}

std::string to_json(const WindowScreenshot& shot) {
  nlohmann::ordered_json j;
  j["mediaType"] = shot.media_type;
  j["data"] = shot.data;
  j["width"] = shot.width;
  j["height"] = shot.height;
  return j.dump();
}

}  // namespace preview_servers
