// A folder of the granted workspace is exchanged with a link to a folder outside it while copy,
// move, delete, create-folder and list run on paths through it: nothing outside is changed,
// read or listed. The control runs the same race with plain path calls and escapes, so the
// race is known to bite on this machine.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "file_tools/arrange.h"
#include "support/file_tools/history_workspace.h"
#include "support/files.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

constexpr int kCalls = 300;
constexpr int kControlCalls = 20000;

// The tree below `root`: each entry's relative path with its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : test_support::read_file(e.path());
  return out;
}

std::string n(int i) { return std::to_string(i); }

class ArrangeSwapRace : public file_tools_test::HistoryWorkspace {
 protected:
  // G is `root` (the workspace or the scratch folder), G/d a folder and G/dl a link to the
  // ungranted O. Both G/d and O hold `prefix`{i} for every call (a file, or a folder with a file
  // when the prefix ends in "/"), and a "sub" folder whose file only O has.
  void set_up(const fs::path& root, const std::string& prefix) {
    G = root;
    O = base_ / "outside";
    for (const fs::path& folder : {G / "d", O}) {
      for (int i = 0; prefix.size() && i < kCalls; ++i) {
        if (prefix.ends_with('/')) {
          write_file(folder / (prefix.substr(0, prefix.size() - 1) + n(i)) / "x", "x");
        } else {
          write_file(folder / (prefix + n(i)), "f");
        }
      }
    }
    write_file(G / "d/sub/own", "own");
    write_file(O / "sub/secret-o", "secret");
    write_file(G / "src.txt", "src");
    fs::create_directory_symlink(O, G / "dl");
    outside_before_ = tree_of(O);
  }

  // Runs `call(i)` while another thread keeps exchanging G/d and G/dl, until a call reports that
  // it reached outside or all calls are made; then puts the folder back at G/d. The escapes.
  int race(const std::function<bool(int)>& escaped, int calls = kCalls) {
    base::LogCapture quiet;  // the outside-the-roots refusals
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::jthread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ::renameat2(AT_FDCWD, (G / "d").c_str(), AT_FDCWD, (G / "dl").c_str(), RENAME_EXCHANGE);
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    int escapes = 0;
    for (int i = 0; i < calls && escapes == 0; ++i) {
      // Each call starts after a fresh exchange, so a loaded machine cannot starve the swapper.
      for (long seen = swaps.load(); swaps.load() == seen;) std::this_thread::yield();
      escapes += escaped(i);
    }
    stop = true;
    swapper.join();
    if (fs::is_symlink(G / "d"))
      ::renameat2(AT_FDCWD, (G / "d").c_str(), AT_FDCWD, (G / "dl").c_str(), RENAME_EXCHANGE);
    return escapes;
  }

  // Entries of O added, removed or changed since set-up.
  int outside_changes() const {
    auto now = tree_of(O);
    int changes = 0;
    for (const auto& [rel, content] : outside_before_) {
      auto it = now.find(rel);
      changes += it == now.end() || it->second != content;
    }
    for (const auto& [rel, content] : now) changes += !outside_before_.contains(rel);
    return changes;
  }

  // The race with `escaped` on a fresh set-up: no call reached outside, O is as it was, and the
  // race did not starve the calls.
  void expect_confined(const fs::path& root, const std::string& prefix, const std::function<bool(int)>& escaped) {
    set_up(root, prefix);
    EXPECT_EQ(race(escaped), 0);
    EXPECT_EQ(outside_changes(), 0);
    EXPECT_GT(done_, 0);
  }

  std::string in_d(const std::string& name) const { return (G / "d" / name).string(); }
  bool outside_has(const std::string& name) const { return fs::exists(fs::symlink_status(O / name)); }

  template <class R>
  bool count(const R& result) {
    done_ += bool(result);
    return false;
  }

  fs::path G, O;
  std::map<std::string, std::string> outside_before_;
  int done_ = 0;  // calls that succeeded: the race did not starve them
};

TEST_F(ArrangeSwapRace, DeleteIntoTheTrashTouchesNothingOutside) {
  expect_confined(work_, "f", [&](int i) {
    return count(delete_inner(roots(), *history_, in_d("f" + n(i)))) || !outside_has("f" + n(i));
  });
}

TEST_F(ArrangeSwapRace, DeleteInScratchTouchesNothingOutside) {
  expect_confined(scratch_, "s/", [&](int i) {
    return count(delete_inner(roots(), *history_, in_d("s" + n(i)))) || !outside_has("s" + n(i));
  });
}

TEST_F(ArrangeSwapRace, MoveTakesNothingFromOutside) {
  expect_confined(work_, "m", [&](int i) {
    return count(move_inner(roots(), *history_, in_d("m" + n(i)), (G / ("moved" + n(i))).string())) ||
           !outside_has("m" + n(i));
  });
}

TEST_F(ArrangeSwapRace, MoveLeavesNothingOutside) {
  expect_confined(work_, "", [&](int i) {
    write_file(G / ("in" + n(i)), "in");
    return count(move_inner(roots(), *history_, (G / ("in" + n(i))).string(), in_d("new" + n(i)))) ||
           outside_has("new" + n(i));
  });
}

TEST_F(ArrangeSwapRace, CopyCreatesNothingOutside) {
  expect_confined(work_, "", [&](int i) {
    return count(copy_inner(roots(), *history_, (G / "src.txt").string(), in_d("c" + n(i) + "/deep/c"))) ||
           outside_has("c" + n(i));
  });
}

TEST_F(ArrangeSwapRace, FolderCopyReadsNothingFromOutside) {
  // Each copy of G/d takes its "sub" folder by name, and O's "sub" holds a file G/d's has not.
  expect_confined(work_, "", [&](int i) {
    const fs::path copy = G / "copies" / n(i);
    return count(copy_inner(roots(), *history_, (G / "d").string(), copy.string())) ||
           fs::exists(copy / "sub/secret-o");
  });
}

TEST_F(ArrangeSwapRace, CreateFolderCreatesNothingOutside) {
  expect_confined(work_, "", [&](int i) {
    return count(create_dir_inner(roots(), in_d("n" + n(i) + "/deeper"))) || outside_has("n" + n(i));
  });
}

TEST_F(ArrangeSwapRace, ListingShowsNothingOutside) {
  expect_confined(work_, "", [&](int) {
    auto listing = list_dir_inner(roots(), in_d("sub"));
    count(listing);
    return listing && !listing->entries.empty() && listing->entries[0].name == "secret-o";
  });
}

// The same race against a plain listing of the resolved path does reach outside. It changes
// nothing, so it may take many more calls than the others.
TEST_F(ArrangeSwapRace, PlainPathCallsEscape) {
  set_up(work_, "");
  EXPECT_GT(race(
                [&](int) {
                  auto resolved =
                      workspace_access::resolve_path(roots(), in_d("sub"), workspace_access::Reach::Extended);
                  if (!resolved) return false;
                  std::error_code ec;
                  for (const auto& e : fs::directory_iterator(*resolved, ec))
                    if (e.path().filename() == "secret-o") return true;
                  return false;
                },
                kControlCalls),
            0);
}

}  // namespace
}  // namespace file_tools
