/*
 * Takes the application from loop-ready to exit: setup_application brings the services up in
 * sequence, and handle_run_event stops them in an order of its own. Most work on both sides goes
 * through step(). Services are found in the app's state registry by type; the exit path skips a
 * state that is absent, while setup relies on the workspace-access states being registered
 * beforehand. The reveal watchdog spans both phases: setup starts it, and the Exit event stops it
 * unless it has already finished by itself.
 */
#include "app_shell/internal/lifecycle.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "commands/app_shell/benchmark_mode.h"
#include "assistant_memory/scratchpad.h"
#include "base/clock.h"
#include "base/log.h"
#include "checkpoints/worktree.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/sessions/session.h"
#include "file_history/file_history.h"
#include "framework/acl/acl.h"
#include "framework/acl/embedded.h"
#include "framework/plugins/deep_link.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/policy.h"
#include "local_mcp/state.h"
#include "plugins/state.h"
#include "os_services/deep_links.h"
#include "platform/menu/menu.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/inspect_proxy.h"
#include "processes/code_process.h"
#include "shell_ui/hidden_launch.h"
#include "shell_ui/main_window.h"
#include "shell_ui/shell_setup.h"
#include "terminals/devserver.h"
#include "terminals/pty.h"
#include "tool_output/tool_output.h"
#include "update_and_reporting/auto_update.h"
#include "update_and_reporting/telemetry_exit.h"
#include "voice/dictation_overlay.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confirm_share.h"
#include "workspace_access/known_roots.h"
#include "workspace_access/sharing.h"
#include "workspace_access/watcher_state.h"

namespace app_shell {
namespace {

using namespace std::chrono_literals;

// Services of other subsystems that have nothing to do yet say so in the debug line.
enum class Kind { Real, StandIn };

// The name is logged before the body runs, so when start-up or exit hangs, the last debug line
// names the step that is stuck. The body runs synchronously on the caller's thread.
void step(std::string_view tag, std::string_view function, Kind kind, const std::function<void()>& body) {
  base::log_debug(tag, std::string(function) + (kind == Kind::StandIn ? " (stand-in)" : ""));
  body();
}

void start_watchdog(framework::App& app) {
  // The callback's copy of this pointer is the only one left when the function returns, so the
  // registered callback keeps the watchdog alive.
  auto dog = std::make_shared<RevealWatchdog>(app);
  // Stopped by the exit path, so it never outlives the app.
  app.on_run_event([dog](framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::Exit) dog->stop();
  });
}

// Runs the body only when the state is registered. Callers must spell out T, because it cannot be
// deduced from a lambda passed as a std::function.
template <class T>
void if_state(framework::App& app, const std::function<void(T&)>& body) {
  if (auto* s = app.state<T>()) body(*s);
}

}  // namespace

base::Status setup_application(framework::App& app) {
  // Stays a success when no access control is installed; only a refusal by add_capability turns it
  // into a failure.
  base::Status capability;
  step("setup", "add_capability no-devtools-toggle", Kind::Real, [&] {
    if (auto acl = framework::acl::installed()) capability = acl->add_capability(framework::acl::no_devtools_toggle());
  });
  // Leaves before any service is started. The caller, setup(), prints the error and requests exit
  // with code 1.
  if (!capability) return capability;
  step("setup", "auto_update::startup", Kind::Real, [&] { update_and_reporting::startup(app, reveal_if_painted); });
  step("setup", "build_menu", Kind::Real, [&] {
    // Without a display there is no bar to put it on; start-up goes on either way. A
    // benchmark run measures the page at the window's exact size, which a bar would shrink.
    if (commands::benchmark::mode_on()) return;
    if (auto menu = build_menu(app, MenuLabels{}, MenuConfig{})) (void)install_app_menu(app, *std::move(menu));
  });
  if (app.window("main")) {
    step("setup", "main_window_hide::install", Kind::Real, [&] { shell_ui::install(app, "main"); });
  }
  step("setup", "build_tray", Kind::Real, [&] {
    // The headless back end has no status area, as it has no menu bar.
    if (!platform::menu::available()) return;
    // A tray that cannot be built is reported but does not fail the setup.
    if (auto st = build_tray(app, MenuLabels{}); !st)
      std::fprintf(stderr, "Failed to build system tray: %s\n", st.error().c_str());
  });
  step("setup", "telemetry_exit::install", Kind::Real, [&] { update_and_reporting::telemetry_exit::install(app); });
  step("setup", "vizari_cli_access::secret_file_dir", Kind::Real, [&] { (void)model_access::secret_file_dir(app); });
  step("setup", "deep_link_handler", Kind::Real,
       [&] { framework::plugins::listen_deep_links(app, deep_link_handler); });
  step("setup", "zorivu::create_watcher", Kind::Real, [&] { workspace_access::create_watcher(app); });
  // The plugins reach the local MCP servers through this hand, which keeps them below.
  if (auto* plugin_state = app.state<plugins::PluginsState>()) {
    plugin_state->set_server_control({local_mcp::stop_plugin_servers, local_mcp::reconcile_file_servers});
    plugin_state->start_cleanup(app);
  }

  // The workspace grants live in the app-data folder, the temporary folder when unknown.
  const auto& paths = app.paths();
  const auto data_dir = paths.data_dir.empty() ? paths.temp_dir : paths.data_dir;
  // Both pointers are used unchecked below, so register_managed_states must have run on this app
  // first, as setup() ensures.
  auto* access = app.state<workspace_access::ZorivuState>();
  auto* known = app.state<workspace_access::ZorivuKnownRoots>();
  step("setup", "zorivu::ZorivuKnownRoots::init", Kind::Real, [&] { known->init(data_dir); });
  step("setup", "inspect_proxy::init_tainted_ports", Kind::Real,
       [&] { preview_inspect::init_tainted_ports(data_dir); });
  step("setup", "zorivu::ZorivuState::init_protected_locations", Kind::Real, [&] {
    // An unknown home is passed as nullopt rather than as an empty path.
    access->init_protected_locations(paths.home.empty() ? std::nullopt : std::optional(paths.home), data_dir,
                                     workspace_access::linux_protected_places(paths.cache_dir));
  });
  // Needs the two earlier init steps: the known roots have been given their data folder and the
  // protected locations are set before both objects are handed over here.
  step("setup", "zorivu::restore_known_roots", Kind::Real,
       [&] { workspace_access::restore_known_roots(*access, app.state<workspace_access::ZorivuWatcher>(), *known); });
  step("setup", "zorivu::ZorivuState::init_unrestricted_access", Kind::Real,
       [&] { access->init_unrestricted_access(data_dir); });

  step("setup", "file_history::init", Kind::Real, [&] { file_history::init(app); });
  step("setup", "scratchpad::init", Kind::Real, [&] { assistant_memory::scratchpad::init(app); });
  step("setup", "tool_output::init", Kind::Real, [&] { tool_output::init(app); });
  step("setup", "worktree::init", Kind::Real, [&] { checkpoints::init(app); });
  // The 5 s count from this step, not from the start of the process.
  step("setup", "reveal_watchdog", Kind::Real, [&] { start_watchdog(app); });
  step("setup", "reminders::start", Kind::Real, [&] { shell_ui::start(app); });
  step("setup", "doc_runtime::session::init", Kind::Real, [&] { doc_runtime::session::init(app); });
  return {};
}

// timer_ is the last member, so app_ and waited_from_ are ready before a look can run, and on
// destruction the timer goes first. The callback holds `this`, which is why the class cannot be
// copied.
RevealWatchdog::RevealWatchdog(framework::App& app)
    : app_(app), timer_(framework::timers().every(5s, 250ms, "reveal-watchdog", [this] { look(); })) {}

// Each look either returns early and leaves the timer running, or cancels it and decides for good.
// If the update phase drops to 0 at 12.1 s, the look at about 12.25 s decides; if it never does,
// the one at about 65 s does.
void RevealWatchdog::look() {
  auto& clock = base::clock();
  // Set by the first look, about 5 s in, so the 60 s limit is counted from there and not from
  // construction.
  if (!waited_from_) waited_from_ = clock.steady_now();
  if (auto* update = app_.state<update_and_reporting::AutoUpdateState>()) {
    // Both conditions must hold to keep waiting: a finished update or an expired limit lets this
    // look go on.
    if (update->startup_phase.load() != 0 && clock.steady_now() - *waited_from_ < 60s) return;
  }
  timer_.cancel();  // from inside: no further looks
  // A main shown already and not visible now was closed by the user: it stays closed.
  if (auto* launch = app_.state<HiddenLaunch>(); launch && (launch->hidden || launch->shown)) return;
  auto main = app_.window("main");
  if (!main || main->visible) return;
  base::log_debug("reveal-watchdog", "main is not shown yet: showing it");
  focus_main_window(app_);
}

void handle_run_event(framework::App& app, framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEventKind::Reopen: {
      auto* overlay = app.state<DictationOverlayState>();
      // Without an overlay state nothing else can own the activation, so main is focused.
      if (overlay && overlay->owns_activation()) return;
      focus_main_window(app);
      return;
    }
    case framework::RunEventKind::ExitRequested:
      // Any other exit code leaves the flag alone; in both cases the exit request itself is not
      // held up here.
      if (event.exit_code == kRestartExitCode) {
        if (auto* update = app.state<update_and_reporting::AutoUpdateState>()) update->restart_requested.exchange(true);
      }
      return;
    case framework::RunEventKind::Exit:
      // Recorded ahead of the stops, some of which wait for seconds, so a stop that hangs cannot
      // keep the record from being made.
      step("exit", "telemetry_exit::record_clean_exit", Kind::Real,
           [&] { update_and_reporting::telemetry_exit::record_clean_exit(app); });
      if_state<terminals::DevServerState>(app, [](auto& s) {
        step("exit", "devserver::stop_all_processes", Kind::Real, [&] { terminals::stop_all_processes(s); });
      });
      if_state<processes::CodeProcState>(app, [](auto& s) {
        // Stopping is followed by a wait of at most 3 s whose result is ignored, so a process that
        // lingers delays the exit but cannot block it. The pty step below has the same limit,
        // which makes about 6 s for the two waits together.
        step("exit", "code_process::stop_all_processes", Kind::Real, [&] {
          s.stop_all_processes();
          (void)s.wait_idle(std::chrono::seconds(3));
        });
      });
      if_state<terminals::PtyState>(app, [](auto& s) {
        step("exit", "pty::stop_all_processes", Kind::Real, [&] {
          terminals::stop_all_processes(s);
          (void)terminals::wait_idle(s, std::chrono::seconds(3));
        });
      });
      // Comes after the dev-server and pty stops, because terminals::install, called in setup(),
      // is what lets their events reach the windows.
      terminals::release(app);
      if_state<agent_cli::VizariCliState>(app, [&app](auto& s) {
        step("exit", "vizari_cli::stop_all_processes", Kind::Real, [&] { agent_cli::stop_all_processes(s, app); });
      });
      // Before the MCP servers stop: a reconcile still running ends first.
      if (auto* plugin_state = app.state<plugins::PluginsState>()) plugin_state->shutdown();
      // Their loops and relays end before the states they read go.
      if (auto* proxies = app.state<preview_inspect::InspectProxyState>()) proxies->stop(nullptr, std::nullopt);
      // Its workers read other states; they end before any state goes.
      if (auto* files = app.state<preview_inspect::FileServerState>()) files->shutdown();
      if_state<local_mcp::LocalMcpState>(app, [](auto& s) {
        step("exit", "local_mcp::stop_all_processes", Kind::Real, [&] {
          // Keep this order: the state learns of the exit first, then its processes are stopped,
          // and the state itself is shut down last.
          s.begin_exit();
          local_mcp::stop_all_processes(s);
          s.shutdown();
        });
      });
      if_state<doc_runtime::DocRuntimeState>(app, [&app](auto& s) {
        step("exit", "doc_runtime::vm::VmManager::shutdown_on_exit", Kind::Real, [&] { s.vm.shutdown_on_exit(app); });
      });
      // Runs last, so the stops above have been carried out before an update is installed.
      step("exit", "auto_update::install_on_quit", Kind::Real, [&] { update_and_reporting::install_on_quit(app); });
      return;
    case framework::RunEventKind::Ready: return;
  }
}

// The arguments are ignored here; the caller in setup() extracts the deep links from the same argv
// and delivers them once main has been focused.
void focus_on_second_instance(framework::App& app, const std::vector<std::string>&, const std::filesystem::path&) {
  focus_main_window(app);
}

}  // namespace app_shell
