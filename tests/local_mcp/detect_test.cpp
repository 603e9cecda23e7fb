/*
 * Exercises finding assistants' MCP configuration files, opening the app's own configuration file,
 * and reading a local server's log lines and log folder. The detection tests plant files at the
 * candidate paths and compare what is reported, in order. The opening tests pass a recording
 * opener in place of a real one, so they can tell a refusal before opening from a failure while
 * opening. Both groups work in a temporary home that must exist before any path is derived from
 * the environment. The log tests fill a state object directly and need no running server.
 */
#include "local_mcp/detect.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "framework/app.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/state.h"
#include "workspace_access/access_state.h"

namespace local_mcp {
namespace {

namespace fs = std::filesystem;
using detect::Candidate;
using detect::DetectedConfig;

// Creates the missing parent folders first, so a test can name a deep path at once. The unnamed
// stream is destroyed at the end of the statement, which flushes and closes the file before the
// code under test looks at it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty text, so comparing with non-empty content also
// shows that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Keeps the order of the findings, so one comparison checks both which files were reported and in
// what sequence.
std::vector<std::string> sources(const std::vector<DetectedConfig>& found) {
  std::vector<std::string> out;
  for (const auto& config : found) out.push_back(config.source);
  return out;
}

class Detection : public ::testing::Test {
 protected:
  fs::path home() const { return home_.home(); }
  // Reads the variable anew at each call and so follows a setenv made inside a test. The variable
  // must be set, because a path cannot be built from the null that getenv returns otherwise. Tests
  // that unset it spell out the .config paths instead.
  fs::path config() const { return fs::path(std::getenv("XDG_CONFIG_HOME")); }
  base::TempHome home_;
};

TEST_F(Detection, CandidatesInTheirOrderUnderHomeAndTheConfigFolder) {
  // The two bases told apart.
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home_.root() / "xdg").c_str(), 1), 0);
  // Has to be built after the setenv above, since config() reads the current value. Vectors
  // compare element by element, so a changed order of candidates fails as well.
  const std::vector<std::pair<std::string, fs::path>> expected = {
      {"vizariDesktop", config() / "Vizari/vizari_desktop_config.json"},
      {"vizariCode", home() / ".vizari.json"},
      {"cursor", home() / ".cursor/mcp.json"},
      {"vscode", config() / "Code/User/mcp.json"},
      {"vscodeSettings", config() / "Code/User/settings.json"},
      {"windsurf", home() / ".codeium/windsurf/mcp_config.json"},
  };
  std::vector<std::pair<std::string, fs::path>> got;
  for (const auto& c : detect::candidates()) got.emplace_back(c.source, c.path);
  EXPECT_EQ(got, expected);

  // Without the config variable the code editor's files are under HOME/.config.
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  const auto plain = detect::candidates();
  // Fatal on purpose: the next lines index into the list.
  ASSERT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain[0].path, home() / ".config/Vizari/vizari_desktop_config.json");
  EXPECT_EQ(plain[3].path, home() / ".config/Code/User/mcp.json");
}

TEST_F(Detection, WithoutHomeTheAccountsHomeServesAndTheOtherAssistantsFileIsNotLookedFor) {
  ASSERT_EQ(::unsetenv("HOME"), 0);
  ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
  // The entry may lie in static storage that a later getpwuid call overwrites. The folder is
  // therefore copied into a path before candidates() runs.
  const passwd* account = ::getpwuid(::getuid());
  // A user id without an account entry, as in some containers, gives null here; there is then no
  // fallback folder to compare with, so the test is skipped.
  if (!account || !account->pw_dir || !*account->pw_dir) GTEST_SKIP() << "no account entry with a home folder";
  const fs::path home = account->pw_dir;
  std::vector<std::pair<std::string, fs::path>> got;
  for (const auto& c : detect::candidates()) got.emplace_back(c.source, c.path);
  // Five entries instead of six: vizariDesktop is absent, while the two editor files fall back to
  // .config under the account's home.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, fs::path>>{
                     {"vizariCode", home / ".vizari.json"},
                     {"cursor", home / ".cursor/mcp.json"},
                     {"vscode", home / ".config/Code/User/mcp.json"},
                     {"vscodeSettings", home / ".config/Code/User/settings.json"},
                     {"windsurf", home / ".codeium/windsurf/mcp_config.json"},
                 }));
}

TEST_F(Detection, AssistantFileGivesOnlyItsServersAndEditorFilesComeWhole) {
  // The indexes below rely on the order checked in the first test: 0 is vizariDesktop, 1 is
  // vizariCode, and 2 to 5 are the remaining sources.
  const auto& all = detect::candidates();
  write(all[0].path, "{\"mcpServers\":{\"a\":{\"command\":\"x\"}},\"other\":1}");
  write(all[1].path,
        R"({"projects": {"/p": {"secret": "s"}}, "mcpServers": {"b": {"command": "npx", "args": ["-y"]}, "a": {}}})");
  write(all[2].path, "not json at all\n");
  write(all[3].path, "{\"servers\": {}}");
  write(all[4].path, "{\n  // comments as the editor allows\n  \"editor.fontSize\": 12,\n}\n");
  write(all[5].path, "ä");

  const auto found = detect::detect();
  EXPECT_EQ(sources(found), (std::vector<std::string>{"vizariDesktop", "vizariCode", "cursor", "vscode",
                                                      "vscodeSettings", "windsurf"}));
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].text, read(all[0].path));  // the other assistant's file is not reduced
  // The projects entry with its secret is gone, and so are the blanks between tokens. Server b
  // still precedes a, so the reduction keeps the file's order rather than sorting the keys.
  EXPECT_EQ(found[1].text, R"({"mcpServers":{"b":{"command":"npx","args":["-y"]},"a":{}}})");
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(found[i].text, read(all[i].path)) << found[i].source;
  EXPECT_EQ(found[2].path, (home() / ".cursor/mcp.json").string());
  // Comparing the dumped texts of ordered JSON also fixes the key order: source, path, text.
  EXPECT_EQ(
      detect::detected_config_json(found[2]).dump(),
      nlohmann::ordered_json({{"source", "cursor"}, {"path", found[2].path}, {"text", "not json at all\n"}}).dump());
}

TEST_F(Detection, AssistantFileWithoutServersIsLeftOut) {
  const fs::path file = home() / ".vizari.json";
  // In turn: an empty server map, no server map, a list instead of a map, JSON cut off before its
  // end, a root that is not an object, and an empty file.
  for (const std::string text : {R"({"mcpServers": {}})", R"({"other": {"a": 1}})", R"({"mcpServers": ["a"]})",
                                 R"({"mcpServers": {"a": {}})", "[1]", ""}) {
    write(file, text);
    EXPECT_EQ(detect::detect({{"vizariCode", file}}).size(), 0u) << text;
  }
  // The same texts are reported whole for any other source.
  write(file, R"({"mcpServers": {}})");
  // Path and content are unchanged, so the source name alone decides whether the file is reduced.
  EXPECT_EQ(detect::detect({{"cursor", file}}).size(), 1u);
}

TEST_F(Detection, WhatIsNoReadableTextFileIsLeftOutAtOnce) {
  const fs::path dir = home_.root() / "cases";
  fs::create_directories(dir / "folder");
  // The cap is inclusive: a file of exactly kDetectFileCap bytes is reported, one byte more is
  // not.
  write(dir / "limit", std::string(detect::kDetectFileCap, 'a'));
  write(dir / "over", std::string(detect::kDetectFileCap + 1, 'a'));
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it, so the text is
  // invalid.
  write(dir / "latin1", "caf\xe9");
  write(dir / "target", "{}");
  // Links are followed: the one to a regular file counts like its target, the dangling one like a
  // missing file.
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // No writer ever opens the FIFO: a blocking open or read would hold this test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"folder", false}, {"limit", true},    {"over", false},  {"latin1", false},   {"link", true},
      {"fifo", false},   {"missing", false}, {"target", true}, {"dangling", false},
  };
  for (const auto& [name, reported] : cases) {
    const auto found = detect::detect({{"cursor", dir / name}});
    EXPECT_EQ(found.size(), reported ? 1u : 0u) << name;
  }
  // One bad candidate does not hide the next.
  EXPECT_EQ(sources(detect::detect({{"cursor", dir / "fifo"}, {"windsurf", dir / "target"}})),
            std::vector<std::string>{"windsurf"});
}

TEST_F(Detection, PathWithInvalidUtf8IsShownReplaced) {
  const fs::path file = home_.root() / "b\xff.json";
  write(file, "{}");
  const auto found = detect::detect({{"cursor", file}});
  ASSERT_EQ(found.size(), 1u);
  // The byte FF cannot occur in UTF-8 and is shown as U+FFFD, the bytes EF BF BD. The replacement
  // affects the reported path; the file was still found under its real name.
  EXPECT_EQ(found[0].path, (home_.root() / "b\xef\xbf\xbd.json").string());
}

// The opener records what it was handed; `fails` makes it fail with a text of its own.
struct RecordingOpener {
  std::vector<fs::path> opened;
  std::optional<std::string> fails;
  // The returned function holds a pointer to this recorder, which must therefore outlive it and
  // stay in place. The path is noted before the failure is returned, so failed attempts are
  // recorded too.
  Opener fn() {
    return [this](const fs::path& path) -> base::Status {
      opened.push_back(path);
      if (fails) return base::fail(*fails);
      return {};
    };
  }
};

class OpenConfigFile : public ::testing::Test {
 protected:
  fs::path user_file() const { return home_.home() / ".ambrel" / "mcp.json"; }
  base::TempHome home_;
  // Members are built in declaration order, and from_environment() reads the environment at that
  // moment. With home_ declared later, the app would get the paths of the real user.
  framework::App app_{framework::AppPaths::from_environment(), nullptr};
  RecordingOpener opener_;
};

TEST_F(OpenConfigFile, MissingUserFileIsCreatedFromTheTemplateThenKept) {
  ASSERT_FALSE(fs::exists(user_file().parent_path()));
  auto opened = open_config_file(app_, user_file(), opener_.fn());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read(user_file()), "{\n  \"mcpServers\": {}\n}\n");
  // The template has 2 + 19 + 2 = 23 bytes, newlines included. Later tests use this size to
  // recognise it.
  EXPECT_EQ(fs::file_size(user_file()), 23u);
  EXPECT_EQ(opener_.opened, std::vector<fs::path>{user_file()});

  write(user_file(), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  opened = open_config_file(app_, user_file(), opener_.fn());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read(user_file()), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}");
  EXPECT_EQ(opener_.opened.size(), 2u);
}

TEST_F(OpenConfigFile, UserFileNamedWithExtraSeparatorsIsStillTheUserFile) {
  // Joined as text because operator/ would drop the home path when the right side starts with a
  // slash. Filesystem paths compare by element, so the doubled separator does not make them
  // unequal.
  const fs::path spelled = home_.home().string() + "//.ambrel/mcp.json";
  auto opened = open_config_file(app_, spelled, opener_.fn());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(fs::file_size(user_file()), 23u);
  EXPECT_EQ(opener_.opened, std::vector<fs::path>{spelled});
}

TEST_F(OpenConfigFile, ForeignFileIsRefusedAndNeitherCreatedNorOpened) {
  const fs::path project = home_.root() / "project" / ".ambrel" / "mcp.json";
  // The right file name in a project that is not loaded, another name in the user's own folder,
  // and a system file.
  for (const fs::path& path : {project, home_.home() / ".ambrel" / "other.json", fs::path("/etc/passwd")}) {
    const auto opened = open_config_file(app_, path, opener_.fn());
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error(), kNotAConfigFile);
  }
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_FALSE(fs::exists(project));
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(OpenConfigFile, LoadedProjectFileIsOpenedAndAMissingOneNeitherCreatedNorOpened) {
  auto access = std::make_shared<workspace_access::ZorivuState>();
  app_.states().manage(access, "ZorivuState");
  const fs::path root = home_.root() / "project";
  // Must come before fs::canonical, which throws for a path that does not exist.
  write(root / ".mcp.json", "{\"mcpServers\": {}}");
  access->insert_root(workspace_core::Scope::Code, fs::canonical(root));

  auto opened = open_config_file(app_, fs::canonical(root) / ".mcp.json", opener_.fn());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opener_.opened, std::vector<fs::path>{fs::canonical(root) / ".mcp.json"});
  EXPECT_EQ(read(root / ".mcp.json"), "{\"mcpServers\": {}}");

  // Lies in a loaded project, yet the template is not written for it: creation on demand applies
  // to the user file.
  const fs::path missing = fs::canonical(root) / ".ambrel" / "mcp.json";
  opened = open_config_file(app_, missing, opener_.fn());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNotAConfigFile);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_EQ(opener_.opened.size(), 1u);
}

TEST_F(OpenConfigFile, OpenersFailureIsTheAnswerAfterTheTemplateIsWritten) {
  opener_.fails = "no application could open it";
  const auto opened = open_config_file(app_, user_file(), opener_.fn());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no application could open it");
  // The template is written before the opener runs and is not removed when the opener fails.
  EXPECT_EQ(fs::file_size(user_file()), 23u);
}

TEST_F(OpenConfigFile, FolderThatCannotBeMadeFailsAndOpensNothing) {
  // A regular file occupies the folder's name, so creating the folder fails with an error from the
  // system.
  write(home_.home() / ".ambrel", "a file where the folder belongs");
  const auto opened = open_config_file(app_, user_file(), opener_.fn());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("(os error"), std::string::npos) << opened.error();
  EXPECT_TRUE(opener_.opened.empty());
}

TEST(OpenConfigFileWithoutHome, NoUserFileSoTheHomePathIsForeign) {
  base::TempHome home;
  framework::AppPaths paths = framework::AppPaths::from_environment();
  // The HOME variable is still set here, so the refusal shows that the app's own paths decide, not
  // the environment.
  paths.home.clear();
  framework::App app{paths, nullptr};
  RecordingOpener opener;
  const auto opened = open_config_file(app, home.home() / ".ambrel" / "mcp.json", opener.fn());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNotAConfigFile);
  EXPECT_FALSE(fs::exists(home.home() / ".ambrel"));
}

TEST(ServerLogs, TailCountsAreClampedAndOldestFirst) {
  LocalMcpState state;
  // More lines than the ring keeps, so that the clamp itself shows.
  state.with_runtime("srv_a", [](Runtime& r) {
    for (int i = 0; i < 2500; ++i) r.stderr_tail.push_back("line " + std::to_string(i));
  });
  struct Case {
    std::optional<std::uint64_t> tail;
    std::size_t count;
  };
  for (const auto& c :
       {Case{0, 0}, Case{3, 3}, Case{std::nullopt, 200}, Case{2000, 2000}, Case{5000, 2000}, Case{UINT64_MAX, 2000}}) {
    const auto lines = local_mcp_logs(state, "srv_a", c.tail);
    ASSERT_EQ(lines.size(), c.count) << (c.tail ? std::to_string(*c.tail) : "absent");
    // Calling front() or back() on an empty vector is undefined, so the case with no lines stops
    // at the size check.
    if (c.count > 0) {
      EXPECT_EQ(lines.front(), "line " + std::to_string(2500 - c.count));
      EXPECT_EQ(lines.back(), "line 2499");
    }
  }
  EXPECT_TRUE(local_mcp_logs(state, "srv_none", 10).empty());
}

TEST(ServerLogs, FewerLinesThanAskedAreAllAnswered) {
  LocalMcpState state;
  push_stderr(state, "srv_a", "first");
  push_stderr(state, "srv_a", "second");
  EXPECT_EQ(local_mcp_logs(state, "srv_a", std::nullopt), (std::vector<std::string>{"first", "second"}));
}

TEST(LogFolderCommand, IsTheMcpFolderOfTheAppsLogsAsText) {
  base::TempHome home;
  framework::App app{framework::AppPaths::from_environment(), nullptr};
  const fs::path expected = app.paths().log_dir / "mcp";
  // The folder must be missing beforehand, so that its presence afterwards shows that the call
  // made it.
  ASSERT_FALSE(fs::exists(expected));
  EXPECT_EQ(local_mcp_log_dir(app), expected.string());
  EXPECT_TRUE(fs::is_directory(expected));

  framework::AppPaths paths = app.paths();
  // An empty log_dir means there is no log folder; the answer is then absent rather than a
  // relative "mcp" path.
  paths.log_dir.clear();
  framework::App without{paths, nullptr};
  EXPECT_EQ(local_mcp_log_dir(without), std::nullopt);
}

}  // namespace
}  // namespace local_mcp
