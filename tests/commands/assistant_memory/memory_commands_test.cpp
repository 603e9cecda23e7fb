// The memory commands in process, on an application whose data folder is a temporary one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant_memory/zorivu_memory.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "ipc/assistant_memory.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/file_write_locks.h"

namespace {

namespace fs = std::filesystem;
using test_support::call;

// Runs the memory commands through the same call path as the front end, against an application
// whose data folder lies in a temporary directory, and compares the answer texts and the files
// left behind. The fixture builds its paths here and shares one lock table between the application
// and the test, so a test can hold a lock that a command needs. An empty base leaves the data
// folder unset, which gives the application used for the missing-folder answers.
framework::AppPaths paths_under(const fs::path& base) {
  framework::AppPaths paths;
  if (!base.empty()) paths.data_dir = base / "data";
  return paths;
}

// Member order matters: the directory must exist before the paths are built from it, and the
// backend before the application that keeps a pointer to it. Destruction runs the other way round,
// so the application goes first.
class MemoryCommands : public ::testing::Test {
 protected:
  base::TempDir tmp;
  test_support::FakeBackend backend;
  framework::App app{paths_under(tmp.path()), &backend};
  // The folder is only named here and not created, so a test can check that refused calls leave
  // nothing behind.
  fs::path memory = tmp.path() / "data" / "zorivu-memory";
  // Held by the test as well as by the application, so that both work on the same locks.
  std::shared_ptr<workspace_access::FileWriteLocks> locks = std::make_shared<workspace_access::FileWriteLocks>();
  MemoryCommands() { app.states().manage(locks, "FileWriteLocks"); }
};

}  // namespace

// A scope id depends on the set of folders and not on how the list is written: order and repeats
// make no difference, and a `gitScope` of null or false counts as absent.
TEST_F(MemoryCommands, ScopeIdsAndArguments) {
  EXPECT_EQ(call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":[]})"), "ok \"account\"");
  const std::string ab = call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":["/a","/b"]})");
  // The six characters cover the start of the answer and the `f-` prefix; the rest of the id is
  // left open and only compared with later answers.
  EXPECT_EQ(ab.substr(0, 6), "ok \"f-");
  EXPECT_EQ(
      call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":["/b","","/a","/a"],"gitScope":null})"),
      ab);
  EXPECT_EQ(call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":["/a","/b"],"gitScope":false})"),
            ab);
  // A wrong type for `gitScope`, a bare string instead of a list and a missing `folders` key must
  // each be refused.
  for (const char* bad :
       {R"({"folders":[],"gitScope":"yes"})", R"({"folders":[],"gitScope":1})", R"({"folders":"/a"})", R"({})"}) {
    const std::string got = call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", bad);
    EXPECT_EQ(got.substr(0, 4), "err ") << bad << ": " << got;
  }
  // The refusal must name the key at fault, not merely fail.
  EXPECT_NE(
      call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":[],"gitScope":"yes"})").find("gitScope"),
      std::string::npos);
  // No application-data folder: the scope still answers, the others name the folder.
  test_support::FakeBackend other_backend;
  // This application has no data folder. The scope command can still answer because it works the
  // id out from its arguments alone, while the index has to reach the disk.
  framework::App blind{paths_under({}), &other_backend};
  EXPECT_EQ(call(blind, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":[]})"), "ok \"account\"");
  EXPECT_EQ(call(blind, ipc::zorivu_memory_index, "zorivu_memory_index", R"({"folders":[]})"),
            "err \"App-Datenverzeichnis nicht gefunden: unknown path\"");
  // Working out ids, even for real folder names, must not create the memory folder.
  EXPECT_FALSE(fs::exists(memory));
}

// Follows one memory through its whole life, first addressed by folders and then by the scope id
// found in the listing. The steps build on each other: the listing needs the first write, and the
// final empty listing needs the clear.
TEST_F(MemoryCommands, FolderCommandsRoundTrip) {
  EXPECT_EQ(call(app, ipc::zorivu_memory_list, "zorivu_memory_list", R"({"folders":["/w"]})"), "ok []");
  EXPECT_EQ(call(app, ipc::zorivu_memory_index, "zorivu_memory_index", R"({"folders":["/w"]})"), "ok null");
  const std::string write = R"({"folders":["/w"],"file":"a.md","content":"fäct"})";
  // The size counts UTF-8 bytes and not characters: `fäct` has four letters, but `ä` takes two
  // bytes, so 1 + 2 + 1 + 1 = 5.
  EXPECT_EQ(call(app, ipc::zorivu_memory_write, "zorivu_memory_write", write), R"(ok {"created":true,"bytes":5})");
  // The same write again replaces the file, so `created` turns false while the size stays 5.
  EXPECT_EQ(call(app, ipc::zorivu_memory_write, "zorivu_memory_write", write), R"(ok {"created":false,"bytes":5})");
  EXPECT_EQ(call(app, ipc::zorivu_memory_read, "zorivu_memory_read", R"({"folders":["/w"],"file":"a.md"})"),
            "ok \"fäct\"");
  // Cutting three characters removes `ok ` and leaves the JSON to parse.
  const auto listed = nlohmann::json::parse(
      call(app, ipc::zorivu_memory_list, "zorivu_memory_list", R"({"folders":["/w"]})").substr(3));
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file"], "a.md");
  const auto scopes = nlohmann::json::parse(call(app, ipc::zorivu_memory_scopes, "zorivu_memory_scopes").substr(3));
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0]["folders"], nlohmann::json::array({"/w"}));
  const std::string scope = scopes[0]["scope"];
  // Both ways of addressing reach the same file: the write by scope finds the `a.md` that was
  // written by folders, hence `created` is false.
  EXPECT_EQ(call(app, ipc::zorivu_memory_write_file, "zorivu_memory_write_file",
                 nlohmann::json{{"scope", scope}, {"file", "a.md"}, {"content", "neu"}}.dump()),
            R"(ok {"created":false,"bytes":3})");
  EXPECT_EQ(call(app, ipc::zorivu_memory_read_file, "zorivu_memory_read_file",
                 nlohmann::json{{"scope", scope}, {"file", "a.md"}}.dump()),
            "ok \"neu\"");
  // Writing by scope only replaces a memory that exists. An unknown name is refused, and the check
  // after it makes sure no file was left behind.
  EXPECT_EQ(call(app, ipc::zorivu_memory_write_file, "zorivu_memory_write_file",
                 nlohmann::json{{"scope", scope}, {"file", "b.md"}, {"content", "x"}}.dump()),
            R"(err "Die Erinnerung \"b.md\" gibt es nicht mehr.")");
  EXPECT_FALSE(fs::exists(memory / scope / "b.md"));
  const std::string del = R"({"folders":["/w"],"file":"a.md"})";
  EXPECT_EQ(call(app, ipc::zorivu_memory_delete, "zorivu_memory_delete", del), "ok true");
  // The answer tells whether there was something to delete, so a repeat is false and not an error.
  EXPECT_EQ(call(app, ipc::zorivu_memory_delete, "zorivu_memory_delete", del), "ok false");
  EXPECT_EQ(call(app, ipc::zorivu_memory_clear, "zorivu_memory_clear", nlohmann::json{{"scope", scope}}.dump()),
            "ok null");
  EXPECT_FALSE(fs::exists(memory / scope));
  EXPECT_EQ(call(app, ipc::zorivu_memory_scopes, "zorivu_memory_scopes"), "ok []");
}

// A scope id becomes a folder name under the memory folder, so its form is checked before a path
// is used. The samples include one that is too long at 65 letters, one with a dot and one that
// would step out of the folder.
TEST_F(MemoryCommands, BadScopeIdsNeverReachTheDisk) {
  for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("a.b"), std::string("../x")}) {
    EXPECT_EQ(call(app, ipc::zorivu_memory_read_file, "zorivu_memory_read_file",
                   nlohmann::json{{"scope", bad}, {"file", "a.md"}}.dump()),
              "err \"Ungültiger Speicherbereich.\"")
        << bad;
    EXPECT_EQ(call(app, ipc::zorivu_memory_clear, "zorivu_memory_clear", nlohmann::json{{"scope", bad}}.dump()),
              "err \"Ungültiger Speicherbereich.\"");
  }
  // This id is well formed but belongs to nothing. Reading gives null, clearing succeeds and
  // deleting gives false, so an absent scope is not an error.
  EXPECT_EQ(call(app, ipc::zorivu_memory_read_file, "zorivu_memory_read_file", R"({"scope":"f-none","file":"a.md"})"),
            "ok null");
  EXPECT_EQ(call(app, ipc::zorivu_memory_clear, "zorivu_memory_clear", R"({"scope":"f-none"})"), "ok null");
  EXPECT_EQ(
      call(app, ipc::zorivu_memory_delete_file, "zorivu_memory_delete_file", R"({"scope":"f-none","file":"a.md"})"),
      "ok false");
  // Covers both loops of calls above: neither refused nor unknown ids may create the memory
  // folder.
  EXPECT_FALSE(fs::exists(memory));
}

// A memory write takes the file's write lock, as every write of the program does: while another call
// holds it, the write waits, and it goes on once the lock is given back.
TEST_F(MemoryCommands, WritesWaitForTheFilesWriteLock) {
  const std::string write = R"({"folders":["/w"],"file":"a.md","content":"hallo"})";
  // The file has to exist before the loop, so that both rounds replace it and answer `created`
  // false.
  ASSERT_EQ(call(app, ipc::zorivu_memory_write, "zorivu_memory_write", write), R"(ok {"created":true,"bytes":5})");
  const std::string answer_scope = call(app, ipc::zorivu_memory_scope, "zorivu_memory_scope", R"({"folders":["/w"]})");
  ASSERT_EQ(answer_scope.substr(0, 4), "ok \"");
  // Takes the bare id out of `ok "…"`: four characters go at the front and one closing quote at
  // the end, five in total.
  const std::string scope = answer_scope.substr(4, answer_scope.size() - 5);
  // Must be the very path the commands write to, since the lock belongs to a file; with another
  // path the write would not wait.
  const fs::path file = memory / scope / "a.md";
  const std::string by_scope = nlohmann::json{{"scope", scope}, {"file", "a.md"}, {"content", "neu"}}.dump();
  // One round writes by folders and the other by scope id, so neither route can skip the lock.
  for (const bool through_scope : {false, true}) {
    // Declared outside the block that holds the lock. The destructor of a future from `std::async`
    // waits for its task, so inside the block it would wait for a write that is itself waiting for
    // the lock.
    std::future<std::string> answer;
    {
      const auto held = locks->acquire(file);
      // The explicit launch policy forces a thread of its own. A deferred task would not start
      // until `get`, and the wait below would then report deferred instead of a timeout.
      answer = std::async(std::launch::async, [&] {
        return through_scope ? call(app, ipc::zorivu_memory_write_file, "zorivu_memory_write_file", by_scope)
                             : call(app, ipc::zorivu_memory_write, "zorivu_memory_write", write);
      });
      // Shows that nothing happens while the lock is held: the write must not answer meanwhile.
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << through_scope;
    }
    // The lock was given back at the end of the block, so the write can finish. The sizes tell the
    // routes apart: `neu` has 3 bytes and `hallo` has 5.
    EXPECT_EQ(answer.get(), through_scope ? R"(ok {"created":false,"bytes":3})" : R"(ok {"created":false,"bytes":5})");
  }
}
