/*
 * Tests file operations that work through open directory descriptors below a base folder, so that
 * a symbolic link cannot lead them outside it. Dir::open walks from the base to a target, and the
 * calls in sys then act on names relative to that Dir. The fixture puts the base and an outside
 * folder side by side; tests plant links between them and check both the error and that the
 * outside folder is unchanged. The last test repeats this while a second thread keeps swapping the
 * links.
 */
#include "doc_runtime/sessions/internal/safe_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/remove_tree.h"
#include "base/temp_home.h"
#include "support/doc_runtime/fs_helpers.h"
#include "doc_runtime/sessions/skills.h"

namespace doc_runtime::safe_fs {
namespace {

namespace fs = std::filesystem;
using namespace doc_runtime::testing;

class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the code under test compares with real paths. If the temporary folder
    // were reached through a link, opening the base itself would be refused as an escape.
    base_ = fs::canonical(tmp_.path()) / "base";
    outside_ = fs::canonical(tmp_.path()) / "outside";
    fs::create_directories(base_);
    fs::create_directories(outside_);
  }
  base::TempDir tmp_;
  fs::path base_;
  fs::path outside_;
};

// The target may be the base itself, and a level that already exists is reused. Without
// Create::Yes a missing level is reported as NotFound and is not made.
TEST_F(SafeFs, WalkCreatesMissingLevelsAndReusesThem) {
  auto made = Dir::open(base_, base_ / "a" / "b" / "c", Create::Yes);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->path(), base_ / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(base_ / "a" / "b" / "c"));
  auto again = Dir::open(base_, base_ / "a" / "b", Create::No);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), base_ / "a" / "b");
  auto self = Dir::open(base_, base_, Create::No);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path(), base_);
  auto missing = Dir::open(base_, base_ / "nope", Create::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::IoErrorKind::NotFound);
}

TEST_F(SafeFs, LinksOnTheWayFailAndCreateNothingOutside) {
  fs::create_directory_symlink(outside_, base_ / "a");
  fs::create_directories(base_ / "in");
  fs::create_directory_symlink(base_ / "in", base_ / "inner-link");
  // The same with the plain O_NOFOLLOW walk of kernels without openat2.
  for (auto [create, plain] :
       {std::pair{Create::No, false}, {Create::Yes, false}, {Create::No, true}, {Create::Yes, true}}) {
    // Selects the walk to use, so both kinds must refuse with the same ELOOP, whether or not
    // missing levels may be created.
    base::internal::force_nofollow_walk_for_testing(plain);
    // The folder "b" does not exist behind the link. A walk that followed the link with
    // Create::Yes would make it there, and the check for an empty outside folder would notice.
    auto r = Dir::open(base_, base_ / "a" / "b", create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, ELOOP);
    // A link to a folder inside the base is refused too: links are never followed.
    auto inner = Dir::open(base_, base_ / "inner-link", create);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().os_code, ELOOP);
  }
  // The switch belongs to no object, so it would stay set for later tests.
  base::internal::force_nofollow_walk_for_testing(false);
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(SafeFs, BaseReachedThroughALinkIsAnEscape) {
  fs::create_directory_symlink(base_, tmp_.path() / "base-link");
  // The last component a link: refused by O_NOFOLLOW.
  auto last = Dir::open(tmp_.path() / "base-link", tmp_.path() / "base-link", Create::No);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().os_code, ELOOP);
  // A link earlier on the way (as /tmp is on some systems): the real path is not below it.
  fs::create_directories(base_ / "x");
  // O_NOFOLLOW looks only at the last component, and "x" is a real folder, so the open itself
  // succeeds. The real path is then base/x and not base-link/x, which is why this gives an escape
  // and not ELOOP.
  auto through = Dir::open(tmp_.path() / "base-link" / "x", tmp_.path() / "base-link" / "x", Create::No);
  ASSERT_FALSE(through);
  EXPECT_TRUE(is_escape(through.error())) << through.error().text();
  EXPECT_EQ(through.error().kind, base::IoErrorKind::PermissionDenied);
}

TEST_F(SafeFs, TargetsOutsideOrWithDotsAreEscapes) {
  fs::create_directories(tmp_.path() / "base2");
  // The second target shares the base's text but is a sibling, so comparing plain string prefixes
  // would let it pass. The last one would lead to a place inside the base, yet a dot component is
  // refused as well.
  for (const fs::path& target :
       {base_ / ".." / "outside", fs::path(base_.native() + "2"), outside_, base_ / "." / "x"}) {
    auto r = Dir::open(base_, target, Create::Yes);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(is_escape(r.error())) << target << ": " << r.error().text();
  }
  // Create::Yes was given, so empty folders show that the refusal comes before any level is made.
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(SafeFs, NulBytesAreInvalidInputWithoutACall) {
  auto dir = Dir::open(base_, base_, Create::No);
  ASSERT_TRUE(dir);
  // The explicit length keeps the NUL inside the string. Passed on as a C string it would end
  // there, and a system call would act on "a", a different name.
  const std::string bad("a\0b", 3);
  EXPECT_EQ(sys::create_at(*dir, bad).error().kind, base::IoErrorKind::InvalidInput);
  EXPECT_EQ(sys::stat_at(*dir, bad).error().kind, base::IoErrorKind::InvalidInput);
  EXPECT_EQ(sys::open_at(*dir, bad, false).error().kind, base::IoErrorKind::InvalidInput);
  EXPECT_EQ(Dir::open(base_, base_ / bad, Create::Yes).error().kind, base::IoErrorKind::InvalidInput);
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(SafeFs, StatEntriesAndCreate) {
  spit(base_ / "f", "12345");
  ::chmod((base_ / "f").c_str(), 04755);
  fs::create_directory(base_ / "d");
  fs::create_symlink(base_ / "f", base_ / "l");
  auto dir = Dir::open(base_, base_, Create::No);
  ASSERT_TRUE(dir);
  auto f = sys::stat_at(*dir, "f");
  // There are two layers: the outer result says whether the call worked, the inner one whether the
  // name exists. A missing name is therefore a success with an empty value, not an error.
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->kind, StatKind::File);
  // The mode includes the set-user-ID bit, not just the nine permission bits.
  EXPECT_EQ((*f)->mode, 04755u);
  EXPECT_EQ((*f)->size, 5u);
  // The link is described itself, not the file it points at, so it is Other and not File.
  EXPECT_EQ((**sys::stat_at(*dir, "l")).kind, StatKind::Other);
  EXPECT_FALSE(*sys::stat_at(*dir, "missing"));
  auto list = sys::entries(*dir);
  ASSERT_TRUE(list);
  std::map<std::string, StatKind> kinds;
  for (const auto& [n, s] : *list) kinds[n] = s.kind;
  EXPECT_EQ(kinds, (std::map<std::string, StatKind>{
                       {"d", StatKind::Directory}, {"f", StatKind::File}, {"l", StatKind::Other}}));
  // Creation is exclusive: a file, a folder and a link each block the name. Opening through "l"
  // would have reached "f", whose content is checked afterwards.
  for (const char* taken : {"f", "d", "l"}) {
    auto r = sys::create_at(*dir, taken);
    ASSERT_FALSE(r) << taken;
    EXPECT_EQ(r.error().os_code, EEXIST);
  }
  EXPECT_EQ(slurp(base_ / "f"), "12345");
  // A link's own mode is never changed and its target is never touched.
  EXPECT_FALSE(sys::chmod_at(*dir, "l", 0600));
  EXPECT_EQ(mode_of(base_ / "f"), 04755u);
}

TEST_F(SafeFs, HandlePathReportsTheRealPlace) {
  base::UniqueFd fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY));
  auto p = sys::handle_path(fd.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, base_);
  // A path that fills the buffer may be cut, so it is refused rather than judged.
  base::UniqueFd at(::open(base_.c_str(), O_RDONLY | O_DIRECTORY));
  const std::string part(200, 'd');
  // Each level adds 200 characters and a slash. From a base path of 40 characters it takes 21
  // levels to pass PATH_MAX + 100 with PATH_MAX at 4096. The folders are made relative to a
  // descriptor because the kernel refuses a path argument of that length.
  for (std::size_t length = base_.native().size(); length < PATH_MAX + 100; length += part.size() + 1) {
    ASSERT_EQ(::mkdirat(at.get(), part.c_str(), 0700), 0);
    // The child is opened before the assignment closes the parent's descriptor, so the walk never
    // loses its place.
    at = base::UniqueFd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(at);
  }
  auto long_path = sys::handle_path(at.get());
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().os_code, ENAMETOOLONG);
  // The removal by descriptors reaches below the path limit too.
  EXPECT_TRUE(base::remove_tree(base_ / part));
}

TEST_F(SafeFs, OpenInChecksWhereTheFileReallyIs) {
  fs::create_directories(base_ / "sub");
  spit(base_ / "sub" / "in.txt", "in");
  spit(outside_ / "secret.txt", "secret");
  fs::create_symlink(base_ / "sub" / "in.txt", base_ / "sub" / "link.txt");
  fs::create_directory_symlink(outside_, base_ / "out");
  auto ok = open_in(base_, base_ / "sub" / "in.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, base_ / "sub" / "in.txt");
  // A link as the last component is refused even though its target lies inside the base.
  auto final_link = open_in(base_, base_ / "sub" / "link.txt");
  ASSERT_FALSE(final_link);
  EXPECT_EQ(final_link.error().os_code, ELOOP);
  // Here the link is a folder on the way. The file really lies in the outside folder, so the error
  // is an escape.
  auto through = open_in(base_, base_ / "out" / "secret.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(is_escape(through.error()));
}

TEST_F(SafeFs, ReplaceKeepsModeAndLeavesNoTemporary) {
  spit(base_ / "x.sh", "old");
  ::chmod((base_ / "x.sh").c_str(), 0755);
  auto dir = Dir::open(base_, base_, Create::No);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->replace("x.sh", "new"));
  EXPECT_EQ(slurp(base_ / "x.sh"), "new");
  EXPECT_EQ(mode_of(base_ / "x.sh"), 0755u);
  // A folder cannot be replaced by a file. The failed attempt must leave the folder with its
  // content, and the list of names below shows that no temporary file stays behind either.
  fs::create_directories(base_ / "folder" / "inside");
  auto onto_folder = dir->replace("folder", "bytes");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(base_ / "folder" / "inside"));
  EXPECT_EQ(names_in(base_), (std::set<std::string>{"folder", "x.sh"}));
}

TEST(SafeFsNames, TempNamesAreFreshAndShaped) {
  auto a = temp_name("write");
  auto b = temp_name("write");
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    // The prefix has 12 characters and the ending 4, with 32 hexadecimal digits between them, so
    // the whole name is 48 long and the digits start at index 12.
    ASSERT_EQ(n.size(), std::string(".zorv-write-.tmp").size() + 32) << n;
    EXPECT_TRUE(n.starts_with(".zorv-write-")) << n;
    EXPECT_TRUE(n.ends_with(".tmp"));
    EXPECT_EQ(n.substr(12, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    EXPECT_TRUE(is_temp_name(n));
  }
  EXPECT_FALSE(is_temp_name("zorv-x"));
}

// A program in the session swaps a link to a folder outside in and out of outputs while the host
// writes, chmods and removes there: by descriptors, nothing outside ever changes.
TEST_F(SafeFs, SwappedLinksNeverRedirectWritesOrModeChanges) {
  const fs::path outputs = base_ / "outputs";
  fs::create_directories(outputs / "d" / "sub");
  spit(outputs / "d" / "victim", "inside");
  spit(outside_ / "victim", "orig");
  // The outside folder has the same names, "victim" and "sub", as the real one, so a redirected
  // write or mode change would find something to hit.
  fs::create_directories(outside_ / "sub");
  ::chmod((outside_ / "victim").c_str(), 0644);
  ::chmod((outside_ / "sub").c_str(), 0755);
  ::chmod(outside_.c_str(), 0755);
  fs::create_directory_symlink(outside_, outputs / "swap");
  fs::create_symlink(outside_ / "victim", outputs / "d" / "vlink");

  // The control: a path-based change through the same link lands outside.
  fs::permissions(outputs / "swap" / "victim", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(outside_ / "victim"), 0600u) << "the fixture's link does not lead outside";
  ::chmod((outside_ / "victim").c_str(), 0644);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread racer([&] {
    base::UniqueFd out(::open(outputs.c_str(), O_RDONLY | O_DIRECTORY));
    // RENAME_EXCHANGE swaps two names in one step, so neither is ever missing. Folders change
    // places every second round, files in each round where "d" is the real folder.
    for (int n = 0; !stop.load(); ++n) {
      // Folders and files alike: the folder "d" with the link to the folder outside, and inside
      // the real "d" its file with a link to the file outside.
      if (n % 2 == 0 && ::renameat2(out.get(), "d", out.get(), "swap", RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
      // O_NOFOLLOW makes this fail while "d" is the link. Without it the racer itself would look
      // for names to swap in the outside folder.
      base::UniqueFd d(::openat(out.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (d && ::renameat2(d.get(), "victim", d.get(), "vlink", RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    // This fails whenever "d" happens to be the link, which is expected: the round goes on without
    // a write.
    if (auto d = Dir::open(base_, outputs / "d", Create::No)) {
      if (d->replace("victim", "host " + std::to_string(i))) ++written;
      if (auto sub = Dir::open(base_, outputs / "d" / "sub", Create::No)) (void)sub->replace("n", "x");
    }
    skills::set_read_only(outputs / "d");
    skills::set_writable(outputs / "d");
    if (auto o = Dir::open(base_, outputs, Create::No)) {
      // By now "swap" may be the link or the real folder. The mode is made writable again so that
      // later rounds can still write.
      set_read_only_below(*o, "swap");
      set_writable_below(*o, "swap");
    }
  }
  stop = true;
  racer.join();
  // These two lower bounds show that links were swapped and that writes got through. Without them
  // the checks below could pass although no race took place.
  EXPECT_GT(swaps.load(), 10);
  EXPECT_GT(written, 0);
  EXPECT_EQ(slurp(outside_ / "victim"), "orig");
  EXPECT_EQ(mode_of(outside_ / "victim"), 0644u);
  EXPECT_EQ(mode_of(outside_ / "sub"), 0755u);
  EXPECT_EQ(mode_of(outside_), 0755u);
  EXPECT_EQ(names_in(outside_), (std::set<std::string>{"sub", "victim"}));
  EXPECT_TRUE(fs::is_empty(outside_ / "sub"));
  // The tree removal by descriptors removes the link itself, never what it points at.
  auto o = Dir::open(base_, outputs, Create::No);
  ASSERT_TRUE(o);
  // Which name holds the link depends on the number of swaps, so both are removed, and both
  // removals must succeed.
  ASSERT_TRUE(remove_tree_below(*o, "swap"));
  ASSERT_TRUE(remove_tree_below(*o, "d"));
  EXPECT_EQ(names_in(outside_), (std::set<std::string>{"sub", "victim"}));
  EXPECT_TRUE(fs::is_empty(outputs));
}

}  // namespace
}  // namespace doc_runtime::safe_fs
