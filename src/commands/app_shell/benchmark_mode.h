#pragma once
// Benchmark mode: an outside harness starts the program with ZORV_BENCHMARK=1, the front end
// runs a scenario in main at a fixed size and writes a JSON report to a known file. The
// configuration comes from the environment, read once on first use.
//
// Thread-safety: the configuration is built once under a one-time initialisation and then
// only read; the functions below may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace commands::benchmark {

// The variable's value with white space trimmed at both ends; nothing when unset, not valid
// UTF-8 text, or empty after trimming.
std::optional<std::string> non_empty_env(const char* name);
// True exactly when the trimmed value is "1".
bool env_flag(const char* name);

bool mode_on();

struct BenchmarkConfig {
  std::string out_path;
  bool exit_when_done = false;
  std::string scenario;
  std::string input_mode;
  std::uint32_t window_width = 1280;
  std::uint32_t window_height = 800;
  std::string panel;
  std::string sidebar;

  nlohmann::ordered_json to_json() const;
};

struct WindowSize {
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
  bool operator==(const WindowSize&) const = default;
};

// `ZORV_BENCHMARK_WINDOW` as "WxH"; 1280×800 when absent, malformed or out of range.
WindowSize window_size(std::optional<std::string> text);

// Built from the environment; `now_ms` is the wall clock in milliseconds since the epoch and
// `temp_dir` the system's temporary folder (for the default report path).
BenchmarkConfig config_from_environment(std::int64_t now_ms, const std::filesystem::path& temp_dir);

// The process's configuration; nullptr when benchmark mode is off.
const BenchmarkConfig* config();

inline constexpr std::string_view kOffText = "benchmark mode is off (ZORV_BENCHMARK is not 1)";

// Checks `json_text`, writes it unchanged to the report path through a unique temporary
// sibling, prints "ZORV_BENCHMARK_REPORT <path>" and answers the path.
base::Result<std::string> write_report(const BenchmarkConfig& config, std::string_view json_text);

struct NativeScrollArgs {
  double x = 0;
  double y = 0;
  std::uint32_t clicks = 0;
  std::string direction;
  std::uint32_t interval_ms = 0;
};
// An object with the five keys, or an array of the five values in order.
base::Result<NativeScrollArgs> parse_native_scroll_args(const nlohmann::json& value);

// The page script of the "zorv-benchmark" plugin; empty when benchmark mode is off.
std::string redirect_script(bool on, std::optional<std::string> perf);

}  // namespace commands::benchmark
