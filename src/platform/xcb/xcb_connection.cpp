#include "platform/xcb/internal/xcb_connection.h"

#include <algorithm>
#include <cstring>

namespace platform::xcb {

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  if (display_name.empty()) return base::fail("no X display");
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_name.c_str(), &screen_number);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return base::fail("cannot open the X display " + display_name);
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(conn);
    return base::fail("the X display has no screen " + std::to_string(screen_number));
  }
  return std::unique_ptr<Connection>(new Connection(conn, screens.data));
}

Connection::~Connection() { xcb_disconnect(conn_); }

xcb_atom_t Connection::atom(std::string_view name) {
  for (const auto& [n, a] : atoms_)
    if (n == name) return a;
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  if (a != XCB_ATOM_NONE) atoms_.emplace_back(std::string(name), a);
  return a;
}

std::optional<std::vector<std::uint8_t>> Connection::property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                              std::uint32_t max_bytes) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(conn_,
                             xcb_get_property(conn_, 0, window, property,
                                              type ? type : xcb_atom_t(XCB_GET_PROPERTY_TYPE_ANY), 0, max_bytes / 4),
                             nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  if (type && reply->type != type) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  return std::vector<std::uint8_t>(data, data + std::max(length, 0));
}

std::optional<std::vector<std::uint32_t>> Connection::cardinals(xcb_window_t window, std::string_view name,
                                                                xcb_atom_t type) {
  auto bytes = property(window, atom(name), type);
  if (!bytes) return std::nullopt;
  std::vector<std::uint32_t> out(bytes->size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

std::optional<std::uint32_t> Connection::cardinal(xcb_window_t window, std::string_view name, xcb_atom_t type) {
  auto values = cardinals(window, name, type);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<std::string> Connection::text(xcb_window_t window, std::string_view name) {
  auto bytes = property(window, atom(name), 0);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

base::Status Connection::check(xcb_void_cookie_t cookie, std::string_view what) {
  Reply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
  if (!error) return {};
  return base::fail(std::string(what) + ": X error " + std::to_string(error->error_code));
}

}  // namespace platform::xcb
