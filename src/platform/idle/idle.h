#pragma once
// How long the user has not touched keyboard or pointer. The real source asks the X server's
// screen-saver extension on a connection of its own, opened on first use (and again after the
// server went away); without a display it has no answer.
//
// Thread-safety: the system source serialises its queries; fakes decide for themselves.

#include <optional>

namespace platform::idle {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // Seconds since the last input event, as the system reports it (unchecked); nullopt when the
  // system cannot tell.
  virtual std::optional<double> seconds_since_input() = 0;
};

// The process-wide X11 source.
IdleSource& system_idle_source();

}  // namespace platform::idle
