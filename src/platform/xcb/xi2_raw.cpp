#include "platform/xcb/internal/xi2_raw.h"

#include <xcb/xinput.h>

namespace platform::xcb {

base::Result<std::uint8_t> select_raw_events(Connection& x, std::uint32_t mask, const char* what) {
  const auto* ext = xcb_get_extension_data(x.get(), &xcb_input_id);
  if (!ext || !ext->present) return base::fail("the X server has no XInput");
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(x.get(), xcb_input_xi_query_version(x.get(), 2, 2), nullptr));
  if (!version || version->major_version < 2) return base::fail("the X server has no XInput 2");
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } selected{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
  TRY(x.check(xcb_input_xi_select_events_checked(x.get(), x.root(), 1, &selected.head), what));
  return ext->major_opcode;
}

}  // namespace platform::xcb
