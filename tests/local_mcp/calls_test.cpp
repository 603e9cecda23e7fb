// Tool call results as the model gets them, the call's time limit, and the test's input and answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/policy.h"
#include "local_mcp/tools.h"
#include "lifecycle_fixture.h"

namespace local_mcp {
namespace {

using nlohmann::json;

json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }

json result_of(json content) { return {{"content", std::move(content)}}; }

TEST(ShapeResultTest, ALongTextIsCutWithANoteAndUsesUpTheBudget) {
  const auto out = shape_result(result_of({text(std::string(300000, 'a')), text("after")}));
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(out.content[0]["text"], std::string(262144, 'a') + "\n… (Ausgabe gekürzt: 262144 von 300000 Bytes)");
  EXPECT_FALSE(out.is_error);
}

TEST(ShapeResultTest, TextsShareOneBudget) {
  const auto out = shape_result(result_of({text(std::string(200000, 'a')), text(std::string(200000, 'b'))}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0], text(std::string(200000, 'a')));
  EXPECT_EQ(out.content[1]["text"], std::string(62144, 'b') + "\n… (Ausgabe gekürzt: 62144 von 200000 Bytes)");
}

TEST(ShapeResultTest, ACutMovesBackToACharacterBoundary) {
  // 262143 bytes of "a" and a "é" across the budget's end.
  const auto out = shape_result(result_of({text(std::string(262143, 'a') + "\xC3\xA9z")}));
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(out.content[0]["text"], std::string(262143, 'a') + "\n… (Ausgabe gekürzt: 262143 von 262146 Bytes)");
}

TEST(ShapeResultTest, TextItemsKeepOnlyTypeAndText) {
  const auto out = shape_result(
      result_of({{{"type", "text"}, {"text", "hi"}, {"annotations", {{"audience", {"user"}}}}}, {{"type", "text"}}}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0], text("hi"));
  EXPECT_EQ(out.content[1], text(""));
}

TEST(ShapeResultTest, OversizedImagesBecomeANoteAndOthersPassWhole) {
  const json small = {{"type", "image"}, {"data", std::string(5242880, 'A')}, {"mimeType", "image/png"}};
  const json big = {{"type", "image"}, {"data", std::string(5242881, 'A')}, {"mimeType", "image/png"}};
  const auto out = shape_result(result_of({text(std::string(300000, 'a')), small, big}));
  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(out.content[1], small);  // images need no text budget
  EXPECT_EQ(out.content[2], text("(Bild ausgelassen: 5242881 Bytes)"));
}

TEST(ShapeResultTest, OtherItemsBecomeTheirJsonWhenTheyFit) {
  const json resource = {{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "x"}}}};
  const json untyped = {{"value", 1}};
  auto out = shape_result(result_of({resource, untyped, 5}));
  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(out.content[0], text(resource.dump()));
  EXPECT_EQ(out.content[1], text(R"({"value":1})"));
  EXPECT_EQ(out.content[2], text("5"));

  // Too big for what is left: dropped without a note, and a later small one still fits.
  const json big = {{"type", "resource"}, {"resource", {{"text", std::string(70000, 'r')}}}};
  out = shape_result(result_of({text(std::string(200000, 'a')), big, resource}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[1], text(resource.dump()));

  // What fits uses the budget like a text.
  const std::size_t size = big.dump().size();
  out = shape_result(result_of({big, text(std::string(262144, 'a'))}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[1]["text"], std::string(262144 - size, 'a') + "\n… (Ausgabe gekürzt: " +
                                        std::to_string(262144 - size) + " von 262144 Bytes)");
}

TEST(ShapeResultTest, StructuredContentStandsInForAnEmptyList) {
  auto out = shape_result(json::parse(R"({"content":[],"structuredContent":{"temp":21.5,"unit":"C"}})"));
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(out.content[0], text(R"({"temp":21.5,"unit":"C"})"));

  out = shape_result(json::parse(R"({"structuredContent":null})"));
  EXPECT_EQ(out.content, json::array({text("null")}));

  // Cut, without a note, at the budget.
  out = shape_result(json{{"content", "not a list"}, {"structuredContent", std::string(300000, 's')}});
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(out.content[0]["text"].get_ref<const std::string&>().size(), 262144u);

  // Not when anything else is left.
  out = shape_result(json::parse(R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})"));
  EXPECT_EQ(out.content, json::array({text("t")}));
  EXPECT_TRUE(shape_result(json::parse(R"({"content":[]})")).content.empty());
}

TEST(ShapeResultTest, OnlyATrueIsErrorIsAnError) {
  EXPECT_TRUE(shape_result(json::parse(R"({"content":[],"isError":true})")).is_error);
  EXPECT_FALSE(shape_result(json::parse(R"({"content":[],"isError":"true"})")).is_error);
  EXPECT_FALSE(shape_result(json::parse(R"({"content":[],"isError":false})")).is_error);
  EXPECT_FALSE(shape_result(json()).is_error);
}

TEST(CallOutcomeTest, AnswersInTheirKeyOrder) {
  EXPECT_EQ(call_outcome_json(error_outcome("Das Werkzeug x ist ausgeschaltet.")).dump(),
            R"({"content":[{"text":"Das Werkzeug x ist ausgeschaltet.","type":"text"}],"isError":true})");
  EXPECT_EQ(call_outcome_json(shape_result(result_of({text("ok")}))).dump(),
            R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
}

TEST(CallTimeoutTest, IsKeptWithinOneSecondAndTenMinutes) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<double> given;
    std::uint64_t server;
    milliseconds want;
  };
  const Case cases[] = {
      {0.0, 60000, milliseconds(1000)},          {500.0, 60000, milliseconds(1000)},
      {10000000.0, 60000, milliseconds(600000)}, {2500.0, 60000, milliseconds(2500)},
      {-3.0, 60000, milliseconds(1000)},         {std::nullopt, 60000, milliseconds(60000)},
      {std::nullopt, 10, milliseconds(1000)},    {std::nullopt, 900000, milliseconds(600000)},
  };
  for (const Case& c : cases) EXPECT_EQ(call_timeout(c.given, c.server), c.want) << c.given.value_or(-1);
}

TEST(TestInputTest, ReadsEveryField) {
  auto input = test_input_from_json(R"({"id":"abc","name":"wx","command":"node","args":["a","b"],
      "env":{"A":"1","B":null},"cwd":" /tmp ","url":null,"headers":{"X-Key":null},"other":5})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->id, "abc");
  EXPECT_EQ(input->name, "wx");
  EXPECT_EQ(input->command, "node");
  EXPECT_EQ(input->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(input->env, (std::map<std::string, std::optional<std::string>>{{"A", "1"}, {"B", std::nullopt}}));
  EXPECT_EQ(input->cwd, " /tmp ");
  EXPECT_EQ(input->url, std::nullopt);
  EXPECT_EQ(input->headers, (std::map<std::string, std::optional<std::string>>{{"X-Key", std::nullopt}}));

  auto bare = test_input_from_json(R"({"command":"","name":"n"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, std::nullopt);
  EXPECT_TRUE(bare->args.empty() && bare->env.empty() && bare->headers.empty());
}

TEST(TestInputTest, RefusesWhatTheReaderRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"command":"x"})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `command`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"x","command":"y","name":"z"})", "duplicate field `name`"},
      {R"({"name":5,"command":"y"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"x","command":"y","args":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"name":"x","command":"y","env":["A"]})", "invalid type: sequence, expected a map"},
      {R"({"name":"x","command":"y","headers":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct TestInput"},
  };
  for (const Case& c : cases) {
    auto input = test_input_from_json(c.text);
    ASSERT_FALSE(input) << c.text;
    EXPECT_EQ(input.error(), c.error) << c.text;
  }
}

TEST(TestOutcomeTest, AnswersInTheirKeyOrder) {
  TestOutcome failed{.error = "Kein Befehl angegeben.", .stderr_tail = {"line"}};
  EXPECT_EQ(test_outcome_json(failed).dump(),
            R"({"ok":false,"tools":[],"error":"Kein Befehl angegeben.","stderrTail":["line"]})");
  TestOutcome ok{.ok = true, .tools = {*tool_from_listing("wx", json::parse(R"({"name":"a"})"))}};
  EXPECT_EQ(test_outcome_json(ok).dump(),
            R"({"ok":true,"tools":[{"name":"a","exposedName":"mcp__wx__a","description":"",)"
            R"("inputSchema":{"properties":{},"type":"object"},"readOnly":false,"alwaysLoad":false}],)"
            R"("error":null,"stderrTail":[]})");
}

// Tests of unsaved configurations against the scripted server.
class TestInner : public test::LifecycleFixture {
 protected:
  TestInput input(std::vector<std::string> args, std::string name = "wx") {
    TestInput in;
    in.name = std::move(name);
    in.command = AMBREL_MCP_TEST_SERVER;
    in.args = std::move(args);
    return in;
  }
  std::string file(const std::string& name) { return (home_.root() / name).string(); }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool has_entry(const std::string& id) {
    return state_->with_runtimes([&](auto& table) { return table.contains(id); });
  }
};

TEST_F(TestInner, ListsTheToolsThenEndsTheServerAndKeepsNothing) {
  const std::string pid_file = file("pid");
  const TestOutcome out = test_inner(app_, *state_, input({"--pid-file", pid_file}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  ASSERT_EQ(out.tools.size(), 2u);
  EXPECT_EQ(out.tools[0].exposed_name, "mcp__wx__echo");
  EXPECT_TRUE(out.tools[0].read_only);
  EXPECT_EQ(out.tools[1].name, "sleep");
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_TRUE(out.stderr_tail.empty());
  EXPECT_FALSE(session_alive(std::stoi(read(pid_file))));
  EXPECT_FALSE(has_entry("test:wx"));
  EXPECT_FALSE(std::filesystem::exists(app_.paths().data_dir / kRegistryFile));
}

TEST_F(TestInner, AListingStoppedByACapIsNotedInTheTail) {
  TestOutcome out = test_inner(app_, *state_, input({"--tools", "450", "--page-size", "100"}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_EQ(out.tools.size(), 200u);
  EXPECT_EQ(out.stderr_tail,
            std::vector<std::string>{"[Ambrel] tools/list stopped early (200 tools reached); keeping 200 tools."});

  out = test_inner(app_, *state_, input({"--tools", "6", "--page-size", "3", "--repeat-cursor"}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_EQ(out.tools.size(), 6u);
  EXPECT_EQ(out.stderr_tail,
            std::vector<std::string>{
                "[Ambrel] tools/list stopped early (the server sent the same cursor again); keeping 6 tools."});
  EXPECT_FALSE(has_entry("test:wx"));
}

TEST_F(TestInner, TheOrganisationsRefusalComesBeforeAnyStart) {
  local_mcp_set_org_policy(app_, *state_, OrgServerList{OrgServerList::Mode::Allow, {"other"}}, std::nullopt);
  const std::string pid_file = file("pid");
  const TestOutcome out = test_inner(app_, *state_, input({"--pid-file", pid_file}));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, std::string(kOrgRefusal));
  EXPECT_TRUE(out.tools.empty());
  EXPECT_TRUE(out.stderr_tail.empty());
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(has_entry("test:wx"));
}

TEST_F(TestInner, ValuesAreGivenOrEmptyAndDangerousNamesLeftOut) {
  const std::string env_file = file("env"), cwd_file = file("cwd");
  TestInput in = input({"--env-file", env_file, "--cwd-file", cwd_file});
  in.env = {{"GIVEN", "v"}, {"STORED", std::nullopt}, {"LD_PRELOAD", "/tmp/x.so"}, {"node_options", "--x"}};
  in.cwd = "  " + home_.root().string() + " ";
  const TestOutcome out = test_inner(app_, *state_, in);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  const auto env = nlohmann::json::parse(read(env_file));
  EXPECT_EQ(env.value("GIVEN", "-"), "v");
  EXPECT_EQ(env.value("STORED", "-"), "");
  EXPECT_FALSE(env.contains("LD_PRELOAD"));
  EXPECT_FALSE(env.contains("node_options"));
  EXPECT_EQ(std::filesystem::path(read(cwd_file)), std::filesystem::canonical(home_.root()));
}

TEST_F(TestInner, BadHeadersFailBeforeAnyStart) {
  const std::string pid_file = file("pid");
  TestInput in = input({"--pid-file", pid_file});
  in.headers = {{"Host", "example.org"}};
  TestOutcome out = test_inner(app_, *state_, in);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "„Host“ ist kein erlaubter Header-Name.");
  in.headers = {{"X-Key", "a\nb"}};
  out = test_inner(app_, *state_, in);
  EXPECT_EQ(out.error, "Der Wert des Headers „X-Key“ ist ungültig.");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(has_entry("test:wx"));
}

TEST_F(TestInner, AFailedStartGivesItsErrorAndTheLastTwentyLines) {
  std::vector<std::string> args = {"--exit-before-init", "3"};
  for (int i = 0; i < 25; ++i) {
    args.push_back("--stderr");
    args.push_back("line " + std::to_string(i));
  }
  const TestOutcome out = test_inner(app_, *state_, input(args));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.tools.empty());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->ends_with(" Letzte Meldung: line 24")) << *out.error;
  ASSERT_EQ(out.stderr_tail.size(), 20u);
  EXPECT_EQ(out.stderr_tail.front(), "line 5");
  EXPECT_EQ(out.stderr_tail.back(), "line 24");
  EXPECT_FALSE(has_entry("test:wx"));
}

}  // namespace
}  // namespace local_mcp
