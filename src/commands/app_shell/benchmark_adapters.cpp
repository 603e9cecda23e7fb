// Adapters of the benchmark commands.
#include "commands/app_shell/benchmark_mode.h"
#include "framework/app.h"
#include "framework/typed_args.h"
#include "ipc/app_shell.h"

namespace ipc {
namespace {

// With benchmark mode off a command refuses before it looks at its arguments.
std::optional<std::string> refused_when_off() {
  // An empty optional means "go on"; a text is the refusal to send.
  if (commands::benchmark::config()) return std::nullopt;
  return std::string(commands::benchmark::kOffText);
}

}  // namespace

// Does not refuse when benchmark mode is off: null is the answer then, so a caller can use this
// command to find out whether the mode is on.
void benchmark_config(framework::IpcInvocation&& inv) {
  const auto* config = commands::benchmark::config();
  inv.resolver.resolve_json(config ? config->to_json().dump() : "null");
}

void benchmark_finish(framework::IpcInvocation&& inv) {
  const auto* config = commands::benchmark::config();
  if (!config) return inv.resolver.reject(std::string(commands::benchmark::kOffText));
  // Benchmark mode alone is not enough to end the app; the configuration must also ask for it.
  if (!config->exit_when_done) return inv.resolver.reject("ZORV_BENCHMARK_EXIT is not 1");
  inv.app->request_exit(0);
  inv.resolver.resolve_null();
}

std::optional<std::string> benchmark_write_report_refusal(const framework::IpcInvocation&) {
  return refused_when_off();
}

// Looks up the configuration again although the refusal above has tested it, because writing the
// report needs the object itself. The answer is the path of the report as a JSON string.
void benchmark_write_report(framework::IpcInvocation&& inv, args::BenchmarkWriteReport args) {
  const auto* config = commands::benchmark::config();
  if (!config) return inv.resolver.reject(std::string(commands::benchmark::kOffText));
  auto path = commands::benchmark::write_report(*config, args.json);
  if (!path) return inv.resolver.reject(path.error());
  inv.resolver.resolve_json(nlohmann::json(*path).dump());
}

void benchmark_prepare_window(framework::IpcInvocation&& inv) {
  const auto* config = commands::benchmark::config();
  if (!config) return inv.resolver.reject(std::string(commands::benchmark::kOffText));
  // Checked before the window is touched, so a call from another window cannot resize the main
  // one.
  if (inv.caller.window_label != "main") return inv.resolver.reject("only the main window is benchmarked");
  auto& backend = inv.app->backend();
  // The maximized state is lifted first so that the size below applies to a normal window. Its
  // result is dropped on purpose: the resize that follows decides whether the command fails.
  if (auto details = backend.window_details("main"); details && details->maximized) {
    framework::WindowRestore unmaximize;
    unmaximize.maximized = false;
    (void)backend.restore_window("main", unmaximize);
  }
  framework::WindowRestore size;
  size.size = framework::WindowPlacement{0, 0, int(config->window_width), int(config->window_height)};
  if (auto st = backend.restore_window("main", size); !st)
    return inv.resolver.reject("cannot resize the window: " + st.error());
  // These are the configured sizes, not measured ones; the caller has to compare them with what
  // the window really got.
  nlohmann::ordered_json answer = {{"requestedWidth", config->window_width},
                                   {"requestedHeight", config->window_height}};
  // Asked for again after the resize, so the scale factor belongs to the window as it is now. If
  // the details cannot be had, the factor is null and the command still succeeds.
  auto details = backend.window_details("main");
  answer["scaleFactor"] = details ? nlohmann::ordered_json(details->scale_factor) : nlohmann::ordered_json(nullptr);
  inv.resolver.resolve_json(answer.dump());
}

std::optional<std::string> benchmark_native_scroll_refusal(const framework::IpcInvocation&) {
  return refused_when_off();
}

framework::Task benchmark_native_scroll(framework::IpcInvocation inv, args::BenchmarkNativeScroll args) {
  // Repeats the refusal's test, so the command also holds when it is called without it.
  if (!commands::benchmark::config()) {
    inv.resolver.reject(std::string(commands::benchmark::kOffText));
    co_return;
  }
  // No native scroll events here; the arguments must still be well formed.
  auto parsed = commands::benchmark::parse_native_scroll_args(args.args.value);
  if (!parsed) {
    inv.resolver.reject(framework::invalid_args(inv.name, "args", parsed.error()));
    co_return;
  }
  // A valid call answers false, meaning that no scrolling took place; bad arguments are rejected
  // instead.
  inv.resolver.resolve_json("false");
}

}  // namespace ipc
