#include "app_shell/internal/startup.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent_cli/vizari_cli.h"
#include "agent_hooks/hook_approvals.h"
#include "agent_hooks/hook_runs.h"
#include "agent_hooks/shell_snapshot.h"
#include "app_config/context.h"
#include "app_config/settings.h"
#include "commands/app_shell/benchmark_mode.h"
#include "app_shell/internal/context_thread.h"
#include "app_shell/internal/desktop_windows.h"
#include "app_shell/internal/dialog_backend.h"
#include "app_shell/internal/dispatch.h"
#include "app_shell/internal/lifecycle.h"
#include "app_shell/internal/login_path.h"
#include "commands/app_shell/render_path.h"
#include "base/child_environment.h"
#include "base/clock.h"
#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/private_files.h"
#include "computer_use/computer_use.h"
#include "doc_runtime/doc_runtime_state.h"
#include "extraction/guard.h"
#include "file_history/read_ledger.h"
#include "workspace_access/file_write_locks.h"
#include "framework/headless/headless.h"
#include "framework/plugins/deep_link.h"
#include "framework/plugins/desktop_group.h"
#include "framework/plugins/plugin_registry.h"
#include "framework/plugins/single_instance.h"
#include "framework/plugins/updater.h"
#include "framework/plugins/window_state.h"
#include "local_mcp/state.h"
#include "plugins/state.h"
#include "model_access/access_env.h"
#include "model_access/api_proxy.h"
#include "os_services/deep_links.h"
#include "os_services/session_token.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/preview_console.h"
#include "preview_servers/preview_servers.h"
#include "processes/code_process.h"
#include "shell_ui/clickable_notifications.h"
#include "shell_ui/global_shortcuts.h"
#include "shell_ui/hidden_launch.h"
#include "shell_ui/main_window.h"
#include "shell_ui/reminders.h"
#include "shell_ui/shortcut_registry.h"
#include "terminals/devserver.h"
#include "terminals/pty.h"
#include "tool_output/tool_output.h"
#include "update_and_reporting/auto_update.h"
#include "update_and_reporting/crash_reporter.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/telemetry_exit.h"
#include "voice/audio_capture.h"
#include "voice/dictation_activity.h"
#include "voice/dictation_overlay.h"
#include "voice/dictation_placement.h"
#include "voice/mic_capture.h"
#include "voice/modifier_hotkey.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confirm_share.h"
#include "workspace_access/known_roots.h"
#include "workspace_access/sharing.h"
#include "workspace_access/watcher_state.h"
#include "workspace_core/hand_over.h"

namespace app_shell {
namespace {

constexpr std::string_view kAppVersion = "0.16.5";
static_assert(app_config::settings::kBundleId == framework::kBundleId);

template <class T>
void manage(framework::StateRegistry& states, std::string name) {
  states.manage(std::make_shared<T>(), std::move(name));
}

// The context of the whole run; built once on the context thread.
std::unique_ptr<app_config::Context>& context_cell() {
  static std::unique_ptr<app_config::Context> cell;
  return cell;
}

}  // namespace

void disable_devtools(app_config::Config& config) {
  for (auto& w : config.app.windows) w.devtools = false;
}

std::vector<std::string> plugin_order(bool benchmark_on) {
  std::vector<std::string> plugins = {"single-instance", "sentry", "deep-link"};
  if (!benchmark_on) plugins.push_back("window-state");
  for (const char* p : {"clipboard-manager", "opener", "os", "http", "store", "oauth", "global-shortcut", "dialog",
                        "notification", "updater", "process", "autostart", "zorv-benchmark"})
    plugins.push_back(p);
  return plugins;
}

void register_managed_states(framework::StateRegistry& states, bool hidden_launch) {
  manage<PendingDeepLinks>(states, "PendingDeepLinks");
  auto launch = std::make_shared<HiddenLaunch>();
  launch->hidden = hidden_launch;
  states.manage(launch, "HiddenLaunch");
  manage<update_and_reporting::AutoUpdateState>(states, "AutoUpdateState");
  manage<DroppedPaths>(states, "DroppedPaths");
  manage<PastedPaths>(states, "PastedPaths");
  manage<voice::AudioCaptureState>(states, "AudioCaptureState");
  manage<voice::mic_capture::MicCaptureState>(states, "MicCaptureState");
  manage<DictationOverlayState>(states, "DictationOverlayState");
  manage<voice::DictationPlacement>(states, "DictationPlacement");
  manage<voice::DictationActivity>(states, "DictationActivity");
  manage<shell_ui::ShortcutRegistry>(states, "ShortcutRegistry");
  manage<voice::ModifierHotkeys>(states, "ModifierHotkeys");
  manage<os_services::SessionToken>(states, "SessionToken");
  manage<model_access::ApiProxyClients>(states, "ApiProxyClients");
  manage<model_access::ApiProxyRequests>(states, "ApiProxyRequests");
  manage<workspace_access::ZorivuState>(states, "ZorivuState");
  manage<workspace_access::ZorivuWatcher>(states, "ZorivuWatcher");
  manage<workspace_access::ZorivuKnownRoots>(states, "ZorivuKnownRoots");
  manage<file_history::ReadLedger>(states, "ReadLedger");
  manage<doc_runtime::DocRuntimeState>(states, "DocRuntimeState");
  manage<processes::CodeProcState>(states, "CodeProcState");
  manage<terminals::DevServerState>(states, "DevServerState");
  manage<preview_servers::PreviewServerState>(states, "PreviewServerState");
  manage<preview_inspect::FileServerState>(states, "FileServerState");
  manage<preview_inspect::InspectProxyState>(states, "InspectProxyState");
  manage<preview_inspect::PreviewConsoleState>(states, "PreviewConsoleState");
  manage<terminals::PtyState>(states, "PtyState");
  manage<agent_cli::VizariCliState>(states, "VizariCliState");
  manage<local_mcp::LocalMcpState>(states, "LocalMcpState");
  manage<computer_use::ComputerUseState>(states, "ComputerUseState");
  manage<shell_ui::ReminderSchedule>(states, "ReminderSchedule");
}

void register_owned_states(framework::StateRegistry& states) {
  manage<hook_policy::HookPolicy>(states, "HookPolicy");
  manage<agent_hooks::HookRuns>(states, "HookRuns");
  manage<plugins::PluginsState>(states, "PluginsState");
  manage<agent_hooks::SnapshotState>(states, "SnapshotState");
  manage<model_access::SecretFileDir>(states, "SecretFileDir");
  manage<workspace_access::FileWriteLocks>(states, "FileWriteLocks");
  manage<shell_ui::NotificationCenter>(states, "NotificationCenter");
}

framework::IpcHandler setup(framework::App& app, bool hidden_launch) {
  register_managed_states(app.states(), hidden_launch);
  register_owned_states(app.states());
  app.on_run_event([&app](framework::RunEvent& event) { handle_run_event(app, event); });
  // Tab and dev-server events reach the windows from here on.
  terminals::install(app);
  if (auto st = setup_application(app); !st) {
    std::fprintf(stderr, "setup failed: %s\n", st.error().c_str());
    app.request_exit(1);
  }
  install_dialogs(chosen_dialogs());
  // Closing main hides it; the program stays reachable through the tray and a second launch.
  app.on_window_event([&app](framework::WindowEvent& event) { handle_window_event(app, event); });
  app.on_drop([&app](std::string_view, const std::vector<std::string>& paths) {
    base::guard_os_callback("drop", [&] {
      if (auto* dropped = app.state<DroppedPaths>()) dropped->record(paths);
    });
  });
  app.on_run_event([&app](framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::Exit) return;
    if (auto* watcher = app.state<workspace_access::ZorivuWatcher>()) watcher->close();
  });
  // A second launch brings main forward and hands over its deep links.
  framework::plugins::serve_second_launches(
      app, [](framework::App& running, const framework::plugins::SecondLaunch& launch) {
        focus_on_second_instance(running, launch.argv, launch.cwd);
        framework::plugins::deliver_deep_links(
            running, framework::plugins::deep_links_in(launch.argv, app_config::settings::kBundleId));
      });
  framework::plugins::announce_launch_deep_links(app);
  // The updater takes its endpoint and key from the configuration (or the test switch).
  update_and_reporting::configure_updater_plugin(
      context_cell() ? context_cell()->config.plugins.find("updater") : nullptr, std::string(kAppVersion));
  framework::plugins::set_error_client(
      app, {update_and_reporting::error_client::add_breadcrumb, update_and_reporting::error_client::capture_envelope});
  shell_ui::start_global_shortcuts(app);
  // Windows come back where they were, except in benchmark mode.
  if (!commands::benchmark::mode_on()) framework::plugins::install_window_state(app, {"quick-input", "dictation"});
  return [](framework::IpcInvocation&& inv) { return dispatch_ipc_command(std::move(inv)); };
}

bool headless_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return true;
  }
  return false;
}

int run(int argc, char** argv, DesktopLoop desktop) {
  // The crash child is this program in a hidden mode: it serves its socket and nothing else.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == update_and_reporting::crash_reporter::kChildArgument)
      return update_and_reporting::crash_reporter::child_main();
  // From here on a termination signal waits for the watcher, whichever thread it lands on.
  update_and_reporting::telemetry_exit::route_termination_signals();
  // Every child inherits the user's PATH. The probe runs beside start-up, so a run that starts no
  // child never waits for the user's shell; whoever starts a child or reads PATH waits for it.
  // It sets PATH while other threads run: glibc replaces the entry's pointer and never frees a
  // value it handed out, so a getenv beside it reads the old or the new value. In the window the
  // parsing helper warms up (its models load) once the PATH is in place, before any command could
  // want it; a headless run, mostly of calls that parse nothing, starts one with its first read
  // instead of spending a core on the models beside its first calls.
  const bool headless = headless_requested(argc, argv) || !desktop;
  base::settle_child_environment(
      [](int cancel_fd) {
        if (auto st = app_shell::import_login_path(cancel_fd); !st) {
          std::fprintf(stderr, "%s\n", st.error().c_str());
          std::_Exit(1);
        }
      },
      [headless] {
        if (!headless) extraction::start_guard_helpers();
      });
  // Every way out of here waits for that thread first.
  struct JoinSettling {
    ~JoinSettling() { base::join_child_environment(); }
  } join_settling;
  std::vector<std::string_view> args(argv, argv + argc);
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i) automation = automation || args[i] == "--automation";
  const bool hidden = launched_hidden(args);
  commands::render_path::record_decision({"native", std::nullopt});

  auto paths = framework::AppPaths::from_environment();
  // The data folder holds folder grants, stored outputs and other private state: made private
  // before anything writes there, and narrowed when an older version left it open to others.
  if (!paths.data_dir.empty()) {
    if (auto st = base::make_private_dir(paths.data_dir); !st)
      base::log("app-data",
                "Datenordner " + base::debug_quoted(paths.data_dir.native()) + " nicht angelegt: " + st.error());
  }
  // Error reporting, before any plugin runs.
  update_and_reporting::load(paths.data_dir, "production");
  update_and_reporting::error_client::Options reporting;
  reporting.dsn = update_and_reporting::tunnel_dsn(app_config::settings::kDsn, app_config::settings::kBackendUrl);
  reporting.release = "ambrel-desktop@" + std::string(kAppVersion);
  reporting.environment = "production";
  update_and_reporting::error_client::start(std::move(reporting));
  update_and_reporting::error_client::set_tag("platform", "desktop");
  (void)update_and_reporting::error_client::start_crash_dump_child();
  update_and_reporting::panic_report::install();

  const auto plugins = plugin_order(commands::benchmark::mode_on());
  const std::vector<std::string> arguments(argv, argv + argc);
  // The desktop program runs once per user; a second launch hands over and ends. Scripts and
  // tests run headless beside it.
  if (!headless && framework::plugins::claim_or_hand_over(paths.runtime_dir, arguments) ==
                       framework::plugins::InstanceRole::HandedOver)
    return 0;
  if (auto st = run_on_context_thread([] {
        context_cell() = std::make_unique<app_config::Context>(app_config::inner());
        framework::acl::install(context_cell()->access_control);
      });
      !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  app_config::Context& context = *context_cell();
  disable_devtools(context.config);

  framework::plugins::AppInfo info{std::string(context.config.identifier),
                                   context.config.product_name.value_or("Ambrel"), std::string(kAppVersion), arguments};
  // The application's plugins are in place before its loop takes a call.
  auto on_ready = [hidden, &info, &arguments](framework::App& app) {
    framework::plugins::set_app_info(app, std::move(info));
    framework::plugins::register_builtin_plugins(app);
    framework::plugins::set_launch_deep_links(
        app, framework::plugins::deep_links_in(arguments, app_config::settings::kBundleId));
    return setup(app, hidden);
  };
  int status;
  if (headless) {
    framework::headless::Options options;
    options.windows.clear();
    for (const auto& w : context.config.app.windows) options.windows.push_back(w.label);
    status = framework::headless::run_headless(options, on_ready);
  } else {
    framework::gtk::GtkOptions options = desktop_options(context);
    options.automation = automation;
    // The "zorv-benchmark" plugin: in benchmark mode main goes to the benchmark route.
    if (auto script = commands::benchmark::redirect_script(commands::benchmark::mode_on(),
                                                           commands::benchmark::non_empty_env("ZORV_BENCHMARK_PERF"));
        !script.empty())
      options.page_scripts.push_back(std::move(script));
    status = desktop(std::move(options), on_ready);
  }
  // The warm parsing helpers end with the loop (a restart's exec keeps no child); the warm-up
  // may still be starting one.
  base::join_child_environment();
  extraction::stop_guard_helpers();
  // What is not sent by now stays spooled for the next start.
  update_and_reporting::error_client::shutdown();
  if (framework::plugins::restart_requested() || update_and_reporting::restart_after_install()) {
    // The same arguments, after the whole exit path; after an update the tree's new binary
    // (/proc/self/exe is still the old one).
    ::execv(update_and_reporting::restart_program().c_str(), argv);
    std::fprintf(stderr, "ambrel-desktop: restart failed: %s\n", std::strerror(errno));
  }
  return status;
}

}  // namespace app_shell
