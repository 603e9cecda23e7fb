/*
 * Builds small plugin folders on disk and checks what resolving them yields: the parsed manifest,
 * the skills, hooks and MCP servers found, the warnings, or the exact German error text. Most
 * tests go through a fixture that writes a manifest plus side files into a temporary folder,
 * resolves that folder and compares the result against its canonical path. Files from an earlier
 * write stay in place until a test removes them, so tests that resolve several times depend on
 * what was left behind. The last two tests call the path helpers directly and need no manifest.
 */
#include "plugins/internal/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_home.h"
#include "support/plugins/plugin_fixture.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugins::Resolved;
using plugins::SkillEntry;
using plugins_test::write_files;

using FileList = std::vector<std::pair<std::string, std::string>>;

// When both manifest locations are present, this one is taken; kVizari counts only if nothing
// stands here.
constexpr std::string_view kAmbrel = ".ambrel-plugin/plugin.json";
constexpr std::string_view kVizari = ".vizari-plugin/plugin.json";

// The error of a result, or a marker that it resolved.
template <class T>
std::string error_of(const base::Result<T>& result) {
  // The marker lets a case that should fail but resolves show up as an ordinary string mismatch,
  // instead of reading an error from a successful result.
  return result ? std::string("<no error>") : result.error();
}

// A JSON object text with `count` servers named s00, s01, … from `first` on.
std::string servers_text(int first, int count) {
  // The text is an unwrapped server map, without an outer mcpServers member. For example,
  // servers_text(10, 2) gives s10 and s11, so two calls with adjoining ranges never repeat a name.
  std::string text = "{";
  // The separator depends on i == first rather than i == 0, because a range may start above zero.
  for (int i = first; i < first + count; ++i)
    text += fmt::format(R"({}"s{:02}": {{"command": "run"}})", i == first ? "" : ", ", i);
  return text + "}";
}

// GoogleTest constructs a new fixture object for each test, so every test starts with its own
// temporary folder and no plugin in it. Within one test the folder persists across calls.
class ManifestTest : public ::testing::Test {
 protected:
  // Adds or overwrites the given files and leaves others alone. The folder is created even for an
  // empty list, because root() needs it to exist.
  void write(const FileList& files) const {
    fs::create_directories(plugin_);
    for (const auto& [rel, content] : files) test_support::write_file(plugin_ / rel, content);
  }
  // A plugin whose manifest is `manifest`, beside `files`.
  void plugin(std::string_view manifest, const FileList& files = {}) const {
    // The manifest goes in first, so an entry in files with the same path would replace it.
    // Calling this again swaps the manifest while side files from earlier calls remain, which
    // several tests use to try different manifests against the same files.
    write_files(plugin_, {{kAmbrel, manifest}});
    write(files);
  }
  // The temporary folder may itself be reached through a link, so expected paths are built from
  // the canonical form. fs::canonical throws if the plugin folder has not been written yet.
  [[nodiscard]] fs::path root() const { return fs::canonical(plugin_); }
  [[nodiscard]] base::Result<Resolved> resolve() const { return plugins::resolve(plugin_); }
  // For tests that expect success. A failure is recorded with its error text and an empty Resolved
  // is returned, so the remaining checks fail normally instead of dereferencing a missing value.
  // ASSERT_TRUE cannot be used here, since it returns from the function without a value.
  [[nodiscard]] Resolved resolved() const {
    auto result = resolve();
    EXPECT_TRUE(result) << error_of(result);
    return result ? *std::move(result) : Resolved{};
  }

  base::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it; members are initialised in
  // declaration order.
  fs::path plugin_ = dir_.path() / "plugin";
};

// Absent optional fields stay unset rather than becoming empty texts, while version and surfaces
// receive real values. None of this adds a warning.
TEST_F(ManifestTest, AManifestOfOnlyANameTakesEveryDefault) {
  plugin(R"({"name": "solo"})");
  const Resolved r = resolved();
  EXPECT_EQ(r.root, root());
  EXPECT_EQ(r.manifest_path, root() / kAmbrel);
  EXPECT_EQ(r.manifest.name, "solo");
  EXPECT_EQ(r.manifest.version, "0.0.0");
  EXPECT_EQ(r.manifest.surfaces, (std::vector<std::string>{"code", "zorivu"}));
  EXPECT_TRUE(r.manifest.runtimes.empty());
  EXPECT_FALSE(r.manifest.description);
  EXPECT_FALSE(r.manifest.author);
  EXPECT_FALSE(r.manifest.requires_app);
  EXPECT_FALSE(r.manifest.skills);
  EXPECT_FALSE(r.manifest.hooks);
  EXPECT_FALSE(r.manifest.mcp_servers);
  EXPECT_TRUE(r.manifest.unsupported.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.skills.empty());
  EXPECT_FALSE(r.hooks);
  EXPECT_TRUE(r.mcp_servers.empty());
}

TEST_F(ManifestTest, AFolderReachedThroughALinkResolvesToItsCanonicalPath) {
  plugin(plugins_test::manifest("linked"));
  const fs::path link = dir_.path() / "via";
  fs::create_directory_symlink(plugin_, link);
  // The added dot and trailing slash check that neither survives into the reported root, along
  // with the link being followed.
  auto r = plugins::resolve(link / "." / "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->root, root());
  EXPECT_EQ(r->manifest_path, root() / kAmbrel);
  // fs::relative resolves links before it computes the path, so this leads to the plugin folder
  // itself and not through the link. It covers input that depends on the working directory.
  const fs::path relative = fs::relative(link);
  ASSERT_TRUE(relative.is_relative());
  EXPECT_EQ(plugins::resolve(relative).value().root, root());
  // A missing plugin folder is reported with the system's own text for error 2, not with the
  // message for a folder that lacks a manifest.
  EXPECT_EQ(error_of(plugins::resolve(dir_.path() / "missing")), "No such file or directory (os error 2)");
}

// Lists keep their order and duplicates: node stays twice among the runtimes and zorivu twice
// among the surfaces. Extra members inside requires and author are dropped silently, and the
// purely informational keys such as license or keywords may hold a value of any type without a
// warning.
TEST_F(ManifestTest, FieldsAreKeptAsWritten) {
  plugin(R"({"name": "full", "version": "2.1.0", "description": "Prüft Code.",
             "requires": {"runtimes": ["node", "bun1.1", "deno_2", "node"], "app": ">=1.2 <2", "other": 1},
             "surfaces": ["zorivu", "zorivu"],
             "author": {"name": "Ada", "email": "ada@example.org", "url": "https://example.org", "x": 1},
             "$schema": 5, "license": [], "homepage": {}, "keywords": null, "repository": "r"})");
  const Resolved r = resolved();
  EXPECT_EQ(r.manifest.version, "2.1.0");
  EXPECT_EQ(r.manifest.description, "Prüft Code.");
  EXPECT_EQ(r.manifest.runtimes, (std::vector<std::string>{"node", "bun1.1", "deno_2", "node"}));
  EXPECT_EQ(r.manifest.requires_app, ">=1.2 <2");
  EXPECT_EQ(r.manifest.surfaces, (std::vector<std::string>{"zorivu", "zorivu"}));
  EXPECT_EQ(r.manifest.author, (plugins::Author{"Ada", "ada@example.org", "https://example.org"}));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.manifest.unsupported.empty());
}

// An empty author text still produces an author, whose name is empty. Only an absent value, passed
// as a null pointer, yields no author, and a null email counts as not given.
TEST_F(ManifestTest, AnAuthorTextIsItsName) {
  plugin(R"({"name": "a", "author": ""})");
  EXPECT_EQ(resolved().manifest.author, (plugins::Author{.name = ""}));
  const json object = json::parse(R"({"name": "Bo", "email": null})");
  EXPECT_EQ(plugins::parse_author(&object).value(), (plugins::Author{.name = "Bo"}));
  EXPECT_EQ(plugins::parse_author(nullptr).value(), std::nullopt);
}

struct FailureCase {
  std::string label;
  // Empty also for the case that turns the manifest path into a folder through its files; writing
  // a manifest there would collide with it.
  std::string manifest;  // written to .ambrel-plugin/plugin.json unless empty
  FileList files;
  std::string message;  // "{root}" stands for the canonical plugin folder
};

TEST_F(ManifestTest, EachFailureEndsTheResolutionWithItsMessage) {
  const std::string name_rule =
      "Ungültiger Plugin-Name „Big“: erlaubt sind Kleinbuchstaben, Ziffern und Bindestriche, höchstens 32 Zeichen.";
  // Positions in JSON errors count from one. In {"name": "a",} the comma is column 13, so the
  // parser complains at column 14, where the closing brace stands instead of a member name. The
  // case with "-bad": 1 breaks two rules at once and fixes which one is reported: the name is
  // checked before the entry's type.
  const std::vector<FailureCase> cases = {
      {"no manifest",
       "",
       {{"README.md", "x"}},
       "Kein Plugin: .ambrel-plugin/plugin.json oder .vizari-plugin/plugin.json fehlt."},
      {"manifest is a folder",
       "",
       {{".ambrel-plugin/plugin.json/inner", "{}"}},
       ".ambrel-plugin/plugin.json muss eine echte Datei sein."},
      {"named hooks file is a folder",
       R"({"name": "a", "hooks": "dir"})",
       {{"dir/x", ""}},
       "{root}/dir ist keine Datei."},
      {"not JSON",
       R"({"name": "a",})",
       {},
       "{root}/.ambrel-plugin/plugin.json: kein gültiges JSON (expected member name at line 1 column 14)"},
      {"not UTF-8", "{\"name\": \"a\xff\"}", {}, "stream did not contain valid UTF-8"},
      {"not an object", R"(["name"])", {}, "plugin.json muss ein JSON-Objekt sein."},
      {"no name", R"({"version": "1.0.0"})", {}, "plugin.json braucht einen Namen („name“)."},
      {"null name", R"({"name": null})", {}, "plugin.json braucht einen Namen („name“)."},
      {"name a number", R"({"name": 5})", {}, "„name“ muss ein Text sein."},
      {"name rule", R"({"name": "Big"})", {}, name_rule},
      {"version a number", R"({"name": "a", "version": 1})", {}, "„version“ muss ein Text sein."},
      {"version rule", R"({"name": "a", "version": "1..2"})", {}, "Ungültige Version „1..2“."},
      {"description a number", R"({"name": "a", "description": 3})", {}, "„description“ muss ein Text sein."},
      {"requires a list", R"({"name": "a", "requires": []})", {}, "„requires“ muss ein Objekt sein."},
      {"runtimes a text",
       R"({"name": "a", "requires": {"runtimes": "node"}})",
       {},
       "„requires.runtimes“ muss eine Liste sein."},
      {"runtime a number",
       R"({"name": "a", "requires": {"runtimes": ["node", 7]}})",
       {},
       "„requires.runtimes“ enthält einen ungültigen Eintrag."},
      {"app a number", R"({"name": "a", "requires": {"app": 2}})", {}, "„app“ muss ein Text sein."},
      {"surfaces a text", R"({"name": "a", "surfaces": "code"})", {}, "„surfaces“ muss eine nicht leere Liste sein."},
      {"surface unknown",
       R"({"name": "a", "surfaces": ["code", "app"]})",
       {},
       "„surfaces“ kennt nur „code“ und „zorivu“."},
      {"author a number", R"({"name": "a", "author": 1})", {}, "„author“ muss ein Text oder ein Objekt sein."},
      {"author without name", R"({"name": "a", "author": {"email": "e"}})", {}, "„author“ braucht einen Namen."},
      {"author name null", R"({"name": "a", "author": {"name": null}})", {}, "„author“ braucht einen Namen."},
      {"author name a number", R"({"name": "a", "author": {"name": 1}})", {}, "„name“ muss ein Text sein."},
      {"author email a list",
       R"({"name": "a", "author": {"name": "n", "email": []}})",
       {},
       "„email“ muss ein Text sein."},
      {"author url a flag", R"({"name": "a", "author": {"name": "n", "url": true}})", {}, "„url“ muss ein Text sein."},
      {"skills a number",
       R"({"name": "a", "skills": 1})",
       {},
       "„skills“ muss ein Pfad oder eine Liste von Pfaden sein."},
      {"skills entry an object", R"({"name": "a", "skills": ["s", {}]})", {}, "„skills“ darf nur Pfade enthalten."},
      {"skills path leaves",
       R"({"name": "a", "skills": "a/../b"})",
       {},
       "Der Pfad „a/../b“ muss relativ sein und im Plugin bleiben."},
      {"skills folder missing", R"({"name": "a", "skills": "gone"})", {}, "„gone“ gibt es im Plugin nicht."},
      {"skills folder a file",
       R"({"name": "a", "skills": ["./notes.txt"]})",
       {{"notes.txt", "x"}},
       "„notes.txt“ ist kein Ordner."},
      {"hooks a number", R"({"name": "a", "hooks": 2})", {}, "„hooks“ muss ein Pfad oder eine Liste von Pfaden sein."},
      {"hooks entry an object", R"({"name": "a", "hooks": [{}]})", {}, "„hooks“ darf nur Pfade enthalten."},
      {"hooks file missing", R"({"name": "a", "hooks": "h.json"})", {}, "„h.json“ gibt es im Plugin nicht."},
      {"hooks document a list",
       R"({"name": "a", "hooks": "h.json"})",
       {{"h.json", "[]"}},
       "„hooks“ muss ein Objekt sein."},
      {"hooks event an object",
       R"({"name": "a", "hooks": {"hooks": {"Stop": {}}}})",
       {},
       "Hooks für „Stop“ müssen eine Liste sein."},
      {"default hooks event a text",
       R"({"name": "a"})",
       {{"hooks/hooks.json", R"({"Stop": "x"})"}},
       "Hooks für „Stop“ müssen eine Liste sein."},
      {"servers a flag",
       R"({"name": "a", "mcpServers": true})",
       {},
       "„mcpServers“ muss ein Pfad oder eine Liste von Pfaden sein."},
      {"servers document a text",
       R"({"name": "a", "mcpServers": ["s.json"]})",
       {{"s.json", R"("x")"}},
       "„mcpServers“ muss ein Objekt sein."},
      {"server name rule before its entry",
       R"({"name": "a"})",
       {{".mcp.json", R"({"-bad": 1})"}},
       "Ungültiger MCP-Servername „-bad“."},
      {"server name with a dot", R"({"name": "a", "mcpServers": {"a.b": {}}})", {}, "Ungültiger MCP-Servername „a.b“."},
      {"server name of 65 bytes",
       R"({"name": "a", "mcpServers": {")" + std::string(65, 'x') + R"(": {}}})",
       {},
       "Ungültiger MCP-Servername „" + std::string(65, 'x') + "“."},
      {"server entry a number",
       R"({"name": "a", "mcpServers": {"mcpServers": {"srv": 1}}})",
       {},
       "Der MCP-Server „srv“ ist kein Objekt."},
      {"server in two files",
       R"({"name": "a", "mcpServers": ["one.json", "two.json"]})",
       {{"one.json", R"({"srv": {}})"}, {"two.json", R"({"mcpServers": {"srv": {}}})"}},
       "Der MCP-Server „srv“ ist doppelt angegeben."},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, files of one case would leak into the next; a leftover hooks/hooks.json or
    // .mcp.json would be picked up as a default and change the error.
    fs::remove_all(plugin_);
    write(c.files);
    if (!c.manifest.empty()) write({{std::string(kAmbrel), c.manifest}});
    std::string expected = c.message;
    // Six is the length of {root}, and only the first occurrence is replaced. The path is filled
    // in here because it is not known when the table is written.
    if (const auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, root().native());
    EXPECT_EQ(error_of(resolve()), expected);
  }
}

// The length limit is tested on both sides: 32 letters pass and 33 do not. A digit may come first
// but a hyphen may not. An empty name breaks this rule, whereas a missing or null one gets the
// separate message that a name is needed.
TEST_F(ManifestTest, PluginNamesFollowTheirRule) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"my-plugin-2", true}, {"9lives", true}, {std::string(32, 'a'), true},  {"My-Plugin", false}, {"-x", false},
      {"a_b", false},        {"", false},      {std::string(33, 'a'), false},
  };
  for (const auto& [name, valid] : names) {
    SCOPED_TRACE(name);
    // The rule is checked on its own and again through a whole resolution, so the two cannot drift
    // apart.
    EXPECT_EQ(plugins::is_valid_plugin_name(name), valid);
    plugin(fmt::format(R"({{"name": "{}"}})", name));
    auto r = resolve();
    if (valid) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->manifest.name, name);
    } else {
      EXPECT_EQ(error_of(r), fmt::format("Ungültiger Plugin-Name „{}“: erlaubt sind Kleinbuchstaben, Ziffern und "
                                         "Bindestriche, höchstens 32 Zeichen.",
                                         name));
    }
  }
}

// Dots must separate something, so 1..2 and .1 are refused, while suffixes with a hyphen or plus
// pass. An empty version is an error and does not fall back to 0.0.0 as an absent one does.
TEST_F(ManifestTest, VersionsFollowTheirRule) {
  const std::vector<std::pair<std::string, bool>> versions = {
      {"1.2.3-beta+5", true}, {"1.0.0-rc.1", true}, {std::string(32, '1'), true},  {"1..2", false},
      {".1", false},          {"1.2/3", false},     {std::string(33, '1'), false}, {"", false},
  };
  for (const auto& [version, valid] : versions) {
    SCOPED_TRACE(version);
    EXPECT_EQ(plugins::is_valid_version(version), valid);
    plugin(plugins_test::manifest("v", version));
    auto r = resolve();
    if (valid) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->manifest.version, version);
    } else {
      EXPECT_EQ(error_of(r), fmt::format("Ungültige Version „{}“.", version));
    }
  }
}

TEST_F(ManifestTest, TheDescriptionCountsCharactersNotBytes) {
  std::string longest;
  // Each euro sign takes three bytes in UTF-8, so this is 2000 characters in 6000 bytes. It must
  // pass; the ü added further down makes 2001 characters and must fail. A limit counted in bytes
  // would refuse both.
  for (int i = 0; i < 2000; ++i) longest += "€";
  plugin(fmt::format(R"({{"name": "d", "description": "{}"}})", longest));
  EXPECT_EQ(resolved().manifest.description, longest);
  plugin(fmt::format(R"({{"name": "d", "description": "{}ü"}})", longest));
  EXPECT_EQ(error_of(resolve()), "Die Beschreibung ist zu lang.");
}

// Surface names are case-sensitive, and an empty list is refused although leaving the key out is
// fine. A runtime entry fails if it contains a space, is empty, is not a text, starts with an
// underscore or has 33 characters.
TEST_F(ManifestTest, SurfacesAndRuntimesRefuseWhatTheyDoNotKnow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("surfaces": [])", "„surfaces“ muss eine nicht leere Liste sein."},
      {R"("surfaces": ["app"])", "„surfaces“ kennt nur „code“ und „zorivu“."},
      {R"("surfaces": ["Code"])", "„surfaces“ kennt nur „code“ und „zorivu“."},
      {R"("requires": {"runtimes": ["no de"]})", "„requires.runtimes“ enthält einen ungültigen Eintrag."},
      {R"("requires": {"runtimes": [""]})", "„requires.runtimes“ enthält einen ungültigen Eintrag."},
      {R"("requires": {"runtimes": [12]})", "„requires.runtimes“ enthält einen ungültigen Eintrag."},
      {R"("requires": {"runtimes": ["_node"]})", "„requires.runtimes“ enthält einen ungültigen Eintrag."},
      {R"("requires": {"runtimes": [")" + std::string(33, 'n') + R"("]})",
       "„requires.runtimes“ enthält einen ungültigen Eintrag."},
  };
  for (const auto& [member, message] : cases) {
    SCOPED_TRACE(member);
    plugin(fmt::format(R"({{"name": "s", {}}})", member));
    EXPECT_EQ(error_of(resolve()), message);
  }
  // A null runtimes value is treated as absent, unlike a wrong type, which is an error.
  plugin(R"({"name": "s", "surfaces": ["code"], "requires": {"runtimes": null}})");
  const Resolved r = resolved();
  EXPECT_EQ(r.manifest.surfaces, std::vector<std::string>{"code"});
  EXPECT_TRUE(r.manifest.runtimes.empty());
}

TEST_F(ManifestTest, AManifestOfTheCapIsReadAndOneByteMoreIsNot) {
  const std::string head = R"({"name": "big"})";
  // Trailing spaces are valid JSON, so the file grows without changing its meaning. The head has
  // 15 bytes, so 262129 spaces bring it exactly to the cap, which is still accepted.
  plugin(head + std::string(plugins::kJsonFileCap - head.size(), ' '));
  // The literal pins the cap itself. With only the constant in use, a changed limit would go
  // unnoticed, because the padding would follow it.
  ASSERT_EQ(fs::file_size(plugin_ / kAmbrel), 262'144u);
  EXPECT_EQ(resolved().manifest.name, "big");
  plugin(head + std::string(plugins::kJsonFileCap + 1 - head.size(), ' '));
  EXPECT_EQ(error_of(resolve()), (root() / kAmbrel).native() + " ist zu groß.");
}

// Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
// resolver that opened the file before checking its type would hang this test rather than fail it.
TEST_F(ManifestTest, ANamedPipeIsNoFileAndIsNotWaitedOn) {
  plugin(R"({"name": "p", "hooks": "pipe"})");
  ASSERT_EQ(::mkfifo((plugin_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(resolve()), (root() / "pipe").native() + " ist keine Datei.");
}

TEST_F(ManifestTest, TheFirstManifestFolderWins) {
  write_files(plugin_, {{kAmbrel, plugins_test::manifest("first")}, {kVizari, plugins_test::manifest("second")}});
  EXPECT_EQ(resolved().manifest.name, "first");

  // Only the file goes; its folder stays, which the links created below need. The missing first
  // manifest makes the second one count.
  fs::remove(plugin_ / kAmbrel);
  Resolved r = resolved();
  EXPECT_EQ(r.manifest.name, "second");
  EXPECT_EQ(r.manifest_path, root() / kVizari);

  // Present but a link: taken, and refused, although the other folder would do.
  write_files(plugin_, {{"elsewhere.json", plugins_test::manifest("linked")}});
  // A relative link target is read from the link's own folder, so this points at elsewhere.json in
  // the plugin root. The target exists and lies inside the plugin, which shows that being a link
  // is reason enough for refusal.
  fs::create_symlink("../elsewhere.json", plugin_ / kAmbrel);
  EXPECT_EQ(error_of(resolve()), ".ambrel-plugin/plugin.json muss eine echte Datei sein.");

  fs::remove(plugin_ / kAmbrel);
  fs::remove(plugin_ / kVizari);
  fs::create_symlink("../elsewhere.json", plugin_ / kVizari);
  EXPECT_EQ(error_of(resolve()), ".vizari-plugin/plugin.json muss eine echte Datei sein.");
}

// Neither list depends on the value: foo is reported although it is null, and agents although it
// is a text. The license key belongs to neither list. The combined warnings put those from the
// skill search ahead of those from the manifest.
TEST_F(ManifestTest, UnsupportedAndUnknownKeysAreListedSorted) {
  plugin(R"({"name": "k", "zeta": 1, "settings": {}, "commands": [], "foo": null, "agents": "x", "license": "MIT"})",
         {{"skills/Bad/SKILL.md", "x"}});
  const Resolved r = resolved();
  EXPECT_EQ(r.manifest.unsupported, (std::vector<std::string>{"agents", "commands", "settings"}));
  EXPECT_EQ(r.manifest.warnings, (std::vector<std::string>{"unknownKey:foo", "unknownKey:zeta"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"invalidSkillName:Bad", "unknownKey:foo", "unknownKey:zeta"}));
}

// Only a real subfolder with a real SKILL.md counts. A folder without that file, a loose file, a
// linked document and a linked folder are passed over without a word, while a bad name leaves a
// warning. The pair review and Review needs a case-sensitive file system.
TEST_F(ManifestTest, SkillsAreFoundInTheirFolderAndUnusableOnesPassedOver) {
  plugin(R"({"name": "s"})", {{"skills/review/SKILL.md", "r"},
                              {"skills/Review/SKILL.md", "R"},
                              {"skills/alpha/SKILL.md", "a"},
                              {"skills/nodoc/README.md", "n"},
                              {"skills/linked/notes.md", "l"},
                              {"skills/loose.md", "f"},
                              {"elsewhere/SKILL.md", "e"}});
  fs::create_symlink("notes.md", plugin_ / "skills/linked/SKILL.md");
  fs::create_directory_symlink("../elsewhere", plugin_ / "skills/folderlink");
  const Resolved r = resolved();
  EXPECT_EQ(r.skills,
            (std::vector<SkillEntry>{{"alpha", "skills/alpha/SKILL.md"}, {"review", "skills/review/SKILL.md"}}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"invalidSkillName:Review"});
}

// Folders are searched in the order the manifest lists them and the first use of a name wins. That
// is why review from one comes before lint from two: sorting applies within a folder, not across
// the whole result.
TEST_F(ManifestTest, ASkillNameIsTakenOnce) {
  plugin(R"({"name": "s", "skills": ["one", "two"]})",
         {{"one/review/SKILL.md", "1"}, {"two/review/SKILL.md", "2"}, {"two/lint/SKILL.md", "l"}});
  const Resolved r = resolved();
  EXPECT_EQ(r.skills, (std::vector<SkillEntry>{{"review", "one/review/SKILL.md"}, {"lint", "two/lint/SKILL.md"}}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"duplicateSkill:review"});
}

TEST_F(ManifestTest, TwoHundredSkillsAreTheMost) {
  plugin(R"({"name": "many", "skills": ["skills"]})");
  // Creates 201 skills, s000 to s200, in descending order, so the sorted result cannot come from
  // creation order. The last one, s200, is the one dropped.
  for (int i = 200; i >= 0; --i) test_support::write_file(plugin_ / fmt::format("skills/s{:03}/SKILL.md", i), "x");
  Resolved r = resolved();
  ASSERT_EQ(r.skills.size(), 200u);
  EXPECT_EQ(r.skills.front(), (SkillEntry{"s000", "skills/s000/SKILL.md"}));
  EXPECT_EQ(r.skills.back(), (SkillEntry{"s199", "skills/s199/SKILL.md"}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"tooManySkills"});

  // Once full, a folder's rest is dropped at its first new skill; names are still checked before.
  plugin(R"({"name": "many", "skills": ["skills", "more"]})", {{"skills/s201/SKILL.md", "x"},
                                                               {"more/Bad/SKILL.md", "x"},
                                                               {"more/s000/SKILL.md", "x"},
                                                               {"more/x1/SKILL.md", "x"},
                                                               {"more/x2/SKILL.md", "x"}});
  // The skills folder now holds 202 entries and gives a single tooManySkills at s200, with nothing
  // more for s201. In more, Bad and s000 get their own warnings first, then x1 meets the full list
  // and ends that folder, so x2 goes unmentioned.
  r = resolved();
  EXPECT_EQ(r.skills.size(), 200u);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"tooManySkills", "invalidSkillName:Bad", "duplicateSkill:s000",
                                                  "tooManySkills"}));
}

TEST_F(ManifestTest, ASkillFolderCanBeASkillOrThePluginItself) {
  // A SKILL.md directly in the skill folder makes that folder the skill, named after itself, and
  // its subfolders are no longer searched.
  plugin(R"({"name": "s"})", {{"skills/SKILL.md", "x"}, {"skills/inner/SKILL.md", "y"}});
  EXPECT_EQ(resolved().skills, (std::vector<SkillEntry>{{"skills", "skills/SKILL.md"}}));

  fs::remove_all(plugin_);
  // The dot stands for the plugin root. Only direct children are looked at, so review is found but
  // skills/inner, one level deeper, is not.
  plugin(R"({"name": "s", "skills": "."})", {{"review/SKILL.md", "x"}, {"skills/inner/SKILL.md", "y"}});
  EXPECT_EQ(resolved().skills, (std::vector<SkillEntry>{{"review", "review/SKILL.md"}}));

  fs::remove_all(plugin_);
  plugin(R"({"name": "s", "skills": ["pack//solo/"]})", {{"pack/solo/SKILL.md", "x"}});
  EXPECT_EQ(resolved().skills, (std::vector<SkillEntry>{{"solo", "pack/solo/SKILL.md"}}));

  // Only a folder by that name is the default.
  fs::remove_all(plugin_);
  // A plain file named skills is ignored as long as the manifest does not name it. Naming a file
  // under skills explicitly is an error instead.
  plugin(R"({"name": "s"})", {{"skills", "a file"}});
  EXPECT_TRUE(resolved().skills.empty());
}

// The outer hooks wrapper is optional: a.json has it and b.json does not. Stop collects 1 from the
// first document, then 2 and 3 from the second, and Start stays with its empty list. A description
// is not taken for an event, even when its value is a list. The default file goes unread because
// the manifest names others.
TEST_F(ManifestTest, HooksOfSeveralDocumentsAreConcatenatedByEvent) {
  plugin(R"({"name": "h", "hooks": ["a.json", "b.json", "c.json"]})",
         {{"a.json", R"({"hooks": {"Stop": [{"n": 1}], "description": "x"}, "description": 5})"},
          {"b.json", R"({"Stop": [{"n": 2}, {"n": 3}], "Start": [], "description": [{"n": 9}]})"},
          {"c.json", R"({"hooks": {}})"},
          {"hooks/hooks.json", R"({"Other": [1]})"}});
  const Resolved r = resolved();
  ASSERT_TRUE(r.hooks);
  EXPECT_EQ(*r.hooks, json::parse(R"({"Start": [], "Stop": [{"n": 1}, {"n": 2}, {"n": 3}]})"));
}

TEST_F(ManifestTest, GivenHooksReplaceTheDefaultFile) {
  const FileList files = {{"hooks/hooks.json", R"({"Stop": [1]})"}, {"mine.json", R"({"Start": [2]})"}};
  plugin(R"({"name": "h"})", files);
  EXPECT_EQ(resolved().hooks, json::parse(R"({"Stop": [1]})"));
  // An empty list still counts as given, so the default file is not read. The result is no hooks
  // at all rather than an empty object, and the empty inline object below behaves the same way.
  plugin(R"({"name": "h", "hooks": []})", files);
  EXPECT_EQ(resolved().hooks, std::nullopt);
  plugin(R"({"name": "h", "hooks": "mine.json"})", files);
  EXPECT_EQ(resolved().hooks, json::parse(R"({"Start": [2]})"));
  plugin(R"({"name": "h", "hooks": {"hooks": {"Inline": []}}})", files);
  EXPECT_EQ(resolved().hooks, json::parse(R"({"Inline": []})"));
  plugin(R"({"name": "h", "hooks": {}})", files);
  EXPECT_EQ(resolved().hooks, std::nullopt);
}

// Unlike the manifest, this file may be a link; what matters is where it ends up. The outside
// target exists and holds valid hooks, so its location is the only thing to object to.
TEST_F(ManifestTest, TheDefaultHooksFileMayBeALinkThatStaysInside) {
  plugin(R"({"name": "h"})", {{"real/hooks.json", R"({"Stop": [1]})"}});
  fs::create_directories(plugin_ / "hooks");
  fs::create_symlink("../real/hooks.json", plugin_ / "hooks/hooks.json");
  EXPECT_EQ(resolved().hooks, json::parse(R"({"Stop": [1]})"));

  test_support::write_file(dir_.path() / "outside.json", R"({"Stop": [2]})");
  fs::remove(plugin_ / "hooks/hooks.json");
  fs::create_symlink(dir_.path() / "outside.json", plugin_ / "hooks/hooks.json");
  EXPECT_EQ(error_of(resolve()), "„hooks/hooks.json“ zeigt aus dem Plugin heraus.");
}

TEST_F(ManifestTest, InlineServersReplaceTheDefaultFile) {
  const FileList files = {{".mcp.json", R"({"mcpServers": {"fromfile": {"command": "f"}}})"}};
  plugin(R"({"name": "m"})", files);
  Resolved r = resolved();
  ASSERT_EQ(r.mcp_servers.size(), 1u);
  EXPECT_EQ(r.mcp_servers.at("fromfile"), json::parse(R"({"command": "f"})"));

  plugin(R"({"name": "m", "mcpServers": {"zeta": {"command": "z"}, "alpha": {"url": "http://127.0.0.1:1"}}})", files);
  r = resolved();
  ASSERT_EQ(r.mcp_servers.size(), 2u);
  // Servers are ordered by name, not by their place in the manifest, where zeta comes first.
  EXPECT_EQ(r.mcp_servers.begin()->first, "alpha");
  EXPECT_FALSE(r.mcp_servers.contains("fromfile"));

  // An empty list switches the default .mcp.json off instead of falling back to it.
  plugin(R"({"name": "m", "mcpServers": []})", files);
  EXPECT_TRUE(resolved().mcp_servers.empty());
}

// The limit applies to the sum: ten and ten servers pass, ten and eleven do not, though neither
// file exceeds twenty alone. Going over it fails the whole resolution, whereas surplus skills are
// merely dropped with a warning.
TEST_F(ManifestTest, TwentyServersAreTheMostOnceAllDocumentsAreRead) {
  plugin(R"({"name": "m", "mcpServers": ["a.json", "b.json"]})",
         {{"a.json", servers_text(0, 10)}, {"b.json", servers_text(10, 10)}});
  EXPECT_EQ(resolved().mcp_servers.size(), 20u);
  write({{"b.json", servers_text(10, 11)}});
  EXPECT_EQ(error_of(resolve()), "Das Plugin bringt zu viele MCP-Server mit.");
}

// The position is that of the opening quote of the repeated key, counted from one; two spaces of
// indent give column 3. Repeats are caught at any depth and in the hooks and server files too, as
// with the second A inside env at column 41.
TEST_F(ManifestTest, AMemberNamedTwiceIsRefusedWhereItStands) {
  plugin("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  const std::string prefix = root().native();
  EXPECT_EQ(error_of(resolve()),
            prefix + "/.ambrel-plugin/plugin.json: kein gültiges JSON (duplicate key \"name\" at line 3 column 3)");

  plugin(R"({"name": "a", "hooks": "h.json"})", {{"h.json", "{\"Stop\": [{\"type\": 1,\n \"type\": 2}]}"}});
  EXPECT_EQ(error_of(resolve()), prefix + "/h.json: kein gültiges JSON (duplicate key \"type\" at line 2 column 2)");

  plugin(R"({"name": "a"})", {{".mcp.json", R"({"mcpServers": {"s": {"env": {"A": "1", "A": "2"}}}})"}});
  EXPECT_EQ(error_of(resolve()), prefix + "/.mcp.json: kein gültiges JSON (duplicate key \"A\" at line 1 column 41)");
}

// Surrounding whitespace is trimmed, including the wide space U+3000, and empty or dot components
// vanish. A dot therefore becomes an empty path, meaning the plugin root, while a text that is
// blank to begin with is refused. Names that merely contain two dots, such as ..a, are ordinary.
TEST(NormalizeRel, PathsStayRelativeAndInside) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {" ./a//b/./c \u3000", "a/b/c"}, {".", ""}, {"./", ""}, {"skills", "skills"}, {"a/b/", "a/b"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& [text, normal] : good) {
    SCOPED_TRACE(text);
    auto result = plugins::normalize_rel(text);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, normal);
  }
  // A parent component is refused even where the path would stay inside, as in a/../b. The
  // explicit length of 3 keeps the zero byte in the string; without it the text would end after
  // the first letter.
  const std::vector<std::string> bad = {
      "../x", "a/../b", "a/..", "/x", "~/x", "C:x", "a:b", "a\\b", std::string("a\0b", 3), "", " \t ", " /x",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // The message quotes the text as given, before trimming, so the blanks in " /x" must appear in
    // it.
    EXPECT_EQ(error_of(plugins::normalize_rel(text)),
              "Der Pfad „" + text + "“ muss relativ sein und im Plugin bleiben.");
  }
}

TEST(InsideRoot, ComponentsFenceThePluginFolder) {
  const base::TempDir dir;
  // The temporary folder is made canonical first, since plug does not exist yet and results are
  // compared with canonical paths.
  const fs::path root = fs::canonical(dir.path()) / "plug";
  write_files(root, {{"in/file", "x"}});
  // This sibling's path begins with the same characters as the root. A plain text prefix check
  // would take plug-evil/file for a path inside plug; comparing whole components does not.
  write_files(root.native() + "-evil", {{"file", "x"}});
  fs::create_symlink("in/file", root / "inner-link");
  fs::create_symlink("../plug-evil/file", root / "sibling-link");
  fs::create_symlink("nowhere", root / "dangling");

  EXPECT_EQ(plugins::inside_root(root, "").value(), root);
  EXPECT_EQ(plugins::inside_root(root, "inner-link").value(), root / "in/file");
  EXPECT_EQ(error_of(plugins::inside_root(root, "sibling-link")), "„sibling-link“ zeigt aus dem Plugin heraus.");
  // A dangling link is reported like a missing file, because there is no target whose location
  // could be judged.
  EXPECT_EQ(error_of(plugins::inside_root(root, "dangling")), "„dangling“ gibt es im Plugin nicht.");
  EXPECT_EQ(error_of(plugins::inside_root(root, "in/missing")), "„in/missing“ gibt es im Plugin nicht.");
}

}  // namespace
