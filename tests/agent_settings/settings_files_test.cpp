// The settings files' canonical JSON, approval hash and fenced reader.
#include "agent_settings/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using agent_settings::canonical_json;
using nlohmann::json;

// A literal with a fraction or an exponent becomes a double and keeps a mark of that in its
// output, ".0" or an exponent; a whole-number literal that fits 64 bits stays an integer and gets
// neither. So 1e2 comes out as 100.0, while 42 stays 42.
TEST(CanonicalJson, NumbersAsTheShortestRoundTripInRyuLayout) {
  struct Case {
    const char* parsed;
    const char* canonical;
  };
  // The rows pin both places where the layout changes: 1e15 is still written out in digits and
  // 1e16 takes an exponent; 0.00001 is still written out and 1e-6 takes an exponent. The spelling
  // of the input is lost, since 100.0 and 1e2 give the same text.
  const Case cases[] = {
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"1e21", "1e21"},
      {"1.5e-7", "1.5e-7"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"0.00001", "0.00001"},
      {"1e-6", "1e-6"},
      {"-2.5", "-2.5"},
      {"123456.789", "123456.789"},
      {"1.2345678901234567e20", "1.2345678901234567e20"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"5e-324", "5e-324"},
      {"18446744073709551616", "1.8446744073709552e19"},  // past 64 bits: a double
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"42", "42"},
      {"-7", "-7"},
  };
  // The parsed text goes into the message because a failed comparison would not otherwise say
  // which row it belongs to.
  for (const auto& c : cases) EXPECT_EQ(canonical_json(json::parse(c.parsed)), c.canonical) << c.parsed;
}

TEST(CanonicalJson, StringsEscapeOnlyWhatJsonNeeds) {
  const std::string text = std::string("\"\\\b\t\n\f\r") + '\x01' + '\x1f' + "/\x7f" + "ä€😀";
  EXPECT_EQ(canonical_json(json(text)),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f"
            "ä€😀\"");
}

TEST(CanonicalJson, MembersByKeyBytesWithoutWhiteSpace) {
  const auto v = json::parse(R"({"b": 1, "aa": [true, null, {}], "a": {"z": [], "Z": "x"}, "B": false})");
  // Sorting applies at each level, also inside the nested object, where "Z" (0x5A) precedes "z"
  // (0x7A). "a" comes before "aa" as its prefix. Lists keep their order.
  EXPECT_EQ(canonical_json(v), R"({"B":false,"a":{"Z":"x","z":[]},"aa":[true,null,{}],"b":1})");
  // A key above U+007F sorts after every ASCII key, as its bytes do.
  EXPECT_EQ(canonical_json(json::parse(R"({"é": 1, "z": 2})")), R"({"z":2,"é":1})");
  // The last duplicate wins. That is settled while parsing, so canonical_json sees one member "k".
  EXPECT_EQ(canonical_json(json::parse(R"({"k": 1, "k": 2})")), R"({"k":2})");
}

TEST(IndentedJson, TwoSpacesSortedOrInTheOrderGiven) {
  EXPECT_EQ(agent_settings::indented_json(json::parse(R"({"b": [1, {}], "a": {"x": []}})")),
            "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  // json keeps its members sorted by key, ordered_json in the order of insertion. indented_json
  // follows whichever it is given, so "hash" stays ahead of "approvedAt" here although it sorts
  // after it.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["hash"] = "h";
  ordered["approvedAt"] = 5;
  EXPECT_EQ(agent_settings::indented_json(ordered), "{\n  \"hash\": \"h\",\n  \"approvedAt\": 5\n}");
  EXPECT_EQ(agent_settings::indented_json(json::object()), "{}");
}

// The full digests are pinned because an approval counts only while its hash equals the file's. A
// change to the canonical JSON or to the way the path enters the hash would make earlier approvals
// stop matching.
TEST(ApprovalHash, VectorsOfHooksAndPermissions) {
  const auto hooks = json::parse(
      R"({"PostToolUse":[{"matcher":"editFile|writeFile","hooks":[{"type":"command","command":"echo hi; exit 3"}]}]})");
  EXPECT_EQ(agent_settings::hooks_hash_of(hooks, "/w/p/.ambrel/settings.json"),
            "672e62cd28b9b0930e777beb380663f7422bdbeff62b8e23ae067487f587e74d");
  EXPECT_EQ(agent_settings::approval_hash(nullptr), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  // Null has a digest of its own in approval_hash, yet hooks_hash_of gives nullopt for it, so
  // callers can tell a file without hooks from one whose hooks need approval.
  EXPECT_EQ(agent_settings::hooks_hash_of(nullptr, "/w/p/.ambrel/settings.json"), std::nullopt);
  // Reordered and re-spaced: the same hash; another file: another hash.
  const auto reordered = json::parse(
      R"({ "PostToolUse" : [ { "hooks" : [ { "command" : "echo hi; exit 3", "type" : "command" } ],
          "matcher" : "editFile|writeFile" } ] })");
  EXPECT_EQ(agent_settings::hooks_hash_of(reordered, "/w/p/.ambrel/settings.json"),
            agent_settings::hooks_hash_of(hooks, "/w/p/.ambrel/settings.json"));
  EXPECT_NE(agent_settings::hooks_hash_of(hooks, "/w/p/.ambrel/settings.local.json"),
            agent_settings::hooks_hash_of(hooks, "/w/p/.ambrel/settings.json"));
}

TEST(RootObject, ObjectsOnly) {
  EXPECT_TRUE(agent_settings::root_object(R"({"a":1})").has_value());
  EXPECT_EQ(agent_settings::root_object("[1]").error(), "Die Datei enthält kein JSON-Objekt.");
  // nlohmann's parser skips a leading UTF-8 byte order mark by itself, so this refusal is a rule
  // of root_object and must survive a change of how it calls the parser.
  const auto bom = agent_settings::root_object("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom);
  EXPECT_TRUE(bom.error().starts_with("Kein gültiges JSON: ")) << bom.error();
  const auto broken = agent_settings::root_object("{\n  \"a\": }");
  ASSERT_FALSE(broken);
  // In the second line two spaces, "a" with its quotes, the colon and a space fill columns 1 to 7,
  // so the stray brace is at column 8.
  EXPECT_TRUE(broken.error().starts_with("Kein gültiges JSON: parse error at line 2, column 8")) << broken.error();
  // The brackets balance and the text is otherwise valid JSON, so only the nesting depth can be
  // the reason for the refusal. It is reported with the same prefix as a syntax error.
  const auto deep = agent_settings::root_object("{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("Kein gültiges JSON: ")) << deep.error();
  // Success holding nullopt means the text is fine but has no hooks; an error means the text could
  // not be used at all.
  EXPECT_EQ(agent_settings::hooks_hash_of_text("{}", "/p").value(), std::optional<std::string>());
  EXPECT_EQ(agent_settings::hooks_hash_of_text("[]", "/p").error(), "Die Datei enthält kein JSON-Objekt.");
}

// Members are initialised in the order they are declared, so dir must stay ahead of project, and
// project ahead of file.
class ReadFenced : public ::testing::Test {
 protected:
  base::TempDir dir;
  fs::path project = dir.path() / "p";
  fs::path file = project / ".ambrel" / "settings.json";
  // Only the folder is made, not the settings file, because the first read in the test expects a
  // missing file.
  void SetUp() override { fs::create_directories(project / ".ambrel"); }
};

// The cases share one path, so each must remove what it put there before the next creates a
// folder, link or pipe under the same name. fs::remove takes away a link itself and leaves its
// target.
TEST_F(ReadFenced, WhatIsReadAndWhatIsRefused) {
  const std::string outside_text =
      "Die Datei ist ein Verweis auf eine Stelle außerhalb ihres Ordners und wird nicht gelesen.";
  const std::string too_large = "Die Datei ist größer als 256 KB und wird nicht gelesen.";
  // A missing file is no error: the result is a success without text.
  EXPECT_EQ(agent_settings::read_fenced(file, project).value(), std::optional<std::string>());

  // The limit is inclusive: exactly kMaxSettingsBytes are read and one byte more is refused.
  // Blanks will do as content because the reader leaves the JSON unparsed.
  test_support::write_file(file, std::string(agent_settings::kMaxSettingsBytes, ' '));
  EXPECT_EQ(agent_settings::read_fenced(file, project)->value().size(), agent_settings::kMaxSettingsBytes);
  test_support::write_file(file, std::string(agent_settings::kMaxSettingsBytes + 1, ' '));
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), too_large);

  // The byte 0xFF occurs nowhere in valid UTF-8, so one of them is enough to refuse the file.
  test_support::write_file(file, "{\"a\":\"\xff\"}");
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), "Die Datei ist kein UTF-8-Text.");

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), "Das ist keine Datei.");
  fs::remove(file);

  test_support::write_file(project / "real.json", "{}");
  // The relative target is resolved from .ambrel and leads to real.json in the project folder.
  // Leaving .ambrel is allowed, since the fence is the project folder passed as second argument.
  fs::create_symlink("../real.json", file);
  EXPECT_EQ(agent_settings::read_fenced(file, project).value(), std::optional<std::string>("{}"));
  fs::remove(file);

  test_support::write_file(dir.path() / "elsewhere.json", "{}");
  fs::create_symlink(dir.path() / "elsewhere.json", file);
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), outside_text);
  fs::remove(file);

  // The fence is a folder, not a text prefix: a sibling whose name starts alike is outside.
  test_support::write_file(dir.path() / "p-other" / "s.json", "{}");
  fs::create_symlink(dir.path() / "p-other" / "s.json", file);
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), outside_text);
  fs::remove(file);

  // A link whose target would lie inside the project but does not exist counts as a missing file,
  // not as an error.
  fs::create_symlink(project / "gone.json", file);
  EXPECT_EQ(agent_settings::read_fenced(file, project).value(), std::optional<std::string>());
  fs::remove(file);

  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The
  // reader has to find out the file type without such a wait, or this test hangs.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(agent_settings::read_fenced(file, project).error(), "Das ist keine Datei.");
}

}  // namespace

namespace {

TEST(Load, EachFolderLocalThenProjectThenTheUser) {
  base::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", home = dir.path() / "home";
  test_support::write_file(b / ".ambrel" / "settings.json", R"({"permissions": {"allow": ["x"], "z": 1}})");
  test_support::write_file(b / ".ambrel" / "settings.local.json", R"({"permissions": "x", "hooks": {}})");
  test_support::write_file(a / ".ambrel" / "settings.json", "[]");
  test_support::write_file(home / ".ambrel" / "settings.json", "{}");
  fs::create_directories(dir.path() / "c");
  // Three roots are left of five: "a/" and "b/." are other spellings of a and b, and "nope" is not
  // in the second list.
  const auto roots = agent_settings::shared_roots({b, a / "", dir.path() / "c", b / ".", dir.path() / "nope"},
                                                  {a, b, dir.path() / "c"});
  ASSERT_EQ(roots.size(), 3u);
  auto bundle = agent_settings::load(roots, home);
  // b gives two files and home one. The list in a's file ends up in errors without stopping the
  // load, and c has no settings file and adds nothing.
  ASSERT_EQ(bundle.files.size(), 3u);
  EXPECT_EQ(bundle.files[0].path, (b / ".ambrel" / "settings.local.json").string());
  // Permissions of the wrong type are passed on as their JSON text instead of being refused.
  EXPECT_EQ(bundle.files[0].permissions_json, "\"x\"");
  // An empty hooks object is still hashed; only a file without the member, like files[1], has no
  // hooks hash.
  EXPECT_TRUE(bundle.files[0].hooks_hash.has_value());
  // Of the permissions object only "allow" is left; the member "z" is dropped.
  EXPECT_EQ(bundle.files[1].permissions_json, R"({"allow":["x"]})");
  EXPECT_EQ(bundle.files[1].hooks_hash, std::nullopt);
  EXPECT_EQ(bundle.files[2].source, agent_settings::SettingsSource::User);
  EXPECT_EQ(bundle.files[2].root, std::nullopt);
  // The user's file is an empty object, and its hash is the one approval_hash gives for null.
  EXPECT_EQ(bundle.files[2].hash, "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  ASSERT_EQ(bundle.errors.size(), 1u);
  EXPECT_EQ(bundle.errors[0].error, "Die Datei enthält kein JSON-Objekt.");
  const auto hash = *bundle.files[0].hooks_hash;
  // Every path answers the local file's hash: only the file with that hash and hooks counts.
  agent_settings::mark_approved_hooks(bundle, [&](std::string_view) { return std::optional<std::string>(hash); });
  EXPECT_TRUE(bundle.files[0].hooks_approved);
  EXPECT_FALSE(bundle.files[1].hooks_approved);
  EXPECT_FALSE(bundle.files[2].hooks_approved);
  // The second call works on the same bundle, so it must also clear a mark set earlier, not just
  // add new ones.
  agent_settings::mark_approved_hooks(bundle, [&](std::string_view) { return std::optional<std::string>("other"); });
  EXPECT_FALSE(bundle.files[0].hooks_approved);
}

TEST(WithHookGroup, AppendsOnceKeepsEveryMemberSorted) {
  const auto group = json::parse(R"({"matcher": "m", "hooks": [{"type": "command", "command": "c"}]})");
  auto fresh = agent_settings::with_hook_group(std::nullopt, "PostToolUse", group);
  // The result has two layers: an error, or a success that holds either the new text or nullopt
  // when nothing needs writing. Both are checked before the double dereference.
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(**fresh,
            "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"c\",\n            \"type\": \"command\"\n          }\n        ],\n"
            "        \"matcher\": \"m\"\n      }\n    ]\n  }\n}\n");
  // Feeding the output back in finds the group already there, so adding it twice leaves one entry.
  EXPECT_EQ(agent_settings::with_hook_group(**fresh, "PostToolUse", group).value(), std::nullopt);
  // Members unrelated to hooks must survive, even a null one. The comparison is between parsed
  // values, so it does not depend on layout.
  auto kept = agent_settings::with_hook_group(R"({"z": [1.5], "a": null})", "PostToolUse", group);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(json::parse(**kept),
            json::parse(R"({"a": null, "hooks": {"PostToolUse": [)" + group.dump() + R"(]}, "z": [1.5]})"));
  // A member of an unexpected type is left alone and reported, because replacing it would destroy
  // what the user wrote.
  EXPECT_EQ(agent_settings::with_hook_group(R"({"hooks": []})", "PostToolUse", group).error(),
            "\"hooks\" in der Datei ist kein Objekt und wird nicht verändert.");
  EXPECT_EQ(agent_settings::with_hook_group(R"({"hooks": {"PostToolUse": {}}})", "PostToolUse", group).error(),
            "\"hooks.PostToolUse\" in der Datei ist keine Liste und wird nicht verändert.");
}

TEST(WriteLocalSettings, NeverThroughALink) {
  base::TempDir dir;
  const fs::path root = dir.path() / "p";
  fs::create_directories(root / "real");
  // The link's target lies inside the root, where read_fenced would follow it. Writing is stricter
  // and refuses a linked folder wherever it leads.
  fs::create_symlink(root / "real", root / ".ambrel");
  EXPECT_EQ(agent_settings::write_local_settings(root, "{}").error(),
            ".ambrel: ist kein gewöhnlicher Ordner und wird nicht beschrieben.");
  fs::remove(root / ".ambrel");
  // With the link gone there is no .ambrel at all, so this call must create the folder as well as
  // the file.
  ASSERT_TRUE(agent_settings::write_local_settings(root, "{}\n"));
  EXPECT_EQ(test_support::read_file(root / ".ambrel" / "settings.local.json"), "{}\n");
  fs::remove(root / ".ambrel" / "settings.local.json");
  fs::create_symlink(root / "real" / "x.json", root / ".ambrel" / "settings.local.json");
  EXPECT_EQ(agent_settings::write_local_settings(root, "{}").error(),
            "Die Einstellungsdatei ist ein Verweis oder keine Datei und wird nicht beschrieben.");
  // The link dangles, so x.json could only exist if the write had gone through it.
  EXPECT_FALSE(fs::exists(root / "real" / "x.json"));
  // The single entry is the link itself: a refused write must leave no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / ".ambrel"), fs::directory_iterator()), 1);
}

}  // namespace
