#pragma once
// An owned XCB connection to a named display, for the X11 facilities that each keep one of
// their own, with the few requests they all make: atoms by name, window properties, and
// checked requests whose errors come back as values instead of on the event queue.
//
// Thread-safety: XCB itself is thread-safe, but a facility that reads events from its
// connection serialises its own use of it.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::xcb {

// A reply or error from XCB, freed with free().
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
 public:
  // Fails with "no X display" for an empty name (a program without a display of its own never
  // falls back to $DISPLAY) and "cannot open the X display {name}" when it does not answer.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open(const std::string& display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }
  const xcb_screen_t* screen() const { return screen_; }
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

  // The atom of `name`, interned once and remembered; 0 when the server refuses.
  xcb_atom_t atom(std::string_view name);
  // A property's raw value, or none when it is missing or of another type (`type` 0: any).
  std::optional<std::vector<std::uint8_t>> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                    std::uint32_t max_bytes = 1 << 20);
  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, std::string_view property, xcb_atom_t type);
  std::optional<std::uint32_t> cardinal(xcb_window_t window, std::string_view property, xcb_atom_t type);
  // A text property as bytes (UTF8_STRING or STRING).
  std::optional<std::string> text(xcb_window_t window, std::string_view property);
  // Waits for a checked request; fails with "{what}: X error {code}".
  base::Status check(xcb_void_cookie_t cookie, std::string_view what);

 private:
  Connection(xcb_connection_t* conn, const xcb_screen_t* screen) : conn_(conn), screen_(screen), root_(screen->root) {}
  xcb_connection_t* conn_;
  const xcb_screen_t* screen_;
  xcb_window_t root_;
  std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

}  // namespace platform::xcb
