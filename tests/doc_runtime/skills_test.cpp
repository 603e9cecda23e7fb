/*
 * Tests skill storage and the per-session copies on a real temporary folder tree, by file modes,
 * change times and exact bytes. store writes a read-only folder per skill with a version note;
 * open_under then reads the notes, copies the skills into the session with guest paths rewritten,
 * and records the versions in .skills.json. An unchanged version means no writes in the store and
 * none on reopening the same session. Separate tests pin the path check, the mode walks, the
 * marker forms and the copy limits.
 */
#include "doc_runtime/sessions/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_home.h"
#include "support/doc_runtime/fs_helpers.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::skills {
namespace {

namespace fs = std::filesystem;
using namespace doc_runtime::testing;
using session::RuntimeKind;

// The umask belongs to the whole process, so it is fixed for the mode checks and put back for
// later tests.
class Skills : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    root_ = fs::canonical(tmp_.path()) / "doc-runtime";
    store_ = root_ / "skills";
    fs::create_directories(store_);
  }
  void TearDown() override { ::umask(old_umask_); }

  base::TempDir tmp_;
  fs::path root_;
  fs::path store_;
  mode_t old_umask_ = 0;
};

TEST_F(Skills, StoredReadOnlyWithNoteAndTheSameVersionChangesNothing) {
  std::vector<SkillCacheFile> files = {{"SKILL.md", "# docx"}, {"scripts/a/run.py", "print(1)"}};
  auto stored = store(store_, SkillScope::Custom, "report-tools", "v1\n", files);
  ASSERT_TRUE(stored) << stored.error().message;
  const fs::path dir = store_ / "custom" / "report-tools";
  EXPECT_EQ(*stored, dir);
  EXPECT_EQ(mode_of(dir), 0500u);
  EXPECT_EQ(mode_of(dir / "scripts"), 0500u);
  EXPECT_EQ(mode_of(dir / "scripts" / "a"), 0500u);
  EXPECT_EQ(mode_of(dir / "SKILL.md"), 0400u);
  EXPECT_EQ(mode_of(dir / "scripts" / "a" / "run.py"), 0400u);
  EXPECT_EQ(slurp(store_ / "custom__report-tools.version"), "v1\n");
  // ctime moves on a chmod or on a rewrite with the same bytes, so equal values show that nothing
  // was touched.
  const auto before =
      std::vector{ctime_of(dir), ctime_of(dir / "SKILL.md"), ctime_of(store_ / "custom__report-tools.version")};
  // The file list differs while the version matches: the version alone decides, and other.md is
  // not stored.
  ASSERT_TRUE(store(store_, SkillScope::Custom, "report-tools", "v1\n", {{"other.md", "ignored"}}));
  EXPECT_EQ(before, (std::vector{ctime_of(dir), ctime_of(dir / "SKILL.md"),
                                 ctime_of(store_ / "custom__report-tools.version")}));
  EXPECT_FALSE(fs::exists(dir / "other.md"));

  // A new version replaces the folder as a whole; it is not merged with the old files, although
  // those sit in folders without write permission.
  ASSERT_TRUE(store(store_, SkillScope::Custom, "report-tools", "v2", {{"NEW.md", "n"}}));
  EXPECT_FALSE(fs::exists(dir / "SKILL.md"));
  EXPECT_FALSE(fs::exists(dir / "scripts"));
  EXPECT_EQ(slurp(dir / "NEW.md"), "n");
  EXPECT_EQ(mode_of(dir / "NEW.md"), 0400u);
  EXPECT_EQ(slurp(store_ / "custom__report-tools.version"), "v2");

  ASSERT_TRUE(store(store_, SkillScope::System, "empty", "1", {}));
  EXPECT_TRUE(fs::is_empty(store_ / "system" / "empty"));
  EXPECT_EQ(mode_of(store_ / "system" / "empty"), 0500u);
}

// Each limit is tried one step over and then exactly on it: 301 and 300 files, 129 and 128 name
// characters, 4,194,305 and 4,194,304 bytes.
TEST_F(Skills, ChecksComeBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::vector<SkillCacheFile> files;
    DocErrorCode code;
    std::string message;
  };
  std::vector<SkillCacheFile> many(301, {"", "x"});
  for (std::size_t i = 0; i < many.size(); ++i) many[i].path = "f" + std::to_string(i);
  // Each file alone is about half the limit; the sum, 2,097,152 + 2,097,153, passes 4 MiB by one
  // byte.
  std::vector<SkillCacheFile> big = {{"a", std::string(2'097'152, 'a')}, {"b", std::string(2'097'153, 'b')}};
  // The last case has two bad paths after two good ones, and the message names the first bad one,
  // with seven parts, not ../x.
  const Case cases[] = {
      {"a/b", {}, DocErrorCode::PathOutsideSession, "Ungültiger Skill-Name: a/b"},
      {".", {}, DocErrorCode::PathOutsideSession, "Ungültiger Skill-Name: ."},
      {".hidden", {}, DocErrorCode::PathOutsideSession, "Ungültiger Skill-Name: .hidden"},
      {"\xc3\xa4", {}, DocErrorCode::PathOutsideSession, "Ungültiger Skill-Name: \xc3\xa4"},
      {std::string(129, 'n'), {}, DocErrorCode::PathOutsideSession, "Ungültiger Skill-Name: " + std::string(129, 'n')},
      {"s", many, DocErrorCode::FileTooLarge, "Der Skill hat zu viele Dateien für die Dokumentumgebung."},
      {"s", big, DocErrorCode::FileTooLarge, "Die Dateien des Skills sind zu groß für die Dokumentumgebung."},
      {"s",
       {{"ok.md", ""}, {"b/ok.md", ""}, {"a/b/c/d/e/f/g", ""}, {"../x", ""}},
       DocErrorCode::PathOutsideSession,
       "Ungültiger Pfad im Skill: a/b/c/d/e/f/g"},
  };
  for (const auto& c : cases) {
    auto r = store(store_, SkillScope::Custom, c.name, "1", c.files);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Not even the custom folder is there, so a refused skill leaves no trace in the store.
  EXPECT_TRUE(fs::is_empty(store_));
  many.pop_back();
  EXPECT_TRUE(store(store_, SkillScope::Custom, "three-hundred", "1", many));
  big[1].content.pop_back();
  EXPECT_TRUE(store(store_, SkillScope::Custom, "four-mib", "1", big));
  EXPECT_TRUE(store(store_, SkillScope::Custom, std::string(128, 'n'), "1", {}));
  EXPECT_TRUE(store(store_, SkillScope::Custom, "n", "1", {}));
}

// Six parts pass, seven fail. Empty parts, as in a//b or a/, are refused and not normalised away.
// The NUL case passes its length because a plain literal would end at the a and be a valid path.
TEST(SkillPaths, CheckedRelativeTable) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"a/b/c/d/e/f", true}, {"SKILL.md", true}, {"a/b/c/d/e/f/g", false},
      {"/a", false},         {"a/", false},      {"a//b", false},
      {"a/.x", false},       {"a\\b", false},    {"c:x", false},
      {"..", false},         {"", false},        {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto r = checked_relative(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().message, "Ungültiger Pfad im Skill: " + c.path);
    }
  }
  EXPECT_EQ(*checked_relative("a/b/c.md"), fs::path("a/b/c.md"));
}

// chmod follows symbolic links, so a walk that did not skip them would change files outside the
// tree. The target's 0644 is a mode neither walk sets, so a change would show.
TEST_F(Skills, ModeWalksLeaveLinksAndTheirTargetsAlone) {
  const fs::path tree = tmp_.path() / "tree";
  fs::create_directories(tree / "sub");
  spit(tree / "sub" / "f", "f");
  spit(tmp_.path() / "target", "t");
  ::chmod((tmp_.path() / "target").c_str(), 0644);
  fs::create_symlink(tmp_.path() / "target", tree / "sub" / "link");
  set_read_only(tree);
  EXPECT_EQ(mode_of(tree), 0500u);
  EXPECT_EQ(mode_of(tree / "sub"), 0500u);
  EXPECT_EQ(mode_of(tree / "sub" / "f"), 0400u);
  EXPECT_EQ(mode_of(tmp_.path() / "target"), 0644u);
  set_writable(tree);
  EXPECT_EQ(mode_of(tree), 0700u);
  EXPECT_EQ(mode_of(tree / "sub"), 0700u);
  EXPECT_EQ(mode_of(tree / "sub" / "f"), 0600u);
  EXPECT_EQ(mode_of(tmp_.path() / "target"), 0644u);
}

// Two forms are read, an object and an array of root then skills, but the object is the one
// written, with sorted keys and without unknown members. Equal data thus gives equal bytes.
TEST(SkillsMarkerForms, ReadAndWrite) {
  auto obj = session::read_skills_marker(R"({"skills":{"b":"2","a":"1"},"extra":1,"root":"/r"})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->root, "/r");
  EXPECT_EQ(session::write_skills_marker(*obj), R"({"root":"/r","skills":{"a":"1","b":"2"}})");
  auto arr = session::read_skills_marker(R"(["/r",{"a":"1","b":"2"}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(session::write_skills_marker(*arr), session::write_skills_marker(*obj));
  // A repeated member is an error here, not a case of the last one winning.
  EXPECT_EQ(session::read_skills_marker(R"({"root":"/r","root":"/s","skills":{}})").error(), "duplicate field `root`");
  EXPECT_EQ(session::read_skills_marker(R"({"root":"/r"})").error(), "missing field `skills`");
  EXPECT_FALSE(session::read_skills_marker(R"({"root":1,"skills":{}})"));
  EXPECT_FALSE(session::read_skills_marker(R"({"root":"/r","skills":{"a":1}})"));
  EXPECT_FALSE(session::read_skills_marker("{"));
}

// One session goes through copy, reopen, update, removal and a new id. Each step starts from the
// state the last one left, so their order matters.
TEST_F(Skills, LocalSessionsGetRewrittenReadOnlyCopies) {
  ASSERT_TRUE(store(store_, SkillScope::System, "docx", "s1",
                    {{"SKILL.md",
                      "save to /mnt/user-data/outputs/report.docx, read /mnt/user-data/uploads/in.pdf, "
                      "work in /mnt/user-data/scratch, see /mnt/skills/system/docx/x.py"}}));
  ASSERT_TRUE(store(store_, SkillScope::Custom, "tools", "c1", {{"a.md", "plain"}}));
  // Bytes that are not UTF-8 but hold the guest path stay as they are; links are not copied.
  const std::string binary = std::string("\x89PNG\xff\xfe/mnt/skills\x00", 17);
  // store left this folder at 0500, so it needs write permission for the two extra entries and
  // gets its mode back before the copy.
  const fs::path tools = store_ / "custom" / "tools";
  ::chmod(tools.c_str(), 0700);
  spit(tools / "logo.png", binary);
  fs::create_symlink("/etc/passwd", tools / "passwd");
  ::chmod(tools.c_str(), 0500);

  auto s = session::open_under(root_, "conv", RuntimeKind::Local);
  ASSERT_TRUE(s) << s.error().message;
  // /mnt/user-data becomes the session root and /mnt/skills its skills folder, so
  // /mnt/skills/system/docx/x.py turns into root_text plus /skills/system/docx/x.py.
  const std::string root_text = paths::model_path(s->root);
  const fs::path copies = s->skills_copy;
  EXPECT_EQ(slurp(copies / "system" / "docx" / "SKILL.md"),
            "save to " + root_text + "/outputs/report.docx, read " + root_text + "/uploads/in.pdf, work in " +
                root_text + "/scratch, see " + root_text + "/skills/system/docx/x.py");
  EXPECT_EQ(slurp(copies / "custom" / "tools" / "logo.png"), binary);
  // symlink_status looks at the entry itself; exists on the path would follow a copied link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copies / "custom" / "tools" / "passwd")));
  EXPECT_EQ(mode_of(copies / "system" / "docx"), 0500u);
  EXPECT_EQ(mode_of(copies / "system" / "docx" / "SKILL.md"), 0400u);
  EXPECT_EQ(slurp(s->root / ".skills.json"),
            "{\"root\":\"" + root_text + "\",\"skills\":{\"custom__tools\":\"c1\",\"system__docx\":\"s1\"}}");

  // Unchanged: nothing is copied again. A new version recopies that skill alone.
  const auto docx_before = ctime_of(copies / "system" / "docx" / "SKILL.md");
  const auto tools_before = ctime_of(copies / "custom" / "tools" / "a.md");
  ASSERT_TRUE(session::open_under(root_, "conv", RuntimeKind::Local));
  EXPECT_EQ(ctime_of(copies / "system" / "docx" / "SKILL.md"), docx_before);
  EXPECT_EQ(ctime_of(copies / "custom" / "tools" / "a.md"), tools_before);
  ASSERT_TRUE(store(store_, SkillScope::Custom, "tools", "c2", {{"a.md", "second"}}));
  ASSERT_TRUE(session::open_under(root_, "conv", RuntimeKind::Local));
  EXPECT_EQ(ctime_of(copies / "system" / "docx" / "SKILL.md"), docx_before);
  EXPECT_EQ(slurp(copies / "custom" / "tools" / "a.md"), "second");
  EXPECT_NE(slurp(s->root / ".skills.json").find("\"custom__tools\":\"c2\""), std::string::npos);

  // A skill whose note left the store leaves the session.
  fs::remove(store_ / "custom__tools.version");
  // The folder custom/tools is still in the store; the missing note alone makes the skill count as
  // gone.
  ASSERT_TRUE(session::open_under(root_, "conv", RuntimeKind::Local));
  EXPECT_FALSE(fs::exists(copies / "custom" / "tools"));
  EXPECT_EQ(slurp(s->root / ".skills.json"), "{\"root\":\"" + root_text + "\",\"skills\":{\"system__docx\":\"s1\"}}");

  // Handed over to another id, the next open rebuilds the copies for the new folder.
  ASSERT_TRUE(session::adopt_under(root_, nullptr, "conv", "next"));
  // docx is still at s1, so a check of versions alone would keep text that names the old folder.
  auto moved = session::open_under(root_, "next", RuntimeKind::Local);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_NE(
      slurp(moved->skills_copy / "system" / "docx" / "SKILL.md").find(paths::model_path(moved->root) + "/outputs/"),
      std::string::npos);
}

// Running into either limit is not an error: the call succeeds and leaves files out.
TEST_F(Skills, CopyBudgetAndDepth) {
  const fs::path src = tmp_.path() / "src";
  fs::path deep = src;
  for (int i = 1; i <= 9; ++i) {
    deep /= "l" + std::to_string(i);
    fs::create_directories(deep);
    spit(deep / "f", "x");
  }
  // With the nine nested files this makes 2,010 sources for 2,000 places. Directory order decides
  // which ten are lost, so the test counts files and checks no names.
  for (int i = 0; i < 2'001; ++i) spit(src / ("f" + std::to_string(i)), "x");
  std::size_t budget = session::kSkillCopyBudget;
  ASSERT_TRUE(session::copy_rewritten(src, tmp_.path() / "dst", {}, 0, budget));
  std::size_t files = 0;
  int max_depth = 0;
  for (auto it = fs::recursive_directory_iterator(tmp_.path() / "dst"); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) ++files;
    max_depth = std::max(max_depth, it.depth());
  }
  EXPECT_EQ(files, 2'000u);
  EXPECT_EQ(budget, 0u);
  budget = session::kSkillCopyBudget;
  fs::remove_all(src);
  // The flat files are gone now, so nine files meet a full budget and l9 can be missing through
  // depth alone: with src at 0, l8 is the deepest level copied.
  deep = src;
  for (int i = 1; i <= 9; ++i) {
    deep /= "l" + std::to_string(i);
    fs::create_directories(deep);
    spit(deep / "f", "x");
  }
  ASSERT_TRUE(session::copy_rewritten(src, tmp_.path() / "dst2", {}, 0, budget));
  EXPECT_TRUE(fs::exists(tmp_.path() / "dst2/l1/l2/l3/l4/l5/l6/l7/l8/f"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "dst2/l1/l2/l3/l4/l5/l6/l7/l8/l9"));
  (void)max_depth;
}

}  // namespace
}  // namespace doc_runtime::skills
