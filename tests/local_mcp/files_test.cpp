// Servers declared in files and by plugins: placeholder expansion, names, ids and launch hashes,
// the declaration files of projects and of the home folder with every refusal, and the servers
// of plugins under their runtime names.
#include "local_mcp/internal/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_stamp.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "mcp_names/plugin_server_names.h"
#include "support/files.h"
#include "support/held_fifo.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "support/workspace_access/test_support.h"

namespace local_mcp::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;
using test_support::write_file;

using Vars = std::map<std::string, std::string>;

VarLookup lookup_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string hash16(const std::string& bytes) { return base::sha256_hex(bytes).substr(0, 16); }

// Keys that sort as their numbers do.
std::string fmt_key(int i) { return fmt::format("s{:02}", i); }

// ---- Expansion ------------------------------------------------------------------------------

TEST(ExpandVars, ReplacesPlaceholdersByTheRules) {
  const VarLookup lookup = lookup_of({{"HOME", "/Users/a"}, {"PORT", "9000"}, {"EMPTY", ""}, {"X", "${HOME}"}});
  struct Case {
    std::string text;
    std::string expanded;
  };
  const std::vector<Case> cases = {
      {"${HOME}/bin", "/Users/a/bin"},
      {"plain text", "plain text"},
      {"$HOME", "$HOME"},
      {"${PORT:-8080}", "9000"},
      {"${UNSET:-8080}", "8080"},
      {"${EMPTY:-8080}", "8080"},
      {"${EMPTY}", ""},
      {"${UNSET:-}", ""},
      {"a${X", "a${X"},
      {"${}", "${}"},
      {"${1ABC}", "${1ABC}"},
      {"${A-B}", "${A-B}"},
      {"${" + std::string(129, 'A') + "}", "${" + std::string(129, 'A') + "}"},
      {"${UNSET:-x:-y}", "x:-y"},
      {"${UNSET:-${B}}", "${B}"},
      // An inserted value is not scanned again.
      {"${X}", "${HOME}"},
      {"${HOME}${PORT}-${home:-lower}", "/Users/a9000-lower"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = expand_vars(c.text, lookup);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expanded);
  }
}

TEST(ExpandVars, FailsWithTheFirstMissingName) {
  const VarLookup lookup = lookup_of({{"SET", "v"}});
  EXPECT_EQ(expand_vars("${UNSET}", lookup).error(), "UNSET");
  EXPECT_EQ(expand_vars("${SET}/${FIRST}/${SECOND}", lookup).error(), "FIRST");
  // A name with 128 bytes is a name.
  const std::string longest(128, 'N');
  EXPECT_EQ(expand_vars("${" + longest + "}", lookup).error(), longest);
}

TEST(ExpandVars, TheEnvironmentLookupSkipsValuesThatAreNotUtf8) {
  test_support::ScopedEnv good("AMBREL_FILES_TEST_GOOD", "wert");
  test_support::ScopedEnv bad("AMBREL_FILES_TEST_BAD", "\xff\xfe");
  test_support::ScopedEnv unset("AMBREL_FILES_TEST_UNSET", nullptr);
  const VarLookup lookup = environment_lookup();
  EXPECT_EQ(lookup("AMBREL_FILES_TEST_GOOD"), "wert");
  EXPECT_EQ(lookup("AMBREL_FILES_TEST_BAD"), std::nullopt);
  EXPECT_EQ(lookup("AMBREL_FILES_TEST_UNSET"), std::nullopt);
}

// ---- Identity -------------------------------------------------------------------------------

TEST(LaunchHash, IsTheDigestOfTheTaggedFraming) {
  const Pairs env = {{"A", "1"}, {"B", ""}};
  EXPECT_EQ(launch_hash("npx", {"-y", "pkg"}, env, "/p"), hash16("file\0npx\0-y\0pkg\x01"s + "A\0001\0B\0\0\x02/p"s));
  EXPECT_EQ(launch_hash("", {}, {}, ""), hash16("file\0\x01\x02"s));
  // Each argument comes with its own separator, so one empty argument is not none.
  EXPECT_NE(launch_hash("node", {""}, {}, "/p"), launch_hash("node", {}, {}, "/p"));
  EXPECT_NE(launch_hash("node", {}, {{"A", "1"}, {"B", "2"}}, "/p"),
            launch_hash("node", {}, {{"B", "2"}, {"A", "1"}}, "/p"));
  const std::string hash = launch_hash("node", {}, {}, "/p");
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LaunchHash, OfAnAddressIsTheDigestOfItsFraming) {
  EXPECT_EQ(url_launch_hash("https://x.example/mcp", {{"Authorization", "Bearer t"}, {"X-A", "1"}}),
            hash16("file-http\0https://x.example/mcp\0Authorization\0Bearer t\0X-A\0001"s));
  EXPECT_EQ(url_launch_hash("https://x.example/", {}), hash16("file-http\0https://x.example/"s));
  // The two kinds never share a hash for like values.
  EXPECT_NE(url_launch_hash("a", {}), launch_hash("a", {}, {}, ""));
}

TEST(ServerId, IsTheDigestOfPathAndName) {
  EXPECT_EQ(mcp_names::file_server_id(fs::path("/p/.mcp.json"), "github"), "file_" + hash16("/p/.mcp.json\0github"s));
  EXPECT_NE(mcp_names::file_server_id(fs::path("/p/.mcp.json"), "github"),
            mcp_names::file_server_id(fs::path("/q/.mcp.json"), "github"));
}

// ---- Entries --------------------------------------------------------------------------------

struct Fixture : ::testing::Test {
  base::TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path home = dir.path() / "home";

  ParseContext context(Vars vars = {}) const {
    return {.root = root,
            .path = root / ".mcp.json",
            .lookup = lookup_of(std::move(vars)),
            .home = home,
            .origin = Origin::Workspace};
  }
  Parsed parse(const json& servers, Vars vars = {}) const {
    std::set<std::string> taken;
    return parse_servers(servers, context(std::move(vars)), taken);
  }
  FileServer accepted(const json& entry, Vars vars = {}) const {
    Parsed parsed = parse(json{{"srv", entry}}, std::move(vars));
    EXPECT_EQ(parsed.skipped.size(), 0u) << (parsed.skipped.empty() ? "" : parsed.skipped[0].reason);
    return parsed.servers.empty() ? FileServer{} : parsed.servers[0];
  }
};

using Entries = Fixture;

TEST_F(Entries, EachRefusalHasItsReasonAndDetail) {
  json many_headers = json::object();
  for (int i = 0; i < 33; ++i) many_headers["X-H" + std::to_string(i)] = "v";
  struct Case {
    std::string key;
    json entry;
    std::string reason;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"srv", 5, "invalidEntry", {}},
      {"srv", json::array(), "invalidEntry", {}},
      {"srv", {{"type", "sse"}, {"url", "https://x.example"}}, "remote", {}},
      {"srv", {{"type", "http"}}, "remote", {}},
      {"srv", {{"type", "stdio"}, {"url", "https://x.example"}, {"command", "node"}}, "remote", {}},
      {"srv", {{"url", ""}, {"command", "node"}}, "remote", {}},
      {"srv", {{"url", nullptr}, {"command", "node"}}, "remote", {}},
      {"srv", {{"type", "websocket"}, {"command", "node"}}, "remote", {}},
      {"srv", {{"command", "   "}}, "noCommand", {}},
      {"srv", {{"command", 5}}, "noCommand", {}},
      {"srv", json::object(), "noCommand", {}},
      {"!!!", {{"command", "node"}}, "invalidName", {}},
      {"P-Tools", {{"command", "node"}}, "invalidName", {}},
      {"zorv-x", {{"command", "node"}}, "invalidName", {}},
      {"srv", {{"command", "node"}, {"args", "x"}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"env", json::array()}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"env", {{"1X", "a"}}}}, "invalidEnv", "1X"},
      {"srv",
       {{"command", "node"}, {"env", {{"dyld_insert_libraries", "a"}}}},
       "dangerousEnv",
       "dyld_insert_libraries"},
      {"srv", {{"command", "node"}, {"env", {{"Node_Options", "a"}}}}, "dangerousEnv", "Node_Options"},
      {"srv", {{"command", "node"}, {"env", {{"LD_PRELOAD", "a"}}}}, "dangerousEnv", "LD_PRELOAD"},
      {"srv", {{"command", "node"}, {"args", {"ok", "${MISSING_ARG}"}}}, "missingVariable", "MISSING_ARG"},
      {"srv", {{"command", "node"}, {"env", {{"A", "${MISSING_ENV}"}}}}, "missingVariable", "MISSING_ENV"},
      {"srv", {{"command", "node"}, {"cwd", "${MISSING_CWD}"}}, "missingVariable", "MISSING_CWD"},
      {"srv", {{"command", "${MISSING_CMD}"}}, "missingVariable", "MISSING_CMD"},
      {"srv", {{"url", "${MISSING_URL}"}}, "missingVariable", "MISSING_URL"},
      {"srv", {{"url", "ftp://x.example"}}, "invalidUrl", {}},
      {"srv", {{"url", "https://user:pw@x.example"}}, "invalidUrl", {}},
      {"srv", {{"url", "https://x.example"}, {"headers", "x"}}, "invalidEntry", {}},
      {"srv", {{"url", "https://x.example"}, {"headers", many_headers}}, "invalidEntry", {}},
      {"srv", {{"url", "https://x.example"}, {"headers", {{"Host", "a"}}}}, "invalidHeader", "Host"},
      {"srv", {{"url", "https://x.example"}, {"headers", {{"X-A", "a\nb"}}}}, "invalidHeader", "X-A"},
      {"srv", {{"url", "https://x.example"}, {"headers", {{"X-A", "${MISSING_H}"}}}}, "missingVariable", "MISSING_H"},
      // A NUL would let one value pass for two in the hash's separated form.
      {"srv", {{"command", "a\0b"s}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"args", {"a\0b"s}}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"env", {{"A", "a\0b"s}}}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"cwd", "a\0b"s}}, "invalidEntry", {}},
      {"srv", {{"url", "https://x.example/a\0b"s}}, "invalidEntry", {}},
      {"srv", {{"url", "https://x.example"}, {"headers", {{"X-A", "a\0b"s}}}}, "invalidEntry", {}},
      {"srv", {{"command", "node"}, {"args", {"${NUL}"}}}, "invalidEntry", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.entry.dump());
    const Parsed parsed = parse(json{{c.key, c.entry}}, {{"NUL", "x\0y"s}});
    EXPECT_TRUE(parsed.servers.empty());
    ASSERT_EQ(parsed.skipped.size(), 1u);
    EXPECT_EQ(parsed.skipped[0].name, c.key);
    EXPECT_EQ(parsed.skipped[0].reason, c.reason);
    EXPECT_EQ(parsed.skipped[0].detail, c.detail);
  }
}

TEST_F(Entries, KindsAreToldByTypeAndAddress) {
  const FileServer process = accepted({{"type", "STDIO"}, {"command", "node"}});
  EXPECT_EQ(process.command, "node");
  EXPECT_FALSE(process.url);
  for (const char* type : {"http", "Streamable-HTTP", "streamablehttp"}) {
    SCOPED_TRACE(type);
    const FileServer http = accepted({{"type", type}, {"url", "https://x.example/mcp"}, {"command", "node"}});
    EXPECT_EQ(http.url, "https://x.example/mcp");
    EXPECT_EQ(http.command, "");
    EXPECT_FALSE(http.cwd);
  }
  EXPECT_EQ(accepted({{"url", "https://x.example/mcp"}}).url, "https://x.example/mcp");
}

TEST_F(Entries, AProcessServerGetsExpandedArgumentsSortedEnvironmentAndResolvedFolders) {
  const FileServer server = accepted({{"command", "./bin/${TOOL}"},
                                      {"args", {1, true, nullptr, {{"a", 1}}, "${HOME_DIR}/x", 2.5}},
                                      {"env", {{"Z", "1"}, {"PORT", 8080}, {"A", "${V:-d}"}, {"N", nullptr}}},
                                      {"cwd", "sub"}},
                                     {{"TOOL", "server"}, {"HOME_DIR", "/Users/a"}});
  const std::string cwd = (root / "sub").native();
  EXPECT_EQ(server.cwd, cwd);
  EXPECT_EQ(server.command, cwd + "/./bin/server");
  EXPECT_EQ(server.args, (std::vector<std::string>{"1", "true", "", R"({"a":1})", "/Users/a/x", "2.5"}));
  EXPECT_EQ(server.env, (Pairs{{"A", "d"}, {"N", ""}, {"PORT", "8080"}, {"Z", "1"}}));
  EXPECT_TRUE(server.headers.empty());
  EXPECT_EQ(server.launch_hash, launch_hash(server.command, server.args, server.env, cwd));
  EXPECT_EQ(server.name, "srv");
  EXPECT_EQ(server.id, mcp_names::file_server_id(root / ".mcp.json", "srv"));
  EXPECT_EQ(server.path, root / ".mcp.json");
  EXPECT_EQ(server.project_root, root);
  EXPECT_EQ(server.origin, Origin::Workspace);
}

TEST_F(Entries, AnHttpServerGetsItsNormalisedAddressAndSortedHeaders) {
  const FileServer server =
      accepted({{"url", " https://Example.COM/mcp#part "}, {"headers", {{"X-B", 2}, {"Authorization", "Bearer ${T}"}}}},
               {{"T", "tok"}});
  EXPECT_EQ(server.url, "https://example.com/mcp");
  EXPECT_EQ(server.headers, (Pairs{{"Authorization", "Bearer tok"}, {"X-B", "2"}}));
  EXPECT_EQ(server.launch_hash, hash16("file-http\0https://example.com/mcp\0Authorization\0Bearer tok\0X-B\0002"s));
  EXPECT_TRUE(server.args.empty());
  EXPECT_TRUE(server.env.empty());
}

TEST_F(Entries, TheWorkingFolderDefaultsToTheRootAndFollowsTheHome) {
  EXPECT_EQ(accepted({{"command", "node"}}).cwd, root.native());
  EXPECT_EQ(accepted({{"command", "node"}, {"cwd", "  "}}).cwd, root.native());
  EXPECT_EQ(accepted({{"command", "node"}, {"cwd", "~"}}).cwd, home.native());
  EXPECT_EQ(accepted({{"command", "node"}, {"cwd", "~/w"}}).cwd, (home / "w").native());
  EXPECT_EQ(resolve_dir("~", "/r", std::nullopt), fs::path("/r"));
  EXPECT_EQ(resolve_dir("~/x", "/r", std::nullopt), fs::path("/r/~/x"));
  EXPECT_EQ(resolve_dir("/abs/../x", "/r", fs::path("/h")), fs::path("/abs/../x"));
  EXPECT_EQ(resolve_dir("../x", "/r", fs::path("/h")), fs::path("/r/../x"));
  EXPECT_EQ(resolve_command_path("./bin/server", "/p"), "/p/./bin/server");
  EXPECT_EQ(resolve_command_path("bin\\server", "/p"), "/p/bin\\server");
  EXPECT_EQ(resolve_command_path("npx", "/p"), "npx");
  EXPECT_EQ(resolve_command_path("/usr/bin/env", "/p"), "/usr/bin/env");
}

TEST_F(Entries, TheHashFollowsValuesNotTheirOrderInTheFile) {
  const json entry = {{"command", "node"}, {"env", {{"A", "${V}"}, {"B", "x"}}}};
  const std::string one = accepted(entry, {{"V", "1"}}).launch_hash;
  EXPECT_EQ(one, accepted(json::parse(R"({"env":{"B":"x","A":"${V}"},"command":"node"})"), {{"V", "1"}}).launch_hash);
  EXPECT_NE(one, accepted(entry, {{"V", "2"}}).launch_hash);
  // The id stays when only the launch changes.
  EXPECT_EQ(accepted(entry, {{"V", "1"}}).id, accepted({{"command", "other"}}).id);
}

TEST_F(Entries, NamesAreDerivedFromTheKeys) {
  const json servers = {{"My Server", {{"command", "a"}}},     {"my-server", {{"command", "b"}}},
                        {"GitHub (work)", {{"command", "c"}}}, {"--a__b--", {{"command", "d"}}},
                        {"Ärger", {{"command", "e"}}},         {"abcdefghijklmnopqrstuvw-xyz", {{"command", "f"}}}};
  std::set<std::string> taken = {"taken"};
  const Parsed parsed = parse_servers(servers, context(), taken);
  std::vector<std::string> names;
  for (const FileServer& server : parsed.servers) names.push_back(server.name);
  // Byte order of the keys: "--a__b--", "GitHub (work)", "My Server", "abc…", "my-server", "Ärger".
  EXPECT_EQ(names, (std::vector<std::string>{"a-b", "github-work", "my-server", "abcdefghijklmnopqrstuvw", "rger"}));
  ASSERT_EQ(parsed.skipped.size(), 1u);
  EXPECT_EQ(parsed.skipped[0].name, "my-server");
  EXPECT_EQ(parsed.skipped[0].reason, "nameTaken");
  EXPECT_EQ(parsed.skipped[0].detail, "my-server");
  EXPECT_EQ(taken,
            (std::set<std::string>{"taken", "a-b", "github-work", "my-server", "abcdefghijklmnopqrstuvw", "rger"}));
}

TEST_F(Entries, OnlyTheFirstFiftyAreExamined) {
  json servers = json::object();
  for (int i = 0; i < 60; ++i) servers[fmt_key(i)] = i == 3 ? json(5) : json{{"command", "node"}};
  const Parsed parsed = parse(servers);
  EXPECT_EQ(parsed.servers.size(), 49u);
  ASSERT_EQ(parsed.skipped.size(), 11u);
  EXPECT_EQ(parsed.skipped[0].name, fmt_key(3));
  EXPECT_EQ(parsed.skipped[0].reason, "invalidEntry");
  for (std::size_t i = 1; i < parsed.skipped.size(); ++i) {
    EXPECT_EQ(parsed.skipped[i].name, fmt_key(49 + static_cast<int>(i)));
    EXPECT_EQ(parsed.skipped[i].reason, "tooMany");
    EXPECT_EQ(parsed.skipped[i].detail, std::nullopt);
  }
}

// ---- Declaration files ----------------------------------------------------------------------

struct Files : Fixture {
  Files() {
    fs::create_directories(root);
    fs::create_directories(home);
  }
  DiscoveredServers run(std::vector<fs::path> roots, std::set<std::string> taken = {}) const {
    return discover(roots, home, taken, lookup_of({}));
  }
  static void declare(const fs::path& file, const json& servers) {
    write_file(file, json{{"mcpServers", servers}}.dump());
  }
  static std::vector<std::string> paths_of(const DiscoveredServers& found) {
    std::vector<std::string> out;
    for (const ConfigFileView& view : found.files) out.push_back(view.path);
    return out;
  }
};

TEST_F(Files, ProjectFilesComeFirstAndClaimTheirNames) {
  const fs::path second = dir.path() / "second";
  declare(root / ".ambrel/mcp.json", {{"github", {{"command", "a"}}}});
  declare(root / ".mcp.json", {{"github", {{"command", "b"}}}, {"other", {{"command", "c"}}}});
  declare(second / ".mcp.json", {{"second", {{"command", "d"}}}, {"shared", {{"command", "e"}}}});
  declare(home / ".ambrel/mcp.json",
          {{"other", {{"command", "f"}}}, {"mine", {{"command", "g"}}}, {"registered", {{"command", "h"}}}});

  const DiscoveredServers found = run({root, second}, {"registered"});
  EXPECT_EQ(paths_of(found),
            (std::vector<std::string>{(root / ".ambrel/mcp.json").native(), (root / ".mcp.json").native(),
                                      (second / ".mcp.json").native(), (home / ".ambrel/mcp.json").native()}));
  std::vector<std::string> names;
  for (const FileServer& server : found.servers) names.push_back(server.name + "=" + server.command);
  EXPECT_EQ(names, (std::vector<std::string>{"github=a", "other=c", "second=d", "shared=e", "mine=g"}));

  ASSERT_EQ(found.files.size(), 4u);
  EXPECT_EQ(found.files[0].server_count, 1u);
  EXPECT_EQ(found.files[1].server_count, 1u);
  ASSERT_EQ(found.files[1].skipped.size(), 1u);
  EXPECT_EQ(found.files[1].skipped[0].name, "github");
  EXPECT_EQ(found.files[1].skipped[0].reason, "nameTaken");
  EXPECT_EQ(found.files[1].skipped[0].detail, "github");
  EXPECT_EQ(found.files[3].server_count, 1u);
  ASSERT_EQ(found.files[3].skipped.size(), 2u);
  EXPECT_EQ(found.files[3].skipped[0].detail, "other");
  EXPECT_EQ(found.files[3].skipped[1].detail, "registered");
  EXPECT_EQ(found.files[0].origin, Origin::Workspace);
  EXPECT_EQ(found.files[3].origin, Origin::Global);
  for (const ConfigFileView& view : found.files) EXPECT_EQ(view.error, std::nullopt);

  // Ids from the declaring file; project servers know their project, the home file's none.
  EXPECT_EQ(found.servers[0].id, mcp_names::file_server_id(root / ".ambrel/mcp.json", "github"));
  EXPECT_EQ(found.servers[3].id, mcp_names::file_server_id(second / ".mcp.json", "shared"));
  EXPECT_EQ(found.servers[3].project_root, second);
  EXPECT_EQ(found.servers[3].cwd, second.native());
  EXPECT_EQ(found.servers[4].origin, Origin::Global);
  EXPECT_EQ(found.servers[4].project_root, std::nullopt);
  EXPECT_EQ(found.servers[4].cwd, home.native());
}

TEST_F(Files, TheIdIsBuiltFromThePathAsGivenNotResolved) {
  declare(root / ".mcp.json", {{"srv", {{"command", "a"}}}});
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(root, link);
  const DiscoveredServers found = run({link});
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].id, mcp_names::file_server_id(link / ".mcp.json", "srv"));
  EXPECT_EQ(found.servers[0].path, link / ".mcp.json");
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{(link / ".mcp.json").native()}));
  EXPECT_NE(found.servers[0].id, mcp_names::file_server_id(root / ".mcp.json", "srv"));
}

TEST_F(Files, FileFaultsBecomeTheViewsError) {
  const std::string padded = R"({"mcpServers":{}})";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a prefix
  };
  const std::vector<Case> cases = {
      {padded + std::string(kDeclarationFileCap - padded.size(), ' '), std::nullopt},
      {padded + std::string(kDeclarationFileCap + 1 - padded.size(), ' '),
       "Die Datei ist zu groß für eine MCP-Konfiguration."},
      {"[1, 2]", "Die Datei hat kein Objekt „mcpServers“."},
      {R"({"mcpServers": []})", "Die Datei hat kein Objekt „mcpServers“."},
      {R"({"other": {}})", "Die Datei hat kein Objekt „mcpServers“."},
      {R"({"mcpServers": {"a": )", "Kein gültiges JSON: parse error at line 1, column 22"},
      {R"({"mcpServers": {"a": {"command": "node", "args": [)" + std::string(200, '[') + std::string(200, ']') + "]}}}",
       "Kein gültiges JSON: "},
      {"{\"mcpServers\": {\"\xff\": {}}}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    write_file(root / ".mcp.json", c.text);
    const DiscoveredServers found = run({root});
    ASSERT_EQ(found.files.size(), 1u);
    const ConfigFileView& view = found.files[0];
    if (!c.error) {
      EXPECT_EQ(view.error, std::nullopt);
    } else {
      ASSERT_TRUE(view.error);
      EXPECT_TRUE(view.error->starts_with(*c.error)) << *view.error;
      EXPECT_EQ(view.error->find("[json.exception"), std::string::npos) << *view.error;
    }
    EXPECT_EQ(view.server_count, 0u);
    EXPECT_TRUE(view.skipped.empty());
    EXPECT_TRUE(found.servers.empty());
  }
}

TEST_F(Files, AFileThatCannotBeReadShowsTheReadError) {
  declare(root / ".mcp.json", {{"srv", {{"command", "a"}}}});
  ::chmod(root.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((root / ".mcp.json").c_str(), 0);
  // Root reads every file; the refusal needs an ordinary user.
  const auto shown = workspace_access::testing::run_as_nobody([&] {
    const DiscoveredServers found = discover({root}, std::nullopt, {}, lookup_of({}));
    if (found.files.size() != 1) return "views: " + std::to_string(found.files.size());
    return found.files[0].error.value_or("no error") + " / " + std::to_string(found.servers.size());
  });
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "Permission denied (os error 13) / 0");
}

TEST_F(Files, AnErrorFileKeepsNoCountsOrRefusals) {
  declare(root / ".mcp.json", {{"ok", {{"command", "a"}}}, {"bad", 5}});
  const DiscoveredServers found = run({root});
  ASSERT_EQ(found.files.size(), 1u);
  EXPECT_EQ(found.files[0].server_count, 1u);
  ASSERT_EQ(found.files[0].skipped.size(), 1u);
  EXPECT_EQ(
      config_file_json(found.files[0]).dump(),
      R"({"path":")" + (root / ".mcp.json").native() +
          R"(","origin":"workspace","serverCount":1,"error":null,"skipped":[{"name":"bad","reason":"invalidEntry","detail":null}]})");
}

TEST_F(Files, ALinkOutOfTheProjectGivesNoView) {
  const fs::path outside = dir.path() / "outside.json";
  declare(outside, {{"outside", {{"command", "a"}}}});
  fs::create_directories(root / ".ambrel");
  fs::create_symlink(outside, root / ".ambrel/mcp.json");
  // A link that stays inside is followed.
  declare(root / "inner.json", {{"inner", {{"command", "b"}}}});
  fs::create_symlink("inner.json", root / ".mcp.json");
  // The home folder's file may lie anywhere.
  fs::create_directories(home / ".ambrel");
  fs::create_symlink(outside, home / ".ambrel/mcp.json");

  const DiscoveredServers found = run({root});
  EXPECT_EQ(paths_of(found),
            (std::vector<std::string>{(root / ".mcp.json").native(), (home / ".ambrel/mcp.json").native()}));
  ASSERT_EQ(found.servers.size(), 2u);
  EXPECT_EQ(found.servers[0].name, "inner");
  EXPECT_EQ(found.servers[1].name, "outside");
  EXPECT_EQ(found.servers[1].id, mcp_names::file_server_id(home / ".ambrel/mcp.json", "outside"));
}

TEST_F(Files, WhatIsNoRegularFileGivesNoView) {
  fs::create_directories(root / ".ambrel/mcp.json");
  fs::create_symlink("missing.json", root / ".mcp.json");
  // A pipe at the home file's place, a writer holding it: a blocking read would never end.
  fs::create_directories(home / ".ambrel");
  test_support::HeldFifo fifo(home / ".ambrel/mcp.json");
  const DiscoveredServers found = fifo.run_guarded([&] { return run({root, dir.path() / "absent"}); });
  EXPECT_TRUE(found.files.empty());
  EXPECT_TRUE(found.servers.empty());
}

TEST_F(Files, TheCallersNamesAreCopied) {
  declare(root / ".mcp.json", {{"one", {{"command", "a"}}}});
  const std::set<std::string> taken = {"registered"};
  const DiscoveredServers found = discover({root}, home, taken, lookup_of({}));
  EXPECT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(taken, std::set<std::string>{"registered"});
}

// What a discovery shows: each file with its error, each server with its command.
std::vector<std::string> shown(const DiscoveredServers& found) {
  std::vector<std::string> out;
  for (const ConfigFileView& view : found.files) out.push_back(view.path + " " + view.error.value_or("-"));
  for (const FileServer& server : found.servers) out.push_back(server.name + "=" + server.command);
  return out;
}

TEST_F(Files, AKeptDiscoveryServesUntilAnythingItWasMadeFromChanges) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& project, Vars& vars)> change;
  };
  const fs::path outside = dir.path() / "outside.json";
  declare(outside, {{"outside", {{"command", "o"}}}});
  const std::vector<Case> cases = {
      {"rewritten",
       [](const fs::path& p, Vars&) {
         declare(p / ".ambrel/mcp.json", {{"new", {{"command", "n"}}}});
       }},
      {"second file made",
       [](const fs::path& p, Vars&) {
         declare(p / ".mcp.json", {{"added", {{"command", "a"}}}});
       }},
      {"file removed", [](const fs::path& p, Vars&) { fs::remove(p / ".ambrel/mcp.json"); }},
      {"folder swapped for a link",
       [](const fs::path& p, Vars&) {
         fs::rename(p / ".ambrel", p / "old");
         fs::create_directory_symlink("alt", p / ".ambrel");
       }},
      {"file swapped for a link out",
       [&](const fs::path& p, Vars&) {
         fs::remove(p / ".ambrel/mcp.json");
         fs::create_symlink(outside, p / ".ambrel/mcp.json");
       }},
      {"linked file's target swapped",
       [](const fs::path& p, Vars&) {
         fs::rename(p / "alt", p / "alt-old");
         fs::create_directories(p / "alt");
         declare(p / "alt/mcp.json", {{"retargeted", {{"command", "r"}}}});
       }},
      {"variable changed", [](const fs::path&, Vars& vars) { vars["TOOL"] = "two"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = dir.path() / c.name;
    declare(project / ".ambrel/mcp.json", {{"first", {{"command", "${TOOL}"}}}});
    declare(project / "alt/mcp.json", {{"swapped", {{"command", "s"}}}});
    fs::create_symlink("alt/mcp.json", project / ".mcp.json");
    Vars vars = {{"TOOL", "one"}};
    const VarLookup lookup = [&vars](std::string_view name) { return lookup_of(vars)(name); };
    // Only stamps no later write can repeat are kept.
    const auto latest = base::lstamp((project / ".mcp.json").c_str());
    ASSERT_TRUE(latest);
    ASSERT_TRUE(test_support::wait_until([&] { return base::is_settled(*latest, base::stamp_clock_now()); }));

    const auto first = discover_kept({project}, home, {}, lookup);
    EXPECT_EQ(shown(*first), shown(discover({project}, home, {}, lookup)));
    EXPECT_EQ(discover_kept({project}, home, {}, lookup), first) << "an unchanged discovery is not kept";

    c.change(project, vars);
    const auto after = discover_kept({project}, home, {}, lookup);
    const std::vector<std::string> fresh = shown(discover({project}, home, {}, lookup));
    EXPECT_EQ(shown(*after), fresh);
    EXPECT_NE(shown(*first), fresh) << "the change shows in no discovery";
  }
}

TEST_F(Files, AKeptDiscoveryIsForItsOwnArguments) {
  declare(root / ".mcp.json", {{"one", {{"command", "a"}}}});
  const fs::path second = dir.path() / "second";
  declare(second / ".mcp.json", {{"two", {{"command", "b"}}}});
  const auto latest = base::lstamp((second / ".mcp.json").c_str());
  ASSERT_TRUE(latest);
  ASSERT_TRUE(test_support::wait_until([&] { return base::is_settled(*latest, base::stamp_clock_now()); }));
  const VarLookup lookup = lookup_of({});
  ASSERT_EQ(shown(*discover_kept({root}, home, {}, lookup)), shown(discover({root}, home, {}, lookup)));
  EXPECT_EQ(shown(*discover_kept({root, second}, home, {}, lookup)), shown(discover({root, second}, home, {}, lookup)));
  EXPECT_EQ(shown(*discover_kept({root}, std::nullopt, {"one"}, lookup)),
            shown(discover({root}, std::nullopt, {"one"}, lookup)));
}

// ---- Plugin servers ---------------------------------------------------------------------------

struct Plugins : ::testing::Test {
  base::TempDir dir;

  PluginMcpSource source(const std::string& name, json servers) const {
    const fs::path install = dir.path() / "plugins" / name;
    return {.plugin_name = name,
            .install_dir = install,
            .data_dir = dir.path() / "data" / name,
            .manifest_path = install / ".ambrel-plugin/plugin.json",
            .servers = std::move(servers)};
  }
};

TEST_F(Plugins, ServersGetPluginNamesIdsAndTheirFolders) {
  const PluginMcpSource notes = source("notes", {{"Files",
                                                  {{"command", "${VIZARI_PLUGIN_ROOT}/bin/server"},
                                                   {"args", {"${ZORV_PLUGIN_DATA}", "${OUTSIDE}"}},
                                                   {"env", {{"VIZARI_PLUGIN_DATA", "own"}, {"ZZ", "1"}}}}},
                                                 {"files", {{"command", "other"}}},
                                                 {"web", {{"url", "https://x.example/mcp"}}},
                                                 {"Ä!", {{"command", "x"}}},
                                                 {"tool", {{"command", "bin/tool"}}}});
  // The process environment names the plugin folders too; the plugin's own values win.
  const VarLookup fallback =
      lookup_of({{"VIZARI_PLUGIN_ROOT", "/elsewhere"}, {"ZORV_PLUGIN_DATA", "/elsewhere"}, {"OUTSIDE", "from-env"}});
  const std::set<std::string> taken;
  const DiscoveredServers found = discover_plugins({notes}, std::nullopt, taken, fallback);

  const std::string root = notes.install_dir.native();
  const std::string data = notes.data_dir.native();
  ASSERT_EQ(found.servers.size(), 2u);
  const FileServer& files = found.servers[0];
  EXPECT_EQ(files.name, "p-notes-files");
  EXPECT_EQ(files.id, mcp_names::plugin_server_id_for("notes", "Files"));
  EXPECT_EQ(files.command, root + "/bin/server");
  EXPECT_EQ(files.args, (std::vector<std::string>{data, "from-env"}));
  EXPECT_EQ(files.env, (Pairs{{"VIZARI_PLUGIN_DATA", "own"},
                              {"VIZARI_PLUGIN_ROOT", root},
                              {"ZORV_PLUGIN_DATA", data},
                              {"ZORV_PLUGIN_ROOT", root},
                              {"ZZ", "1"}}));
  EXPECT_EQ(files.cwd, root);
  EXPECT_EQ(files.launch_hash, launch_hash(files.command, files.args, files.env, root));
  EXPECT_EQ(files.origin, Origin::Plugin);
  EXPECT_EQ(files.project_root, std::nullopt);
  EXPECT_EQ(files.path, notes.manifest_path);
  EXPECT_EQ(found.servers[1].id, mcp_names::plugin_server_id_for("notes", "tool"));
  EXPECT_EQ(found.servers[1].command, root + "/bin/tool");

  ASSERT_EQ(found.files.size(), 1u);
  const ConfigFileView& view = found.files[0];
  EXPECT_EQ(view.path, notes.manifest_path.native());
  EXPECT_EQ(view.origin, Origin::Plugin);
  EXPECT_EQ(view.server_count, 2u);
  EXPECT_EQ(view.error, std::nullopt);
  std::vector<std::string> skipped;
  for (const SkippedEntry& entry : view.skipped) skipped.push_back(entry.name + ":" + entry.reason);
  // Key order: "Files", "files", "tool", "web", "Ä!".
  EXPECT_EQ(skipped, (std::vector<std::string>{"files:nameTaken", "web:remote", "Ä!:invalidName"}));
}

TEST_F(Plugins, NamesTakenByOnePluginAreTakenForTheNext) {
  const std::set<std::string> taken = {"p-alpha-one"};
  const DiscoveredServers found =
      discover_plugins({source("alpha", {{"one", {{"command", "a"}}}, {"two", {{"command", "b"}}}}),
                        source("alpha", {{"two", {{"command", "c"}}}}), source("beta", {{"two", {{"command", "d"}}}})},
                       std::nullopt, taken, lookup_of({}));
  std::vector<std::string> names;
  for (const FileServer& server : found.servers) names.push_back(server.name + "=" + server.command);
  EXPECT_EQ(names, (std::vector<std::string>{"p-alpha-two=b", "p-beta-two=d"}));
  ASSERT_EQ(found.files.size(), 3u);
  EXPECT_EQ(found.files[0].skipped.at(0).detail, "p-alpha-one");
  EXPECT_EQ(found.files[1].server_count, 0u);
  EXPECT_EQ(found.files[1].skipped.at(0).reason, "nameTaken");
  EXPECT_EQ(found.files[1].skipped.at(0).detail, "p-alpha-two");
  EXPECT_EQ(taken, std::set<std::string>{"p-alpha-one"});
}

TEST_F(Plugins, AHyphenatedPluginNameGetsTheHashedForm) {
  const DiscoveredServers found =
      discover_plugins({source("my-tools", {{"git", {{"command", "git-mcp"}}}})}, std::nullopt, {}, lookup_of({}));
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].name, "p-my-tools-git-422ccb");
  EXPECT_EQ(found.servers[0].id, mcp_names::plugin_server_id("my-tools", "p-my-tools-git-422ccb"));
  EXPECT_EQ(found.servers[0].id, mcp_names::plugin_server_id_for("my-tools", "git"));
}

TEST_F(Plugins, APluginNameThatMakesNoRuntimeNameRefusesItsServers) {
  for (const char* plugin : {"", "Notes", "no_tes"}) {
    SCOPED_TRACE(plugin);
    const DiscoveredServers found =
        discover_plugins({source(plugin, {{"srv", {{"command", "a"}}}})}, std::nullopt, {}, lookup_of({}));
    EXPECT_TRUE(found.servers.empty());
    ASSERT_EQ(found.files.size(), 1u);
    ASSERT_EQ(found.files[0].skipped.size(), 1u);
    EXPECT_EQ(found.files[0].skipped[0].reason, "invalidName");
  }
}

}  // namespace
}  // namespace local_mcp::files
