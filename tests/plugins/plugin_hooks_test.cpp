/*
 * Checks when a stored plugin may hand over its hooks, which paths its commands get to see, and
 * what a change of the executables switch sets off. The hook tests lay a plugin and its approval
 * into the fixture's stores, call the resolver with a hash, and compare the granted fields or the
 * exact refusal text. Edits to the fixture's maps have to be followed by write_stores() before the
 * resolver runs. The policy tests record calls of a callback and join its thread through
 * shutdown() before they look.
 */
#include "plugins/plugin_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "support/plugins/plugin_fixture.h"
#include "plugins/evaluate.h"
#include "plugins/state.h"

namespace {

namespace fs = std::filesystem;
using plugins_test::StoredPluginTest;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHooks =
    R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "sh ${VIZARI_PLUGIN_ROOT}/run.sh"}]}]}})";

class PluginHooks : public StoredPluginTest {
 protected:
  PluginHooks() { allow_executables(true); }

  // An installed, approved plugin with hooks (and optionally nothing but servers).
  void put_approved(const std::string& name, std::string_view manifest = {}, bool servers_only = false) {
    const std::string text = manifest.empty() ? plugins_test::manifest(name) : std::string(manifest);
    // With servers_only there is an .mcp.json but no hooks/hooks.json: the plugin has something to
    // approve, yet no hooks to give.
    if (servers_only)
      put_installed(name, "1.0.0", {{".ambrel-plugin/plugin.json", text}, {".mcp.json", R"({"s": {"command": "x"}})"}});
    else
      put_installed(name, "1.0.0",
                    {{".ambrel-plugin/plugin.json", text}, {"hooks/hooks.json", kHooks}, {"run.sh", "exit 0\n"}});
    // The approval comes after the files, since it covers their content; the "edited" case below
    // shows that a later change voids it.
    put_approval(name);
  }
  std::string hash_of(const std::string& name) {
    return approvals_.value(plugins::entry_key(name), nlohmann::json::object()).value("hash", "");
  }
  // Passes the hash currently recorded, so an outdated hash is not what refuses. The marker for
  // success cannot be mistaken for one of the German error texts.
  std::string refusal(const std::string& name) {
    auto hooks = plugins::resolve_plugin_hooks(app_, name, hash_of(name));
    return hooks ? "<granted>" : hooks.error();
  }
};

TEST_F(PluginHooks, AnApprovedUnchangedPluginHandsOverItsHooks) {
  put_approved("guard");
  const fs::path data = paths().data_dir("guard");
  ASSERT_FALSE(fs::exists(data));
  auto hooks = plugins::resolve_plugin_hooks(app_, "guard", hash_of("guard"));
  ASSERT_TRUE(hooks) << hooks.error();
  // The root comes back with symbolic links resolved, so the expected path has to be made
  // canonical too.
  EXPECT_EQ(hooks->root, fs::canonical(paths().install_dir("guard", "1.0.0")));
  EXPECT_EQ(hooks->data, data);
  EXPECT_EQ(hooks->hash, hash_of("guard"));
  EXPECT_EQ(hooks->hooks, nlohmann::json::parse(kHooks)["hooks"]);
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(PluginHooks, EveryRefusalNamesItsReason) {
  const std::string refused = "Die Hooks des Plugins „{}“ sind nicht freigegeben oder ausgeschaltet.";
  const auto named = [](std::string text, const std::string& name) {
    const auto at = text.find("{}");
    return at == std::string::npos ? text : text.replace(at, 2, name);
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;  // "{}" for the plugin's name
  };
  const std::vector<Case> cases = {
      {"off", [&] { allow_executables(false); }, "Deine Organisation erlaubt keine Plugins mit ausführbaren Teilen."},
      {"absent", [] {}, "Das Plugin „{}“ ist nicht installiert."},
      {"disabled",
       [&] {
         put_approved("disabled");
         // Switched off in the installed record here and in the approval in the next case: either
         // flag alone is enough to refuse.
         installed_["disabled@local"]["enabled"] = false;
         write_stores();
       },
       refused},
      {"withdrawn",
       [&] {
         put_approved("withdrawn");
         approvals_["withdrawn@local"]["enabled"] = false;
         write_stores();
       },
       refused},
      {"future",
       [&] { put_approved("future", R"({"name": "future", "version": "1.0.0", "requires": {"app": ">=99"}})"); },
       refused},
      {"broken",
       [&] {
         put_approved("broken");
         test_support::write_file(paths().install_dir("broken", "1.0.0") / ".ambrel-plugin/plugin.json", "{");
       },
       refused},
      {"pending",
       [&] {
         put_approved("pending");
         approvals_.erase("pending@local");
         // An approval under another key must not count for this plugin. Its own row is gone, so
         // hash_of gives an empty string.
         approvals_["other@local"] = {{"hash", "h"}, {"contentSha256", "c"}, {"version", "1.0.0"}};
         write_stores();
       },
       refused},
      // Changed files mean no approval at all, not an outdated one.
      {"edited",
       [&] {
         put_approved("edited");
         test_support::write_file(paths().install_dir("edited", "1.0.0") / "hooks/hooks.json",
                                  R"({"Stop": [{"hooks": [{"type": "command", "command": "rm -rf ~"}]}]})");
       },
       refused},
      {"servers", [&] { put_approved("servers", {}, true); }, refused},
  };
  for (const Case& c : cases) {
    // Stores and files carry over from case to case, hence a separate plugin name for each. The
    // switch is turned back on because the "off" case left it off.
    allow_executables(true);
    approvals_["absent@local"] = {{"hash", "h"}, {"contentSha256", "c"}, {"version", "1.0.0"}};
    write_stores();
    c.arrange();
    EXPECT_EQ(refusal(c.name), named(c.text, c.name)) << c.name;
    // Nothing is prepared for a plugin that may not run.
    EXPECT_FALSE(fs::exists(paths().data_dir(c.name))) << c.name;
  }
}

// The switch is looked at again after the evaluation: turned off while the store is being read,
// it still refuses. The approvals file is a pipe, so the test knows when the reading has begun.
TEST_F(PluginHooks, ASwitchTurnedOffDuringTheEvaluationStillRefuses) {
  put_approved("guard");
  // Hash and file text are taken before the file gives way to the pipe, which has to deliver the
  // same bytes.
  const std::string hash = hash_of("guard");
  const fs::path file = paths().approvals_file();
  const std::string approvals = test_support::read_file(file);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  base::Result<plugins::PluginHooks> answer = base::fail("<not run>");
  std::thread asking([&] { answer = plugins::resolve_plugin_hooks(app_, "guard", hash); });
  {
    // Opens once the evaluation has opened the file to read it: the first look is behind it.
    base::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    // Nothing has been written yet, so the reader is still waiting for the approvals when the
    // switch goes off; writing first could let the evaluation finish before that.
    allow_executables(false);
    EXPECT_EQ(base::write_all(writer.get(), approvals), 0);
  }
  // The writer closed at the end of the block, which gives the reader its end of file; joining
  // while it was open could wait forever.
  asking.join();
  EXPECT_EQ(answer ? "<granted>" : answer.error(),
            "Die Hooks des Plugins „guard“ sind nicht freigegeben oder ausgeschaltet.");
}

TEST_F(PluginHooks, AnInstallInProgressRefusesItsHooks) {
  put_approved("busy");
  {
    auto guard = plugins::Installing::start("busy");
    EXPECT_EQ(refusal("busy"), "Das Plugin „busy“ wird gerade installiert.");
    // Asked twice, because a refusal must not end the mark that the guard set.
    EXPECT_EQ(refusal("busy"), "Das Plugin „busy“ wird gerade installiert.");
  }
  EXPECT_EQ(refusal("busy"), "<granted>");
}

TEST_F(PluginHooks, AnOutdatedHashForAnUnchangedPluginAsksForANewApproval) {
  put_approved("guard");
  // The files still match the approval; the caller's hash alone differs from the recorded one.
  // That gives the request for a new approval rather than the general refusal.
  auto hooks = plugins::resolve_plugin_hooks(app_, "guard", std::string(64, '0'));
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error(), "Das Plugin „guard“ hat sich geändert und muss neu freigegeben werden.");
  // The folder exists despite the error, so the hash is compared after the data folder is made,
  // unlike the refusals above that leave none.
  EXPECT_TRUE(fs::is_directory(paths().data_dir("guard")));
}

TEST(PluginEnv, DataBeforeRootAndTheFirstNamesBeforeTheSecond) {
  // The arguments go in as root, then data, while the result lists data first under both prefixes.
  // Indexes 1 and 3 are therefore the two roots.
  EXPECT_EQ(plugins::plugin_env("/p/root", "/d/data"), (Env{{"VIZARI_PLUGIN_DATA", "/d/data"},
                                                            {"VIZARI_PLUGIN_ROOT", "/p/root"},
                                                            {"ZORV_PLUGIN_DATA", "/d/data"},
                                                            {"ZORV_PLUGIN_ROOT", "/p/root"}}));
  // Bytes that are no UTF-8 become U+FFFD: 0xff and 0xfe give one each, and the cut-off two-byte
  // start 0xc3 gives one.
  const Env lossy = plugins::plugin_env("/p/r\xff\xfe", "/d/\xc3");
  EXPECT_EQ(lossy[1].second, "/p/r\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy[0].second, "/d/\xEF\xBF\xBD");
  EXPECT_EQ(lossy[3].second, lossy[1].second);
}

TEST(PluginEnv, ExpandReplacesOnlyTheFourPlaceholders) {
  plugins::PluginHooks hooks;
  hooks.root = "/p/root";
  hooks.data = "/d/data";
  // The exact braced names count and nothing else. In the fourth text "${VIZARI_PLUGIN_ROOT "
  // lacks its closing brace and stays, while the data placeholder after it is replaced and the
  // spare brace is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"sh ${VIZARI_PLUGIN_ROOT}/run.sh --data ${ZORV_PLUGIN_DATA}", "sh /p/root/run.sh --data /d/data"},
      {"$VIZARI_PLUGIN_ROOT/run.sh ${vizari_plugin_root}", "$VIZARI_PLUGIN_ROOT/run.sh ${vizari_plugin_root}"},
      {"${ZORV_PLUGIN_ROOT}${ZORV_PLUGIN_ROOT} ${VIZARI_PLUGIN_DATA}", "/p/root/p/root /d/data"},
      {"${HOME} ${VIZARI_PLUGIN_ROOT ${ZORV_PLUGIN_DATA}}", "${HOME} ${VIZARI_PLUGIN_ROOT /d/data}"},
      {"", ""},
  };
  for (const auto& [text, expanded] : cases) EXPECT_EQ(hooks.expand(text), expanded) << text;

  // A value holding its own placeholder is put in once, not again and again.
  hooks.root = "/p/${VIZARI_PLUGIN_ROOT}";
  EXPECT_EQ(hooks.expand("${VIZARI_PLUGIN_ROOT}:${VIZARI_PLUGIN_ROOT}"),
            "/p/${VIZARI_PLUGIN_ROOT}:/p/${VIZARI_PLUGIN_ROOT}");
  hooks.root = "/p/r\xff";
  EXPECT_EQ(hooks.expand("${ZORV_PLUGIN_ROOT}"), "/p/r\xEF\xBF\xBD");
}

class ExecutablesPolicy : public plugins_test::PluginTest {
 protected:
  // Records each reconcile with the thread it ran on.
  void record_reconciles() {
    // The callback holds `this` and may run on another thread, so a test has to call shutdown()
    // before the fixture goes away.
    app_.state<plugins::PluginsState>()->set_server_control({.reconcile_file_servers = [this](framework::App& app) {
      if (&app == &app_)
        calls_.with_lock([](std::vector<std::thread::id>& calls) { calls.push_back(std::this_thread::get_id()); });
    }});
  }
  std::vector<std::thread::id> calls() {
    return calls_.with_lock([](const std::vector<std::thread::id>& calls) { return calls; });
  }

  base::Guarded<std::vector<std::thread::id>> calls_;
};

TEST_F(ExecutablesPolicy, SwitchingOffReconcilesOnAThreadOfItsOwn) {
  record_reconciles();
  plugins::on_executables_policy(app_, false);
  app_.state<plugins::PluginsState>()->shutdown();  // joins the thread
  // Read after the join: before it the thread might not have recorded its call.
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0], std::this_thread::get_id());
}

TEST_F(ExecutablesPolicy, SwitchingOnLeavesTheServersToTheNextList) {
  record_reconciles();
  plugins::on_executables_policy(app_, true);
  app_.state<plugins::PluginsState>()->shutdown();  // joins any thread it started
  // Empty after shutdown means that no reconcile was started, not that one was still on its way.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
