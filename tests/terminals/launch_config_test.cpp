/*
 * Pins down what a launch file may contain and the exact wording of each refusal. Parsing has two
 * levels of failure: text that is not usable as a whole gives an error, while a bad configuration
 * only lands in the invalid list with its reason and leaves the others usable. A table of single
 * configurations covers the rules for the command, name, folder, port and environment. The tests
 * after it cover comments and trailing commas, duplicate names and errors of the whole file.
 */
#include "terminals/launch_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace terminals {
namespace {

// Shared by the cases that meet shell syntax: operators, variables and globs get the same refusal,
// so its wording is kept in one place.
constexpr std::string_view kOperator =
    "\"command\" is not run through a shell, so operators, variables, globs and substitutions do not work. Give "
    "one program and its arguments, or move the logic into a package.json script and run that.";

// One configuration object in a file of its own: its words, or its refusal.
struct EntryCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // Pasted as it is into the configurations array. It need not be an object: one case passes a
  // bare 5, which is refused for its missing name.
  std::string config;
  std::vector<std::string> command;  // when accepted
  // Also chooses the branch of the test: left empty, the entry must be accepted and command is
  // compared.
  std::string reason;                // when refused
};

// The table shows where the limits lie. A port must be written as a whole number from 1 to 65535,
// so 3000.0, "3000" and true are refused. A null cwd or env counts as absent, but a null command
// is an error. PORT may not be set through env in any case of letters, since port is the way to
// give it. The name limit counts characters: 98 letters and two é make 100 characters in 102 bytes
// and pass, while 101 letters do not.
class OneConfiguration : public ::testing::TestWithParam<EntryCase> {};

TEST_P(OneConfiguration, AcceptsOrRefuses) {
  const auto& c = GetParam();
  // The file parses even when its one configuration is refused, so the reason is looked for in
  // invalid and not in the error.
  auto file = parse_launch_file("{\"configurations\":[" + c.config + "]}");
  ASSERT_TRUE(file) << file.error();
  if (c.reason.empty()) {
    // On an unexpected refusal its reason is printed, which tells more than a wrong count.
    ASSERT_EQ(file->entries.size(), 1u) << (file->invalid.empty() ? "" : file->invalid[0].reason);
    EXPECT_EQ(file->entries[0].command, c.command);
  } else {
    ASSERT_EQ(file->invalid.size(), 1u);
    EXPECT_EQ(file->invalid[0].reason, c.reason);
  }
}

// Command text is decoded twice: JSON escapes first, then quotes and backslashes while it is split
// into words. So "npm \\| x" reaches the splitter as npm \| x, and is refused although the
// operator is escaped. A dollar sign passes in single quotes but not in double ones, and inside
// double quotes a backslash before n stays along with the n. Quoted parts join their neighbours,
// a"b c"d giving ab cd, and '' makes an empty word. An array is not split or searched for
// operators, so "&&" is an ordinary argument there. With both forms present, command wins and the
// runtime fields are not even checked.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, OneConfiguration,
    ::testing::Values(
        EntryCase{"WordsOfAText", R"({"name":"w","command":"npm run dev"})", {"npm", "run", "dev"}, ""},
        EntryCase{"AndAndInText", R"({"name":"w","command":"npm i && npm start"})", {}, std::string(kOperator)},
        EntryCase{"QuotedOperatorWord", R"({"name":"w","command":"npm '&&' x"})", {}, std::string(kOperator)},
        EntryCase{"EscapedOperatorWord", R"({"name":"w","command":"npm \\| x"})", {}, std::string(kOperator)},
        EntryCase{"DollarInDoubleQuotes", R"({"name":"w","command":"echo \"$HOME\""})", {}, std::string(kOperator)},
        EntryCase{"DollarInSingleQuotesStays", R"({"name":"w","command":"echo '$HOME'"})", {"echo", "$HOME"}, ""},
        EntryCase{"GlobRefused", R"({"name":"w","command":"ls *.js"})", {}, std::string(kOperator)},
        EntryCase{"BlankInsideDoubleQuotes", R"({"name":"w","command":"node \"a b\" c"})", {"node", "a b", "c"}, ""},
        EntryCase{"EscapedQuoteInside", R"({"name":"w","command":"node \"a\\\"b\""})", {"node", "a\"b"}, ""},
        EntryCase{"OtherEscapeInsideKeepsBoth", R"({"name":"w","command":"node \"a\\nb\""})", {"node", "a\\nb"}, ""},
        EntryCase{"EmptyQuotesMakeAWord", R"({"name":"w","command":"node ''"})", {"node", ""}, ""},
        EntryCase{"QuotesJoinNeighbours", R"({"name":"w","command":"a\"b c\"d"})", {"ab cd"}, ""},
        EntryCase{"TrailingBackslash", R"({"name":"w","command":"node a\\"})", {"node", "a\\"}, ""},
        EntryCase{"UnclosedSingle", R"({"name":"w","command":"node 'x"})", {}, "unclosed ' in \"command\""},
        EntryCase{"UnclosedDouble", R"({"name":"w","command":"node \"x"})", {}, "unclosed \" in \"command\""},
        EntryCase{"RuntimeForm",
                  R"({"name":"w","runtimeExecutable":"  node ","runtimeArgs":[" a","b "]})",
                  {"node", " a", "b "},
                  ""},
        EntryCase{"CommandWinsOverRuntime",
                  R"({"name":"w","command":["x"],"runtimeExecutable":"y","runtimeArgs":5})",
                  {"x"},
                  ""},
        EntryCase{"ArrayTakenAsWritten", R"({"name":"w","command":["a b","&&"]})", {"a b", "&&"}, ""},
        EntryCase{"ArrayOfNumbers", R"({"name":"w","command":["a",1]})", {}, "\"command\" may only contain strings"},
        EntryCase{"RuntimeArgsNumbers",
                  R"({"name":"w","runtimeExecutable":"a","runtimeArgs":[1]})",
                  {},
                  "\"runtimeArgs\" may only contain strings"},
        EntryCase{"RuntimeArgsType",
                  R"({"name":"w","runtimeExecutable":"a","runtimeArgs":"x"})",
                  {},
                  "\"runtimeArgs\" must be an array"},
        EntryCase{"CommandNull", R"({"name":"w","command":null})", {}, "\"command\" must be a string or an array"},
        EntryCase{"NoCommand", R"({"name":"w"})", {}, "missing \"command\""},
        EntryCase{"EmptyCommand", R"({"name":"w","command":"   "})", {}, "the command is empty"},
        EntryCase{"BlankProgram", R"({"name":"w","command":[" ","x"]})", {}, "the command is empty"},
        EntryCase{"NulInCommand", R"({"name":"w","command":["a\u0000"]})", {}, "the command contains a NUL character"},
        EntryCase{"NotAnObject", "5", {}, "missing \"name\""},
        EntryCase{"BlankName", R"({"name":"  ","command":"a"})", {}, "missing \"name\""},
        EntryCase{"NameWithLineFeed", R"({"name":"a\nb","command":"a"})", {}, "\"name\" must be one short line"},
        EntryCase{"Name100", "{\"name\":\"" + std::string(98, 'n') + "é\u00e9\",\"command\":\"a\"}", {"a"}, ""},
        EntryCase{"Name101",
                  "{\"name\":\"" + std::string(101, 'n') + "\",\"command\":\"a\"}",
                  {},
                  "\"name\" must be one short line"},
        EntryCase{"CwdType", R"({"name":"w","command":"a","cwd":1})", {}, "\"cwd\" must be a string"},
        EntryCase{"CwdNul", R"({"name":"w","command":"a","cwd":"x\u0000"})", {}, "\"cwd\" contains a NUL character"},
        EntryCase{
            "Port0", R"({"name":"w","command":"a","port":0})", {}, "\"port\" must be a number between 1 and 65535"},
        EntryCase{"Port65536",
                  R"({"name":"w","command":"a","port":65536})",
                  {},
                  "\"port\" must be a number between 1 and 65535"},
        EntryCase{"PortNegative",
                  R"({"name":"w","command":"a","port":-1})",
                  {},
                  "\"port\" must be a number between 1 and 65535"},
        EntryCase{"PortFloat",
                  R"({"name":"w","command":"a","port":3000.0})",
                  {},
                  "\"port\" must be a number between 1 and 65535"},
        EntryCase{"PortText",
                  R"({"name":"w","command":"a","port":"3000"})",
                  {},
                  "\"port\" must be a number between 1 and 65535"},
        EntryCase{"PortBool",
                  R"({"name":"w","command":"a","port":true})",
                  {},
                  "\"port\" must be a number between 1 and 65535"},
        EntryCase{"Port1", R"({"name":"w","command":"a","port":1})", {"a"}, ""},
        EntryCase{"Port65535", R"({"name":"w","command":"a","port":65535,"cwd":null,"env":null})", {"a"}, ""},
        EntryCase{"EnvType", R"({"name":"w","command":"a","env":[]})", {}, "\"env\" must be an object"},
        EntryCase{"EnvLowerPort",
                  R"({"name":"w","command":"a","env":{"port":"1"}})",
                  {},
                  "\"env\" may not set PORT; use \"port\", the app passes it as PORT"},
        EntryCase{"EnvBadName",
                  R"({"name":"w","command":"a","env":{"1X":"1"}})",
                  {},
                  "\"env\" has an invalid variable name: 1X"},
        EntryCase{"EnvEmptyName",
                  R"({"name":"w","command":"a","env":{"":"1"}})",
                  {},
                  "\"env\" has an invalid variable name: "},
        EntryCase{"EnvArrayValue", R"({"name":"w","command":"a","env":{"A":[1]}})", {}, "\"env\".A must be a string"},
        EntryCase{"EnvNulValue",
                  R"({"name":"w","command":"a","env":{"A":"x\u0000"}})",
                  {},
                  "\"env\".A contains a NUL character"}),
    [](const auto& param_info) { return param_info.param.name; });

// Both texts must give the same entry. The relaxed one has both comment styles, one after the last
// brace, and trailing commas at three depths: in env, in the configuration and in the array.
TEST(LaunchFile, CommentsAndTrailingCommasParseLikeWithout) {
  const std::string relaxed = R"({
    // the servers
    "configurations": [
      /* web */ {"name": "web", "command": "npm run dev", "cwd": "a//b", "env": {"B": 8, "A": true,},},
    ],
  } // end)";
  const std::string plain =
      R"({"configurations":[{"name":"web","command":"npm run dev","cwd":"a//b","env":{"B":8,"A":true}}]})";
  auto a = parse_launch_file(relaxed);
  auto b = parse_launch_file(plain);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b);
  ASSERT_EQ(a->entries.size(), 1u);
  // The folder is kept as written; parsing does not tidy the double slash.
  EXPECT_EQ(a->entries[0].cwd, "a//b");
  // Numbers and booleans become text, and the variables come out sorted by name: A before B,
  // although the file gives B first.
  EXPECT_EQ(a->entries[0].env, (std::vector<std::pair<std::string, std::string>>{{"A", "true"}, {"B", "8"}}));
  EXPECT_EQ(a->entries[0].env, b->entries[0].env);
  EXPECT_EQ(a->entries[0].command, b->entries[0].command);
}

TEST(LaunchFile, CommentRemovalKeepsStrings) {
  EXPECT_EQ(strip_comments("a // x"), "a ");
  // The line feed that ends a comment stays, so later text keeps its line number in error
  // messages.
  EXPECT_EQ(strip_comments("a // x\nb"), "a \nb");
  // The slashes lie inside a string, and the escaped quote does not end it; only the block comment
  // after the real closing quote goes.
  EXPECT_EQ(strip_comments("\"a // \\\" b\" /* c */d"), "\"a // \\\" b\" d");
  // The no-break space counts as blank between comma and bracket. Only the comma is removed, the
  // blanks stay.
  EXPECT_EQ(strip_trailing_commas("[1, \u00a0]"), "[1 \u00a0]");
  // A comma inside a string stays, and so does one with no closing bracket after it.
  EXPECT_EQ(strip_trailing_commas("[\",]\"], "), "[\",]\"], ");
}

// A folder of "." or of blanks alone says nothing, so it is treated as not given; other values are
// trimmed, " web " becoming web.
TEST(LaunchFile, CwdDotAndBlanksMeanNone) {
  auto f = parse_launch_file(R"({"configurations":[{"name":"a","command":"x","cwd":"."},
                                                   {"name":"b","command":"x","cwd":"   "},
                                                   {"name":"c","command":"x","cwd":" web "}]})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->entries.size(), 3u);
  EXPECT_FALSE(f->entries[0].cwd);
  EXPECT_FALSE(f->entries[1].cwd);
  EXPECT_EQ(f->entries[2].cwd, "web");
}

// Names are compared without regard to case, so web clashes with Web and the earlier entry wins.
// Api is refused for its empty command and thus does not reserve its name, which leaves api free
// for the entry after it.
TEST(LaunchFile, DuplicatesCountOnlyAcceptedNames) {
  auto f = parse_launch_file(R"({"configurations":[{"name":"Web","command":"x"},{"name":"web","command":"y"},
                                                   {"name":"Api","command":""},{"name":"api","command":"z"}]})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->entries.size(), 2u);
  EXPECT_EQ(f->entries[1].name, "api");
  // Refusals keep the order of the file, each with the name it was given.
  ASSERT_EQ(f->invalid.size(), 2u);
  EXPECT_EQ(f->invalid[0].name, "web");
  EXPECT_EQ(f->invalid[0].reason, "the name is used by an earlier entry");
  EXPECT_EQ(f->invalid[1].reason, "the command is empty");
}

TEST(LaunchFile, WholeFileErrors) {
  struct Case {
    std::string text;
    // Only the start is compared, because the text in the brackets comes from the JSON parser.
    std::string error_start;
  } cases[] = {
      {"\xEF\xBB\xBF{\"configurations\":[]}", "not valid JSON ("},
      {"{\"configurations\":[]} x", "not valid JSON ("},
      {"nope", "not valid JSON ("},
      {"{\"configurations\":{}}", "missing the \"configurations\" array"},
      {"[]", "missing the \"configurations\" array"},
  };
  // A byte order mark and text after the closing brace are refused as invalid JSON. Valid JSON of
  // another shape gets the message about the missing array, whether the outer value is an array or
  // configurations is an object.
  for (const auto& c : cases) {
    auto f = parse_launch_file(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_TRUE(f.error().starts_with(c.error_start)) << f.error();
    // Syntax errors must name the line; the errors about the shape have no position to give.
    if (c.error_start.starts_with("not")) {
      EXPECT_NE(f.error().find("line 1"), std::string::npos) << f.error();
    }
  }
  // nlohmann reports a number too large for a double apart from its parse errors.
  auto overflow = parse_launch_file(R"({"configurations":[{"name":"w","command":"a","port":1e999}]})");
  // The number fails while the JSON is being read, before there are entries to check, so the whole
  // file is refused and not just this port.
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "not valid JSON (number overflow parsing '1e999')");
  // An empty list is a valid file with nothing to start, not an error.
  auto empty = parse_launch_file("{\"configurations\":[]}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty() && empty->invalid.empty());
}

}  // namespace
}  // namespace terminals
