#pragma once
// What every harness shares: a property that does not hold aborts, so that the fuzzer records the
// input as a crash and the replay of the corpus fails on it.
//
// Thread-safety: harnesses run on one thread.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_quoted.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %.*s %s\n", int(what.size()), what.data(),
               detail.empty() ? "" : base::debug_quoted(detail).c_str());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL byte: the parts a two-argument parser is fed with.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  auto at = input.find('\0');
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
