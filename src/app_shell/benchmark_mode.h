#pragma once
// Whether benchmark mode is on: ZORV_BENCHMARK, trimmed, is exactly "1". Read once.
//
// Thread-safety: the value is computed once under a one-time initialisation.

#include <optional>
#include <string>

namespace benchmark {

// The variable's value with white space trimmed at both ends; nothing when unset, not valid
// UTF-8 text, or empty after trimming.
std::optional<std::string> non_empty_env(const char* name);
// True exactly when the trimmed value is "1".
bool env_flag(const char* name);

bool mode_on();

}  // namespace benchmark
