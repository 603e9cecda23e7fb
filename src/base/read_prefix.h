#pragma once
// The first bytes of a file: at most `max` from the descriptor's offset on (fewer at its end),
// retrying after interruptions. `read_file` is this with the cap's overflow turned into EFBIG.
//
// Thread-safety: pure.

#include <cstddef>
#include <expected>
#include <string>

#include "base/io_error.h"

namespace base {

[[nodiscard]] std::expected<std::string, IoError> read_prefix(int fd, std::size_t max);

}  // namespace base
