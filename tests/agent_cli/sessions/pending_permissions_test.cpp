// The pending-permission table and the watcher that fills it, fed with the protocol corpus the
// fake agent program writes from.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent_cli/vizari_cli.h"

namespace {

using agent_cli::PendingPermissions;
using agent_cli::PendingTool;
using nlohmann::ordered_json;

// Returns the first line of that type. If there is none, the test is marked as failed but runs on
// with a null value, which the callers' j["request_id"] turns into an object.
ordered_json corpus_line(std::string_view type) {
  std::ifstream in(FAKE_VIZARI_PROTOCOL_LINES);
  for (std::string line; std::getline(in, line);) {
    auto j = ordered_json::parse(line);
    if (j["type"] == type) return j;
  }
  ADD_FAILURE() << "no " << type << " in the corpus";
  return {};
}

// Changes only the id, the tool and the input, so the other fields stay as the corpus has them.
// The id is a JSON value and not a string, so a test can also send a number.
std::string request(const ordered_json& id, std::string_view tool, const ordered_json& input) {
  auto j = corpus_line("control_request");
  j["request_id"] = id;
  j["request"]["tool_name"] = tool;
  j["request"]["input"] = input;
  return j.dump();
}

std::string cancel(const ordered_json& id) {
  auto j = corpus_line("control_cancel_request");
  j["request_id"] = id;
  return j.dump();
}

// take and size go through with_lock, while observe hands over the guarded table itself and leaves
// the locking to observe_cli_line. Calling observe from inside a with_lock callback would
// therefore mix the two.
struct Table {
  base::Guarded<PendingPermissions> pending;
  void observe(const std::string& line) { agent_cli::observe_cli_line(line, pending); }
  std::optional<PendingTool> take(const std::string& id) {
    return pending.with_lock([&](PendingPermissions& p) { return p.take(id); });
  }
  std::size_t size() {
    return pending.with_lock([](PendingPermissions& p) { return p.size(); });
  }
};

TEST(PendingPermissions, RecordsTheFieldsOfEachToolKind) {
  struct Case {
    const char* tool;
    ordered_json input;
    std::optional<std::string> path, command, pattern;
  };
  // The tool's name decides which input fields count. NotebookEdit reads notebook_path and ignores
  // file_path; Grep's pattern comes from glob, Glob's from pattern. A value of the wrong type,
  // such as file_path 5, leaves its field empty but the request is still recorded. So are WebFetch
  // and the lowercase "write", with the name alone.
  const std::vector<Case> cases = {
      {"Write", {{"file_path", "/w"}, {"content", "x"}}, "/w", {}, {}},
      {"Write", {{"file_path", 5}}, {}, {}, {}},
      {"Edit", {{"file_path", "/e"}}, "/e", {}, {}},
      {"MultiEdit", {{"file_path", "/m"}}, "/m", {}, {}},
      {"NotebookEdit", {{"notebook_path", "/n.ipynb"}, {"file_path", "/nicht"}}, "/n.ipynb", {}, {}},
      {"Read", {{"file_path", "/r"}}, "/r", {}, {}},
      {"Grep", {{"path", "/g"}, {"glob", "*.rs"}, {"pattern", "fn"}}, "/g", {}, "*.rs"},
      {"Glob", {{"path", "/gl"}, {"pattern", "**/*.md"}}, "/gl", {}, "**/*.md"},
      {"Bash", {{"command", "ls"}, {"file_path", "/b"}}, {}, "ls", {}},
      {"Monitor", {{"command", 3}}, {}, {}, {}},
      {"WebFetch", {{"file_path", "/x"}, {"command", "y"}, {"pattern", "z"}}, {}, {}, {}},
      {"write", {{"file_path", "/klein"}}, {}, {}, {}},
  };
  Table t;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "id-" + std::to_string(++n);
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    t.observe(request(id, c.tool, c.input));
    auto got = t.take(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tool_name, c.tool);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->pattern, c.pattern);
  }
}

TEST(PendingPermissions, LinesThatChangeNothing) {
  Table t;
  t.observe(request("offen", "Read", {{"file_path", "/r"}}));
  // The test compares differences from this value, because the counter may already have been
  // raised by other tests in the process.
  const auto before = agent_cli::observed_line_parses();
  auto other_subtype = ordered_json::parse(request("x1", "Read", ordered_json::object()));
  // With another subtype the request asks for no permission, so it must not enter the table.
  other_subtype["request"]["subtype"] = "interrupt";
  other_subtype["request"]["next"] = "can_use_tool";  // parsed all the same
  auto numeric_tool = ordered_json::parse(request("x2", "Read", ordered_json::object()));
  numeric_tool["request"]["tool_name"] = 7;
  const std::vector<std::string> lines = {
      request(42, "Write", {{"file_path", "/w"}}),  // numeric request id
      cancel(42),
      cancel("unbekannt"),
      other_subtype.dump(),
      numeric_tool.dump(),
      "{\"type\":\"control_request\",\"request_id\":\"x3\" \"can_use_tool\"",  // no JSON
  };
  for (const auto& line : lines) t.observe(line);
  // The counter covers attempts, so the broken last line counts as well: six lines, six parses.
  EXPECT_EQ(agent_cli::observed_line_parses() - before, lines.size());
  // Only "offen" is left: none of the six lines added an entry, and neither cancel touched it.
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.take("offen"));
  // Without the quoted words nothing is parsed at all.
  t.observe(R"({"type":"assistant","text":"can_use_tool control_cancel_request"})");
  EXPECT_EQ(agent_cli::observed_line_parses() - before, lines.size());
}

TEST(PendingPermissions, CancelForgetsAndTheBoundDropsTheOldest) {
  Table t;
  t.observe(request("a", "Read", {{"file_path", "/a"}}));
  // The cancel also empties the table, so r1 is the oldest entry in the loop that follows.
  t.observe(cancel("a"));
  EXPECT_FALSE(t.take("a"));
  for (int i = 1; i <= 513; ++i) t.observe(request("r" + std::to_string(i), "Bash", {{"command", "c"}}));
  // The bound is 512, so the 513th request pushes out exactly one entry, r1, and r2 becomes the
  // oldest.
  EXPECT_EQ(t.size(), 512u);
  EXPECT_FALSE(t.take("r1"));
  EXPECT_TRUE(t.take("r2"));
  EXPECT_TRUE(t.take("r513"));
}

TEST(PendingPermissions, ARepeatedIdKeepsItsPlaceAndTakesTheNewContent) {
  PendingPermissions p;
  p.insert("first", {"Read", "/alt", {}, {}});
  // With "first" this makes 512 entries, so the table is full but nothing has been dropped yet.
  for (int i = 0; i < 511; ++i) p.insert("n" + std::to_string(i), {"Bash", {}, "x", {}});
  p.insert("first", {"Read", "/neu", {}, {}});  // keeps the oldest place
  p.insert("neu", {"Bash", {}, "y", {}});       // the 513th pushes out the oldest: "first"
  EXPECT_EQ(p.size(), 512u);
  // Had the repeated insert moved "first" to the end, n0 would have been dropped in its place.
  EXPECT_FALSE(p.contains("first"));
  PendingPermissions q;
  q.insert("a", {"Read", "/alt", {}, {}});
  q.insert("b", {"Read", "/b", {}, {}});
  q.insert("a", {"Read", "/neu", {}, {}});
  EXPECT_EQ(q.size(), 2u);
  // The second table stays far below the bound, so the entry is still there and its new path can
  // be read.
  EXPECT_EQ(q.take("a")->path, "/neu");
}

}  // namespace
