// The user's input as XI2 raw events on the root window: they come whatever has the focus,
// take nothing from anyone, and name the slave device they came from, so XTest's own
// devices can be told from the keyboard and mouse.
#include <poll.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "platform/input_watcher/input_watcher.h"
#include "platform/synthetic_input/synthetic_input.h"
#include "platform/xcb/internal/xcb_connection.h"
#include "platform/xcb/internal/xi2_raw.h"

namespace platform::input_watcher {
namespace {

class Xi2Watcher : public InputWatcher {
 public:
  Xi2Watcher(std::unique_ptr<xcb::Connection> conn, std::uint8_t opcode, std::vector<std::uint16_t> xtest,
             Handler handler)
      : x_(std::move(conn)), opcode_(opcode), xtest_(std::move(xtest)), handler_(std::move(handler)) {
    threads_.start("input-watcher", [this] { listen(); });
  }
  ~Xi2Watcher() override {
    stop_ = true;
    wake_.set();
    threads_.join_all();
  }

 private:
  void listen() {
    const int xfd = xcb_get_file_descriptor(x_->get());
    while (!stop_) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, wake_.poll_limit(-1)) < 0 && errno != EINTR) break;
      if (stop_) break;
      if (x_->broken()) {
        base::log("computer-use", "the input watcher lost its X connection");
        break;
      }
      while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(x_->get())}) handle(event.get());
    }
  }

  void handle(const xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension != opcode_) return;
    const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
    InputEvent out{};
    if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
      out.kind = InputKind::kKeyDown;
    } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS && raw->detail == 1) {
      out.kind = InputKind::kLeftMouseDown;
    } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS && raw->detail == 3) {
      out.kind = InputKind::kRightMouseDown;
    } else {
      return;
    }
    const bool from_xtest = std::ranges::find(xtest_, raw->sourceid) != xtest_.end();
    out.agent = from_xtest && synthetic_input::posting_marker().covers(base::clock().steady_now());
    base::guard_os_callback("input-watcher", [&] { handler_(out); });
  }

  std::unique_ptr<xcb::Connection> x_;
  const std::uint8_t opcode_;
  const std::vector<std::uint16_t> xtest_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  base::WakeFd wake_;
  base::ThreadGroup threads_;  // last: joined before the rest goes
};

// The slave devices XTest posts through.
std::vector<std::uint16_t> xtest_devices(xcb::Connection& x) {
  std::vector<std::uint16_t> out;
  xcb::Reply<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(x.get(), xcb_input_xi_query_device(x.get(), XCB_INPUT_DEVICE_ALL), nullptr));
  if (!reply) return out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data),
                           static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (name.find("XTEST") != std::string::npos) out.push_back(it.data->deviceid);
  }
  return out;
}

}  // namespace

std::string_view input_kind_name(InputKind kind) {
  switch (kind) {
    case InputKind::kKeyDown: return "KeyDown";
    case InputKind::kLeftMouseDown: return "LeftMouseDown";
    case InputKind::kRightMouseDown: return "RightMouseDown";
  }
  return "KeyDown";
}

base::Result<std::unique_ptr<InputWatcher>> InputWatcher::start(const std::string& display_name, Handler handler) {
  ASSIGN_OR_RETURN(auto x, xcb::Connection::open(display_name));
  ASSIGN_OR_RETURN(
      const std::uint8_t opcode,
      xcb::select_raw_events(*x, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS,
                             "listen to raw input"));
  auto xtest = xtest_devices(*x);
  return std::unique_ptr<InputWatcher>(
      std::make_unique<Xi2Watcher>(std::move(x), opcode, std::move(xtest), std::move(handler)));
}

}  // namespace platform::input_watcher
