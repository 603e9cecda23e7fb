// Window pictures on X11. The client window is redirected (automatically, so the server still
// shows it) and its own pixmap read: covering windows and our indicator never get into the
// picture. A window redirected for the first time has to paint into its new pixmap once;
// Damage tells when it has. The pixels travel through a shared-memory segment only this user
// can attach, removed as soon as the server holds it.
#include <pixman.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/xcb/internal/xcb_connection.h"

namespace platform::screen_capture {
namespace {

// settle ends after this long without new damage; kSettleMost caps the whole wait, even for a
// window that never stops painting.
constexpr auto kSettleQuiet = std::chrono::milliseconds(50);
constexpr auto kSettleMost = std::chrono::milliseconds(500);

// A window's pixels as the server holds them: 32 bits a pixel, B G R X in memory.
struct Pixels {
  std::uint32_t width = 0, height = 0;
  std::uint32_t stride = 0;
  // Points into owned or into the shared segment, where it lasts only until the next read; null
  // marks an answer that came back too short.
  const std::uint8_t* data = nullptr;
  std::vector<std::uint8_t> owned;  // when read by GetImage
};

// One shared-memory segment kept between captures and replaced only when a picture needs a larger
// one. memory_ tells whether a segment is attached: size_, seg_ and conn_ count only while it is
// set.
class Segment {
 public:
  ~Segment() { release(); }
  // A private segment of at least `size` bytes attached to us and to the server.
  base::Status ensure(xcb::Connection& x, std::size_t size) {
    // A segment made for 1280 × 960 (4,915,200 bytes) also serves 800 × 600 (1,920,000 bytes), so
    // the memory can be longer than the picture last read.
    if (memory_ && size_ >= size) return {};
    release_with(x);
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return base::fail("no shared memory");
    void* at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return base::fail("no shared memory");
    }
    const xcb_shm_seg_t seg = xcb_generate_id(x.get());
    // Checked, because the segment may be marked for removal only once the server has attached it
    // or refused. Linux frees a marked segment when its last attachment goes, so even a crash
    // leaves none behind. A refusal makes read_drawable fall back to GetImage.
    auto attached = x.check(xcb_shm_attach_checked(x.get(), seg, static_cast<std::uint32_t>(id), 0), "shm attach");
    // Both sides hold it now (or the server never will): nobody else may attach it from here on.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      ::shmdt(at);
      return attached;
    }
    memory_ = static_cast<std::uint8_t*>(at);
    size_ = size;
    seg_ = seg;
    conn_ = &x;
    return {};
  }
  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* memory() const { return memory_; }

 private:
  void release_with(xcb::Connection& x) {
    if (!memory_) return;
    xcb_shm_detach(x.get(), seg_);
    ::shmdt(memory_);
    memory_ = nullptr;
  }
  void release() {
    if (memory_ && conn_) release_with(*conn_);
  }
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
  xcb::Connection* conn_ = nullptr;
};

std::string tj_error(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text ? text : "unknown error";
}

class X11Capturer : public WindowCapturer {
 public:
  // An extension that is absent or does not answer leaves its flag false, and captures go on
  // without it: no Composite means reading the window itself, no Damage means no settling, no
  // shared memory means GetImage.
  explicit X11Capturer(std::unique_ptr<xcb::Connection> conn) : x_(std::move(conn)) {
    xcb_connection_t* c = x_->get();
    if (const auto* ext = xcb_get_extension_data(c, &xcb_composite_id); ext && ext->present) {
      xcb::Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
      // Naming a window's pixmap came with Composite 0.2, so 0.1 counts as absent.
      composite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_damage_id); ext && ext->present) {
      xcb::Reply<xcb_damage_query_version_reply_t> v(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      damage_ = v != nullptr;
      damage_event_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    }
    if (const auto* ext = xcb_get_extension_data(c, &xcb_shm_id); ext && ext->present) {
      xcb::Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      shm_ = v != nullptr;
    }
  }
  ~X11Capturer() override {
    std::lock_guard lock(mutex_);
    // The segment goes first because its release still sends a detach through x_; the flush then
    // pushes out that request together with the unredirects, which could otherwise be left in the
    // buffer.
    segment_.reset();
    for (xcb_window_t w : redirected_) xcb_composite_unredirect_window(x_->get(), w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(x_->get());
  }

  bool has_composite() const override { return composite_; }

  base::Result<Picture> capture(std::uint32_t window, std::uint32_t width, std::uint32_t height) override {
    // Held until the JPEG is done, as the pixels may lie in the shared segment, which another
    // capture would overwrite.
    std::lock_guard lock(mutex_);
    auto pixels = read(window);
    if (!pixels) return base::fail("Aufnahme fehlgeschlagen: " + pixels.error());
    if (!pixels->data) return base::fail("Aufnahme unvollständig.");
    return encode(*pixels, width, height);
  }

 private:
  base::Result<Pixels> read(xcb_window_t window) {
    xcb_connection_t* c = x_->get();
    xcb::Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) return base::fail("the window is gone");
    // Both depths are taken to use four bytes a pixel, the layout Pixels describes. encode ignores
    // the fourth byte, so a translucent window loses its alpha.
    if (geometry->depth != 24 && geometry->depth != 32)
      return base::fail("a window of depth " + std::to_string(geometry->depth) + " is not supported");
    const std::uint32_t w = geometry->width, h = geometry->height;
    xcb_drawable_t source = window;
    xcb_pixmap_t pixmap = 0;
    if (composite_) {
      // A window stays redirected until the destructor runs, which spares later captures the wait
      // in settle. A refused redirect is not remembered and is tried again next time.
      if (!redirected_.contains(window)) {
        if (x_->check(xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC), "redirect")) {
          redirected_.insert(window);
          settle(window);
        }
      }
      // Named afresh for each capture, since a resized window gets a new pixmap and an old name
      // would keep the old one. If naming fails, source stays the window itself.
      pixmap = xcb_generate_id(c);
      if (x_->check(xcb_composite_name_window_pixmap_checked(c, window, pixmap), "window pixmap"))
        source = pixmap;
      else
        pixmap = 0;
    }
    auto got = read_drawable(source, w, h);
    // Drops only our name for the pixmap; the server keeps it as long as the window uses it, and
    // the pixels have been copied by now.
    if (pixmap) xcb_free_pixmap(c, pixmap);
    return got;
  }

  // Waits until the window has painted into its new pixmap: damage has come and then stopped
  // for a moment, or at most half a second.
  void settle(xcb_window_t window) {
    if (!damage_) return;
    xcb_connection_t* c = x_->get();
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    if (!x_->check(xcb_damage_create_checked(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY), "damage")) return;
    const auto start = std::chrono::steady_clock::now();
    // No quiet period runs before the first damage: a window that paints nothing costs the full
    // 500 ms, one whose only damage comes at 30 ms ends at about 80 ms, and damage at 480 ms is
    // still cut off at 500 ms.
    auto quiet_until = start + kSettleMost;
    bool seen = false;
    const int fd = xcb_get_file_descriptor(c);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = std::min(quiet_until, start + kSettleMost);
      if (now >= until) break;
      // The timeout is rounded up, as a remainder under a millisecond would become 0 and make the
      // loop spin.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
      while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // The top bit marks events sent by another client and is masked off. Other events are
        // dropped here, so no other code may count on receiving them over this connection.
        if ((event->response_type & 0x7f) != damage_event_) continue;
        // Taking the damage away asks for the next report.
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
        seen = true;
        quiet_until = std::chrono::steady_clock::now() + kSettleQuiet;
      }
      // The subtract requests must leave before the next poll: until the damage is emptied the
      // server sends no further report, and the wait would end too early.
      xcb_flush(c);
      if (x_->broken()) break;
    }
    (void)seen;
    xcb_damage_destroy(c, damage);
  }

  // Tries shared memory first and goes on to GetImage when the segment cannot be had or the server
  // refuses the request. A short answer is no error here: data stays null and capture reports the
  // picture as incomplete.
  base::Result<Pixels> read_drawable(xcb_drawable_t drawable, std::uint32_t w, std::uint32_t h) {
    xcb_connection_t* c = x_->get();
    Pixels out;
    out.width = w;
    out.height = h;
    out.stride = w * 4;
    const std::size_t bytes = std::size_t(w) * h * 4;
    if (shm_) {
      if (!segment_) segment_ = std::make_unique<Segment>();
      if (segment_->ensure(*x_, bytes)) {
        xcb_generic_error_t* error = nullptr;
        xcb::Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg(), 0),
            &error));
        xcb::Reply<xcb_generic_error_t> held(error);
        if (reply) {
          if (reply->size < bytes) return out;  // data stays null: incomplete
          out.data = segment_->memory();
          return out;
        }
      }
    }
    xcb_generic_error_t* error = nullptr;
    xcb::Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, static_cast<std::uint16_t>(w),
                                          static_cast<std::uint16_t>(h), ~0u),
                            &error));
    xcb::Reply<xcb_generic_error_t> held(error);
    if (!reply) return base::fail(error ? "X error " + std::to_string(error->error_code) : "no answer");
    const auto* data = xcb_get_image_data(reply.get());
    const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    if (length < bytes) return out;
    out.owned.assign(data, data + bytes);
    // Stays valid when Pixels is moved, since the vector hands over its buffer; in a copy it would
    // still point at the original's.
    out.data = out.owned.data();
    return out;
  }

  // Both sides must be at least 1, which picture_size guarantees: the scale divides by them.
  base::Result<Picture> encode(const Pixels& pixels, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> scaled(std::size_t(width) * height);
    pixman_image_t* src = pixman_image_create_bits(
        PIXMAN_x8r8g8b8, static_cast<int>(pixels.width), static_cast<int>(pixels.height),
        reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(pixels.data)), static_cast<int>(pixels.stride));
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(width), static_cast<int>(height),
                                                   scaled.data(), static_cast<int>(width * 4));
    if (!src || !dst) {
      if (src) pixman_image_unref(src);
      if (dst) pixman_image_unref(dst);
      return base::fail("Aufnahme nicht lesbar.");
    }
    pixman_transform_t scale;
    // The transform maps picture coordinates back to the window's, so it is the inverse of the
    // zoom: a window 800 wide drawn at 1280 gives 0.625.
    pixman_transform_init_scale(&scale, pixman_double_to_fixed(double(pixels.width) / width),
                                pixman_double_to_fixed(double(pixels.height) / height));
    pixman_image_set_transform(src, &scale);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Bilinear sampling at the border reaches past the window; padding repeats the edge pixel
    // there, where the default would blend in transparent black and darken the edge.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, static_cast<int>(width),
                             static_cast<int>(height));
    pixman_image_unref(src);
    pixman_image_unref(dst);

    tjhandle handle = tjInitCompress();
    if (!handle) return base::fail("Bild nicht kodierbar: " + tj_error(nullptr));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, reinterpret_cast<const unsigned char*>(scaled.data()), static_cast<int>(width),
                               static_cast<int>(width * 4), static_cast<int>(height), TJPF_BGRX, &jpeg, &size,
                               TJSAMP_420, 80, TJFLAG_FASTDCT);
    // The text belongs to the handle, so it is copied before tjDestroy.
    std::string error = rc != 0 ? tj_error(handle) : "";
    Picture out;
    if (rc == 0) out.jpeg_base64 = base::base64_encode(std::span<const std::uint8_t>(jpeg, size));
    tjFree(jpeg);
    tjDestroy(handle);
    if (rc != 0) return base::fail("Bild nicht kodierbar: " + error);
    out.width = width;
    out.height = height;
    return out;
  }

  std::mutex mutex_;  // the connection and everything below
  std::unique_ptr<xcb::Connection> x_;
  bool composite_ = false, damage_ = false, shm_ = false;
  std::uint8_t damage_event_ = 0;
  std::unique_ptr<Segment> segment_;
  std::set<xcb_window_t> redirected_;
};

}  // namespace

base::Result<std::shared_ptr<WindowCapturer>> WindowCapturer::open(const std::string& display_name) {
  ASSIGN_OR_RETURN(auto conn, xcb::Connection::open(display_name));
  return std::shared_ptr<WindowCapturer>(std::make_shared<X11Capturer>(std::move(conn)));
}

base::Result<WindowCapture> capture_window(desktop_apps::Desktop& desktop, WindowCapturer& capturer,
                                           accessibility::Accessibility* accessibility, std::int32_t pid,
                                           std::optional<std::uint32_t> requested,
                                           const accessibility::RoleFilter& listed_role) {
  auto windows = desktop.windows_of(pid);
  if (!windows) return base::fail("Bildschirmaufnahme nicht möglich: " + windows.error());
  if (windows->empty()) return base::fail("Die App hat kein Fenster, das sich aufnehmen lässt.");
  // Points into windows, which must stay unchanged until the function returns.
  const desktop_apps::AppWindow* chosen = nullptr;
  if (requested)
    for (const auto& w : *windows)
      if (w.id == *requested) chosen = &w;
  // A requested id that is not in the list ends up here too and is treated like no request,
  // without an error.
  if (!chosen)
    for (const auto& w : *windows)
      if (w.on_screen && !chosen) chosen = &w;
  if (!chosen) chosen = &windows->front();
  const auto [width, height] = picture_size(chosen->frame);
  ASSIGN_OR_RETURN(auto picture, capturer.capture(chosen->id, width, height));
  WindowCapture out;
  out.image = std::move(picture.jpeg_base64);
  out.width = picture.width;
  out.height = picture.height;
  out.frame = chosen->frame;
  out.window_id = chosen->id;
  if (!chosen->title.empty()) out.title = chosen->title;
  if (accessibility) {
    // Without a matching accessible window both lists stay empty and the picture is still
    // returned.
    if (auto window = accessibility->window_of(pid, chosen->title, chosen->frame)) {
      auto collected = accessibility::collect_elements(window, chosen->frame, listed_role);
      out.elements = std::move(collected.lines);
      out.handles = std::move(collected.handles);
    }
  }
  return out;
}

}  // namespace platform::screen_capture
