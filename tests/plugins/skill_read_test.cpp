/*
 * Covers reading a text file out of an installed plugin by a relative path. The fixture installs
 * one plugin with a skill, a hook and a binary file, and read() sends a path through
 * skill_read_inner for it. The cases go through what can stop a read: the spelling of the path,
 * links and file kinds on disk, the size cap, and a plugin that is not recorded or whose folder is
 * gone. open_in_plugin is also called directly, since it has to hold to the root without the
 * checks before it.
 */
#include "plugins/skill_read.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/io_error.h"
#include "support/plugins/plugin_fixture.h"
#include "plugins/evaluate.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using plugins_test::InstalledPluginsTest;

constexpr std::string_view kSkill = "# Review\nLook at the diff.\n";
// The leading 0x89 cannot begin a UTF-8 character, which makes the file no text.
constexpr std::string_view kPngHead = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

class SkillReadTest : public InstalledPluginsTest {
 protected:
  SkillReadTest() {
    dir_ = place_installed("kit", {{"skills/review/SKILL.md", kSkill},
                                   {"hooks/hooks.json", R"({"SessionStart": [{"hooks": []}]})"},
                                   {"docs/logo.png", std::string_view(kPngHead.data(), kPngHead.size())}});
  }
  base::Result<std::string> read(std::string_view rel) { return plugins::skill_read_inner(app_, "kit", rel); }
  fs::path dir_;
};

TEST_F(SkillReadTest, ReadsTheSkillPathTheViewNamesAndItsSpellings) {
  auto evaluation = plugins::evaluate_one(app_, "kit");
  ASSERT_TRUE(evaluation) << evaluation.error();
  const auto view = plugins::view_of(*evaluation, false);
  ASSERT_EQ(view.skills.size(), 1u);
  EXPECT_EQ(view.trust, plugins::Trust::Pending) << "its hooks are not approved, its files still serve";
  // The first path comes from the view, the others are spellings of it: outer blanks are trimmed,
  // U+3000 among them, doubled slashes and "." parts collapse, and a trailing slash is dropped.
  for (const std::string& rel : {view.skills[0].path, std::string(" \t./skills//review/./SKILL.md \n"),
                                 std::string("skills/review/SKILL.md/"), std::string("\u3000skills/review/SKILL.md")}) {
    SCOPED_TRACE(rel);
    auto text = read(rel);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, kSkill);
  }
}

TEST_F(SkillReadTest, RefusesWhatIsNoTextFileInsideThePlugin) {
  fs::create_directory_symlink(home_.root(), dir_ / "leak");
  // The target is relative to skills/review, so two steps up lead to the plugin's root and the
  // link stays inside.
  fs::create_symlink("../../.ambrel-plugin/plugin.json", dir_ / "skills/review/manifest");
  // A pipe without a writer would block a plain open for reading, so it has to be turned down
  // without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string rel;
    std::string error;
  };
  // Paths refused for their form are quoted as given, leading blank included. Later errors quote
  // the cleaned path: "./leak/" becomes "leak" and "." becomes empty.
  const Case cases[] = {
      {"../kit/skills/review/SKILL.md",
       "Der Pfad „../kit/skills/review/SKILL.md“ muss relativ sein und im Plugin bleiben."},
      {" /etc/passwd", "Der Pfad „ /etc/passwd“ muss relativ sein und im Plugin bleiben."},
      {"", "Der Pfad „“ muss relativ sein und im Plugin bleiben."},
      {".", "„“ ist keine Datei."},
      {"skills", "„skills“ ist keine Datei."},
      {"pipe", "„pipe“ ist keine Datei."},
      {"nope.md", "„nope.md“ gibt es im Plugin nicht."},
      {"./leak/", "„leak“ zeigt aus dem Plugin heraus."},
      {"docs/logo.png", "„docs/logo.png“ ist keine Textdatei."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto text = read(c.rel);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
  auto linked = read("skills/review/manifest");
  ASSERT_TRUE(linked) << "a link that stays inside is followed: " << linked.error();
  EXPECT_EQ(*linked, test_support::read_file(dir_ / ".ambrel-plugin/plugin.json"));
}

TEST_F(SkillReadTest, TheOpenStaysInsideWhenALinkTurnsUpOnTheWay) {
  // As if "swap" had been a folder when the path was confined and a link out when it is opened.
  test_support::write_file(home_.root() / "outside" / "secret.md", "not the plugin's");
  fs::create_directory_symlink(home_.root() / "outside", dir_ / "swap");
  const auto root = fs::canonical(dir_);
  auto opened = plugins::open_in_plugin(root, root / "swap" / "secret.md");
  EXPECT_FALSE(opened) << "the link out was followed";
  // The counterpart shows that the refusal is due to the link and not to the function turning down
  // whatever it gets.
  auto inside = plugins::open_in_plugin(root, root / "skills" / "review" / "SKILL.md");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(base::read_file(inside->get()).value_or(""), kSkill);
}

TEST_F(SkillReadTest, TakesOneMebibyteAndNotAByteMore) {
  test_support::write_file(dir_ / "big.md", std::string(plugins::kSkillFileCap, 'a'));
  auto text = read("big.md");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->size(), plugins::kSkillFileCap);
  // The cap itself still reads; one byte more is refused rather than cut short.
  test_support::write_file(dir_ / "big.md", std::string(plugins::kSkillFileCap + 1, 'a'));
  auto over = read("big.md");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "„big.md“ ist zu groß.");
}

TEST_F(SkillReadTest, ServesAPluginWhoseManifestNoLongerResolves) {
  // The skill is served although the manifest cannot be parsed, whereas the hooks of a plugin
  // broken this way are refused.
  test_support::write_file(dir_ / ".ambrel-plugin/plugin.json", "{");
  auto text = read("skills/review/SKILL.md");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kSkill);
}

TEST_F(SkillReadTest, NamesAPluginNotInstalledOrMissingFromTheStore) {
  auto ghost = plugins::skill_read_inner(app_, "ghost", "skills/review/SKILL.md");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), "Das Plugin „ghost“ ist nicht installiert.");
  // The installed record stays, so the error changes from "not installed" to missing from the
  // store; a plain file in the folder's place gets the same answer.
  fs::remove_all(dir_);
  auto gone = read("skills/review/SKILL.md");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Das Plugin „kit“ fehlt in der Ablage.");
  test_support::write_file(dir_, "a file in the folder's place");
  auto file = read("skills/review/SKILL.md");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Das Plugin „kit“ fehlt in der Ablage.");
}

}  // namespace
