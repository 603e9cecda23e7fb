#pragma once
// The file a test switch (an AMBREL_TEST_* variable) names: honoured only when it is a regular
// file reached without a final link, owned by this user and writable by no one else, so another
// account cannot point the program at its own server or key.
//
// Thread-safety: stateless.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace base {

// The whole file, at most `cap` bytes; the failure names the file and why it is not honoured.
[[nodiscard]] Result<std::string> read_test_switch_file(const char* file, std::size_t cap = 1u << 16);

}  // namespace base
