#include "agent_config/global_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/temp_home.h"
#include "support/files.h"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(GlobalConfigTest, EnsureWritesTheReadmeOnceAndKeepsAnEditedOne) {
  base::TempDir home;
  auto first = ensure(home.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->exists);
  const fs::path root = home.path() / ".ambrel";
  EXPECT_EQ(read_file(root / "README.md"), read_file(fs::path(AGENT_CONFIG_GOLDEN) / "README.md"));
  for (auto sub : {"skills", "commands", "agents"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_FALSE(fs::exists(root / "anweisungen.md"));
  write_file(root / "README.md", "mine");
  ASSERT_TRUE(ensure(home.path()));
  EXPECT_EQ(read_file(root / "README.md"), "mine");

  base::TempDir other;
  write_file(other.path() / ".ambrel", "a file");
  EXPECT_EQ(info(other.path()).exists, false);
  auto refused = ensure(other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Der globale Konfigurationsordner konnte nicht angelegt werden: File exists (os error 17)");
}

TEST(GlobalConfigTest, NameCheckTrimsUnicodeBlanksAndRefusesEscapes) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"  notes.md\u3000", "notes.md"},
      {"a.b", "a.b"},
      {"..", ""},
      {".hidden", ""},
      {" .x", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"a..b", ""},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    auto got = checked_segment(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), "Ungültiger Name: " + c.in);
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.want) << c.in;
    }
  }
}

TEST(GlobalConfigTest, ListingKeepsMarkdownFilesAndSkillFoldersSortedByBytes) {
  base::TempDir home;
  const fs::path skills = home.path() / ".ambrel" / "skills";
  write_file(skills / "alpha.md", "");
  write_file(skills / "Zeta.md", "");
  write_file(skills / "Notes.MD", "");
  write_file(skills / "notes.txt", "");
  write_file(skills / ".hidden.md", "");
  write_file(skills / "beta" / "SKILL.md", "");
  write_file(skills / "empty" / "other.md", "");
  write_file(home.path() / "real.md", "");
  fs::create_symlink(home.path() / "real.md", skills / "link.md");
  write_file(home.path() / "target" / "x", "");
  fs::create_directories(skills / "linked-main");
  fs::create_symlink(home.path() / "real.md", skills / "linked-main" / "SKILL.md");

  auto got = list(home.path(), "skills", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> keys;
  for (const auto& f : *got) keys.push_back(f.folder ? "dir:" + *f.folder : f.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Notes.MD", "Zeta.md", "alpha.md", "dir:beta", "dir:linked-main"}));
  EXPECT_EQ((*got)[3].path, (skills / "beta" / "SKILL.md").string());
  EXPECT_EQ((*got)[3].name, "SKILL.md");
  EXPECT_EQ((*got)[3].root, ".ambrel");

  for (int i = 0; i < 250; ++i) write_file(home.path() / ".vizari" / "agents" / (std::to_string(1000 + i) + ".md"), "");
  auto many = list(home.path(), "agents", "vizari");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 200u);
  EXPECT_EQ(many->back().name, "1199.md");
  EXPECT_EQ(many->front().root, ".vizari");

  EXPECT_EQ(list(home.path(), "Skills", "Vizari").error(), "Unbekannter Unterordner: Skills");
  EXPECT_EQ(list(std::nullopt, "skills", "Vizari").error(), "Unbekannte Konfigurationswurzel: Vizari");
  EXPECT_EQ(list(std::nullopt, "skills", "").error(), "Das Benutzerverzeichnis konnte nicht ermittelt werden.");
  EXPECT_EQ(list(home.path(), "commands", "").value().size(), 0u);
}

TEST(GlobalConfigTest, ReadingChecksNameKindSizeAndText) {
  base::TempDir home;
  const fs::path root = home.path() / ".ambrel";
  write_file(root / "notes.md", "n");
  write_file(root / "commands" / "big.md", std::string(kMaxReadBytes, 'a'));
  write_file(root / "commands" / "bigger.md", std::string(kMaxReadBytes + 1, 'a'));
  write_file(root / "commands" / "bad.md", "\xff");
  fs::create_directories(root / "commands" / "dir.md");
  write_file(home.path() / ".vizari" / "VIZARI.md", "v");
  struct Case {
    ReadRequest request;
    std::string want;  // "=text", "null" or the error
  };
  const Case cases[] = {
      {{std::nullopt, "  notes.md ", std::nullopt, std::nullopt}, "=n"},
      {{"", "../x.md", std::nullopt, std::nullopt}, "Ungültiger Dateiname: ../x.md"},
      {{"", "x.txt", std::nullopt, std::nullopt}, "Es können nur Markdown-Dateien gelesen werden."},
      {{"commands", "big.md", std::nullopt, std::nullopt}, "=" + std::string(kMaxReadBytes, 'a')},
      {{"commands", "bigger.md", std::nullopt, std::nullopt},
       "Die Datei bigger.md ist zu groß für die globale Konfiguration."},
      {{"commands", "bad.md", std::nullopt, std::nullopt},
       "bad.md konnte nicht gelesen werden: stream did not contain valid UTF-8"},
      {{"commands", "dir.md", std::nullopt, std::nullopt}, "null"},
      {{"commands", "missing.md", std::nullopt, std::nullopt}, "null"},
      {{"other", "a.md", std::nullopt, std::nullopt}, "Unbekannter Unterordner: other"},
      {{"skills", "a.md", ".x", std::nullopt}, "Ungültiger Name: .x"},
      {{std::nullopt, "VIZARI.md", std::nullopt, "vizari"}, "=v"},
  };
  for (const auto& c : cases) {
    auto got = read(home.path(), c.request);
    std::string text = !got ? got.error() : *got ? "=" + **got : "null";
    EXPECT_EQ(text, c.want) << c.request.name;
  }
  EXPECT_EQ(read_vizari_md(home.path()).value().value_or("null"), "v");
}

}  // namespace
}  // namespace agent_config
