/*
 * Starts a scripted Python server as a real child process through launch() and checks the outcome:
 * the handshake and tool list, the German error texts, the server's log and the child's
 * environment. The fixture builds a launch spec whose options tell the script how to behave and
 * which files to write into a temporary folder, and the tests compare those files afterwards. The
 * DefuseInstructions and GatherValues tests call their functions directly, without a child
 * process.
 */
#include "local_mcp/internal/launch.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "framework/app.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/internal/secrets.h"
#include "support/files.h"
#include "support/memory_keyring.h"
#include "support/process_end.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace local_mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives 0 when the file is missing or holds no number, so a server that never wrote its pid shows
// up as pid 0.
pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class LaunchTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the state shuts down while app_ and the temporary
  // folder still exist.
  ~LaunchTest() override { state_.shutdown(); }

  // The options come after the script's path, so Python hands them to the script as its own
  // arguments.
  LaunchSpec server(std::vector<std::string> options) {
    LaunchSpec spec;
    spec.id = "srv-1";
    spec.name = "scripted";
    spec.command = "/usr/bin/python3";
    spec.args = {AMBREL_MCP_TEST_SERVER};
    spec.args.insert(spec.args.end(), options.begin(), options.end());
    return spec;
  }
  std::filesystem::path file(std::string_view name) const { return dir_.path() / name; }
  base::Result<LaunchedServer> launch_it(const LaunchSpec& spec) { return launch(state_, app_, spec); }

  base::TempDir dir_;
  // Uses dir_ in its initializer, so dir_ has to stay declared above it.
  framework::App app_{framework::AppPaths{.log_dir = dir_.path() / "logs"}, nullptr};
  LocalMcpState state_;
};

TEST_F(LaunchTest, TheHandshakeThenTheToolsMakeAReadyServer) {
  auto spec = server(
      {"--record", file("received").string(), "--instructions", "  Nutze <tool> mit Vorsicht.  ", "--list-changed"});
  // Replaces the absolute path with a padded bare name: the start succeeds only if the spaces are
  // trimmed and python3 is then found through PATH.
  spec.command = "  python3 ";
  auto launched = launch_it(spec);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->instructions, "Nutze \u2039tool> mit Vorsicht.");
  ASSERT_EQ(launched->tools.size(), 2u);
  EXPECT_EQ(launched->tools[0].name, "echo");
  EXPECT_TRUE(launched->tools_changed->load());
  const auto answer = launched->connection->request("test/echo", {{"ok", 1}}, 60s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json({{"ok", 1}}));
  launched->connection->shutdown_now();

  const auto lines = test_support::lines_of(test_support::read_file(file("received")));
  ASSERT_GE(lines.size(), 3u);
  // Compared as a whole line, which pins the key order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":)"
            R"("Ambrel Desktop","version":"0.1.3"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The list request has id 2 because the notification before it takes no id. Only the start is
  // compared, which leaves its params open.
  EXPECT_TRUE(lines[2].starts_with(R"({"id":2,"jsonrpc":"2.0","method":"tools/list")")) << lines[2];
}

TEST_F(LaunchTest, ACommandThatCannotStartStartsNothing) {
  struct Case {
    std::string command;
    std::string error;
  };
  // An empty command and one of only white space give the same error, so trimming comes before the
  // check for emptiness. The third name is not blank but is found nowhere.
  const std::vector<Case> cases = {
      {"", "Kein Befehl angegeben."},
      {" \t ", "Kein Befehl angegeben."},
      {"nosuchprog-x1",
       "Der MCP-Server konnte nicht gestartet werden: nosuchprog-x1 wurde nicht gefunden. Ist es installiert und im "
       "PATH?"},
  };
  for (const auto& c : cases) {
    LaunchSpec spec;
    spec.id = "x";
    spec.name = "x";
    spec.command = c.command;
    const auto launched = launch_it(spec);
    ASSERT_FALSE(launched) << c.command;
    EXPECT_EQ(launched.error(), c.error);
  }
}

TEST_F(LaunchTest, AServerThatEndsBeforeAnsweringReportsItsLastMessageAndLeavesNothingRunning) {
  const auto launched = launch_it(
      server({"--pid-file", file("pid").string(), "--grandchild", file("gc").string(), "--stderr", "erste Zeile",
              "--stderr", "Konfiguration fehlt", "--stderr", "", "--stderr", "  \t", "--exit-before-init", "1"}));
  ASSERT_FALSE(launched);
  // Of the four stderr lines the last two are blank, so the message quotes the second one.
  EXPECT_EQ(launched.error(),
            "Der MCP-Server wurde beendet, bevor er geantwortet hat. Letzte Meldung: Konfiguration fehlt");
  // With no waiting time, the server itself must be gone by the time launch returns its error. The
  // grandchild gets up to 10 s to follow.
  EXPECT_TRUE(test_support::ended_within(pid_in(file("pid")), 0ms));
  EXPECT_TRUE(test_support::ended_within(pid_in(file("gc")), 10s));
}

TEST_F(LaunchTest, TheLastMessageHidesTheServersSecretValues) {
  auto spec = server({"--stderr", "Anmeldung mit geheim-123 und hdr-wert-9 fehlgeschlagen", "--exit-before-init", "1"});
  // The message holds one environment value and one header value, so both kinds have to be masked.
  spec.env = {{"API_PASSWORD_X", "geheim-123"}, {"SHORT", "abc"}};
  spec.headers = {{"Authorization", "hdr-wert-9"}};
  const auto launched = launch_it(spec);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(),
            "Der MCP-Server wurde beendet, bevor er geantwortet hat. Letzte Meldung: Anmeldung mit *** und *** "
            "fehlgeschlagen");
  // Masking covers the log file too, not just the returned error.
  EXPECT_EQ(test_support::read_file(dir_.path() / "logs" / "mcp" / "mcp-server-scripted.log"),
            "Anmeldung mit *** und *** fehlgeschlagen\n");
}

TEST_F(LaunchTest, AFailedToolListingEndsTheServer) {
  // The handshake succeeds and the second step fails, so a live process exists that launch has to
  // end itself.
  const auto launched = launch_it(server({"--pid-file", file("pid").string(), "--error", "tools/list=kaputt"}));
  ASSERT_FALSE(launched);
  EXPECT_TRUE(test_support::ended_within(pid_in(file("pid")), 0ms));
}

TEST_F(LaunchTest, TheChildsEnvironmentIsScrubbedThenSetByThePairsWithNoColorLast) {
  // These four are set in the test's own environment, from which the child's is built: the three
  // secrets must be missing there and the plain one must come through.
  const test_support::ScopedEnv gh("GH_TOKEN", "gh-secret");
  const test_support::ScopedEnv service("SERVICE_API_KEY", "svc-secret");
  const test_support::ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "aws-secret");
  const test_support::ScopedEnv plain("AMBREL_TEST_PLAIN", "kept");
  auto spec = server({"--env-file", file("env").string(), "--cwd-file", file("cwd").string()});
  // MY_SETTING appears twice and the later pair wins, giving zwei. NO_COLOR is asked for as 0 but
  // ends as 1, because it is set after the pairs.
  spec.env = {{"NO_COLOR", "0"}, {"PATH", "/opt/own/bin:/usr/bin"}, {"MY_SETTING", "eins"}, {"MY_SETTING", "zwei"}};
  spec.cwd = dir_.path().string();
  auto launched = launch_it(spec);
  ASSERT_TRUE(launched) << launched.error();
  launched->connection->shutdown_now();
  const auto env = json::parse(test_support::read_file(file("env")));
  EXPECT_EQ(env.value("NO_COLOR", ""), "1");
  EXPECT_EQ(env.value("PATH", ""), "/opt/own/bin:/usr/bin");
  EXPECT_EQ(env.value("MY_SETTING", ""), "zwei");
  EXPECT_EQ(env.value("AMBREL_TEST_PLAIN", ""), "kept");
  for (const char* name : {"GH_TOKEN", "SERVICE_API_KEY", "AWS_SECRET_ACCESS_KEY"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  // The child reports its folder with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(test_support::read_file(file("cwd")), std::filesystem::canonical(dir_.path()).string());
}

TEST(DefuseInstructions, TrimsCutsAndDefusesTagOpenings) {
  struct Case {
    json value;
    std::optional<std::string> out;
  };
  // The limit is 2048 characters, not bytes: 2047 letters plus one two-byte é are kept and the
  // second é is cut. A cut at 2048 bytes would split the first é.
  const std::string long_text = std::string(2047, 'a') + "\u00e9\u00e9";
  // A bracket is replaced only before a letter, or before a slash and a letter, so a bracket
  // before a space, a digit or a slash with a space stays. In the last case the cut drops the b
  // first, and the bracket left alone at the end is kept.
  const std::vector<Case> cases = {
      {json(42), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(" \n\t\u3000"), std::nullopt},
      {json("  Nutze <b>fett</b>, a < b, <1 und </ x  "), "Nutze \u2039b>fett\u2039/b>, a < b, <1 und </ x"},
      {json("<"), "<"},
      {json(long_text), std::string(2047, 'a') + "\u00e9"},
      {json(std::string(2047, 'a') + "<b"), std::string(2047, 'a') + "<"},
  };
  for (const auto& c : cases) EXPECT_EQ(defuse_instructions(c.value), c.out) << c.value.dump();
}

TEST(GatherValues, ADeclaredServerCarriesItsOwnPairsWithoutDangerousNames) {
  ServerConfig config;
  config.id = "file_0123456789abcdef";
  config.env_keys = {"LD_PRELOAD", "TOKEN"};
  config.source = FileSource{};
  // The two names that can load foreign code into a process are dropped, and the other pairs keep
  // their order.
  config.source->env = {{"LD_PRELOAD", "/evil.so"}, {"TOKEN", "t-1"}, {"NODE_OPTIONS", "--require x"}, {"A", "b"}};
  config.source->headers = {{"Authorization", "Bearer x"}};
  const test_support::InstalledKeyring keyring;
  const auto values = gather_values(config);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->env, (files::Pairs{{"TOKEN", "t-1"}, {"A", "b"}}));
  EXPECT_EQ(values->headers, config.source->headers);
  // A config with a source takes its values from there, so the keyring is not asked even though
  // env_keys names two entries.
  EXPECT_EQ(keyring->calls, 0);
}

TEST(GatherValues, AnAppServerTakesItsValuesFromTheKeyringInOrder) {
  const test_support::InstalledKeyring keyring;
  ServerConfig config;
  config.id = "srv_7";
  config.env_keys = {"TOKEN", "LD_PRELOAD", "MISSING"};
  config.header_keys = {"Authorization"};
  ASSERT_TRUE(secret_set("srv_7", "TOKEN", "t-7"));
  ASSERT_TRUE(secret_set("srv_7", "LD_PRELOAD", "/evil.so"));
  // Header values are stored under a prefixed name, so a header and a variable of the same name
  // cannot collide.
  ASSERT_TRUE(secret_set("srv_7", "header:Authorization", "Bearer 7"));
  const auto values = gather_values(config);
  ASSERT_TRUE(values) << values.error();
  // The result follows the order of env_keys. LD_PRELOAD is left out although it has a stored
  // value, and MISSING, which has none, comes back as an empty string instead of failing the call.
  EXPECT_EQ(values->env, (files::Pairs{{"TOKEN", "t-7"}, {"MISSING", ""}}));
  EXPECT_EQ(values->headers, (files::Pairs{{"Authorization", "Bearer 7"}}));
}

}  // namespace
}  // namespace local_mcp
