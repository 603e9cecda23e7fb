/*
 * Exercises how a path text becomes a real path and whether a scope may read or write it, using
 * real folders and links below a temporary home. A test grants folders on the state, takes a view
 * for one scope, may add a tool-output root or an isolated worktree to that view, and passes it to
 * a resolve function. Reads also state a Reach, which decides whether scratch folders and tool
 * output count. A refusal returns an exact text, and some refusals also log one diagnostic line,
 * so both are compared. The worktree index is set through a free function, apart from the state,
 * and has to be cleared between tests.
 */
#include "workspace_access/path_resolution.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"
#include "tool_output/tool_output.h"
#include "workspace_access/worktree_index.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;

// T is the temp root, HOME = T/home, the granted folder G = T/g.
class ResolveTest : public ::testing::Test {
 protected:
  // Builds the links that the tables rely on. What matters in each is the difference between the
  // name written in a path and the place it leads to.
  void SetUp() override {
    T = home_.root();
    G = T / "g";
    data = home_.home() / ".local/share/dev.ambrel.desktop";
    fs::create_directories(G);
    fs::create_directories(T / "outside");
    fs::create_directories(home_.home() / ".ssh");
    fs::create_directories(G / "k2");
    fs::create_directories(G / ".vizari");
    testing::write_file(G / ".vizari/settings.json", "{}");
    fs::create_directories(G / ".githooks");
    fs::create_symlink(T / "outside", G / "out");
    // An ordinary name that leads to the protected folder in the home, so the resolved target has
    // to be judged.
    fs::create_symlink(home_.home() / ".ssh", G / "keys");
    // The reverse of "keys": the name is protected but the folder behind it is ordinary. A refusal
    // here can rest only on the path as written.
    fs::create_symlink(G / "k2", G / ".ssh");
    // This link and "hooks-link" give project configuration a second, harmless-looking name.
    // Writing settings.json under its own name is allowed, while writing it through the link is
    // refused.
    fs::create_symlink(G / ".vizari/settings.json", G / "cfg.json");
    fs::create_symlink(G / ".githooks", G / "hooks-link");
    state.init_protected_locations(home_.home(), data,
                                   linux_protected_places(home_.home() / ".cache/dev.ambrel.desktop"));
  }
  // The index outlives the fixture's state, so worktrees registered by one test would otherwise be
  // seen by the next.
  void TearDown() override { workspace_access::set_index_for_testing({}); }

  // Goes straight into the in-memory state, so no approval file is involved.
  void grant(workspace_core::Scope scope, const fs::path& p) { state.insert_root(scope, p); }

  // Declared first because the other paths are taken from it in SetUp; the folders on disk go away
  // with it.
  base::TempHome home_;
  fs::path T, G, data;
  ZorivuState state;
};

// The fields ok and error exclude each other: when ok is set, error is not looked at.
struct Expect {
  std::string ok;     // the resolved path, or empty
  std::string error;  // the exact refusal, or empty
  std::string log;    // a text the one diagnostic line contains, or empty for none
};

// A failed ASSERT here leaves only this helper, so the caller's loop goes on to its next row. The
// captured lines are taken first, which empties the capture for the next call even if an assertion
// fails.
void check(const base::Result<fs::path>& got, const Expect& want, LogCapture& logs, const std::string& what) {
  auto lines = logs.take();
  if (!want.ok.empty()) {
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
    EXPECT_EQ(got->native(), want.ok) << what;
  } else {
    ASSERT_FALSE(got.has_value()) << what << " resolved to " << got->native();
    EXPECT_EQ(got.error(), want.error) << what;
  }
  if (want.log.empty()) {
    EXPECT_TRUE(lines.empty()) << what << ": " << (lines.empty() ? "" : lines[0]);
  } else {
    ASSERT_EQ(lines.size(), 1u) << what;
    EXPECT_THAT(lines[0], HasSubstr(want.log)) << what;
  }
}

// Both scopes get the same folder, so where their answers differ, the cause is the scope's own
// rules and not the grant.
TEST_F(ResolveTest, TableOfResolutions) {
  grant(workspace_core::Scope::Didazo, G);
  grant(workspace_core::Scope::Code, G);
  const std::string g = G.native(), t = T.native();
  // The refusal starts with a fixed marker and a kind before the readable text.
  const std::string protected_error = "ZORV_FS_ERROR:protectedLocation:" + std::string(texts::kProtected);
  // The log names the place the path led to, T/outside, although the request said g/out.
  const std::string outside_log = "[zorivu] Zugriff außerhalb der freigegebenen Ordner abgelehnt — angefordert: \"" +
                                  t + "/outside\", freigegeben: [\"" + g + "\"]";
  enum Op { Read, Write };
  struct Case {
    workspace_core::Scope scope;
    Op op;
    std::string path;
    bool unrestricted;
    Expect want;
  };
  // Missing names at the end are kept as written, but "missing/.." fails because a folder that is
  // not there cannot be stepped out of. The NUL row gives its length, 5, since a plain literal
  // would end at "rel". Lifting the restriction opens "out" but not "keys" for Didazo. Code is
  // refused "keys" merely as outside its roots, and may read "g/.ssh", which leads to k2. For
  // writes, ".GIT" and ".git." count as .git, while ".gitignore" does not.
  const Case cases[] = {
      {workspace_core::Scope::Didazo,
       Read,
       "~/x",
       false,
       {"", "Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): ~/x", ""}},
      {workspace_core::Scope::Didazo,
       Read,
       "./a",
       false,
       {"", "Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): ./a", ""}},
      {workspace_core::Scope::Didazo,
       Read,
       std::string("rel\0x", 5),
       false,
       {"", "Ungültiger Pfad (enthält NUL): " + std::string("rel\0x", 5), ""}},
      {workspace_core::Scope::Didazo, Read, g + "/new/dir/f.txt", false, {g + "/new/dir/f.txt", "", ""}},
      {workspace_core::Scope::Didazo,
       Read,
       g + "/missing/..",
       false,
       {"", "Fehler beim Canonicalize von '" + g + "/missing/..': Ungültiger Pfad.", ""}},
      {workspace_core::Scope::Didazo, Read, g + "/out", false, {"", std::string(texts::kOutsideRoots), outside_log}},
      {workspace_core::Scope::Didazo,
       Read,
       g + "/out/new.txt",
       false,
       {"", std::string(texts::kOutsideRoots), "angefordert: \"" + t + "/outside/new.txt\""}},
      {workspace_core::Scope::Didazo, Read, g + "/out", true, {t + "/outside", "", ""}},
      {workspace_core::Scope::Didazo,
       Read,
       g + "/keys",
       false,
       {"", protected_error,
        "[zorivu] Zugriff auf einen geschützten Ort abgelehnt: \"" + home_.home().native() + "/.ssh\""}},
      {workspace_core::Scope::Didazo, Read, g + "/keys", true, {"", protected_error, "geschützten Ort"}},
      {workspace_core::Scope::Code, Read, g + "/keys", false, {"", std::string(texts::kOutsideRoots), "außerhalb"}},
      {workspace_core::Scope::Didazo, Read, g + "/.ssh", false, {"", protected_error, "\"" + g + "/k2\""}},
      {workspace_core::Scope::Code, Read, g + "/.ssh", false, {g + "/k2", "", ""}},
      {workspace_core::Scope::Didazo,
       Write,
       g + "/.GIT/config",
       false,
       {"", std::string(texts::kGitInternal),
        "[zorivu] Schreibzugriff in ein .git-Verzeichnis abgelehnt: \"" + g + "/.GIT/config\""}},
      {workspace_core::Scope::Didazo,
       Write,
       g + "/.git./x",
       false,
       {"", std::string(texts::kGitInternal), ".git-Verzeichnis"}},
      {workspace_core::Scope::Didazo, Write, g + "/.gitignore", false, {g + "/.gitignore", "", ""}},
      {workspace_core::Scope::Didazo,
       Write,
       g + "/.vizari/settings.json",
       false,
       {g + "/.vizari/settings.json", "", ""}},
      {workspace_core::Scope::Didazo,
       Write,
       g + "/cfg.json",
       false,
       {"", std::string(texts::kConfigAlias),
        "[zorivu] Schreibzugriff auf Projektkonfiguration über eine Verknüpfung abgelehnt: \"" + g +
            "/cfg.json\" -> \"" + g + "/.vizari/settings.json\""}},
      {workspace_core::Scope::Code,
       Write,
       g + "/hooks-link/pre-commit",
       false,
       {"", std::string(texts::kConfigAlias), "Projektkonfiguration"}},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    // Set on each row, true or false, so that the switch from an earlier row does not carry over.
    state.set_unrestricted_access(c.scope, c.unrestricted);
    ScopedRoots view = state.scoped(c.scope);
    // Only reads take a Reach; the write form has no such choice.
    auto got = c.op == Read ? resolve_path(view, c.path, Reach::Extended) : resolve_for_write(view, c.path);
    check(got, c.want, logs, std::string(workspace_core::wire_name(c.scope)) + " " + c.path);
    if (c.op == Write) {
      // The form that keeps the folder it opened answers the same, refusals and lines included.
      auto with = resolve_for_write_with_folder(view, c.path);
      // Reduced to a plain path result so that the same check applies. The first check emptied the
      // capture, so this call has to log its own line again.
      auto path =
          with ? base::Result<fs::path>(with->resolved.path) : base::Result<fs::path>(std::unexpected(with.error()));
      check(path, c.want, logs, "with folder: " + std::string(workspace_core::wire_name(c.scope)) + " " + c.path);
    }
  }
}

// A write's resolution keeps the folder it opened where the text names plain folders with no
// link on the way and its last name is no link: that folder, and the same answer as the general
// resolution. Anywhere else it keeps none and answers as the general way does.
TEST_F(ResolveTest, AWriteKeepsTheFolderItOpenedOnlyWhereNoLinkIsOnTheWay) {
  grant(workspace_core::Scope::Code, G);
  // One existing file reached directly and through a link: the last name may exist and still keep
  // its folder, but it may not be a link.
  testing::write_file(G / "k2" / "there.txt", "x");
  fs::create_symlink(G / "k2" / "there.txt", G / "to-there");
  const std::string g = G.native();
  struct Case {
    std::string path;
    std::string resolved;
    std::string folder;  // the folder kept, or empty for none
  };
  // In the first three rows the kept folder is the parent of the last name, even when that name is
  // itself a folder: for g/k2 it is g. The others keep none. Either a link is involved, or the
  // text holds ".", ".." or a doubled slash, or the parent does not exist and cannot be opened.
  // The resolved path is still right in each of them.
  const Case cases[] = {
      {g + "/new.txt", g + "/new.txt", g},
      {g + "/k2/there.txt", g + "/k2/there.txt", g + "/k2"},
      {g + "/k2", g + "/k2", g},
      {g + "/.ssh/new.txt", g + "/k2/new.txt", ""},
      {g + "/to-there", g + "/k2/there.txt", ""},
      {g + "/./new.txt", g + "/new.txt", ""},
      {g + "//new.txt", g + "/new.txt", ""},
      {g + "/k2/../new.txt", g + "/new.txt", ""},
      {g + "/missing/new.txt", g + "/missing/new.txt", ""},
  };
  ScopedRoots view = state.scoped(workspace_core::Scope::Code);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto with = resolve_for_write_with_folder(view, c.path);
    ASSERT_TRUE(with) << with.error();
    // The general resolution serves as the reference for both the path and the admitting root.
    auto general = resolve_for_write_in_root(view, c.path);
    ASSERT_TRUE(general) << general.error();
    EXPECT_EQ(with->resolved.path, c.resolved);
    EXPECT_EQ(with->resolved.path, general->path);
    EXPECT_EQ(with->resolved.root, general->root);
    ASSERT_EQ(bool(with->folder), !c.folder.empty());
    if (!with->folder) continue;
    EXPECT_TRUE(with->resolved.leaf_not_link);
    // Device and inode together identify a folder, so this proves which one the open descriptor
    // refers to, and a matching path text alone would not.
    struct stat held {
    }, named{};
    ASSERT_EQ(::fstat(with->folder.get(), &held), 0);
    ASSERT_EQ(::stat(c.folder.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_dev, named.st_dev);
  }
}

// A text the system cannot name is refused before any look at the disk; the longest it can name
// resolves, missing names and all.
TEST_F(ResolveTest, PathsLongerThanTheSystemTakesAreRefused) {
  grant(workspace_core::Scope::Code, G);
  // Builds a text of exactly the wanted size out of very short names, so that only the total
  // length can be at fault. It grows by two bytes and fills a last odd byte with "b": from 21
  // bytes it reaches 4095 by pairs alone, from 20 it stops at 4094 and adds one.
  auto deep = [&](std::size_t size) {
    std::string p = G.native();
    while (p.size() + 2 <= size) p += "/a";
    if (p.size() < size) p += "b";
    return p;
  };
  struct Case {
    std::string path;
    bool resolves;
  };
  // Linux allows 4096 bytes for a path including the closing NUL, which leaves 4095 for the text.
  // The two sizes on either side of that edge are tested, then two far beyond it.
  const Case cases[] = {{deep(4095), true}, {deep(4096), false}, {deep(10'000), false}, {deep(100'000), false}};
  LogCapture logs;
  for (const Case& c : cases) {
    auto got = resolve_for_write(state.scoped(workspace_core::Scope::Code), c.path);
    if (c.resolves) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->native(), c.path);
    } else {
      ASSERT_FALSE(got) << c.path.size();
      EXPECT_EQ(got.error(), "Der Pfad ist zu lang (" + std::to_string(c.path.size()) + " Bytes, höchstens 4095).");
    }
  }
  // Neither the accepted path nor the refusals for length write a diagnostic line.
  EXPECT_TRUE(logs.take().empty());
}

TEST_F(ResolveTest, NoFolderGrantedRefusesEvenUnrestricted) {
  // The switch widens what a scope with granted folders may reach; it does not replace the first
  // grant.
  state.set_unrestricted_access(workspace_core::Scope::Didazo, true);
  auto got = resolve_path(state.scoped(workspace_core::Scope::Didazo), G.native(), Reach::Extended);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Es ist kein Ordner freigegeben (in-memory roots ist leer).");
  // Scanning refuses for the same reason but with its own, shorter wording.
  auto scan = scan_roots(state.scoped(workspace_core::Scope::Didazo), std::nullopt);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "Es ist kein Ordner freigegeben.");
}

TEST_F(ResolveTest, ScratchFoldersAdmitOnlyThemselvesAndAreExempt) {
  // Nothing is granted here, and the folder holds a ".ssh" on purpose: the name that is refused to
  // Didazo inside a granted folder is accepted inside a scratch folder.
  fs::path scratch = T / "scratch";
  fs::create_directories(scratch / ".ssh");
  state.register_scratch(scratch);
  ScopedRoots view = state.scoped(workspace_core::Scope::Didazo);
  auto inside = resolve_path(view, (scratch / ".ssh/id").native(), Reach::Extended);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->native(), (scratch / ".ssh/id").native());
  EXPECT_FALSE(view.hides(scratch / ".ssh/id"));
  // A scratch folder is not a granted root, so a path outside it gets the answer for a scope
  // without any roots.
  auto outside = resolve_path(view, (T / "outside").native(), Reach::Extended);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), texts::kNoRootsInMemory);
  // The strict form does not count scratch folders.
  auto strict = resolve_path(view, (scratch / "a").native(), Reach::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), texts::kNoRootsInMemory);
}

TEST_F(ResolveTest, ToolOutputResolvesExtendedWithoutRootsButNotStrict) {
  fs::path base = data / "tool-output";
  testing::write_file(base / "zorivu/conv-1/out.txt", "x");
  // The folder on disk is "conv-1" while the id is "conv-1:turn-3", so the part from the colon on
  // does not take part in the folder name.
  auto root = tool_output::read_only_conversation_root(base, workspace_core::Scope::Didazo, "conv-1:turn-3");
  ASSERT_TRUE(root);
  ScopedRoots view = state.scoped(workspace_core::Scope::Didazo);
  // The root is attached to the view and not granted on the state, which is why the strict form
  // below still finds no roots.
  view.with_tool_output_root(root);
  auto extended = resolve_path(view, (base / "zorivu/conv-1/out.txt").native(), Reach::Extended);
  ASSERT_TRUE(extended) << extended.error();
  EXPECT_EQ(extended->native(), (base / "zorivu/conv-1/out.txt").native());
  auto strict = resolve_path(view, (base / "zorivu/conv-1/out.txt").native(), Reach::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), texts::kNoRootsInMemory);
  // A linked conversation folder or a bad id is no tool-output root.
  fs::create_symlink(T / "outside", base / "zorivu/conv-2");
  // Conversation folders must be real folders: conv-2 exists but is a link leading out of the
  // tool-output tree. An id such as "../x" would climb out of the scope's folder.
  EXPECT_FALSE(tool_output::read_only_conversation_root(base, workspace_core::Scope::Didazo, "conv-2"));
  EXPECT_FALSE(tool_output::read_only_conversation_root(base, workspace_core::Scope::Didazo, "../x"));
  EXPECT_FALSE(tool_output::read_only_conversation_root(base, workspace_core::Scope::Didazo, ""));
}

TEST_F(ResolveTest, AdmittingRootIsNamed) {
  grant(workspace_core::Scope::Didazo, G);
  auto inside =
      resolve_path_in_root(state.scoped(workspace_core::Scope::Didazo), (G / "a/b").native(), Reach::Extended);
  ASSERT_TRUE(inside) << inside.error();
  // Besides the path, the result names the granted folder that let it in, here G for a path whose
  // last two names do not exist.
  EXPECT_EQ(inside->root, G);
  state.set_unrestricted_access(workspace_core::Scope::Didazo, true);
  auto anywhere =
      resolve_path_in_root(state.scoped(workspace_core::Scope::Didazo), (T / "outside/x").native(), Reach::Extended);
  ASSERT_TRUE(anywhere) << anywhere.error();
  // When only the lifted restriction admits a path, the root is the whole file system.
  EXPECT_EQ(anywhere->root, fs::path("/"));
}

TEST_F(ResolveTest, IsolatedRunsWriteOnlyInTheirWorktree) {
  fs::path repo = T / "proj", tree = repo / ".ambrel/worktrees/w1";
  fs::create_directories(repo / "src");
  fs::create_directories(tree / "src");
  grant(workspace_core::Scope::Code, repo);
  // The worktree lies inside the granted project, so the grant alone would admit both trees. The
  // index ties the tree to its project, and the view narrows writes to that tree.
  workspace_access::set_index_for_testing({{repo, tree}});
  ScopedRoots view = state.scoped(workspace_core::Scope::Code);
  view.with_isolated_worktree(tree.native());
  LogCapture logs;
  auto original = resolve_for_write(view, (repo / "src/a.txt").native());
  ASSERT_FALSE(original);
  // The refusal names the worktree, so whoever made the call learns where to write.
  EXPECT_THAT(original.error(),
              ::testing::StartsWith("This run works in the isolated worktree " + tree.native() + "."));
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[worktree] Schreibzugriff eines isolierten Laufs abgelehnt: "));
  // Folders that do not exist yet are fine as long as they lie inside the worktree.
  EXPECT_TRUE(resolve_for_write(view, (tree / "new/dir/a.txt").native()));
  // A worktree that is no longer registered refuses every write.
  workspace_access::set_index_for_testing({});
  EXPECT_FALSE(resolve_for_write(view, (tree / "src/a.txt").native()));
}

TEST_F(ResolveTest, CodeScopeRootsMirrorIntoWorktrees) {
  fs::path repo = T / "proj";
  grant(workspace_core::Scope::Code, repo / "sub");
  grant(workspace_core::Scope::Didazo, repo / "sub");
  // The part of the grant below the project is carried over: "proj/sub" gives "w1/sub" beside it.
  // None of these folders is created in this test. Didazo holds the same grant and gets no
  // mirrored root.
  workspace_access::set_index_for_testing({{repo, repo / ".ambrel/worktrees/w1"}});
  EXPECT_THAT(scope_roots(state.scoped(workspace_core::Scope::Code)),
              ::testing::ElementsAre(repo / "sub", repo / ".ambrel/worktrees/w1/sub"));
  EXPECT_THAT(scope_roots(state.scoped(workspace_core::Scope::Didazo)), ::testing::ElementsAre(repo / "sub"));
}

TEST_F(ResolveTest, CaseInsensitiveRootTestNeedsTheSameFolder) {
  // On a case-sensitive file system /…/G and /…/g name different folders: only the exact one counts.
  fs::create_directories(T / "Docs");
  // Both spellings exist side by side, so a mere comparison of lowered text would wrongly accept
  // the second check.
  fs::create_directories(T / "docs");
  EXPECT_TRUE(within_root_ignoring_case(T / "Docs/a.txt", T / "Docs"));
  EXPECT_FALSE(within_root_ignoring_case(T / "docs/a.txt", T / "Docs"));
  // Here neither spelling exists, so they cannot be shown to be the same folder, and the answer is
  // no.
  EXPECT_FALSE(within_root_ignoring_case(T / "missing/a.txt", T / "Missing"));
}

}  // namespace
}  // namespace workspace_access
