/*
 * Builds small install trees in a temporary folder and checks what is concluded from their owner,
 * their "current" link and a managed config file. The answer comes in two forms that the tests
 * compare side by side: the context as JSON, and the reason, if there is one, to refuse an update.
 * Ownership matters to both, so the tests that depend on it need root to hand the tree over, and
 * ask the question again as an unprivileged user.
 */
#include "update_and_reporting/install_context.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"

namespace {

namespace fs = std::filesystem;
using update_and_reporting::install_context_of;
using update_and_reporting::refusal_reason_of;
using update_and_reporting::to_json;

// Has to be the id that run_as_nobody runs its callback under, or the tree handed to it would not
// count as that user's own.
constexpr uid_t kNobody = 65534;

// <root>/lib/ambrel-desktop/0.16.5/{version,bin/ambrel-desktop}, current -> 0.16.5.
struct Tree {
  explicit Tree(const fs::path& root) : tree(root / "lib" / "ambrel-desktop") {
    fs::create_directories(tree / "0.16.5" / "bin");
    std::ofstream(tree / "0.16.5" / "version") << "0.16.5\n";
    std::ofstream(tree / "0.16.5" / "bin" / "ambrel-desktop") << "#!/bin/true\n";
    // A relative target is resolved from the link's own folder, so it names the version folder
    // beside it wherever the temporary folder lies.
    fs::create_directory_symlink("0.16.5", tree / "current");
    exe = tree / "0.16.5" / "bin" / "ambrel-desktop";
  }
  // Hands the tree to `uid`; the folders above it only become passable.
  void give_to(uid_t uid) {
    for (const auto& p : {tree.parent_path().parent_path(), tree.parent_path()}) (void)::chmod(p.c_str(), 0755);
    // lchown changes a link itself instead of what it points to. The iterator does not yield the
    // folder it starts from, so the tree's own folder gets a separate call.
    for (const auto& e : fs::recursive_directory_iterator(tree)) (void)::lchown(e.path().c_str(), uid, uid);
    (void)::lchown(tree.c_str(), uid, uid);
  }
  fs::path tree, exe;
};

class Context : public ::testing::Test {
 protected:
  fs::path managed(std::string_view text, std::string_view name = "managed-config.json") {
    auto p = dir_.path() / name;
    std::ofstream(p) << text;
    return p;
  }
  base::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in that order and this one reads
  // its path. Nothing creates the file.
  fs::path none_ = dir_.path() / "no-such-config.json";
};

TEST_F(Context, FindsTheBundleThatCurrentNames) {
  Tree t(dir_.path());
  EXPECT_EQ(update_and_reporting::find_bundle(t.exe), t.tree / "0.16.5");
  // A version folder that "current" does not name is no bundle; nor is a bare binary.
  fs::remove(t.tree / "current");
  // The version folder and its binary are still whole; the changed link is the one thing that
  // makes the answer nullopt.
  fs::create_directory_symlink("0.16.4", t.tree / "current");
  EXPECT_EQ(update_and_reporting::find_bundle(t.exe), std::nullopt);
  EXPECT_EQ(update_and_reporting::find_bundle("/usr/bin/true"), std::nullopt);
}

// A flag counts only as the JSON literal true. The string "true", the number 1, a top-level array,
// cut-off JSON and an empty file all read as false instead of raising an error.
TEST_F(Context, ManagedFileFlags) {
  struct Case {
    const char* text;
    bool disable, force;
  } cases[] = {
      {R"({"disableAutoUpdate":true})", true, false},
      {R"({"forceAutoUpdate":true})", false, true},
      {R"({"disableAutoUpdate":true,"forceAutoUpdate":true})", true, true},
      {R"({"forceAutoUpdate":"true"})", false, false},
      {R"({"forceAutoUpdate":1})", false, false},
      {R"({"disableAutoUpdate":false})", false, false},
      {R"([true])", false, false},
      {R"({"disableAutoUpdate":tru)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and the stream inside managed() is closed before the
    // path is returned, so the reads below see the full text.
    auto file = managed(c.text);
    EXPECT_EQ(update_and_reporting::read_managed_config_flag("disableAutoUpdate", file), c.disable) << c.text;
    EXPECT_EQ(update_and_reporting::read_managed_config_flag("forceAutoUpdate", file), c.force) << c.text;
  }
  EXPECT_FALSE(update_and_reporting::read_managed_config_flag("disableAutoUpdate", none_));
}

// Root could write to this tree, so a check for write access alone would allow the update.
// Ownership by root has to decide first.
TEST_F(Context, ARootOwnedTreeIsManagedEvenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned tree";
  Tree t(dir_.path());
  EXPECT_EQ(to_json(install_context_of(t.exe, none_)),
            R"({"isPerMachine":true,"isPolicyDisabled":false,"canSelfUpdate":false,"isForcedAutoUpdate":false})");
  EXPECT_EQ(refusal_reason_of(t.exe, none_, false), "managed");
  // Seen by another user too.
  t.give_to(0);
  (void)::chmod(dir_.path().c_str(), 0755);
  // value_or turns "no reason to refuse" into a word of its own, so it cannot be mixed up with a
  // callback that gave no result.
  auto seen =
      workspace_access::testing::run_as_nobody([&] { return refusal_reason_of(t.exe, none_, false).value_or("none"); });
  EXPECT_EQ(seen, "managed");
}

// The path is never created and has no version folder or "current" link around it. The context
// still says canSelfUpdate, so that flag alone does not mean an update would go ahead; the refusal
// reason has the last word.
TEST_F(Context, ABuildTreeIsNotWritable) {
  const fs::path exe = dir_.path() / "build" / "ambrel-desktop";
  EXPECT_EQ(to_json(install_context_of(exe, none_)),
            R"({"isPerMachine":false,"isPolicyDisabled":false,"canSelfUpdate":true,"isForcedAutoUpdate":false})");
  EXPECT_EQ(refusal_reason_of(exe, none_, false), "not_writable");
}

TEST_F(Context, TheUsersOwnTreeUpdatesUnlessSwitchedOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the tree to another user";
  Tree t(dir_.path());
  t.give_to(kNobody);
  // Both flags are set to show that disabling wins: the context then reports isForcedAutoUpdate as
  // false, although the file asks for it.
  const auto disabled = managed(R"({"disableAutoUpdate":true,"forceAutoUpdate":true})");
  // Needs a name of its own, or it would overwrite the file that `disabled` points to.
  const auto forced = managed(R"({"forceAutoUpdate":true})", "forced.json");
  (void)::chmod(dir_.path().c_str(), 0755);
  auto seen = workspace_access::testing::run_as_nobody([&] {
    std::string out;
    out += to_json(install_context_of(t.exe, none_)) + "|";
    out += refusal_reason_of(t.exe, none_, false).value_or("none") + "|";
    // Same tree and config as the line before; only the last argument differs, and it turns "none"
    // into "disarmed".
    out += refusal_reason_of(t.exe, none_, true).value_or("none") + "|";
    out += to_json(install_context_of(t.exe, disabled)) + "|";
    out += refusal_reason_of(t.exe, disabled, false).value_or("none") + "|";
    out += to_json(install_context_of(t.exe, forced)) + "|";
    out += refusal_reason_of(t.exe, forced, false).value_or("none");
    return out;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, R"({"isPerMachine":false,"isPolicyDisabled":false,"canSelfUpdate":true,"isForcedAutoUpdate":false}|)"
                   "none|disarmed|"
                   R"({"isPerMachine":false,"isPolicyDisabled":true,"canSelfUpdate":false,"isForcedAutoUpdate":false}|)"
                   "managed|"
                   R"({"isPerMachine":false,"isPolicyDisabled":false,"canSelfUpdate":true,"isForcedAutoUpdate":true}|)"
                   "forced");
}

}  // namespace
