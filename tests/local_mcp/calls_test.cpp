// Tool call results as the model gets them, the call's time limit, and the test's input and answer.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/policy.h"
#include "local_mcp/internal/secrets.h"
#include "local_mcp/tools.h"
#include "support/local_mcp/lifecycle_fixture.h"

namespace local_mcp {
namespace {

using nlohmann::json;

// Gives the exact shape a text item has after shaping, so tests can compare a whole item and would
// notice a key too many. It serves for inputs and expectations alike.
json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }

// The outer braces hold one pair that starts with a string, which the JSON library turns into an
// object with the single key "content". A brace list of items at the call sites becomes an array
// instead, because its items are not such pairs.
json result_of(json content) { return {{"content", std::move(content)}}; }

TEST(ShapeResultTest, ALongTextIsCutWithANoteAndUsesUpTheBudget) {
  const auto out = shape_result(result_of({text(std::string(300000, 'a')), text("after")}));
  // The second text finds nothing left of the budget and is dropped whole, without a note of its
  // own.
  ASSERT_EQ(out.content.size(), 1u);
  // The budget is 262144 bytes (256 * 1024) and covers the kept text alone: the note comes on top
  // of it. The note counts bytes kept and bytes given. A cut is no error, so the flag stays false.
  EXPECT_EQ(out.content[0]["text"], std::string(262144, 'a') + "\n… (Ausgabe gekürzt: 262144 von 300000 Bytes)");
  EXPECT_FALSE(out.is_error);
}

TEST(ShapeResultTest, TextsShareOneBudget) {
  const auto out = shape_result(result_of({text(std::string(200000, 'a')), text(std::string(200000, 'b'))}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0], text(std::string(200000, 'a')));
  // The budget belongs to the result, not to the item: the first text takes 200000 bytes, which
  // leaves 262144 - 200000 = 62144 for the second.
  EXPECT_EQ(out.content[1]["text"], std::string(62144, 'b') + "\n… (Ausgabe gekürzt: 62144 von 200000 Bytes)");
}

TEST(ShapeResultTest, ACutMovesBackToACharacterBoundary) {
  // 262143 bytes of "a" and a "é" across the budget's end.
  const auto out = shape_result(result_of({text(std::string(262143, 'a') + "\xC3\xA9z")}));
  // The "é" takes two bytes, at offsets 262143 and 262144, so a cut at 262144 would keep its first
  // byte alone and leave invalid UTF-8. The cut therefore steps back by one. The z may follow the
  // escape directly since it is no hex digit; a letter from a to f would be read as part of it.
  ASSERT_EQ(out.content.size(), 1u);
  // The note gives the bytes really kept, 262143 and not the budget, out of 262143 + 2 + 1 =
  // 262146.
  EXPECT_EQ(out.content[0]["text"], std::string(262143, 'a') + "\n… (Ausgabe gekürzt: 262143 von 262146 Bytes)");
}

TEST(ShapeResultTest, TextItemsKeepOnlyTypeAndText) {
  const auto out = shape_result(
      result_of({{{"type", "text"}, {"text", "hi"}, {"annotations", {{"audience", {"user"}}}}}, {{"type", "text"}}}));
  // A text item without a text is kept as an empty one, so the number of items does not change
  // here.
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[0], text("hi"));
  EXPECT_EQ(out.content[1], text(""));
}

TEST(ShapeResultTest, OversizedImagesBecomeANoteAndOthersPassWhole) {
  // The limit for an image is 5242880 characters (5 * 1024 * 1024) of its data string as sent, not
  // of the decoded picture. This one sits exactly on the limit and the next one is a single
  // character over it.
  const json small = {{"type", "image"}, {"data", std::string(5242880, 'A')}, {"mimeType", "image/png"}};
  const json big = {{"type", "image"}, {"data", std::string(5242881, 'A')}, {"mimeType", "image/png"}};
  // The leading text uses up the whole text budget on purpose, so that whatever follows it shows
  // what does not depend on that budget.
  const auto out = shape_result(result_of({text(std::string(300000, 'a')), small, big}));
  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(out.content[1], small);  // images need no text budget
  // The note for a left-out image appears although the budget is already spent, so the model still
  // learns that there was an image.
  EXPECT_EQ(out.content[2], text("(Bild ausgelassen: 5242881 Bytes)"));
}

TEST(ShapeResultTest, OtherItemsBecomeTheirJsonWhenTheyFit) {
  const json resource = {{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "x"}}}};
  const json untyped = {{"value", 1}};
  // The three stand for an object of another type, an object without a type and a value that is no
  // object at all. None of them is an error; each turns into a text item with its compact JSON.
  auto out = shape_result(result_of({resource, untyped, 5}));
  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(out.content[0], text(resource.dump()));
  EXPECT_EQ(out.content[1], text(R"({"value":1})"));
  EXPECT_EQ(out.content[2], text("5"));

  // Too big for what is left: dropped without a note, and a later small one still fits.
  const json big = {{"type", "resource"}, {"resource", {{"text", std::string(70000, 'r')}}}};
  out = shape_result(result_of({text(std::string(200000, 'a')), big, resource}));
  // The first text leaves 262144 - 200000 = 62144 bytes, and the big resource needs more than
  // 70000. Unlike a text it is not cut, since half a JSON value would be of no use, and it takes
  // nothing from the budget, so the small resource after it still fits.
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[1], text(resource.dump()));

  // What fits uses the budget like a text.
  const std::size_t size = big.dump().size();
  // The length is taken from the dump, so the expectation includes the braces and keys around the
  // 70000 characters. The text that follows is cut to what the dump has left over.
  out = shape_result(result_of({big, text(std::string(262144, 'a'))}));
  ASSERT_EQ(out.content.size(), 2u);
  EXPECT_EQ(out.content[1]["text"], std::string(262144 - size, 'a') + "\n… (Ausgabe gekürzt: " +
                                        std::to_string(262144 - size) + " von 262144 Bytes)");
}

TEST(ShapeResultTest, StructuredContentStandsInForAnEmptyList) {
  auto out = shape_result(json::parse(R"({"content":[],"structuredContent":{"temp":21.5,"unit":"C"}})"));
  ASSERT_EQ(out.content.size(), 1u);
  EXPECT_EQ(out.content[0], text(R"({"temp":21.5,"unit":"C"})"));

  // A missing list counts as an empty one, and what matters is that the key structuredContent is
  // there, not what it holds: a null still gives the text "null".
  out = shape_result(json::parse(R"({"structuredContent":null})"));
  EXPECT_EQ(out.content, json::array({text("null")}));

  // Cut, without a note, at the budget.
  out = shape_result(json{{"content", "not a list"}, {"structuredContent", std::string(300000, 's')}});
  // Content that is no array is treated like an empty list, not refused.
  ASSERT_EQ(out.content.size(), 1u);
  // A size of exactly the budget shows both the cut and the lack of a note, which would have made
  // the text longer.
  EXPECT_EQ(out.content[0]["text"].get_ref<const std::string&>().size(), 262144u);

  // Not when anything else is left.
  out = shape_result(json::parse(R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})"));
  EXPECT_EQ(out.content, json::array({text("t")}));
  // With neither items nor structured content the result stays an empty list; no filler text is
  // made up.
  EXPECT_TRUE(shape_result(json::parse(R"({"content":[]})")).content.empty());
}

TEST(ShapeResultTest, OnlyATrueIsErrorIsAnError) {
  EXPECT_TRUE(shape_result(json::parse(R"({"content":[],"isError":true})")).is_error);
  // The flag must be the boolean true. The string "true" does not count, so a server that sends
  // the wrong type gets its result passed on as a success.
  EXPECT_FALSE(shape_result(json::parse(R"({"content":[],"isError":"true"})")).is_error);
  EXPECT_FALSE(shape_result(json::parse(R"({"content":[],"isError":false})")).is_error);
  // A result that is JSON null, with no keys to look up, is also taken without an error.
  EXPECT_FALSE(shape_result(json()).is_error);
}

// The dumped strings are compared because the order of the keys is what is fixed here; comparing
// parsed objects would not notice a swap.
TEST(CallOutcomeTest, AnswersInTheirKeyOrder) {
  EXPECT_EQ(call_outcome_json(error_outcome("Das Werkzeug x ist ausgeschaltet.")).dump(),
            R"({"content":[{"text":"Das Werkzeug x ist ausgeschaltet.","type":"text"}],"isError":true})");
  EXPECT_EQ(call_outcome_json(shape_result(result_of({text("ok")}))).dump(),
            R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
}

TEST(CallTimeoutTest, IsKeptWithinOneSecondAndTenMinutes) {
  using std::chrono::milliseconds;
  struct Case {
    // The limit the call itself asks for, in milliseconds; empty leaves the choice to the server's
    // setting.
    std::optional<double> given;
    // The server's configured limit in milliseconds, used when the call names none.
    std::uint64_t server;
    milliseconds want;
  };
  // The call's own value wins over the server's, and whichever is used is then clamped to 1000 to
  // 600000 ms. So 2500 passes unchanged over the server's 60000, zero and -3 rise to 1000, and the
  // server's own 10 and 900000 are clamped just the same.
  const Case cases[] = {
      {0.0, 60000, milliseconds(1000)},          {500.0, 60000, milliseconds(1000)},
      {10000000.0, 60000, milliseconds(600000)}, {2500.0, 60000, milliseconds(2500)},
      {-3.0, 60000, milliseconds(1000)},         {std::nullopt, 60000, milliseconds(60000)},
      {std::nullopt, 10, milliseconds(1000)},    {std::nullopt, 900000, milliseconds(600000)},
  };
  // The -1 appears in the failure message alone and marks a case without a given value; no case
  // uses it as a real one.
  for (const Case& c : cases) EXPECT_EQ(call_timeout(c.given, c.server), c.want) << c.given.value_or(-1);
}

TEST(TestInputTest, ReadsEveryField) {
  auto input = test_input_from_json(R"({"id":"abc","name":"wx","command":"node","args":["a","b"],
      "env":{"A":"1","B":null},"cwd":" /tmp ","url":null,"headers":{"X-Key":null},"other":5})");
  // The assertion has to come first, because the lines after it read through the result and there
  // is no input to read when parsing failed.
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->id, "abc");
  EXPECT_EQ(input->name, "wx");
  EXPECT_EQ(input->command, "node");
  EXPECT_EQ(input->args, (std::vector<std::string>{"a", "b"}));
  // A null value keeps its name and has no value, which is different from a name left out: it is
  // the mark by which test_inner later looks the value up in the keyring.
  EXPECT_EQ(input->env, (std::map<std::string, std::optional<std::string>>{{"A", "1"}, {"B", std::nullopt}}));
  // The spaces around the path are kept here; they are trimmed when test_inner uses the path.
  EXPECT_EQ(input->cwd, " /tmp ");
  EXPECT_EQ(input->url, std::nullopt);
  // The unknown key "other" in the same input was passed over without an error.
  EXPECT_EQ(input->headers, (std::map<std::string, std::optional<std::string>>{{"X-Key", std::nullopt}}));

  // Name and command are all that has to be there. An empty command is still a string and passes
  // the reader, so refusing it is left to a later step.
  auto bare = test_input_from_json(R"({"command":"","name":"n"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, std::nullopt);
  // Absent collections come out empty, so callers can loop over them without asking whether they
  // were given.
  EXPECT_TRUE(bare->args.empty() && bare->env.empty() && bare->headers.empty());
}

TEST(TestInputTest, RefusesWhatTheReaderRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  // When both required fields are missing, the name is the one reported. A key given twice is
  // refused, although the JSON library by itself would accept it. Types are strict inside the
  // collections too: the number under a header is refused, not turned into a string.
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
    // Stops at the first text wrongly accepted, as there would be no error to compare with.
    ASSERT_FALSE(input) << c.text;
    EXPECT_EQ(input.error(), c.error) << c.text;
  }
}

TEST(TestOutcomeTest, AnswersInTheirKeyOrder) {
  // The fields not named keep their defaults, so this outcome has ok false and no tools.
  TestOutcome failed{.error = "Kein Befehl angegeben.", .stderr_tail = {"line"}};
  EXPECT_EQ(test_outcome_json(failed).dump(),
            R"({"ok":false,"tools":[],"error":"Kein Befehl angegeben.","stderrTail":["line"]})");
  // The listing gives nothing but a name; the exposed name, the empty description, the empty
  // object schema and the two false flags in the expected text are all filled in by
  // tool_from_listing. An outcome without an error still has the key, as null.
  TestOutcome ok{.ok = true, .tools = {*tool_from_listing("wx", json::parse(R"({"name":"a"})"))}};
  EXPECT_EQ(test_outcome_json(ok).dump(),
            R"({"ok":true,"tools":[{"name":"a","exposedName":"mcp__wx__a","description":"",)"
            R"("inputSchema":{"properties":{},"type":"object"},"readOnly":false,"alwaysLoad":false}],)"
            R"("error":null,"stderrTail":[]})");
}

// Tests of unsaved configurations against the scripted server.
class TestInner : public test::LifecycleFixture {
 protected:
  // The arguments are switches of the scripted server, which decide how it behaves and which files
  // it leaves. The name matters as well: it goes into the exposed tool names and into the entry
  // "test:wx" that the tests look for.
  TestInput input(std::vector<std::string> args, std::string name = "wx") {
    TestInput in;
    in.name = std::move(name);
    in.command = AMBREL_MCP_TEST_SERVER;
    in.args = std::move(args);
    return in;
  }
  // Only builds the path and creates nothing. Tests rely on that: a file found there later was
  // written by a server, and a missing one shows that no server got as far as writing it.
  std::string file(const std::string& name) { return (home_.root() / name).string(); }
  // A file that cannot be opened gives an empty string, not an error, so a test that goes on to
  // parse the text fails there.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Looks into the table of runtimes without adding to it. A trial must leave no "test:" entry
  // behind, whether it worked or not.
  bool has_entry(const std::string& id) {
    return state_->with_runtimes([&](auto& table) { return table.contains(id); });
  }
};

TEST_F(TestInner, ListsTheToolsThenEndsTheServerAndKeepsNothing) {
  const std::string pid_file = file("pid");
  // Returns only after the whole trial, start, listing and shutdown, so the checks below need no
  // waiting.
  const TestOutcome out = test_inner(app_, *state_, input({"--pid-file", pid_file}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  ASSERT_EQ(out.tools.size(), 2u);
  EXPECT_EQ(out.tools[0].exposed_name, "mcp__wx__echo");
  EXPECT_TRUE(out.tools[0].read_only);
  EXPECT_EQ(out.tools[1].name, "sleep");
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_TRUE(out.stderr_tail.empty());
  // The pid was written by the server itself. Its whole session must be gone by now, not just the
  // entry for it.
  EXPECT_FALSE(session_alive(std::stoi(read(pid_file))));
  EXPECT_FALSE(has_entry("test:wx"));
  // An unsaved configuration must not reach the registry on disk.
  EXPECT_FALSE(std::filesystem::exists(app_.paths().data_dir / kRegistryFile));
}

TEST_F(TestInner, AListingStoppedByACapIsNotedInTheTail) {
  TestOutcome out = test_inner(app_, *state_, input({"--tools", "450", "--page-size", "100"}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  // With pages of 100 the cap of 200 is reached after the second page, so the other 250 tools are
  // never kept. The trial still counts as a success, and the note in the tail is the one sign of
  // the cut.
  EXPECT_EQ(out.tools.size(), 200u);
  EXPECT_EQ(out.stderr_tail,
            std::vector<std::string>{"[Ambrel] tools/list stopped early (200 tools reached); keeping 200 tools."});

  // A server that keeps sending the same cursor would make the listing go on for ever. Two pages
  // of 3 are read before the repeat is noticed, so 6 tools remain.
  out = test_inner(app_, *state_, input({"--tools", "6", "--page-size", "3", "--repeat-cursor"}));
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  EXPECT_EQ(out.tools.size(), 6u);
  EXPECT_EQ(out.stderr_tail,
            std::vector<std::string>{
                "[Ambrel] tools/list stopped early (the server sent the same cursor again); keeping 6 tools."});
  EXPECT_FALSE(has_entry("test:wx"));
}

TEST_F(TestInner, TheOrganisationsRefusalComesBeforeAnyStart) {
  // The list allows a server called "other" and nothing else, which shuts out "wx". It has to be
  // set before the trial, as the check is made when the trial begins.
  local_mcp_set_org_policy(app_, *state_, OrgServerList{OrgServerList::Mode::Allow, {"other"}}, std::nullopt);
  const std::string pid_file = file("pid");
  const TestOutcome out = test_inner(app_, *state_, input({"--pid-file", pid_file}));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, std::string(kOrgRefusal));
  EXPECT_TRUE(out.tools.empty());
  EXPECT_TRUE(out.stderr_tail.empty());
  // The server writes this file when it starts, so its absence shows that the refusal came before
  // any process.
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(has_entry("test:wx"));
}

TEST_F(TestInner, ValuesAreGivenOrEmptyAndDangerousNamesLeftOut) {
  const std::string env_file = file("env"), cwd_file = file("cwd");
  TestInput in = input({"--env-file", env_file, "--cwd-file", cwd_file});
  // This input has no id, so there is no stored secret to ask for and STORED becomes an empty
  // string. The lower-case node_options shows that the check for dangerous names ignores case.
  in.env = {{"GIVEN", "v"}, {"STORED", std::nullopt}, {"LD_PRELOAD", "/tmp/x.so"}, {"node_options", "--x"}};
  in.cwd = "  " + home_.root().string() + " ";
  const TestOutcome out = test_inner(app_, *state_, in);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  const auto env = nlohmann::json::parse(read(env_file));
  // The "-" fallback tells a variable that is missing from one that is set but empty.
  EXPECT_EQ(env.value("GIVEN", "-"), "v");
  EXPECT_EQ(env.value("STORED", "-"), "");
  EXPECT_FALSE(env.contains("LD_PRELOAD"));
  EXPECT_FALSE(env.contains("node_options"));
  // A process reports its working directory with symbolic links resolved, and the temporary home
  // may lie behind one, so the expected path is resolved as well.
  EXPECT_EQ(std::filesystem::path(read(cwd_file)), std::filesystem::canonical(home_.root()));
}

// A keyring that notes the accounts read.
struct RecordingKeyring : test_support::MemoryKeyring {
  // The account is noted before the lookup, so a read that finds nothing is recorded too.
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry& e) override {
    reads.push_back(e.account);
    return MemoryKeyring::read(e);
  }
  std::vector<std::string> reads;
};

TEST_F(TestInner, NullValuesComeFromTheKeyringOfTheEditedServer) {
  // The test keeps its own pointer to read the notes afterwards. Installing comes before
  // secret_set, which has to store into this keyring.
  auto keyring = std::make_shared<RecordingKeyring>();
  platform::secrets::install(keyring);
  ASSERT_TRUE(secret_set("a1", "STORED", "from-keyring"));
  const std::string env_file = file("env");
  TestInput in = input({"--env-file", env_file});
  in.id = "a1";
  in.env = {{"STORED", std::nullopt}, {"MISSING", std::nullopt}, {"GIVEN", "v"}};
  in.headers = {{"X-Key", std::nullopt}, {"X-Given", "g"}};
  const TestOutcome out = test_inner(app_, *state_, in);
  ASSERT_TRUE(out.ok) << out.error.value_or("");
  const auto env = nlohmann::json::parse(read(env_file));
  EXPECT_EQ(env.value("STORED", "-"), "from-keyring");
  // A name the keyring does not know becomes an empty value, not an error.
  EXPECT_EQ(env.value("MISSING", "-"), "");
  // The reads follow the order of the maps, so MISSING comes before STORED although it was written
  // second, and the headers come last. Given values cause no read. A header's account has
  // "header:" before its name, which keeps it apart from a variable of the same name.
  EXPECT_EQ(keyring->reads, (std::vector<std::string>{"a1/MISSING", "a1/STORED", "a1/header:X-Key"}));
}

// A keyring that cannot be read.
struct BrokenKeyring : platform::secrets::SecretStore {
  // A failure is not the same as an empty optional: empty means that no such secret is stored,
  // while this means that nobody can tell.
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry&) override {
    return base::fail("no session bus");
  }
  base::Status write(const platform::secrets::Entry&, std::string_view) override { return base::fail("no"); }
  base::Status remove(const platform::secrets::Entry&) override { return base::fail("no"); }
};

TEST_F(TestInner, AKeyringFailureIsTheTestsErrorAndStartsNothing) {
  platform::secrets::install(std::make_shared<BrokenKeyring>());
  const std::string pid_file = file("pid");
  TestInput in = input({"--pid-file", pid_file});
  // The id is what leads to the keyring; without it a null value would simply become empty.
  in.id = "a1";
  in.env = {{"GIVEN", "v"}, {"STORED", std::nullopt}};
  const TestOutcome out = test_inner(app_, *state_, in);
  EXPECT_FALSE(out.ok);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->starts_with("Der Schlüsselbund des Systems ist nicht verfügbar")) << *out.error;
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(has_entry("test:wx"));
  // Given values alone need no keyring.
  in.env = {{"GIVEN", "v"}};
  // The broken keyring is still installed and the id still set, so this success shows that the
  // keyring is asked for null values alone.
  EXPECT_TRUE(test_inner(app_, *state_, in).ok);
}

TEST_F(TestInner, BadHeadersFailBeforeAnyStart) {
  const std::string pid_file = file("pid");
  TestInput in = input({"--pid-file", pid_file});
  in.headers = {{"Host", "example.org"}};
  TestOutcome out = test_inner(app_, *state_, in);
  EXPECT_FALSE(out.ok);
  // Headers are checked although this configuration starts a command and has no URL.
  EXPECT_EQ(out.error, "„Host“ ist kein erlaubter Header-Name.");
  in.headers = {{"X-Key", "a\nb"}};
  out = test_inner(app_, *state_, in);
  EXPECT_EQ(out.error, "Der Wert des Headers „X-Key“ ist ungültig.");
  // Checked once after both trials: neither the refused name nor the line break in a value let a
  // server start.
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
  // The last line the server wrote is added to the error itself, so the reason shows even where
  // the tail is not displayed.
  EXPECT_TRUE(out.error->ends_with(" Letzte Meldung: line 24")) << *out.error;
  ASSERT_EQ(out.stderr_tail.size(), 20u);
  EXPECT_EQ(out.stderr_tail.front(), "line 5");
  EXPECT_EQ(out.stderr_tail.back(), "line 24");
  EXPECT_FALSE(has_entry("test:wx"));
}

// Calls of cached tools on servers of the registry, started as scripted servers.
class CallInner : public TestInner {
 protected:
  // Without this flag a call ends with the switched-off text before any server is looked at, as
  // the first test below shows.
  CallInner() { state_->allowed = true; }
  // A server with cached tools of these names, offered under its own name.
  static ServerConfig server(const std::string& id, const std::string& name, std::vector<std::string> args,
                             const std::vector<std::string>& tools) {
    ServerConfig config = test_server(id, name, std::move(args));
    // A call finds its server through the cached tools, so these let a server that has never run
    // be called. The exposed name is built from the server's name, as in mcp__wx__echo.
    for (const auto& tool : tools) config.cached_tools.push_back(*tool_from_listing(name, json{{"name", tool}}));
    return config;
  }
  CallOutcome call(const std::string& exposed, const json& arguments = json::object(),
                   std::optional<double> timeout = std::nullopt) {
    // Turns the callback into a plain return value. The callback holds the promise by reference,
    // so this function must not return before the outcome has arrived.
    std::promise<CallOutcome> outcome;
    auto handed = outcome.get_future();
    call_async(app_, *state_, exposed, arguments, timeout,
               [&outcome](CallOutcome out) { outcome.set_value(std::move(out)); });
    return handed.get();
  }
  // A call that waits on the clock: the clock moves on until it is answered.
  CallOutcome call_moving_clock(const std::string& exposed, std::optional<double> timeout,
                                std::chrono::milliseconds step) {
    // The call needs its own thread because this one has to move the clock meanwhile. The async
    // policy matters: a deferred task would never report ready, and the loop below would not end.
    auto pending = std::async(std::launch::async, [&] { return call(exposed, json::object(), timeout); });
    while (pending.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) clock_.advance(step);
    return pending.get();
  }
  // The tools/call requests a server received.
  static std::vector<json> calls_in(const std::string& record) {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions gives a discarded value for a line that is no whole JSON, and
      // the object check then skips it. Only the parameters are kept, so the tests do not depend
      // on request ids.
      auto message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == "tools/call") out.push_back(message["params"]);
    }
    return out;
  }
  static std::string first_text(const CallOutcome& out) {
    return out.content.empty() ? "" : out.content[0].value("text", "");
  }
};

TEST_F(CallInner, UnknownAndSwitchedOffToolsStartNothing) {
  const std::string pid_file = file("pid");
  ServerConfig config = server("a1", "wx", {"--pid-file", pid_file}, {"echo", "sleep"});
  config.disabled_tools = {"sleep"};
  store({config});
  // The name is in no server's cached tools, so there is nothing that could be started for it.
  CallOutcome out = call("mcp__wx__nope");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content,
            json::array({text("Das Werkzeug mcp__wx__nope gibt es auf keinem lokalen MCP-Server (mehr).")}));
  out = call("mcp__wx__sleep");
  EXPECT_TRUE(out.is_error);
  // A tool that is known but disabled gets its own text, different from that of an unknown one.
  EXPECT_EQ(out.content, json::array({text("Das Werkzeug mcp__wx__sleep ist ausgeschaltet.")}));
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // The echo tool is cached and enabled, so the flag is the only reason left for this refusal.
  state_->allowed = false;
  out = call("mcp__wx__echo");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(first_text(out), std::string(kSwitchedOff));
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(CallInner, TheFirstServerOfferingTheNameGetsTheCallUnderTheToolsOwnName) {
  const std::string first = file("first"), second = file("second");
  ServerConfig a = server("a1", "wx", {"--record", first}, {"echo"});
  ServerConfig b = server("b2", "wy", {"--record", second}, {"echo"});
  // By its server's name this tool would be mcp__wy__echo. Overwriting it makes both servers offer
  // the same name, and their order in the registry decides.
  b.cached_tools[0].exposed_name = "mcp__wx__echo";
  store({a, b});
  const CallOutcome out = call("mcp__wx__echo", json{{"text", "hi"}});
  EXPECT_FALSE(out.is_error) << out.content.dump();
  // The space after the colon was written by the server, which answers with the arguments as text;
  // shaping leaves a text's content as it is.
  EXPECT_EQ(out.content, json::array({text(R"({"text": "hi"})")}));
  // The server receives its own short name "echo" and not the exposed one, which it would not
  // know.
  EXPECT_EQ(calls_in(first), std::vector<json>{json::parse(R"({"name":"echo","arguments":{"text":"hi"}})")});
  // The second server would have created its record on starting, so it was not even tried.
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(CallInner, TheResultIsShapedAndItsErrorFlagPassedOn) {
  store({server("a1", "wx", {"--call-result", R"({"content":[],"structuredContent":{"a":1},"isError":true})"},
                {"result", "missing"})});
  CallOutcome out = call("mcp__wx__result");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, json::array({text(R"({"a":1})")}));
  // The server's tools were listed at the start, so the cache now holds what it offers.
  store({server("a1", "wx", {}, {"missing"})});
  out = call("mcp__wx__missing");
  EXPECT_TRUE(out.is_error);
  // This text is the server's own: the name got past the cache and was refused only there.
  EXPECT_EQ(out.content, json::array({text("unknown tool missing")}));
}

TEST_F(CallInner, ARefusedRequestIsTheOutcomesText) {
  const std::string record = file("record");
  store({server("a1", "wx", {"--record", record, "--error", "tools/call=Kaputt"}, {"echo"})});
  // Started beforehand, so the moving clock falls on the call alone and not on the start.
  ASSERT_TRUE(ensure_running(app_, *state_, "a1"));
  // A moving clock, so that a wrong retry shows as a second request instead of a wait.
  const CallOutcome out = call_moving_clock("mcp__wx__echo", std::nullopt, std::chrono::milliseconds(100));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, json::array({text("Kaputt")}));
  EXPECT_EQ(calls_in(record).size(), 1u);
}

TEST_F(CallInner, AnUnreadableRegistryIsTheOutcomesText) {
  std::filesystem::create_directories(app_.paths().data_dir);
  // A lone brace is cut-off JSON. The directory had to be created first, as nothing has been
  // stored in this test.
  std::ofstream(app_.paths().data_dir / kRegistryFile) << "{";
  const CallOutcome out = call("mcp__wx__echo");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(first_text(out).starts_with("Die Konfiguration der lokalen MCP-Server ist beschädigt"))
      << first_text(out);
}

// The limit shows in the time-out's text.
TEST_F(CallInner, TheCallsTimeOutIsKeptWithinOneSecondAndTenMinutes) {
  ServerConfig config = server("a1", "wx", {"--no-answer", "tools/call"}, {"echo"});
  // This limit of 2 s applies only to the call below that names none.
  config.timeout_ms = 2000;
  store({config});
  ASSERT_TRUE(ensure_running(app_, *state_, "a1"));
  const auto says = [](int seconds) {
    return "Der MCP-Server hat nicht innerhalb von " + std::to_string(seconds) + " s geantwortet.";
  };
  EXPECT_EQ(first_text(call_moving_clock("mcp__wx__echo", 0.0, std::chrono::milliseconds(250))), says(1));
  EXPECT_EQ(first_text(call_moving_clock("mcp__wx__echo", 500.0, std::chrono::milliseconds(250))), says(1));
  EXPECT_EQ(first_text(call_moving_clock("mcp__wx__echo", std::nullopt, std::chrono::milliseconds(250))), says(2));
  // Ten million milliseconds are clamped to 600 s. Steps of 5 s reach that in about 120 rounds,
  // where the 250 ms used above would need 2400.
  EXPECT_EQ(first_text(call_moving_clock("mcp__wx__echo", 10000000.0, std::chrono::seconds(5))), says(600));
}

TEST_F(CallInner, AnExpiredSessionIsStartedAgainAndAskedOnceMore) {
  const std::string record = file("record");
  store({server("a1", "wx",
                {"--record", record, "--error-once", "tools/call=Die Sitzung beim MCP-Server ist abgelaufen."},
                {"echo"})});
  ASSERT_TRUE(ensure_running(app_, *state_, "a1"));
  const CallOutcome out = call_moving_clock("mcp__wx__echo", std::nullopt, std::chrono::milliseconds(100));
  EXPECT_FALSE(out.is_error) << out.content.dump();
  // The second answer is the one handed over. The call had no arguments, and the echo tool returns
  // them as an empty object.
  EXPECT_EQ(out.content, json::array({text("{}")}));
  // The first request was refused as expired and the second one answered; both went into the same
  // record.
  EXPECT_EQ(calls_in(record).size(), 2u);
}

TEST_F(CallInner, AnExpiredSessionIsAskedOnceMoreOnly) {
  const std::string record = file("record");
  store({server("a1", "wx", {"--record", record, "--error", "tools/call=Die Sitzung beim MCP-Server ist abgelaufen."},
                {"echo"})});
  ASSERT_TRUE(ensure_running(app_, *state_, "a1"));
  const CallOutcome out = call_moving_clock("mcp__wx__echo", std::nullopt, std::chrono::milliseconds(100));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.content, json::array({text("Die Sitzung beim MCP-Server ist abgelaufen.")}));
  // Here each request gets the same refusal. The second refusal becomes the outcome, so a server
  // that keeps saying this cannot cause an endless loop.
  EXPECT_EQ(calls_in(record).size(), 2u);
}

// A thread that must not wait for a start: a stopped server is not started and the callback comes
// back unused; once the server runs the call goes out and is answered; what ends a call before
// it goes out is its outcome at once.
TEST_F(CallInner, ACallThatMustNotWaitStartsNothingAndGoesOutOnceTheServerRuns) {
  const std::string pid_file = file("pid"), record = file("record");
  store({server("a1", "wx", {"--pid-file", pid_file, "--record", record}, {"echo"})});
  std::promise<CallOutcome> outcome;
  // Used for both calls below. A promise takes one value and throws on a second, so a callback
  // wrongly run by the first call would show when the second is answered.
  auto answer = [&outcome](CallOutcome out) { outcome.set_value(std::move(out)); };
  auto left = call_if_running(app_, *state_, "mcp__wx__echo", json{{"text", "hi"}}, std::nullopt, answer);
  // A returned value means that the call was not taken over, and that the caller still has to deal
  // with it.
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  // Neither a connection nor a start under way: the refusal must not set off a start in the
  // background.
  EXPECT_FALSE(state_->with_runtime("a1", [](Runtime& r) { return r.connection || r.starting; }));

  ASSERT_TRUE(ensure_running(app_, *state_, "a1"));
  EXPECT_FALSE(call_if_running(app_, *state_, "mcp__wx__echo", json{{"text", "hi"}}, std::nullopt, answer));
  const CallOutcome out = outcome.get_future().get();
  EXPECT_FALSE(out.is_error) << out.content.dump();
  EXPECT_EQ(out.content, json::array({text(R"({"text": "hi"})")}));
  EXPECT_EQ(calls_in(record).size(), 1u);

  std::promise<CallOutcome> refused;
  // An unknown tool needs no server, so the call is taken over and nothing comes back, though none
  // could go out.
  EXPECT_FALSE(call_if_running(app_, *state_, "mcp__wx__nope", json::object(), std::nullopt,
                               [&refused](CallOutcome given) { refused.set_value(std::move(given)); }));
  auto at_once = refused.get_future();
  // Waiting for zero seconds only looks: the callback must have run before call_if_running
  // returned.
  ASSERT_EQ(at_once.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(first_text(at_once.get()), "Das Werkzeug mcp__wx__nope gibt es auf keinem lokalen MCP-Server (mehr).");
}

}  // namespace
}  // namespace local_mcp
