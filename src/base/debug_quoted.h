// The quoted-and-escaped text form used in error texts the front end sees: the string in double
// quotes, controls and invisible characters escaped, invalid UTF-8 shown byte by byte.
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `bytes` need not be valid UTF-8; each byte outside a valid sequence becomes \xHH.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);

}  // namespace base
