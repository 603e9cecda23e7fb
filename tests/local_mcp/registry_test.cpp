/*
 * Checks how the list of local MCP servers is stored on disk, read back and interpreted. A
 * StoredConfig goes out through config_text and write_config_at and comes back through
 * read_config_at, as a configuration with defaults filled in or as an error text compared letter
 * by letter. Around that round trip sit the rules for single records: launch hashes, approval of
 * declared servers, valid names and lookup by id. Tests that touch files work in a temporary
 * folder of their own, so they share none.
 */
#include "local_mcp/internal/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "support/fake_backend.h"
#include "support/files.h"

namespace local_mcp {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Prefix for a file that was read but could not be parsed. Failures of the reading itself come
// without it.
constexpr std::string_view kDamaged = "Die Konfiguration der lokalen MCP-Server ist beschädigt: ";

ServerConfig stdio_server() {
  ServerConfig c;
  c.id = "srv_0123456789abcdef";
  c.name = "files";
  c.command = "npx";
  return c;
}

ServerConfig http_server() {
  ServerConfig c;
  c.id = "srv_fedcba9876543210";
  c.name = "remote";
  c.command = "";
  c.url = "https://mcp.example.com/mcp";
  return c;
}

// directory_iterator gives no defined order, so the names are sorted before they are compared with
// a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(RegistryTest, WritesAStdioAndAnHttpServerByteForByte) {
  base::TempDir dir;
  const fs::path file = dir.path() / "local-mcp-servers.json";
  StoredConfig config;
  config.servers = {stdio_server(), http_server()};
  ASSERT_TRUE(write_config_at(file, config));
  // The text is fixed down to key order, two-space indentation and the absent final newline. Unset
  // values differ: cwd and cachedConfigHash appear as null, while url and headerKeys are left out,
  // so the first record ends at cachedConfigHash.
  EXPECT_EQ(read_file(file), R"({
  "servers": [
    {
      "id": "srv_0123456789abcdef",
      "name": "files",
      "command": "npx",
      "args": [],
      "envKeys": [],
      "cwd": null,
      "timeoutMs": 60000,
      "enabled": true,
      "autoStart": false,
      "disabledTools": [],
      "cachedTools": [],
      "cachedConfigHash": null
    },
    {
      "id": "srv_fedcba9876543210",
      "name": "remote",
      "command": "",
      "args": [],
      "envKeys": [],
      "cwd": null,
      "timeoutMs": 60000,
      "enabled": true,
      "autoStart": false,
      "disabledTools": [],
      "cachedTools": [],
      "cachedConfigHash": null,
      "url": "https://mcp.example.com/mcp"
    }
  ],
  "fileServers": []
})");
  EXPECT_EQ(mode_of(file), 0600u);
  // The temporary sibling is gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"local-mcp-servers.json"});
}

TEST(RegistryTest, WritesEveryFieldInItsPlace) {
  StoredConfig config;
  ServerConfig s = http_server();
  s.header_keys = {"Authorization"};
  s.cwd = "/w";
  s.timeout_ms = 1000;
  s.enabled = false;
  s.auto_start = true;
  s.disabled_tools = {"rm"};
  // The members go by position: name, exposed name, description, schema, readOnly, alwaysLoad.
  // json::object() is written as {}, where a default-constructed json would be written as null.
  s.cached_tools = {McpTool{"get", "mcp__remote__get", "Gets.", nlohmann::json::object(), true, false}};
  s.cached_config_hash = "0011223344556677";
  config.servers = {s};
  config.file_servers = {FileServerState{.id = "file_ab", .approved_hash = "8ece461fad631926"}};
  EXPECT_EQ(config_text(config), R"({
  "servers": [
    {
      "id": "srv_fedcba9876543210",
      "name": "remote",
      "command": "",
      "args": [],
      "envKeys": [],
      "cwd": "/w",
      "timeoutMs": 1000,
      "enabled": false,
      "autoStart": true,
      "disabledTools": [
        "rm"
      ],
      "cachedTools": [
        {
          "name": "get",
          "exposedName": "mcp__remote__get",
          "description": "Gets.",
          "inputSchema": {},
          "readOnly": true,
          "alwaysLoad": false
        }
      ],
      "cachedConfigHash": "0011223344556677",
      "url": "https://mcp.example.com/mcp",
      "headerKeys": [
        "Authorization"
      ]
    }
  ],
  "fileServers": [
    {
      "id": "file_ab",
      "approvedHash": "8ece461fad631926",
      "enabled": true,
      "autoStart": false,
      "disabledTools": [],
      "cachedTools": [],
      "cachedConfigHash": null
    }
  ]
})");
}

TEST(RegistryTest, ReadsBackWhatItWrote) {
  base::TempDir dir;
  const fs::path file = dir.path() / "r.json";
  StoredConfig config;
  ServerConfig s = stdio_server();
  // An empty argument is still an argument; losing it would start the command with one fewer.
  s.args = {"-y", ""};
  s.env_keys = {"API_KEY"};
  s.cached_tools = {
      McpTool{"t", "mcp__files__t", "", nlohmann::json::parse(R"({"type":"object","x":[1,null]})"), false, true}};
  config.servers = {s, http_server()};
  config.file_servers = {FileServerState{.id = "file_1", .enabled = false, .auto_start = true}};
  ASSERT_TRUE(write_config_at(file, config));
  auto back = read_config_at(file);
  ASSERT_TRUE(back) << back.error();
  // Comparing the texts covers all that is written. The checks below look at parsed members
  // directly, because a field that config_text left out would be absent on both sides here.
  EXPECT_EQ(config_text(*back), config_text(config));
  ASSERT_EQ(back->servers.size(), 2u);
  EXPECT_EQ(back->servers[0].args, s.args);
  EXPECT_EQ(back->servers[0].cached_tools, s.cached_tools);
  EXPECT_EQ(back->servers[1].url, http_server().url);
  EXPECT_FALSE(back->file_servers.at(0).enabled);
}

// Each edit gives the file a text of the same length, behind the back of the reader that has
// just parsed the old one.
TEST(RegistryTest, AnEditBehindTheReadersBackIsReadAnew) {
  using Edit = void (*)(const fs::path& file, const std::string& text);
  struct Case {
    const char* how;
    Edit edit;
  };
  const Case cases[] = {
      {"truncated and written", [](const fs::path& file, const std::string& text) { write_file(file, text); }},
      {"overwritten in place, its modification time put back",
       [](const fs::path& file, const std::string& text) {
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Without O_TRUNC the old bytes are fully replaced only because the new text is never
         // shorter: 59 bytes go over the 59 of the previous name, or over the 16 of the bad text
         // that the case before left behind.
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         const timespec times[2] = {before.st_atim, before.st_mtim};
         // Inode and modification time now match the old state, and so does the size when one name
         // replaces another. Only the content and the status-change time differ, and futimens
         // cannot set the latter to a chosen value.
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
      {"replaced by rename",
       [](const fs::path& file, const std::string& text) {
         write_file(file.string() + ".new", text);
         fs::rename(file.string() + ".new", file);
       }},
      {"replaced by our own writer",
       [](const fs::path& file, const std::string& text) { ASSERT_TRUE(write_private_file(file, text)); }},
  };
  base::TempDir dir;
  const fs::path file = dir.path() / "local-mcp-servers.json";
  const auto text_named = [](char name) {
    // Doubled braces are fmt's escape for a single one. A one-letter name keeps the text at 59
    // bytes.
    return fmt::format(R"({{"servers": [{{"id": "srv_1", "name": "{}", "command": "x"}}]}})", name);
  };
  // The order of the cases matters: the file does not exist at first and the truncating write
  // creates it, while the in-place case calls stat and opens without O_CREAT, so it needs a file
  // already there.
  for (const Case& c : cases) {
    for (char name : {'a', 'b', 'c'}) {
      c.edit(file, text_named(name));
      // No edit lies between the two reads, so the second could be answered from what the first
      // one parsed. It must still give the name in the file and not the "changed" written into the
      // first result.
      for (int read = 0; read < 2; ++read) {
        auto config = read_config_at(file);
        ASSERT_TRUE(config) << c.how << ": " << config.error();
        ASSERT_EQ(config->servers.size(), 1u) << c.how;
        EXPECT_EQ(config->servers[0].name, std::string(1, name)) << c.how;
        // What a caller does with its copy stays its own.
        config->servers[0].name = "changed";
      }
    }
    // A text gone bad after a good one fails again.
    write_file(file, "{\"servers\": [x]}");
    EXPECT_FALSE(read_config_at(file)) << c.how;
  }
  // Nothing read earlier may outlive the file: once it is removed, the registry is empty.
  fs::remove(file);
  auto gone = read_config_at(file);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->servers.empty());
}

TEST(RegistryTest, AMissingFileIsAnEmptyRegistry) {
  base::TempDir dir;
  auto config = read_config_at(dir.path() / "none.json");
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->servers.empty());
  EXPECT_TRUE(config->file_servers.empty());
}

TEST(RegistryTest, FillsWhatARecordLeavesOut) {
  base::TempDir dir;
  const fs::path file = dir.path() / "r.json";
  // The unknown keys future and other are passed over, and a null url counts as unset. The tools
  // come as an object, as an array of four elements and as a full array of six.
  write_file(file, R"({"servers": [{"id": "srv_1", "name": "a", "command": "x", "future": {"a": 1},
    "url": null, "cachedTools": [{"name": "t", "exposedName": "mcp__a__t", "inputSchema": null},
                                  ["u", "mcp__a__u", "U.", {"type": "object"}],
                                  ["v", "mcp__a__v", "", 1, true, true]]}], "other": 5})");
  auto config = read_config_at(file);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->servers.size(), 1u);
  const ServerConfig& s = config->servers[0];
  EXPECT_EQ(s.timeout_ms, 60000u);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.auto_start);
  EXPECT_TRUE(s.args.empty());
  EXPECT_FALSE(s.cwd);
  EXPECT_FALSE(s.url);
  EXPECT_TRUE(config->file_servers.empty());
  ASSERT_EQ(s.cached_tools.size(), 3u);
  // A null schema is kept as JSON null; only a missing inputSchema key is a fault. The outer
  // parentheses stop the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(s.cached_tools[0], (McpTool{"t", "mcp__a__t", "", nullptr, false, false}));
  EXPECT_EQ(s.cached_tools[1], (McpTool{"u", "mcp__a__u", "U.", {{"type", "object"}}, false, false}));
  // The schema's type is not checked: the number 1 is kept as it is.
  EXPECT_EQ(s.cached_tools[2], (McpTool{"v", "mcp__a__v", "", 1, true, true}));

  write_file(file, R"({"fileServers": [{"id": "file_x"}]})");
  config = read_config_at(file);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->servers.empty());
  ASSERT_EQ(config->file_servers.size(), 1u);
  const FileServerState& f = config->file_servers[0];
  EXPECT_FALSE(f.approved_hash);
  EXPECT_TRUE(f.enabled);
  EXPECT_FALSE(f.auto_start);
  EXPECT_FALSE(f.cached_config_hash);
}

TEST(RegistryTest, ADamagedFileFailsNamingLineAndColumnAndStaysAsItIs) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns count from 1. A wrong value or a duplicate key is reported at its first character, so
  // the null timeoutMs gives column 68. A missing field is noticed when the object closes and is
  // reported at the brace: four spaces plus a record of 28 characters give column 32. Input that
  // ends early is reported one past its end, so the 13 characters of the open array give column
  // 14.
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"{\"servers\": [", "unexpected end of input at line 1 column 14"},
      {"{\"servers\": []} x", "trailing characters at line 1 column 17"},
      {"{\n  \"servers\": [\n    {\"id\": \"srv_1\", \"name\": \"a\"}\n  ]\n}",
       "missing field `command` at line 3 column 32"},
      {"{\"servers\": [{\"id\": \"srv_1\", \"name\": \"a\", \"command\": \"x\",\n \"name\": \"b\"}]}",
       "duplicate field `name` at line 2 column 2"},
      {"{\"servers\": [], \"servers\": []}", "duplicate field `servers` at line 1 column 17"},
      {"{\"servers\": [{\"id\": 5, \"name\": \"a\", \"command\": \"x\"}]}",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"{\"servers\": [{\"id\": \"s\", \"name\": \"a\", \"command\": \"x\", \"timeoutMs\": null}]}",
       "invalid type: null, expected u64 at line 1 column 68"},
      {"{\"servers\": [{\"id\": \"s\", \"name\": \"a\", \"command\": \"x\", \"timeoutMs\": -1}]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {"{\"servers\": {}}", "invalid type: map, expected a sequence at line 1 column 13"},
      {"[]", "invalid type: sequence, expected struct StoredConfig at line 1 column 1"},
      {"{\"fileServers\": [{\"enabled\": true}]}", "missing field `id` at line 1 column 34"},
      {"{\"servers\": [{\"id\": \"s\", \"name\": \"a\", \"command\": \"x\",\n"
       "  \"cachedTools\": [{\"name\": \"t\", \"exposedName\": \"e\"}]}]}",
       "missing field `inputSchema` at line 2 column 51"},
      {"{\"servers\": [{\"id\": \"s\", \"name\": \"a\", \"command\": \"x\", \"cachedTools\": [[\"t\", \"e\", \"\"]]}]}",
       "invalid length 3, expected struct McpTool with 6 elements at line 1 column 71"},
  };
  base::TempDir dir;
  const fs::path file = dir.path() / "local-mcp-servers.json";
  for (const Case& c : cases) {
    write_file(file, c.text);
    auto config = read_config_at(file);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error(), std::string(kDamaged) + c.fault) << c.text;
    // Reading must not repair, replace or empty a damaged file; its text stays available for
    // mending by hand.
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(RegistryTest, ATextThatIsNoUtf8OrNoFileFailsWithTheReadError) {
  base::TempDir dir;
  // The byte 0xff never occurs in UTF-8. It is no JSON value either, so the message shows that the
  // encoding is checked before the text is parsed.
  write_file(dir.path() / "r.json", "{\"servers\": [\xff]}");
  auto config = read_config_at(dir.path() / "r.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "stream did not contain valid UTF-8");
  fs::create_directory(dir.path() / "d.json");
  config = read_config_at(dir.path() / "d.json");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "Is a directory (os error 21)");
}

TEST(RegistryTest, TheCachedToolReaderTakesBothForms) {
  auto tool = tool_from_stored(R"({"exposedName": "e", "name": "n", "inputSchema": {"type": "object"}})");
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(*tool, (McpTool{"n", "e", "", {{"type", "object"}}, false, false}));
  tool = tool_from_stored(R"(["n", "e", "d", {}, false, true])");
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(*tool, (McpTool{"n", "e", "d", nlohmann::json::object(), false, true}));

  // Columns count within the text of the single tool. An array holds at most six elements, and a
  // wrong length is reported at its opening bracket. The string "true" is not converted to a
  // boolean.
  const std::pair<std::string, std::string> faults[] = {
      {R"({"name": "n", "inputSchema": {}})", "missing field `exposedName` at line 1 column 32"},
      {R"({"name": "n", "exposedName": "e", "inputSchema": {}, "readOnly": "true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 66"},
      {R"({"name": "n", "name": "m", "exposedName": "e", "inputSchema": {}})",
       "duplicate field `name` at line 1 column 15"},
      {R"(["n", "e", "d", {}, false, true, 7])",
       "invalid length 7, expected fewer elements in array at line 1 column 1"},
      {R"("n")", "invalid type: string \"n\", expected struct McpTool at line 1 column 1"},
  };
  for (const auto& [text, fault] : faults) {
    tool = tool_from_stored(text);
    ASSERT_FALSE(tool) << text;
    EXPECT_EQ(tool.error(), fault);
  }
}

TEST(RegistryTest, LaunchHashesOfAppManagedServers) {
  ServerConfig abc;
  abc.command = "abc";
  // A literal pins the result: a changed calculation shows up here even when it still agrees with
  // itself.
  EXPECT_EQ(launch_hash_of(abc), "8ece461fad631926");

  ServerConfig npx;
  npx.command = "npx";
  npx.args = {"-y", "server"};
  npx.env_keys = {"B", "A"};
  EXPECT_EQ(launch_hash_of(npx), "ca7da34644d9c61d");
  ServerConfig reordered = npx;
  reordered.env_keys = {"A", "B"};
  EXPECT_EQ(launch_hash_of(reordered), launch_hash_of(npx));
  // What is not launched does not count.
  ServerConfig other = npx;
  other.name = "other";
  other.timeout_ms = 1000;
  other.enabled = false;
  other.disabled_tools = {"x"};
  EXPECT_EQ(launch_hash_of(other), launch_hash_of(npx));

  ServerConfig empty_arg = npx;
  empty_arg.args.push_back("");
  EXPECT_NE(launch_hash_of(empty_arg), launch_hash_of(npx));
  ServerConfig cwd = npx;
  cwd.cwd = "/w";
  EXPECT_NE(launch_hash_of(cwd), launch_hash_of(npx));
  // An argument's bytes and an environment name's are kept apart by their separators.
  ServerConfig moved = npx;
  moved.args = {"-y", "serverB"};
  moved.env_keys = {"A"};
  EXPECT_NE(launch_hash_of(moved), launch_hash_of(npx));

  ServerConfig http = http_server();
  const std::string http_hash = launch_hash_of(http);
  EXPECT_EQ(http_hash.size(), 16u);
  // The blank command stays from here on, so the later comparisons with with_headers vary one
  // thing each: first the order of the headers, then the url.
  http.command = " ";
  http.header_keys = {"B", "A"};
  const std::string with_headers = launch_hash_of(http);
  EXPECT_NE(with_headers, http_hash);
  http.header_keys = {"A", "B"};
  EXPECT_EQ(launch_hash_of(http), with_headers);
  http.url = "https://mcp.example.com/other";
  EXPECT_NE(launch_hash_of(http), with_headers);
}

// A server declared in a file rather than set up in the app. Its launch_hash is one repeated
// letter, so a test can tell a hash taken from the declaration from a computed one. The order Z, A
// and a cwd other than project_root would reveal sorting or a mix-up of the two folders.
files::FileServer declared(files::Origin origin) {
  files::FileServer f;
  f.id = "file_0011223344556677";
  f.name = "docs";
  f.path = "/p/.mcp.json";
  f.command = "node";
  f.args = {"s.js"};
  f.env = {{"Z", "1"}, {"A", "2"}};
  f.headers = {{"X-Key", "v"}};
  f.launch_hash = "aaaaaaaaaaaaaaaa";
  f.project_root = "/p";
  f.cwd = "/p/sub";
  f.origin = origin;
  return f;
}

TEST(RegistryTest, ADeclaredServerTakesItsStoredState) {
  const files::FileServer f = declared(files::Origin::Workspace);
  ServerConfig c = file_server_config(f, nullptr);
  EXPECT_EQ(c.id, f.id);
  EXPECT_EQ(c.env_keys, (std::vector<std::string>{"Z", "A"}));
  EXPECT_EQ(c.header_keys, std::vector<std::string>{"X-Key"});
  EXPECT_EQ(c.cwd, f.cwd);
  EXPECT_EQ(c.timeout_ms, 60000u);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.approval, Approval::Pending);
  ASSERT_TRUE(c.source);
  EXPECT_EQ(c.source->env, f.env);
  EXPECT_EQ(c.source->project_root, f.project_root);
  EXPECT_EQ(launch_hash_of(c), "aaaaaaaaaaaaaaaa");

  // Approval compares the stored hash with the launch_hash of the declaration: equal gives
  // Approved, different gives Changed, and unset gives Pending, the same as having no stored state
  // at all.
  FileServerState state{.id = f.id, .approved_hash = "aaaaaaaaaaaaaaaa", .enabled = false, .disabled_tools = {"x"}};
  c = file_server_config(f, &state);
  EXPECT_EQ(c.approval, Approval::Approved);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.disabled_tools, std::vector<std::string>{"x"});
  state.approved_hash = "bbbbbbbbbbbbbbbb";
  EXPECT_EQ(file_server_config(f, &state).approval, Approval::Changed);
  state.approved_hash.reset();
  EXPECT_EQ(file_server_config(f, &state).approval, Approval::Pending);
  // A plugin's server is approved with its plugin.
  EXPECT_EQ(file_server_config(declared(files::Origin::Plugin), nullptr).approval, Approval::Approved);
}

TEST(RegistryTest, TheStoredStateOfADeclaredServerIsFoundOrAdded) {
  StoredConfig config;
  // The reference leads into config, so the write changes the stored entry. It is not used after
  // the next call, which adds to the same list.
  FileServerState& added = config.file_state_mut("file_a");
  added.enabled = false;
  config.file_state_mut("file_b");
  // A known id finds its entry and neither resets nor doubles it, hence two entries after three
  // calls.
  EXPECT_FALSE(config.file_state_mut("file_a").enabled);
  ASSERT_EQ(config.file_servers.size(), 2u);
  const FileServerState& b = config.file_servers[1];
  EXPECT_EQ(b.id, "file_b");
  EXPECT_TRUE(b.enabled);
  EXPECT_FALSE(b.auto_start);
  EXPECT_FALSE(b.approved_hash);
}

TEST(RegistryTest, ServerNames) {
  // The longest name here has 24 characters, the most that is accepted.
  for (std::string_view name : {"p", "zorv", "a", "my-server-2", "0x", "abcdefghijklmnopqrstuvwx"})
    EXPECT_TRUE(is_valid_server_name(name)) << name;
  // p- and zorv- are refused as beginnings, although p and zorv alone are valid. The rest fail on
  // emptiness, a leading hyphen, a capital, a space, an underscore, a 25th character or a letter
  // outside ASCII.
  for (std::string_view name : {"", "p-x", "zorv-x", "-x", "Server", "a b", "a_b", "abcdefghijklmnopqrstuvwxy", "ä"})
    EXPECT_FALSE(is_valid_server_name(name)) << name;
}

TEST(RegistryTest, EnvironmentNames) {
  const std::string longest(128, 'A');
  for (std::string_view name : {std::string_view("_FOO"), std::string_view("foo1"), std::string_view(longest)})
    EXPECT_TRUE(is_valid_env_key(name)) << name;
  const std::string too_long(129, 'A');
  for (std::string_view name : {std::string_view(""), std::string_view("1FOO"), std::string_view("FOO-BAR"),
                                std::string_view(too_long), std::string_view("A B"), std::string_view("Ä")})
    EXPECT_FALSE(is_valid_env_key(name)) << name;

  // Letter case does not matter. DYLD_ and LD_ match as prefixes, even a bare LD_. Variables such
  // as LD_PRELOAD and NODE_OPTIONS can make a process load additional code at its start.
  for (std::string_view name : {"dyld_insert_libraries", "DYLD_X", "node_options", "NODE_OPTIONS", "Bash_Env",
                                "LD_PRELOAD", "ld_library_path", "LD_AUDIT", "LD_BIND_NOW", "LD_"})
    EXPECT_TRUE(is_dangerous_env_key(name)) << name;
  // LDFLAGS lacks the underscore, OLD_PWD and XLD_PRELOAD hold LD_ only further in, and
  // NODE_OPTIONS_X shows that this name is matched as a whole.
  for (std::string_view name : {"", "PATH", "LDFLAGS", "OLD_PWD", "NODE_OPTIONS_X", "XLD_PRELOAD", "BASH"})
    EXPECT_FALSE(is_dangerous_env_key(name)) << name;
}

TEST(RegistryTest, TheProcessEnvironmentCountsOnlyAsText) {
  ::setenv("AMBREL_REGISTRY_TEST_VALUE", "a=b", 1);
  EXPECT_EQ(lookup_env("AMBREL_REGISTRY_TEST_VALUE"), "a=b");
  ::setenv("AMBREL_REGISTRY_TEST_VALUE", "\xff", 1);
  EXPECT_FALSE(lookup_env("AMBREL_REGISTRY_TEST_VALUE"));
  ::unsetenv("AMBREL_REGISTRY_TEST_VALUE");
  EXPECT_FALSE(lookup_env("AMBREL_REGISTRY_TEST_VALUE"));
}

TEST(RegistryTest, PrivateWritesAre0600AndLeaveTheTargetWholeOnFailure) {
  base::TempDir dir;
  const fs::path file = dir.path() / "plugin-approvals.json";
  write_file(file, "old");
  // The file starts out readable by others, so 0600 afterwards shows that the old mode is not
  // carried over.
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(write_private_file(file, "new"));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);

  // A folder in the target's place: the rename fails, nothing is left beside it.
  const fs::path blocked = dir.path() / "blocked.json";
  // The inner folder makes the target a non-empty directory, which rename cannot replace with a
  // file.
  fs::create_directories(blocked / "inside");
  auto written = write_private_file(blocked, "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked.json", "plugin-approvals.json"}));

  written = write_private_file(dir.path() / "missing" / "r.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

class RegistryAppTest : public ::testing::Test {
 protected:
  // The backend is passed by address. As a fixture member it outlives the App that a test holds as
  // a local variable.
  framework::App make_app(const fs::path& data_dir) {
    framework::AppPaths paths;
    paths.data_dir = data_dir;
    return framework::App(std::move(paths), &backend_);
  }
  base::TempDir dir_;
  test_support::FakeBackend backend_;
};

TEST_F(RegistryAppTest, TheRegistryLivesInTheDataFolderWhichIsMadeOnDemand) {
  // Neither level below the temporary folder exists yet, so config_path has to create both.
  framework::App app = make_app(dir_.path() / "a" / "dev.ambrel.desktop");
  auto path = config_path(app);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir_.path() / "a" / "dev.ambrel.desktop" / "local-mcp-servers.json");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "dev.ambrel.desktop"));

  // An empty data folder gives an error, not a relative path that would land in the working
  // directory.
  framework::App nowhere = make_app({});
  path = config_path(nowhere);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "App-Datenverzeichnis nicht gefunden: unknown path");
}

TEST_F(RegistryAppTest, FindsAServerByItsExactId) {
  framework::App app = make_app(dir_.path());
  StoredConfig config;
  config.servers = {stdio_server(), http_server()};
  ASSERT_TRUE(write_config_at(dir_.path() / "local-mcp-servers.json", config));
  auto found = find_server(app, "srv_fedcba9876543210");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "remote");
  // The first id differs in letter case and the second lacks the last digit, so a case-blind match
  // or a prefix match would wrongly find the server.
  for (std::string_view id : {"srv_FEDCBA9876543210", "srv_fedcba987654321", ""}) {
    found = find_server(app, id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error(), "Dieser lokale MCP-Server ist nicht (mehr) eingerichtet.");
  }
  // A lone brace is damaged text. Its error must come through, or a broken file would look like a
  // server that was not set up.
  write_file(dir_.path() / "local-mcp-servers.json", "{");
  found = find_server(app, "srv_fedcba9876543210");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with(kDamaged)) << found.error();
}

TEST(RegistryTest, APageCannotReachTheRegistryThroughTheStore) {
  EXPECT_TRUE(framework::app_data::is_own_name("local-mcp-servers.json"));
  // Letter case is ignored; on a case-insensitive file system both spellings would open the same
  // file.
  EXPECT_TRUE(framework::app_data::is_own_name("Local-MCP-Servers.JSON"));
}

}  // namespace
}  // namespace local_mcp
