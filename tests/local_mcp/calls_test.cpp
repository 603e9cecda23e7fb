// Tool call results as the model gets them, the call's time limit, and the test's input and answer.
#include <gtest/gtest.h>

#include <string>

#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/tools.h"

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

}  // namespace
}  // namespace local_mcp
