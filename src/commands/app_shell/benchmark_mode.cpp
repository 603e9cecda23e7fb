/*
 * Turns the environment into a cached benchmark configuration and handles the text and arguments
 * exchanged with the front end. Control starts at `mode_on`, which reads its switch once; `config`
 * then builds the settings on first use and gives out a pointer to that one shared object, or
 * null. Variables go through `non_empty_env`, so blank or invalid text falls back to the same
 * defaults as an unset one. `write_report` takes its target from such a configuration, while the
 * scroll argument parser and the redirect script depend on their parameters alone.
 */
#include "commands/app_shell/benchmark_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/utf8.h"

namespace commands::benchmark {
namespace {

namespace fs = std::filesystem;

// The whole text must be one decimal number. `from_chars` stops at the first foreign character, so
// "12px" is caught by comparing `end`; "+5", "-5" and the empty text yield no number, and
// 4294967296 overflows into an error code.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Matching is exact and case-sensitive after trimming: with "list" and "terminal" allowed, " list
// " gives "list" but "List" gives the fallback.
std::string one_of(const char* name, std::initializer_list<std::string_view> allowed, std::string fallback) {
  auto v = non_empty_env(name);
  if (v && std::find(allowed.begin(), allowed.end(), *v) != allowed.end()) return *v;
  return fallback;
}

std::string io_text(int err) { return base::IoError::from_errno(err).text(); }

}  // namespace

// The result is a copy because `getenv` points into the process environment, which a later change
// may overwrite.
std::optional<std::string> non_empty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view v(raw);
  if (!base::is_valid_utf8(v)) return std::nullopt;
  v = base::trim_unicode_white_space(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An absent optional compares unequal to "1", so unset needs no separate test; "true" and "01"
// count as off too.
bool env_flag(const char* name) { return non_empty_env(name) == "1"; }

// The answer is fixed at the first call, so changing the variable afterwards has no effect on this
// process.
bool mode_on() {
  static const bool on = env_flag("ZORV_BENCHMARK");
  return on;
}

nlohmann::ordered_json BenchmarkConfig::to_json() const {
  return {{"outPath", out_path},
          {"exitWhenDone", exit_when_done},
          {"scenario", scenario},
          {"inputMode", input_mode},
          {"windowWidth", window_width},
          {"windowHeight", window_height},
          {"panel", panel},
          {"sidebar", sidebar}};
}

WindowSize window_size(std::optional<std::string> text) {
  if (!text) return {};
  // Lowering the text lets "1920X1080" split at the same letter as "1920x1080", giving 1920 and
  // 1080.
  const std::string lower = base::ascii_lower(*text);
  auto x = lower.find('x');
  if (x == std::string::npos) return {};
  auto w = parse_u32(base::trim_unicode_white_space(std::string_view(lower).substr(0, x)));
  // Everything after the first x belongs to the height, so "1280x800x2" leaves "800x2", which is
  // no number, and the default size is used.
  auto h = parse_u32(base::trim_unicode_white_space(std::string_view(lower).substr(x + 1)));
  if (!w || !h) return {};
  // Bounds are inclusive, and one bad side discards both: "1920x100" gives 1280 by 800, not 1920
  // by 800.
  if (*w < 320 || *w > 7680 || *h < 240 || *h > 4320) return {};
  return {*w, *h};
}

BenchmarkConfig config_from_environment(std::int64_t now_ms, const fs::path& temp_dir) {
  BenchmarkConfig c;
  if (auto out = non_empty_env("ZORV_BENCHMARK_OUT")) {
    c.out_path = *out;
  } else {
    // A clock set before 1970 is clamped to 0 so the name never carries a minus sign; `now_ms` of
    // 42 gives "zorv-benchmark-42.json".
    c.out_path = base::utf8_lossy(
        (temp_dir / ("zorv-benchmark-" + std::to_string(std::max<std::int64_t>(now_ms, 0)) + ".json")).string());
  }
  c.exit_when_done = env_flag("ZORV_BENCHMARK_EXIT");
  c.scenario = non_empty_env("ZORV_BENCHMARK_SCENARIO").value_or("default");
  // An unset or unknown input mode becomes "native"; only the exact word selects the other.
  c.input_mode = non_empty_env("ZORV_BENCHMARK_INPUT") == "programmatic" ? "programmatic" : "native";
  auto size = window_size(non_empty_env("ZORV_BENCHMARK_WINDOW"));
  c.window_width = size.width;
  c.window_height = size.height;
  c.panel = one_of("ZORV_BENCHMARK_PANEL", {"list", "terminal"}, "none");
  c.sidebar = one_of("ZORV_BENCHMARK_SIDEBAR", {"idle", "streaming", "background"}, "none");
  return c;
}

// The pointer refers to a function-local static, so it stays valid and unchanged after the first
// call, and callers must not free it. The clock is read once as well, which keeps the default
// report path the same for the whole run.
const BenchmarkConfig* config() {
  static const std::optional<BenchmarkConfig> cell = []() -> std::optional<BenchmarkConfig> {
    if (!mode_on()) return std::nullopt;
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the default report path would become
    // relative to the working directory.
    return config_from_environment(now, tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"));
  }();
  return cell ? &*cell : nullptr;
}

base::Result<std::string> write_report(const BenchmarkConfig& config, std::string_view json_text) {
  try {
    // Parsing serves only as a check and comes before any disk work, so invalid text creates no
    // folder and leaves an earlier report in place.
    auto checked = nlohmann::json::parse(json_text);
    (void)checked;
  } catch (const nlohmann::json::exception& e) {  // a parse error, or a number beyond a double's range
    return base::fail(std::string("report is not valid JSON: ") + e.what());
  }
  fs::path target(config.out_path);
  // A bare file name such as "report.json" has no parent, and there is then no folder to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::fail("cannot create " + target.parent_path().string() + ": " + io_text(ec.value()));
  }
  // The default target sits in the shared temporary folder under a guessable name: the text
  // goes to a unique sibling first (never through a planted link), then replaces the target.
  fs::path partial = target;
  // For "run.json" this gives "run.json.partial", and the temporary prefix becomes
  // "run.json.partial.".
  partial.replace_extension("json.partial");
  const std::string prefix = partial.filename().string() + ".";
  base::AtomicFileOptions o;
  // Owner may read and write, others may only read.
  o.mode = 0644;
  o.temp_prefix = prefix;
  if (auto written = base::write_file_atomically(target, json_text, o); !written) {
    // A failure without a system code is reported as a general input/output error, so the message
    // always has a reason.
    const int err = written.error().error.os_code.value_or(EIO);
    if (written.error().step == base::AtomicFileStep::Rename)
      return base::fail("cannot move report to " + target.string() + ": " + io_text(err));
    return base::fail("cannot write " + partial.string() + ": " + io_text(err));
  }
  std::printf("ZORV_BENCHMARK_REPORT %s\n", target.c_str());
  // Standard output is usually block-buffered when it goes to a pipe; flushing lets a waiting
  // reader see the line at once.
  std::fflush(stdout);
  return target.string();
}

// Both shapes share one catch: a value of the wrong kind makes `get` throw, which becomes an error
// result instead of leaving the function.
base::Result<NativeScrollArgs> parse_native_scroll_args(const nlohmann::json& value) {
  NativeScrollArgs a;
  try {
    if (value.is_array()) {
      if (value.size() != 5)
        return base::fail("invalid length " + std::to_string(value.size()) + ", expected 5 elements");
      a.x = value[0].get<double>();
      a.y = value[1].get<double>();
      a.clicks = value[2].get<std::uint32_t>();
      a.direction = value[3].get<std::string>();
      a.interval_ms = value[4].get<std::uint32_t>();
      // `get` would turn 2.5 into 2 without complaint, so the stored kind is tested too; [10, 20,
      // 2.5, "down", 16] is refused.
      if (!value[2].is_number_unsigned() || !value[4].is_number_unsigned())
        return base::fail("invalid type: expected u32");
      return a;
    }
    if (!value.is_object()) return base::fail("invalid type: expected struct NativeScrollArgs");
    for (const char* key : {"x", "y", "clicks", "direction", "intervalMs"}) {
      if (!value.contains(key)) return base::fail(std::string("missing field `") + key + "`");
    }
    a.x = value.at("x").get<double>();
    a.y = value.at("y").get<double>();
    if (!value.at("clicks").is_number_unsigned() || !value.at("intervalMs").is_number_unsigned())
      return base::fail("invalid type: expected u32");
    a.clicks = value.at("clicks").get<std::uint32_t>();
    a.direction = value.at("direction").get<std::string>();
    a.interval_ms = value.at("intervalMs").get<std::uint32_t>();
    return a;
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("invalid type: ") + e.what());
  }
}

std::string redirect_script(bool on, std::optional<std::string> perf) {
  if (!on) return {};
  std::string target = perf == "saver" ? "/benchmark?perf=saver" : "/benchmark";
  // The script acts only in the top frame of the webview labelled "main". Its target path is
  // neither "/" nor "/index.html", so the redirected page does not redirect again, and
  // `location.replace` leaves no history entry to go back to.
  std::string script = R"JS((function zorvBenchmarkRedirect() {
  var meta = window.ambrel && window.ambrel.metadata;
  var label = meta && meta.currentWebview ? meta.currentWebview.label : null;
  if (window.top !== window.self || label !== "main") return;
  var path = window.location.pathname;
  if (path === "/" || path === "/index.html") window.location.replace("__ZORV_BENCHMARK_TARGET__");
})();
)JS";
  // The placeholder must stay in the script text exactly as spelled here, since the search result
  // is used without a test.
  auto at = script.find("__ZORV_BENCHMARK_TARGET__");
  script.replace(at, std::string_view("__ZORV_BENCHMARK_TARGET__").size(), target);
  return script;
}

}  // namespace commands::benchmark
