// Tool records, exposed names and the tools/list paging.
#include "local_mcp/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "support/local_mcp/lifecycle_fixture.h"
#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/internal/launch.h"

namespace local_mcp {
namespace {

using nlohmann::json;

TEST(ExposedNameTest, UnsafeCharactersBecomeOneUnderscoreEach) {
  struct Case {
    std::string_view server, tool, want;
  };
  const Case cases[] = {
      {"wx", "get weather!", "mcp__wx__get_weather_"},
      {"db", "get_data", "mcp__db__get_data"},
      {"files", "read-file", "mcp__files__read-file"},
      {"files", "l\xC3\xA9sen.\xF0\x9F\x98\x80", "mcp__files__l_sen__"},  // é and 😀: one "_" each
  };
  for (const Case& c : cases) EXPECT_EQ(exposed_tool_name(c.server, c.tool), c.want) << c.tool;
}

TEST(ExposedNameTest, LongNamesKeep55BytesAndEightDigitsOfTheToolsHash) {
  const std::string tool(80, 'a');
  const std::string name = exposed_tool_name("wx", tool);
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name.substr(0, 55), ("mcp__wx__" + tool).substr(0, 55));
  EXPECT_EQ(name.substr(55), "_" + base::sha256_hex(tool).substr(0, 8));

  // 65 bytes in full: just over.
  const std::string just_over(65 - 9, 'b');
  EXPECT_EQ(exposed_tool_name("wx", just_over).size(), 64u);
  EXPECT_EQ(exposed_tool_name("wx", just_over.substr(1)), "mcp__wx__" + just_over.substr(1));

  // Differing only past byte 55, and the hash is of the name as listed, not its safe form.
  const std::string stem(60, 'c');
  const std::string a = exposed_tool_name("wx", stem + "x"), b = exposed_tool_name("wx", stem + "y");
  EXPECT_EQ(a.substr(0, 55), b.substr(0, 55));
  EXPECT_NE(a, b);
  EXPECT_NE(exposed_tool_name("wx", stem + "!"), exposed_tool_name("wx", stem + "?"));
}

TEST(ExposedNameTest, ANonAsciiServerNameIsCutBetweenCharacters) {
  // Byte 55 falls on each byte of the two "é" in turn.
  const std::string tool = "a-rather-long-tool-name";
  for (std::size_t pad = 46; pad <= 50; ++pad) {
    const std::string server = std::string(pad, 'a') + "\xC3\xA9\xC3\xA9";
    const std::string name = exposed_tool_name(server, tool);
    EXPECT_LE(name.size(), 64u) << pad;
    const std::string kept = name.substr(0, name.size() - 9);
    EXPECT_TRUE(base::is_valid_utf8(kept)) << pad;
    EXPECT_EQ(("mcp__" + server).rfind(kept, 0), 0u) << pad;
    EXPECT_EQ(name.substr(name.size() - 9), "_" + base::sha256_hex(tool).substr(0, 8)) << pad;
    EXPECT_GE(kept.size(), 52u) << pad;
  }
}

TEST(HexPrefixTest, TwoDigitsPerByteCutToN) {
  EXPECT_EQ(hex_prefix("\x01\xAB\xFF", 6), "01abff");
  EXPECT_EQ(hex_prefix("\x01\xAB\xFF", 3), "01a");
  EXPECT_EQ(hex_prefix("\x01\xAB\xFF", 10), "01abff");
  EXPECT_EQ(hex_prefix("\x01", 0), "");
}

TEST(ToolRecordTest, EntriesWithoutAUsableNameAreLeftOut) {
  for (const json& entry : {json::parse(R"({"name":""})"), json::parse(R"({"name":5})"),
                            json::parse(R"({"title":"x"})"), json::parse(R"("name")"), json()})
    EXPECT_EQ(tool_from_listing("wx", entry), std::nullopt) << entry.dump();
  auto kept = tool_from_listing("wx", json::parse(R"({"name":" spaced "})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, " spaced ");
}

TEST(ToolRecordTest, FieldsFollowTheirRules) {
  struct Case {
    const char* entry;
    McpTool want;
  };
  const json empty_schema = json::parse(R"({"type":"object","properties":{}})");
  const Case cases[] = {
      {R"({"name":"a"})", {"a", "mcp__wx__a", "", empty_schema, false, false}},
      {R"({"name":"a","inputSchema":null,"description":7})", {"a", "mcp__wx__a", "", json(), false, false}},
      {R"({"name":"a","inputSchema":[1],"description":"d"})",
       {"a", "mcp__wx__a", "d", json::parse("[1]"), false, false}},
      {R"({"name":"a","annotations":{"readOnlyHint":true}})", {"a", "mcp__wx__a", "", empty_schema, true, false}},
      {R"({"name":"a","annotations":{"readOnlyHint":"true"}})", {"a", "mcp__wx__a", "", empty_schema, false, false}},
      {R"({"name":"a","readOnlyHint":true})", {"a", "mcp__wx__a", "", empty_schema, false, false}},
      {R"({"name":"a","_meta":{"zirurudez/alwaysLoad":false,"alwaysLoad":true}})",
       {"a", "mcp__wx__a", "", empty_schema, false, true}},
      {R"({"name":"a","_meta":{"zirurudez/alwaysLoad":true}})", {"a", "mcp__wx__a", "", empty_schema, false, true}},
      {R"({"name":"a","_meta":{"alwaysLoad":"true"}})", {"a", "mcp__wx__a", "", empty_schema, false, false}},
      {R"({"name":"a","alwaysLoad":true})", {"a", "mcp__wx__a", "", empty_schema, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_from_listing("wx", json::parse(c.entry)), c.want) << c.entry;
}

TEST(ToolRecordTest, DescriptionsKeepTheirFirst2000Characters) {
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "\xC3\xA9";
  auto tool = tool_from_listing("wx", json{{"name", "a"}, {"description", long_text}});
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->description, long_text.substr(0, 4000));
  auto exact = tool_from_listing("wx", json{{"name", "a"}, {"description", long_text.substr(0, 4000)}});
  EXPECT_EQ(exact->description.size(), 4000u);
}

TEST(ToolRecordTest, CarryingOverRenamesOnlyTheExposedNames) {
  std::vector<McpTool> tools = {
      *tool_from_listing("wx", json::parse(R"({"name":"get weather!","description":"d"})")),
      *tool_from_listing("wx", json::parse(R"({"name":"b","annotations":{"readOnlyHint":true}})"))};
  auto carried = carry_over(tools, "wy");
  ASSERT_EQ(carried.size(), 2u);
  EXPECT_EQ(carried[0].exposed_name, "mcp__wy__get_weather_");
  EXPECT_EQ(carried[1].exposed_name, "mcp__wy__b");
  for (std::size_t i = 0; i < 2; ++i) {
    McpTool back = carried[i];
    back.exposed_name = tools[i].exposed_name;
    EXPECT_EQ(back, tools[i]);
  }
}

// A scripted server side of tools/list: one answer per page, with the params and limits asked.
struct Pages {
  std::vector<base::Result<json>> answers;
  std::vector<json> params;
  std::vector<std::chrono::milliseconds> limits;
  std::function<void()> on_request;

  PageRequest request() {
    return [this](const json& p, std::chrono::milliseconds limit) -> base::Result<json> {
      params.push_back(p);
      limits.push_back(limit);
      if (on_request) on_request();
      if (params.size() > answers.size()) return base::fail("no more pages");
      return answers[params.size() - 1];
    };
  }
};

json page(int first, int count, json next = json()) {
  json tools = json::array();
  for (int i = first; i < first + count; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
  json out = {{"tools", tools}};
  if (!next.is_null()) out["nextCursor"] = next;
  return out;
}

TEST(ListToolsTest, ARepeatedCursorKeepsBothPagesAndNotesIt) {
  Pages pages{{page(0, 3, "c1"), page(3, 2, "c1")}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->tools.size(), 5u);
  EXPECT_EQ(listing->tools[4].exposed_name, "mcp__wx__t4");
  EXPECT_EQ(pages.params.size(), 2u);
  EXPECT_EQ(listing->note,
            "[Ambrel] tools/list stopped early (the server sent the same cursor again); keeping 5 tools.");
}

TEST(ListToolsTest, The200ToolCapStopsPagingAndIsNoted) {
  Pages pages{{page(0, 100, "a"), page(100, 100, "b"), page(200, 100, "c"), page(300, 100, "d"), page(400, 50)}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->tools.size(), 200u);
  EXPECT_EQ(pages.params.size(), 2u);
  EXPECT_EQ(listing->note, "[Ambrel] tools/list stopped early (200 tools reached); keeping 200 tools.");
}

TEST(ListToolsTest, ACompleteListingIsCutTo200WithoutANote) {
  Pages pages{{page(0, 230)}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->tools.size(), 200u);
  EXPECT_EQ(listing->tools.back().name, "t199");
  EXPECT_EQ(listing->note, std::nullopt);
}

TEST(ListToolsTest, AnEmptyCursorAsksAgainAndANullOneEnds) {
  Pages pages{{page(0, 1, ""), page(1, 1, json()), page(2, 1)}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  ASSERT_EQ(pages.params.size(), 2u);
  EXPECT_EQ(pages.params[0], json::object());
  EXPECT_EQ(pages.params[1], json::parse(R"({"cursor":""})"));
  EXPECT_EQ(listing->tools.size(), 2u);
  EXPECT_EQ(listing->note, std::nullopt);

  // A number is no cursor either; a page without a tools array adds nothing.
  Pages numbered{{json::parse(R"({"tools":{"name":"x"},"nextCursor":3})")}};
  auto none = list_tool_pages(numbered.request(), "wx");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tools.empty());
  EXPECT_EQ(numbered.params.size(), 1u);
}

TEST(ListToolsTest, CursorsAreFollowedAndUnusableEntriesSkipped) {
  Pages pages{{json::parse(R"({"tools":[{"name":"a"},{"name":""},7,{"name":"b"}],"nextCursor":"p2"})"),
               json::parse(R"({"tools":[{"name":"c"}]})")}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->tools.size(), 3u);
  EXPECT_EQ(listing->tools[1].name, "b");
  EXPECT_EQ(listing->tools[2].name, "c");
  EXPECT_EQ(pages.params[1], json::parse(R"({"cursor":"p2"})"));
}

TEST(ListToolsTest, AFailedPageFailsTheListingAndKeepsNothing) {
  Pages pages{{page(0, 5, "a"), base::fail("Der MCP-Server hat nicht innerhalb von 15 s geantwortet.")}};
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "Der MCP-Server hat nicht innerhalb von 15 s geantwortet.");
}

TEST(ListToolsTest, FiftyPagesAreTheMost) {
  Pages pages;
  for (int i = 0; i < 60; ++i) pages.answers.push_back(page(i, 1, "c" + std::to_string(i)));
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  EXPECT_EQ(pages.params.size(), 50u);
  EXPECT_EQ(listing->note, "[Ambrel] tools/list stopped early (50 pages reached); keeping 50 tools.");
}

class ListToolsClockTest : public ::testing::Test {
 protected:
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  base::FakeClock clock_;
};

// Each page gets what is left of the 45 s, at most 15 s; past the deadline a page that came in
// time ends the listing with the deadline's note.
TEST_F(ListToolsClockTest, PagesShareTheDeadline) {
  Pages pages;
  for (int i = 0; i < 10; ++i) pages.answers.push_back(page(i, 1, "c" + std::to_string(i)));
  pages.on_request = [&] { clock_.advance(std::chrono::seconds(12)); };
  auto listing = list_tool_pages(pages.request(), "wx");
  ASSERT_TRUE(listing);
  using std::chrono::milliseconds;
  EXPECT_EQ(pages.limits, (std::vector<milliseconds>{milliseconds(15000), milliseconds(15000), milliseconds(15000),
                                                     milliseconds(9000)}));
  EXPECT_EQ(listing->note, "[Ambrel] tools/list stopped early (45s deadline reached); keeping 4 tools.");
}

// The tool cache and the views, on the registry of a temporary home.
class ToolCache : public test::LifecycleFixture {
 protected:
  std::filesystem::path registry() const { return app_.paths().data_dir / kRegistryFile; }
  // Every write renames a new file over the registry.
  ino_t inode() const {
    struct stat st {};
    return ::stat(registry().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static std::vector<McpTool> tools(std::string_view server, std::vector<std::string> names) {
    std::vector<McpTool> out;
    for (const auto& name : names) out.push_back(*tool_from_listing(server, json{{"name", name}}));
    return out;
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
};

TEST_F(ToolCache, AnAppServersCacheIsWrittenOnlyWhenToolsOrHashChange) {
  store({test_server("a1", "wx"), test_server("b2", "wy")});
  const auto listed = tools("wx", {"echo", "sleep"});
  ASSERT_TRUE(store_tools(app_, *state_, "a1", listed, "hash1"));
  StoredConfig now = stored();
  ASSERT_EQ(now.servers.size(), 2u);
  EXPECT_EQ(now.servers[0].cached_tools, listed);
  EXPECT_EQ(now.servers[0].cached_config_hash, "hash1");
  EXPECT_TRUE(now.servers[1].cached_tools.empty());

  const ino_t written = inode();
  ASSERT_TRUE(store_tools(app_, *state_, "a1", listed, "hash1"));
  EXPECT_EQ(inode(), written);
  ASSERT_TRUE(store_tools(app_, *state_, "zz", listed, "hash1"));  // no such server: nothing stored
  EXPECT_EQ(inode(), written);

  ASSERT_TRUE(store_tools(app_, *state_, "a1", listed, "hash2"));
  EXPECT_NE(inode(), written);
  EXPECT_EQ(stored().servers[0].cached_config_hash, "hash2");
  const ino_t rehashed = inode();
  ASSERT_TRUE(store_tools(app_, *state_, "a1", tools("wx", {"echo"}), "hash2"));
  EXPECT_NE(inode(), rehashed);
  EXPECT_EQ(stored().servers[0].cached_tools, tools("wx", {"echo"}));
}

TEST_F(ToolCache, ADeclaredServersCacheGoesToItsStoredState) {
  store({test_server("a1", "wx")});
  const auto listed = tools("docs", {"search"});
  ASSERT_TRUE(store_tools(app_, *state_, "file_0123456789abcdef", listed, "h"));
  StoredConfig now = stored();
  ASSERT_EQ(now.file_servers.size(), 1u);
  EXPECT_EQ(now.file_servers[0].id, "file_0123456789abcdef");
  EXPECT_EQ(now.file_servers[0].cached_tools, listed);
  EXPECT_EQ(now.file_servers[0].cached_config_hash, "h");
  EXPECT_TRUE(now.servers[0].cached_tools.empty());
  const ino_t written = inode();
  ASSERT_TRUE(store_tools(app_, *state_, "file_0123456789abcdef", listed, "h"));
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(stored().file_servers.size(), 1u);
}

TEST_F(ToolCache, AnUnreadableRegistryStaysAsItIs) {
  std::filesystem::create_directories(registry().parent_path());
  std::ofstream(registry()) << "{";
  auto stored_tools = store_tools(app_, *state_, "a1", tools("wx", {"echo"}), "h");
  ASSERT_FALSE(stored_tools);
  EXPECT_TRUE(stored_tools.error().starts_with("Die Konfiguration der lokalen MCP-Server ist beschädigt"))
      << stored_tools.error();
  std::ifstream in(registry());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{");
}

TEST_F(ToolCache, AnAppServersViewInItsKeyOrder) {
  ServerConfig config = test_server("a1", "wx", {"--flag"});
  config.env_keys = {"TOKEN"};
  config.cwd = "/srv";
  config.timeout_ms = 1234;
  config.disabled_tools = {"sleep"};
  config.cached_tools = tools("wx", {"echo"});
  config.header_keys = {"X-Key"};
  config.cached_config_hash = launch_hash_of(config);
  const auto view = view_of(*state_, config);
  EXPECT_EQ(keys(view),
            (std::vector<std::string>{
                "id",         "name",          "command",  "args",         "envKeys",      "cwd",    "timeoutMs",
                "enabled",    "disabledTools", "tools",    "configHash",   "toolsCurrent", "status", "source",
                "sourcePath", "projectRoot",   "approval", "instructions", "transport",    "url",    "headerKeys"}));
  EXPECT_EQ(view.dump(), nlohmann::ordered_json({{"id", "a1"},
                                                 {"name", "wx"},
                                                 {"command", AMBREL_MCP_TEST_SERVER},
                                                 {"args", {"--flag"}},
                                                 {"envKeys", {"TOKEN"}},
                                                 {"cwd", "/srv"},
                                                 {"timeoutMs", 1234},
                                                 {"enabled", true},
                                                 {"disabledTools", {"sleep"}},
                                                 {"tools", {tool_json(config.cached_tools[0])}},
                                                 {"configHash", launch_hash_of(config)},
                                                 {"toolsCurrent", true},
                                                 {"status", {{"state", "stopped"}}},
                                                 {"source", "app"},
                                                 {"sourcePath", nullptr},
                                                 {"projectRoot", nullptr},
                                                 {"approval", nullptr},
                                                 {"instructions", nullptr},
                                                 {"transport", "stdio"},
                                                 {"url", nullptr},
                                                 {"headerKeys", {"X-Key"}}})
                             .dump());
  EXPECT_TRUE(state_->with_runtimes([](auto& table) { return table.contains("a1"); }));

  config.cached_config_hash = "0000000000000000";
  EXPECT_EQ(view_of(*state_, config)["toolsCurrent"], false);
  config.cached_config_hash.reset();
  EXPECT_EQ(view_of(*state_, config)["toolsCurrent"], false);
}

TEST_F(ToolCache, StatusAndInstructionsComeFromTheRuntimeEntry) {
  const ServerConfig config = test_server("a1", "wx");
  state_->with_runtime("a1", [](Runtime& r) {
    r.status = ServerStatus::running();
    r.instructions = "Use the echo tool.";
  });
  auto view = view_of(*state_, config);
  EXPECT_EQ(view["status"], nlohmann::ordered_json({{"state", "running"}}));
  EXPECT_EQ(view["instructions"], "Use the echo tool.");
  state_->with_runtime("a1", [](Runtime& r) { r.status = ServerStatus::error("kaputt"); });
  view = view_of(*state_, config);
  EXPECT_EQ(view["status"], nlohmann::ordered_json({{"state", "error"}, {"message", "kaputt"}}));
  EXPECT_EQ(view["instructions"], nullptr);
}

TEST_F(ToolCache, ADeclaredServersViewNamesItsFile) {
  ServerConfig config = test_server("file_0123456789abcdef", "docs");
  config.url = "https://mcp.example.org/mcp";
  config.origin = files::Origin::Workspace;
  config.approval = Approval::Pending;
  config.source = FileSource{.path = "/work/p\xFF/.ambrel/mcp.json", .project_root = "/work/p\xFF"};
  const auto view = view_of(*state_, config);
  EXPECT_EQ(view["source"], "workspace");
  EXPECT_EQ(view["sourcePath"], "/work/p\xEF\xBF\xBD/.ambrel/mcp.json");
  EXPECT_EQ(view["projectRoot"], "/work/p\xEF\xBF\xBD");
  EXPECT_EQ(view["approval"], "pending");
  EXPECT_EQ(view["transport"], "http");
  EXPECT_EQ(view["url"], "https://mcp.example.org/mcp");
  config.source->project_root.reset();
  config.origin = files::Origin::Plugin;
  config.approval = Approval::Approved;
  const auto plugin = view_of(*state_, config);
  EXPECT_EQ(plugin["source"], "plugin");
  EXPECT_EQ(plugin["projectRoot"], nullptr);
  EXPECT_EQ(plugin["approval"], "approved");
}

TEST_F(ToolCache, TheListHoldsTheSwitchTheServersTheFilesAndTheUserFile) {
  store({test_server("a1", "wx"), test_server("b2", "wy")});
  auto list = list_inner(app_, *state_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(keys(*list), (std::vector<std::string>{"allowed", "servers", "files", "globalFile"}));
  EXPECT_EQ((*list)["allowed"], false);
  ASSERT_EQ((*list)["servers"].size(), 2u);
  EXPECT_EQ((*list)["servers"][0]["id"], "a1");
  EXPECT_EQ((*list)["servers"][1]["id"], "b2");
  EXPECT_EQ((*list)["servers"][1], view_of(*state_, test_server("b2", "wy")));
  EXPECT_EQ((*list)["files"], nlohmann::ordered_json::array());
  EXPECT_EQ((*list)["globalFile"], (home_.home() / ".ambrel" / "mcp.json").string());
  state_->allowed = true;
  EXPECT_EQ((*list_inner(app_, *state_))["allowed"], true);

  std::ofstream(registry()) << "[";
  list = list_inner(app_, *state_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("Die Konfiguration der lokalen MCP-Server ist beschädigt")) << list.error();
}

TEST_F(ToolCache, TheListStopsADeclaredServerThatIsGone) {
  const std::string id = "file_0123456789abcdef";
  auto launched = launch(*state_, app_, LaunchSpec{.id = id, .name = "docs", .command = AMBREL_MCP_TEST_SERVER});
  ASSERT_TRUE(launched) << launched.error();
  state_->with_runtime(id, [&](Runtime& r) {
    r.connection = launched->connection;
    r.running_hash = "0123456789abcdef";
    r.status = ServerStatus::running();
  });
  store({test_server("a1", "wx")});
  ASSERT_TRUE(list_inner(app_, *state_));
  EXPECT_TRUE(launched->connection->closed());
  wait_gone(launched->connection);
}

TEST(ServerListTest, WithoutAHomeThereIsNoUserFile) {
  base::TempHome home;
  framework::AppPaths paths = framework::AppPaths::from_environment();
  paths.home.clear();
  framework::App app{paths, nullptr};
  LocalMcpState state;
  auto list = list_inner(app, state);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["globalFile"], nullptr);
  EXPECT_EQ((*list)["servers"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace local_mcp
