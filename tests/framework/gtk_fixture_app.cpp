// A desktop program made of the framework alone, with fixture pages and commands, for the
// end-to-end tests of the GTK back end: answers, channels, events, origins, and the window
// list under calls from many threads. The framework's plugins answer as in the program.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/context.h"
#include "app_config/internal/csp.h"
#include "app_shell/internal/desktop_windows.h"
#include "framework/acl/acl.h"
#include "framework/args.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/plugins/plugin_registry.h"

namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title></head>
<body>
<iframe id="child" src="/child.html"></iframe>
<script>
  window.received = [];
  if (window.ambrel.windowLabel !== 'main') {
    // Channel ids are per page: a message for main's channel 1 must never reach this one.
    new window.ambrel.Channel(m => window.ambrel.invoke('seen', { label: window.ambrel.windowLabel, leaked: m }));
  }
  window.ambrel.listen('native-event', e => {
    window.received.push(e.payload);
    if (window.ambrel.windowLabel !== 'main') {
      window.ambrel.invoke('seen', { label: window.ambrel.windowLabel, payload: e.payload });
    }
  });
</script>
</body></html>)";

constexpr std::string_view kChild = R"(<!doctype html><html><body>
<script>window.childHasBridge = !!window.ambrel || !!window.__ambrelInternal;</script></body></html>)";

constexpr std::string_view kBlank = "<!doctype html><html><body></body></html>";
// Served under the program's own content security policy.
constexpr std::string_view kPolicyPage =
    R"(<!doctype html><html><head><title>policy</title></head><body></body></html>)";

// Made once per size, so a repeated answer measures the transfer, not the making. A copy made
// ahead by "big_prepare" is handed over whole by the next "big" of its size: a benchmark then
// times the transfer alone, as a bare server with its bytes ready does.
std::mutex g_pattern_mutex;
std::vector<std::uint8_t> g_pattern;   // guarded by g_pattern_mutex
std::vector<std::uint8_t> g_prepared;  // guarded by g_pattern_mutex

std::vector<std::uint8_t> pattern(std::size_t n, bool take_prepared = true) {
  std::lock_guard lock(g_pattern_mutex);
  if (take_prepared && g_prepared.size() == n && n > 0) return std::exchange(g_prepared, {});
  if (g_pattern.size() != n) {
    g_pattern.resize(n);
    for (std::size_t i = 0; i < n; ++i) g_pattern[i] = std::uint8_t((i * 31 + 7) ^ (i >> 13));
  }
  return g_pattern;
}

void prepare_pattern(std::size_t n) {
  std::vector<std::uint8_t> copy = pattern(n, false);
  std::lock_guard lock(g_pattern_mutex);
  g_prepared = std::move(copy);
}

std::mutex g_mutex;
nlohmann::json g_seen = nlohmann::json::array();

// Threads that show and hide main, as the reveal paths do off the main thread, and in between
// ask for a window that is not there, until they are stopped. Joined when stopped, or at exit.
class Togglers {
 public:
  ~Togglers() { stop(); }
  void start(framework::App& app, std::uint32_t threads) {
    stop();
    stopping_ = false;
    rounds_ = failures_ = 0;
    for (std::uint32_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &app] {
        using namespace std::chrono_literals;
        while (!stopping_) {
          if (!app.show_window("main") || !app.hide_window("main")) ++failures_;
          // Lookups half of the time until the next pair; the window system keeps up with a
          // pair every 50 ms from each thread.
          const auto next = std::chrono::steady_clock::now() + 50ms;
          while (std::chrono::steady_clock::now() < next) {
            const auto busy = std::chrono::steady_clock::now() + 2ms;
            while (std::chrono::steady_clock::now() < busy) {
              auto st = app.show_window("panel-gone");
              if (st || st.error() != "window not found: panel-gone") ++failures_;
            }
            std::this_thread::sleep_for(2ms);  // the other half: the window system's turn
          }
          ++rounds_;
        }
      });
    }
  }
  // {rounds, failures}
  nlohmann::json stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    return {{"rounds", rounds_.load()}, {"failures", failures_.load()}};
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rounds_{0}, failures_{0};
  std::vector<std::thread> threads_;
};
Togglers g_togglers;

// Sends on a channel every 20 ms, for at most 20 s, until a send says the page has gone.
// Joined when started again, or at exit.
class UntilGone {
 public:
  ~UntilGone() { stop(); }
  void start(framework::Channel channel) {
    stop();
    stopping_ = false;
    sends_ = 0;
    gone_ = false;
    thread_ = std::thread([this, channel] {
      for (int i = 0; i < 1000 && !stopping_; ++i) {
        ++sends_;
        if (channel.send_json(nlohmann::json{{"i", i}}.dump()) == framework::ChannelRoom::Gone) {
          gone_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a steady sender, not a flood
      }
    });
  }
  nlohmann::json report() const { return {{"sends", sends_.load()}, {"gone", gone_.load()}}; }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false}, gone_{false};
  std::atomic<int> sends_{0};
  std::thread thread_;
};
UntilGone g_until_gone;

bool handle(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  const std::string& name = inv.name;
  if (name == "echo") {
    if (inv.payload.is_bytes()) {
      inv.resolver.resolve_json(std::to_string(inv.payload.byte_body().size()));
    } else {
      inv.resolver.resolve_json(nlohmann::json::parse(inv.payload.json_text()).dump());
    }
  } else if (name == "caller") {
    inv.resolver.resolve_json(nlohmann::json{inv.caller.window_label, inv.caller.webview_label}.dump());
  } else if (name == "big") {
    auto size = args.u64("size");
    if (!size) return inv.resolver.reject(size.error()), true;
    inv.resolver.resolve_bytes(pattern(*size));
  } else if (name == "big_prepare") {
    auto size = args.u64("size");
    if (!size) return inv.resolver.reject(size.error()), true;
    prepare_pattern(*size);
    inv.resolver.resolve_null();
  } else if (name == "json_channel" || name == "bin_channel") {
    auto ch = args.channel("channel");
    auto n = args.u32("count");
    if (!ch || !n) return inv.resolver.reject(!ch ? ch.error() : n.error()), true;
    for (std::uint32_t i = 0; i < *n; ++i) {
      if (name == "json_channel") {
        ch->send_json(nlohmann::json{{"i", i}}.dump());
      } else {
        ch->send_bytes({std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)});
      }
    }
    inv.resolver.resolve_null();
  } else if (name == "until_gone") {
    auto ch = args.channel("channel");
    if (!ch) return inv.resolver.reject(ch.error()), true;
    g_until_gone.start(std::move(*ch));
    inv.resolver.resolve_null();
  } else if (name == "until_gone_report") {
    inv.resolver.resolve_json(g_until_gone.report().dump());
  } else if (name == "emit") {
    inv.app->emit("native-event", std::string(inv.payload.json_text()));
    inv.resolver.resolve_null();
  } else if (name == "seen") {
    std::lock_guard lock(g_mutex);
    g_seen.push_back(nlohmann::json::parse(inv.payload.json_text()));
    inv.resolver.resolve_null();
  } else if (name == "seen_list") {
    std::lock_guard lock(g_mutex);
    inv.resolver.resolve_json(g_seen.dump());
  } else if (name == "show") {
    auto label = args.string("label");
    if (!label) return inv.resolver.reject(label.error()), true;
    auto st = inv.app->show_window(*label);
    if (!st) return inv.resolver.reject(st.error()), true;
    inv.resolver.resolve_null();
  } else if (name == "toggle_main") {
    auto threads = args.u32("threads");
    if (!threads) return inv.resolver.reject(threads.error()), true;
    g_togglers.start(*inv.app, *threads);
    inv.resolver.resolve_null();
  } else if (name == "toggle_main_stop") {
    auto stats = g_togglers.stop();
    // After the hides the threads queued: the session goes on with main shown.
    (void)inv.app->post_main([app = inv.app] { (void)app->show_window("main"); });
    inv.resolver.resolve_json(stats.dump());
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  framework::gtk::GtkOptions options;
  // The program's own window records and access control, with fixture pages behind them.
  app_config::Context context = app_config::inner();
  framework::acl::install(context.access_control);
  for (const auto& w : context.config.app.windows) options.windows.push_back(app_shell::window_spec(w));
  for (int i = 1; i < argc; ++i) options.automation = options.automation || std::string(argv[i]) == "--automation";
  options.assets = [](std::string_view path) {
    framework::gtk::AssetResponse r;
    std::string_view page = path.starts_with("/child.html") ? kChild : path.starts_with("/blank.html") ? kBlank : kPage;
    if (path.starts_with("/policy.html")) {
      page = kPolicyPage;
      r.content_security_policy = std::string(app_config::kContentSecurityPolicy);
    }
    r.status = 200;
    r.content_type = "text/html";
    r.body.assign(page.begin(), page.end());
    return r;
  };
  return framework::gtk::run_gtk(std::move(options), [](framework::App& app) -> framework::IpcHandler {
    framework::plugins::register_builtin_plugins(app);
    app.on_run_event([](framework::RunEvent& e) {
      if (e.kind == framework::RunEventKind::Exit) {
        (void)g_togglers.stop();
        g_until_gone.stop();
      }
    });
    return handle;
  });
}
