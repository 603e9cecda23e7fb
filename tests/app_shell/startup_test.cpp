/*
 * Pins the decisions taken before the application runs: how the arguments are read, which plugins
 * and states are registered and in what order, that devtools are switched off, and how a failed
 * start ends the process. Most tests call one function with plain values and compare the result.
 * The state tests fill an empty registry and read back both its order and the objects in it. The
 * order lists are exact, so adding, removing or moving an entry means changing them here too.
 */
#include "app_shell/internal/startup.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_hooks/hook_approvals.h"
#include "app_shell/internal/context_thread.h"
#include "app_shell/internal/launcher.h"
#include "shell_ui/hidden_launch.h"

namespace app_shell {
namespace {

// The argument must match in full and in case, and may stand anywhere after the first element,
// which is the program path.
TEST(StartupTest, OnlyAnExactAutostartArgumentHidesTheLaunch) {
  struct Case {
    std::vector<std::string_view> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"ambrel-desktop", "--autostart"}, true},
      {{"ambrel-desktop", "--headless", "--autostart"}, true},
      {{"ambrel-desktop", "--autostart=1"}, false},
      {{"ambrel-desktop", "--Autostart"}, false},
      {{"--autostart"}, false},  // the program path itself does not count
      {{"ambrel-desktop"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(launched_hidden(c.argv), c.hidden) << ::testing::PrintToString(c.argv);
}

TEST(StartupTest, PluginsInRegistrationOrder) {
  const std::vector<std::string> all = {"single-instance",
                                        "sentry",
                                        "deep-link",
                                        "window-state",
                                        "clipboard-manager",
                                        "opener",
                                        "os",
                                        "http",
                                        "store",
                                        "oauth",
                                        "global-shortcut",
                                        "dialog",
                                        "notification",
                                        "updater",
                                        "process",
                                        "autostart",
                                        "zorv-benchmark"};
  EXPECT_EQ(plugin_order(false), all);
  auto without = all;
  // Index 3 is "window-state", the one plugin that passing true leaves out; the rest keep their
  // order.
  without.erase(without.begin() + 3);
  EXPECT_EQ(plugin_order(true), without);
}

TEST(StartupTest, ThirtyOneStatesInTheirOrder) {
  framework::StateRegistry states;
  // The second argument becomes the initial value of HiddenLaunch::hidden, checked at the end.
  register_managed_states(states, true);
  EXPECT_THAT(
      states.order(),
      ::testing::ElementsAre("PendingDeepLinks", "HiddenLaunch", "AutoUpdateState", "DroppedPaths", "PastedPaths",
                             "AudioCaptureState", "MicCaptureState", "DictationOverlayState", "DictationPlacement",
                             "DictationActivity", "ShortcutRegistry", "ModifierHotkeys", "SessionToken",
                             "ApiProxyClients", "ApiProxyRequests", "ZorivuState", "ZorivuWatcher", "ZorivuKnownRoots",
                             "ReadLedger", "DocRuntimeState", "CodeProcState", "DevServerState", "PreviewServerState",
                             "FileServerState", "InspectProxyState", "PreviewConsoleState", "PtyState",
                             "VizariCliState", "LocalMcpState", "ComputerUseState", "ReminderSchedule"));
  // Stops the test here when the state is missing, as the next lines follow the pointer.
  ASSERT_NE(states.try_get<HiddenLaunch>(), nullptr);
  EXPECT_TRUE(states.try_get<HiddenLaunch>()->hidden.load());
  EXPECT_FALSE(states.try_get<HiddenLaunch>()->painted.load());
}

TEST(StartupTest, TheServicesOwnStatesComeBesideTheManagedOnes) {
  framework::StateRegistry states;
  register_owned_states(states);
  EXPECT_THAT(states.order(), ::testing::ElementsAre("HookPolicy", "HookRuns", "PluginsState", "SnapshotState",
                                                     "SecretFileDir", "FileWriteLocks", "NotificationCenter"));
  // The names above do not prove that an object can be found by its type, so one is looked up that
  // way.
  EXPECT_NE(states.try_get<hook_policy::HookPolicy>(), nullptr);
}

TEST(StartupTest, DevtoolsAreOffWhateverTheConfigurationSays) {
  app_config::Config config;
  // One window asks for devtools and the other keeps its default, so both starting points are
  // covered.
  config.app.windows.resize(2);
  config.app.windows[0].devtools = true;
  disable_devtools(config);
  for (const auto& w : config.app.windows) EXPECT_EQ(w.devtools, false);
}

TEST(StartupDeathTest, ThrowingContextCreationExits101) {
  // This style runs the test program again for the child instead of continuing from a bare fork,
  // which would carry over only the forking thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception must not escape to the caller: the process ends with status 101, and the message
  // is matched against the child's stderr.
  EXPECT_EXIT((void)run_on_context_thread([] { throw std::runtime_error("broken table"); }),
              ::testing::ExitedWithCode(101), "application context panicked during creation");
}

TEST(StartupTest, OnlyAHeadlessArgumentKeepsTheRunInTheCore) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
  };
  // The program path is skipped here as well, so a lone "--headless" in first place does not
  // count, nor does a form with a value.
  for (const auto& c : std::vector<Case>{{{"ambrel-desktop"}, false},
                                         {{"ambrel-desktop", "--headless"}, true},
                                         {{"ambrel-desktop", "--autostart", "--headless"}, true},
                                         {{"--headless"}, false},
                                         {{"ambrel-desktop", "--headless=1"}, false}}) {
    // Built like main's argument array but without a closing null pointer, so the count passed
    // along is the only bound. The pointers refer to the strings in c.args and are valid only
    // while those stay unchanged.
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(headless_requested(int(argv.size()), argv.data()), c.headless) << c.args.back();
  }
}

// The two lookups are inverses over the same pair of paths, so a change to the installed layout
// has to reach both functions.
TEST(StartupTest, TheLauncherAndTheDesktopProgramFindEachOther) {
  // The installed layout, which the build tree repeats.
  EXPECT_EQ(desktop_program_beside("/usr/bin/ambrel-desktop"), "/usr/libexec/ambrel-desktop/ambrel-desktop");
  EXPECT_EQ(launcher_beside("/usr/libexec/ambrel-desktop/ambrel-desktop"), "/usr/bin/ambrel-desktop");
}

}  // namespace
}  // namespace app_shell
