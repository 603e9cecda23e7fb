#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "platform/idle/idle.h"

namespace platform::idle {
namespace {

class X11IdleSource final : public IdleSource {
 public:
  std::optional<double> seconds_since_input() override {
    std::lock_guard lock(mutex_);
    if (!display_ && !connect()) return std::nullopt;
    if (broken_) {
      // The server went away; its connection is unusable, so start over next time.
      display_ = nullptr;
      broken_ = false;
      if (!connect()) return std::nullopt;
    }
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<double> out;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) && !broken_)
      out = double(info->idle) / 1000.0;
    XFree(info);
    return out;
  }

 private:
  bool connect() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) {
      XCloseDisplay(d);
      return false;
    }
    // Without this, a lost server would end the whole program from inside Xlib.
    XSetIOErrorExitHandler(d, &X11IdleSource::on_io_error, this);
    display_ = d;
    return true;
  }

  static void on_io_error(Display*, void* self) { static_cast<X11IdleSource*>(self)->broken_ = true; }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool broken_ = false;
};

}  // namespace

IdleSource& system_idle_source() {
  static auto* source = new X11IdleSource();
  return *source;
}

}  // namespace platform::idle
