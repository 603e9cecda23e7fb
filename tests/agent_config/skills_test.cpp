/*
 * Writes, lists and reads personal skills below a temporary home folder. write_skill_into checks
 * its input, builds the new skill in a staging folder and puts it in place as a whole, so the
 * tests look at the skills folder after successes and after failures. list_skill_files and
 * read_skill_file work on a tree made directly on disk with links, hidden entries and deep levels,
 * and answer with values or error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_config/global_config.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Lists one level only, dot entries included, so a staging folder left behind would show up. The
// names are sorted because directory_iterator gives them in no defined order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PersonalSkillsTest, NamesSizesAndPathsAreCheckedBeforeTheDisk) {
  base::TempDir home;
  const fs::path root = home.path() / ".ambrel";
  // This is the largest size a single file may have, 512 KiB. Four of them, SKILL.md included,
  // fill the total of 2,097,152 bytes.
  const std::string big(524'288, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::vector<SkillWriteFile> files;
    std::string error;  // empty: written
  };
  // Names need 2 to 64 characters; capitals, underscores and a leading hyphen are refused. In the
  // total row the content and three files already use up the budget, so the single byte of d.md
  // tips it over. A path may have four components, and skill.md is reserved at the top level in
  // either case, while docs/SKILL.md is an ordinary file.
  const std::vector<Case> cases = {
      {"a", "x", {}, "Ungültiger Skill-Name: a"},
      {"2-pass", "x", {}, ""},
      {std::string(64, 'b'), "x", {}, ""},
      {std::string(65, 'c'), "x", {}, "Ungültiger Skill-Name: " + std::string(65, 'c')},
      {"-ab", "x", {}, "Ungültiger Skill-Name: -ab"},
      {"aB", "x", {}, "Ungültiger Skill-Name: aB"},
      {"a_b", "x", {}, "Ungültiger Skill-Name: a_b"},
      {"full", big, {}, ""},
      {"over", big + "a", {}, "Der Skill ist zu groß."},
      {"many", "x", std::vector<SkillWriteFile>(21, {"f.md", "x"}), "Der Skill ist zu groß."},
      {"total", big, {{"a.md", big}, {"b.md", big}, {"c.md", big}, {"d.md", "a"}}, "Der Skill ist zu groß."},
      {"total-ok", big, {{"a.md", big}, {"b.md", big}, {"c.md", big}}, ""},
      {"deep", "x", {{"a/b/c/d.md", "x"}}, ""},
      {"deeper", "x", {{"a/b/c/d/e.md", "x"}}, "Ungültiger Pfad im Skill: a/b/c/d/e.md"},
      {"abs", "x", {{"/abs.md", "x"}}, "Ungültiger Pfad im Skill: /abs.md"},
      {"dbl", "x", {{"a//b.md", "x"}}, "Ungültiger Pfad im Skill: a//b.md"},
      {"trail", "x", {{"a/", "x"}}, "Ungültiger Pfad im Skill: a/"},
      {"up", "x", {{"../x.md", "x"}}, "Ungültiger Pfad im Skill: ../x.md"},
      {"env", "x", {{".env", "x"}}, "Ungültiger Pfad im Skill: .env"},
      {"bs", "x", {{"a\\b.md", "x"}}, "Ungültiger Pfad im Skill: a\\b.md"},
      {"main", "x", {{"skill.md", "x"}}, "SKILL.md kommt aus dem Inhalt, nicht aus den Dateien."},
      {"main-deep", "x", {{"docs/SKILL.md", "x"}}, ""},
      {"blanks", "x", {{" docs / a.md ", "x"}}, ""},
  };
  for (const auto& c : cases) {
    // Overwriting is off, so each accepted row needs a name of its own.
    auto got = write_skill_into(root, c.name, c.content, c.files, false);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  // Blanks around each path component are trimmed, so " docs / a.md " ends up as docs/a.md.
  EXPECT_EQ(read_file(root / "skills" / "blanks" / "docs" / "a.md"), "x");
  EXPECT_EQ(read_file(root / "skills" / "full" / "SKILL.md").size(), 524'288u);
}

TEST(PersonalSkillsTest, OverwriteSwapsTheWholeFolderAndAFailedWriteLeavesTheOldSkill) {
  base::TempDir home;
  const fs::path root = home.path() / ".ambrel";
  const fs::path skills = root / "skills";
  ASSERT_TRUE(write_skill_into(root, "tool", "v1", {{"docs/a.md", "a"}, {"b.md", "b"}}, false));
  // With overwrite off an existing skill is an error, even when the new content is valid.
  auto again = write_skill_into(root, "tool", "v2", {}, false);
  EXPECT_EQ(again.error(), "Es gibt schon einen persönlichen Skill namens tool.");

  // A file where a folder must go: the write fails in the staging folder.
  auto failed = write_skill_into(root, "tool", "v3", {{"a", "x"}, {"a/b.md", "y"}}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "a/b.md konnte nicht angelegt werden: File exists (os error 17)");
  EXPECT_EQ(read_file(skills / "tool" / "SKILL.md"), "v1");
  // The listing has just the old skill in it, so the failed write has also removed its staging
  // folder.
  EXPECT_EQ(names_in(skills), (std::vector<std::string>{"tool"}));

  auto replaced = write_skill_into(root, "tool", "v4", {{"c.md", "c"}}, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->overwritten);
  EXPECT_EQ(replaced->path, (skills / "tool" / "SKILL.md").string());
  // Neither b.md nor docs from v1 is left: overwriting replaces the folder and does not merge into
  // it.
  EXPECT_EQ(names_in(skills / "tool"), (std::vector<std::string>{"SKILL.md", "c.md"}));
  EXPECT_EQ(names_in(skills), (std::vector<std::string>{"tool"}));

  // A skill may also exist as a single file, and the overwrite flag does not allow a folder to
  // take its place.
  write_file(skills / "single.md", "s");
  EXPECT_EQ(write_skill_into(root, "single", "x", {}, true).error(),
            "Es gibt schon einen persönlichen Skill single als Datei " + (skills / "single.md").string() +
                ". Ändere ihn dort.");
  write_file(skills / "plain", "p");
  EXPECT_EQ(write_skill_into(root, "plain", "x", {}, true).error(), (skills / "plain").string() + " ist kein Ordner.");
}

TEST(PersonalSkillsTest, ReadingStaysInsideTheSkillAndListingSkipsHiddenLinksAndDeepLevels) {
  base::TempDir home;
  const fs::path skill = home.path() / ".ambrel" / "skills" / "s";
  write_file(skill / "SKILL.md", "main");
  write_file(skill / "B.md", "b");
  write_file(skill / "a" / "x.md", "xx");
  write_file(skill / "b.md", "b");
  write_file(skill / ".git" / "config", "");
  // Three folders below the skill is the deepest level listed, so four.md appears and five.md does
  // not.
  write_file(skill / "1" / "2" / "3" / "four.md", "");
  write_file(skill / "1" / "2" / "3" / "4" / "five.md", "");
  // The byte 0xff cannot occur in UTF-8, so this file is listed but refused as text when read.
  write_file(skill / "img.png", "\x89PNG\xff");
  write_file(home.path() / "outside.md", "o");
  fs::create_symlink(home.path() / "outside.md", skill / "out.md");

  auto files = list_skill_files(home.path(), std::nullopt, "s");
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // Paths sort by bytes: digits, then capitals, then small letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"1/2/3/four.md", "B.md", "SKILL.md", "a/x.md", "b.md", "img.png"}));
  EXPECT_EQ((*files)[3].size, 2u);

  // Blanks around the skill name are trimmed. The result is an optional inside an expected, which
  // keeps "no such file" apart from an error.
  EXPECT_EQ(read_skill_file(home.path(), std::nullopt, " s ", "a/x.md").value().value_or("null"), "xx");
  // The link lies in the skill folder but its target does not, and the target decides.
  EXPECT_EQ(read_skill_file(home.path(), std::nullopt, "s", "out.md").error(),
            "out.md liegt außerhalb des Skill-Ordners.");
  EXPECT_EQ(read_skill_file(home.path(), std::nullopt, "s", "img.png").error(), "img.png ist keine Textdatei.");
  // A folder is not a file to read, so the answer is empty and not an error.
  EXPECT_FALSE(read_skill_file(home.path(), std::nullopt, "s", "a").value());
  EXPECT_EQ(read_skill_file(home.path(), std::nullopt, "synced", "x.md").error(), "Ungültiger Skill-Ordner: synced");
  EXPECT_EQ(list_skill_files(home.path(), std::nullopt, "a/b").error(), "Ungültiger Name: a/b");
  // Nothing exists for this origin, which gives an empty list; a missing home folder is an error
  // instead.
  EXPECT_EQ(list_skill_files(home.path(), "vizari", "s").value().size(), 0u);
  EXPECT_EQ(list_skill_files(std::nullopt, std::nullopt, "s").error(),
            "Das Benutzerverzeichnis konnte nicht ermittelt werden.");
}

}  // namespace
}  // namespace agent_config
