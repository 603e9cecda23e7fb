/*
 * Feeds fixed strings and JSON values to the report scrubbers and compares each result with the
 * exact text or JSON expected. Paths come first, then messages, whose kept parts show the same
 * path tokens, then tags, code names, methods and URLs. The JSON tests build on these, since a
 * breadcrumb's message and url come back in the scrubbed forms checked earlier. The boolean given
 * to the breadcrumb and stack trace functions selects strict (true) or relaxed (false) scrubbing.
 * The tests share no state and can run in any order.
 */
#include "update_and_reporting/internal/report_scrub.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// One input and the exact output expected for it; the loops print `in` on a mismatch, which is
// what identifies the row.
struct Case {
  const char* in;
  const char* out;
};

TEST(ReportScrub, PathsBecomeTokens) {
  // A root such as /home counts only where a path can begin, so it is left alone after `rel`, `.`
  // or `a-` and inside an https URL. Spaces belong to the path, which is why " failed" disappears
  // with it, while a colon, quote, tab or bar ends it. A position such as :12:4 is kept.
  const Case cases[] = {
      {"open /Users/someone/Documents/Report 7.docx: denied", "open [path].docx: denied"},
      {"open /Users/someone/Report 7.docx failed", "open [path].docx"},
      {"C:\\Users\\someone\\x.tar.gz", "[path].gz"},
      {"/tmp/build/output.bin", "[path]"},
      {"see ~/notes/plan.md:12:4", "see [path].md:12:4"},
      {"https://x.example/Users/a/b.pdf", "https://x.example/Users/a/b.pdf"},
      {"rel/Users/a/b.pdf and ./home/x.md and a-/tmp/x", "rel/Users/a/b.pdf and ./home/x.md and a-/tmp/x"},
      {"\"/home/u/a b.txt  \" next", "\"[path].txt  \" next"},
      {"/home/u/notes.MD\t/root/.ssh/id_rsa", "[path].md\t[path]"},
      {"at /var/home/u/x.PY:3", "at [path].py:3"},
      {"\\\\server\\share\\q.xlsx|file:///C:/a/b.csv", "[path].xlsx|[path].csv"},
      {"two /mnt/a.zip: and /media/b.7z", "two [path].zip: and [path].7z"},
      {"/home/u/x.unknown.pdf.bin", "[path].pdf"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(update_and_reporting::redact_paths(c.in), c.out) << c.in;
}

// A message survives only as far as it fits a known shape. Some shapes must fit from end to end:
// "Failed to fetch" is kept, but with " data" after it the whole text is redacted. Others keep a
// prefix, as "folder_missing: " does, and redact what follows.
TEST(ReportScrub, MessagesKeepOnlyAllowedShapes) {
  // The range errors differ: extra text after _M_range_check redacts everything, but after
  // basic_string::erase only the extra text goes. Paths inside a kept shape become tokens, with
  // .rs kept and .cpp dropped, and blank input gives an empty string instead of [redacted].
  const Case cases[] = {
      {"Failed to fetch", "Failed to fetch"},
      {"Load failed", "Load failed"},
      {"Failed to fetch data", "[redacted]"},
      {"Non-Error promise rejection captured with value: xyz",
       "Non-Error promise rejection captured with value: [redacted]"},
      {"[zorivu] Datei fehlt", "[zorivu] [redacted]"},
      {"folder_missing: Ordner fehlt", "folder_missing: [redacted]"},
      {"FOLDER_MISSING", "FOLDER_MISSING"},
      {"panic at /Users/someone/app/src/main.rs:10:5", "panic at [path].rs:10:5"},
      {"panic caught in 'gtk-idle'", "panic caught in 'gtk-idle'"},
      {"documents caught a panic in read pdf at /home/u/a.cpp:3:1",
       "documents caught a panic in read pdf at [path]:3:1"},
      {"   \t ", ""},
      {"my secret note", "[redacted]"},
      {"Cannot read properties of undefined (reading 'x')", "Cannot read properties of undefined (reading 'x')"},
      {"foo.bar is not a function", "foo.bar is not a function"},
      {"bad optional access", "bad optional access"},
      {"bad access to std::expected without expected value", "bad access to std::expected without expected value"},
      {"vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)",
       "vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)"},
      {"vector::_M_range_check: __n (which is 5) >= this->size() (which is 3) for alice", "[redacted]"},
      {"basic_string::substr: __pos (which is 10) > this->size() (which is 3)",
       "basic_string::substr: __pos (which is 10) > this->size() (which is 3)"},
      {"basic_string::erase: __pos (which is 10) > this->size() (which is 3) in x",
       "basic_string::erase: __pos (which is 10) > this->size() (which is 3) [redacted]"},
      {"cannot create std::vector larger than max_size()", "cannot create std::vector larger than max_size()"},
      {"ResizeObserver loop limit exceeded", "ResizeObserver loop limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_and_reporting::content_free_message(c.in), c.out) << c.in;
}

TEST(ReportScrub, ConsoleTagsCodeNamesAndMethods) {
  // Short runs of digits pass, as in a1b2, while both refused names with digits have four in a
  // row.
  for (auto yes : {"network", "ui:click", "a1b2", "a"}) EXPECT_TRUE(update_and_reporting::is_console_tag(yes)) << yes;
  for (auto no : {"build7777", "Network", "", "a1234"}) EXPECT_FALSE(update_and_reporting::is_console_tag(no)) << no;
  // The pair of lengths pins the limit from both sides: 40 characters pass and 41 do not.
  EXPECT_FALSE(update_and_reporting::is_console_tag(std::string(41, 'a')));
  EXPECT_TRUE(update_and_reporting::is_console_tag(std::string(40, 'a')));
  // A code name comes back unchanged or as nullopt, with no partly redacted form in between; a
  // space or a length of 129 is enough to lose it.
  EXPECT_EQ(update_and_reporting::content_free_code_name("std::vector<int>"), "std::vector<int>");
  EXPECT_EQ(update_and_reporting::content_free_code_name("a b"), std::nullopt);
  EXPECT_EQ(update_and_reporting::content_free_code_name(std::string(129, 'a')), std::nullopt);
  // Methods are matched with their case: lower-case `get` is refused, not converted, and the http
  // breadcrumb below depends on that.
  EXPECT_TRUE(update_and_reporting::is_safe_method("POST"));
  EXPECT_FALSE(update_and_reporting::is_safe_method("get"));
  EXPECT_FALSE(update_and_reporting::is_safe_method("PROPFINDX"));
}

// Scheme, host and port stay, while credentials, query and fragment go. Path segments are judged
// one by one, so /files/report.pdf becomes /files/:x and empty segments, as in //a/, stay.
// Credentials end at the last @, hence a@b@host gives host.
TEST(ReportScrub, UrlsLoseQueriesCredentialsAndIds) {
  const Case cases[] = {
      {"https://u:p@host.example:8443/api/v1/items?x=1#f", "https://host.example:8443/api/v1/items"},
      {"https://host/files/report.pdf", "https://host/files/:x"},
      {"https://host//a/", "https://host//a/"},
      {"about:blank", ":x"},
      {"/relative/path", "/relative/path"},
      {"https://host", "https://host"},
      {"https://a@b@host/x", "https://host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_and_reporting::content_free_url(c.in), c.out) << c.in;
  // A segment of 64 characters is the longest shown to stay; at 65 it is replaced by :x.
  EXPECT_EQ(update_and_reporting::content_free_url("https://h/" + std::string(65, 'a')), "https://h/:x");
  EXPECT_EQ(update_and_reporting::content_free_url("https://h/" + std::string(64, 'a')),
            "https://h/" + std::string(64, 'a'));
}

TEST(ReportScrub, BreadcrumbsStrictAndRelaxed) {
  const json console = {{"type", "info"},           {"category", "console"}, {"level", "error"},
                        {"message", "Load failed"}, {"timestamp", 12.5},     {"data", {{"status_code", 500}}}};
  // Strict mode drops the console message even though "Load failed" is an allowed shape, and
  // empties `data` but keeps the key. The relaxed call below returns the message.
  EXPECT_EQ(update_and_reporting::content_free_breadcrumb(console, true), (json{{"type", "info"},
                                                                                {"category", "console"},
                                                                                {"level", "error"},
                                                                                {"timestamp", 12.5},
                                                                                {"data", json::object()}}));
  EXPECT_EQ(update_and_reporting::content_free_breadcrumb(console, false)["message"], "Load failed");

  const json panic = {{"type", "default"}, {"category", "panic"}, {"message", "panic at /Users/x/src/main.rs:10:5"}};
  // Strict mode does not drop every message: the panic category keeps its own, with the path
  // replaced.
  EXPECT_EQ(update_and_reporting::content_free_breadcrumb(panic, true)["message"], "panic at [path].rs:10:5");

  // Each field meets a different rule. The type has a space and falls back to "default", the
  // category has one and is dropped, `get` is not an accepted method, `body` is not kept, `from`
  // is a number instead of a string, and y.z in `to` becomes :x.
  const json http = {{"type", "http one"},
                     {"category", "fetch url"},
                     {"data",
                      {{"url", "https://h/a?token=1"},
                       {"method", "get"},
                       {"status_code", 500},
                       {"body", "secret"},
                       {"from", 3},
                       {"to", "/x/y.z"}}}};
  EXPECT_EQ(update_and_reporting::content_free_breadcrumb(http, false),
            (json{{"type", "default"}, {"data", {{"url", "https://h/a"}, {"status_code", 500}, {"to", "/x/:x"}}}}));
  EXPECT_EQ(update_and_reporting::content_free_breadcrumb(json{{"data", {{"method", "POST"}}}}, false)["data"],
            (json{{"method", "POST"}}));
}

TEST(ReportScrub, StackTracesLoseVariablesAndStrictlySources) {
  // nlohmann::json turns a brace list into an object when each entry is a pair that starts with a
  // string, and into an array otherwise. The extra braces around the frame therefore make `frames`
  // an array of one object.
  const json trace = {{"frames",
                       {{{"function", "f"},
                         {"vars", {{"password", "x"}}},
                         {"pre_context", {"a"}},
                         {"context_line", "b"},
                         {"post_context", {"c"}},
                         {"instruction_addr", "0x10"}}}},
                      {"registers", {{"rip", "0x1"}}},
                      {"frames_omitted", {1, 2}}};
  const json relaxed = update_and_reporting::content_free_stacktrace(trace, false);
  // Variables are emptied in relaxed mode too, while source lines and registers pass through.
  EXPECT_EQ(relaxed["frames"][0]["vars"], json::object());
  EXPECT_EQ(relaxed["frames"][0]["context_line"], "b");
  EXPECT_EQ(relaxed["registers"], trace["registers"]);
  const json strict = update_and_reporting::content_free_stacktrace(trace, true);
  // Strict mode removes context_line altogether but leaves the other emptied fields in place as {}
  // or []. The function name, instruction address and frames_omitted are unchanged.
  EXPECT_EQ(strict, (json{{"frames",
                           {{{"function", "f"},
                             {"vars", json::object()},
                             {"pre_context", json::array()},
                             {"post_context", json::array()},
                             {"instruction_addr", "0x10"}}}},
                          {"registers", json::object()},
                          {"frames_omitted", {1, 2}}}));
}

}  // namespace
