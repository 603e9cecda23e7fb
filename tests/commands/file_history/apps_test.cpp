// Two applications in one process, each with its own data folder, keep apart histories: what
// one records, lists and clears never reaches the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "file_history/captures.h"
#include "file_history/file_history.h"
#include "framework/app.h"
#include "ipc/file_history.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"

namespace file_history::test {
namespace {

namespace fs = std::filesystem;

// Builds two application handles over sibling folders of one temporary base and checks that
// file-history entries, index files, clearing and write leases stay with the application they came
// through. OwnApp makes its folders, runs init on its handle, and then calls the commands through
// that handle. Captures go straight to the store held as the app's state, while listing and
// clearing go through the commands, so a test passes when both ways reach the same store. The
// fixture owns both applications for the length of a test.
framework::AppPaths paths_under(const fs::path& base) {
  framework::AppPaths paths;
  paths.data_dir = base / "data";
  paths.runtime_dir = base / "run";
  paths.temp_dir = base / "tmp";
  return paths;
}

// One application as start-up makes it: its own data folder, its store set up by init.
struct OwnApp {
  explicit OwnApp(const fs::path& base) : data(base / "data"), work(base / "work"), app(paths_under(base), &backend) {
    fs::create_directories(work);
    fs::create_directories(data);
    init(app);
  }
  // Dereferences the state without a check, so it can be called once init has given this handle
  // its Store.
  const Store& store() const { return *app.state<Store>(); }

  // The paths file_history_list answers, newest first; the raw answer when it failed.
  std::vector<std::string> listed() {
    const std::string answer =
        test_support::call(app, &ipc::file_history_list, "file_history_list", R"({"scope":"code"})");
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    std::vector<std::string> out;
    // The expectation above does not stop the helper, so the raw answer is returned before the
    // parse, which would throw on an error text. The caller's comparison then shows that text.
    if (!answer.starts_with("ok ")) return {answer};
    for (const auto& e : nlohmann::json::parse(answer.substr(3))) out.push_back(e.at("path").get<std::string>());
    return out;
  }
  std::string clear() {
    return test_support::call(app, &ipc::file_history_clear, "file_history_clear", R"({"scope":"code"})");
  }
  std::string begin_write(const std::string& conversation) {
    return test_support::call(app, &ipc::file_history_begin_write, "file_history_begin_write",
                              R"({"scope":"code","conversationId":")" + conversation + R"(","turnId":"t1"})");
  }
  // The attributions of the listed entries ("-" for none).
  std::vector<std::string> attributions() {
    const std::string answer =
        test_support::call(app, &ipc::file_history_list, "file_history_list", R"({"scope":"code"})");
    std::vector<std::string> out;
    if (!answer.starts_with("ok ")) return {answer};
    for (const auto& e : nlohmann::json::parse(answer.substr(3))) {
      const auto& a = e.at("attribution");
      out.push_back(a.is_null() ? "-" : a.at("conversationId").get<std::string>());
    }
    return out;
  }
  // Writes the file first so that there is content to capture, then returns the path as text, the
  // form in which the list command answers it.
  std::string capture(const std::string& name) {
    const fs::path file = work / name;
    test_support::write_file(file, "before");
    auto id = capture_before_write_inner(store(), workspace_core::Scope::Code, {file, work}, "writeFile");
    // Both layers must hold: the call succeeded, and it yielded an id. A success without an id
    // fails here with an empty message, as error() is read for a failed call alone.
    EXPECT_TRUE(id && *id) << (id ? "" : id.error());
    return file.string();
  }

  fs::path data, work;
  // Stays declared ahead of app, which keeps its address: members are built in this order and
  // destroyed in reverse.
  test_support::FakeBackend backend;
  framework::App app;
};

class TwoApps : public ::testing::Test {
 protected:
  base::TempDir tmp_;
  // Resolved once here, because the tests compare paths as text and a temporary folder may be
  // reached through a link.
  fs::path base_ = fs::canonical(tmp_.path());
  OwnApp first_{base_ / "first"};
  OwnApp second_{base_ / "second"};
};

TEST_F(TwoApps, EachListsOnlyWhatWasCapturedThroughIt) {
  const std::string a = first_.capture("a.txt");
  EXPECT_EQ(first_.listed(), std::vector<std::string>{a});
  EXPECT_EQ(second_.listed(), std::vector<std::string>{});
  fold_journals(first_.store());
  // The second store is folded as well, so its missing index shows that it had nothing to write,
  // not that nobody asked it to.
  fold_journals(second_.store());
  EXPECT_TRUE(fs::exists(first_.data / "file-history" / "code" / "index.json"));
  EXPECT_FALSE(fs::exists(second_.data / "file-history" / "code" / "index.json"));
}

TEST_F(TwoApps, ClearingOneKeepsTheOthersEntries) {
  const std::string a = first_.capture("a.txt");
  const std::string b = second_.capture("b.txt");
  // One entry was captured through each application, so a clear that reached across would count 2
  // here and leave 0 for the second.
  EXPECT_EQ(first_.clear(), "ok 1");
  EXPECT_EQ(first_.listed(), std::vector<std::string>{});
  EXPECT_EQ(second_.listed(), std::vector<std::string>{b});
  EXPECT_EQ(second_.clear(), "ok 1");
}

TEST_F(TwoApps, AWriteLeaseMarksOnlyItsOwnAppsEntries) {
  // The lease is taken before either capture, as it marks entries captured while it is held. The
  // second application has no lease, so its entry has a null attribution, shown as "-".
  EXPECT_TRUE(first_.begin_write("conv-first").starts_with("ok ")) << "lease";
  (void)first_.capture("a.txt");
  (void)second_.capture("b.txt");
  EXPECT_EQ(first_.attributions(), std::vector<std::string>{"conv-first"});
  EXPECT_EQ(second_.attributions(), std::vector<std::string>{"-"});
}

}  // namespace
}  // namespace file_history::test
