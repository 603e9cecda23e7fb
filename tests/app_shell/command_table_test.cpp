#include "app_shell/internal/command_table.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_shell/internal/dispatch.h"
#include "app_shell/internal/startup.h"
#include "base/child_environment.h"
#include "framework/app.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace app_shell {
namespace {

TEST(CommandTableTest, EveryNameIsFoundAndNearMissesAreNot) {
  std::set<std::string_view> names;
  for (const CommandEntry& e : command_table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(find_command(e.name), &e) << e.name;
    std::string upper(e.name);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(find_command(upper), nullptr);
    EXPECT_EQ(find_command(std::string(e.name) + " "), nullptr);
    if (auto* shorter = find_command(e.name.substr(0, e.name.size() - 1))) {
      EXPECT_NE(shorter, &e);
    }
  }
  EXPECT_NE(find_command("cu_run"), nullptr);
  EXPECT_NE(find_command("local_mcp_read_vizari_desktop_config"), nullptr);
  EXPECT_EQ(find_command(std::string(37, 'a')), nullptr);
  EXPECT_EQ(find_command("plugin:app|version"), nullptr);
}

TEST(CommandTableTest, AnswerFormsOfTheSpecialEntries) {
  EXPECT_TRUE(find_command("read_dropped_file")->raw_answer);
  EXPECT_TRUE(find_command("zorivu_read_document_raw")->raw_answer);
  EXPECT_FALSE(find_command("zorivu_read_document_bytes")->raw_answer);
  EXPECT_TRUE(find_command("doc_runtime_cancel")->record_error);
  EXPECT_TRUE(find_command("code_gh_pr_status")->record_error);
  EXPECT_FALSE(find_command("code_gh_pull_requests")->record_error);
  EXPECT_FALSE(find_command("zorivu_list_shared")->record_error);
  ASSERT_FALSE(find_command("code_preview_file_url")->args.empty());
  EXPECT_EQ(find_command("code_preview_file_url")->args.front().key, "lane");
}

using NoBackend = test_support::FakeBackend;

std::string dispatch(framework::App& app, std::string name, std::string args, bool* found = nullptr) {
  auto rec = std::make_shared<test_support::AnswerRecorder>();
  bool ok = dispatch_ipc_command(test_support::invocation(&app, std::move(name), std::move(args), rec));
  if (found) *found = ok;
  if (!ok) return "<not found>";
  auto answer = rec->wait();
  return answer ? answer->text() : "<no answer>";
}

TEST(DispatchTest, UnbuiltCommandsReadTheirKeysInOrderFirst) {
  NoBackend backend;
  framework::App app(framework::AppPaths::from_environment(), &backend);
  setup(app, false);
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      // The scope's map form passes; the body's own refusal follows.
      {"zorivu_read_document_bytes", R"({"scope":{"code":null},"path":"a.docx"})",
       R"(err "Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): a.docx")"},
      {"zorivu_read_document_bytes", R"({"scope":"Zorivu","path":"a.docx"})",
       R"(err "invalid args `scope` for command `zorivu_read_document_bytes`: unknown variant `Zorivu`, expected `code` or `zorivu`")"},
      // Asynchronous: the answer arrives from the task.
      {"zorivu_share_folder", "{}",
       R"(err "invalid args `scope` for command `zorivu_share_folder`: command zorivu_share_folder missing required key scope")"},
      {"zorivu_share_folder", R"({"scope":"code"})",
       R"(err "invalid args `path` for command `zorivu_share_folder`: command zorivu_share_folder missing required key path")"},
      // The lane is read before anything else.
      {"code_preview_file_url", R"({"lane":{"editor":null}})",
       R"(err "invalid args `path` for command `code_preview_file_url`: command code_preview_file_url missing required key path")"},
      {"linux_session_type", R"([1,2])", R"(ok "unknown")"},
      // A typed adapter's struct is read by the table, in the list's order, before the adapter runs.
      {"code_gh_link_preview", R"({"number":"x"})",
       R"(err "invalid args `owner` for command `code_gh_link_preview`: command code_gh_link_preview missing required key owner")"},
      {"code_gh_link_preview", R"({"owner":"o","repo":"r","kind":"pull","number":-1})",
       R"(err "invalid args `number` for command `code_gh_link_preview`: invalid value: integer `-1`, expected u64")"},
      {"code_gh_link_preview", R"({"owner":"o","repo":"r","kind":7,"number":"x"})",
       R"(err "invalid args `kind` for command `code_gh_link_preview`: invalid type: integer `7`, expected a string")"},
      // A terminal's size is a u16, and every refusal of it says so.
      {"code_pty_resize", R"({"id":"1","rows":"x","cols":1})",
       R"(err "invalid args `rows` for command `code_pty_resize`: invalid type: string \"x\", expected u16")"},
      {"code_pty_resize", R"({"id":"1","rows":1,"cols":-1})",
       R"(err "invalid args `cols` for command `code_pty_resize`: invalid value: integer `-1`, expected u16")"},
      {"code_pty_resize", R"({"id":"1","rows":1,"cols":65536})",
       R"(err "invalid args `cols` for command `code_pty_resize`: invalid value: integer `65536`, expected u16")"},
      {"code_pty_read", R"({"tabId":"1","lines":true})",
       R"(err "invalid args `lines` for command `code_pty_read`: invalid type: boolean `true`, expected u32")"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(app, c.name, c.args), c.answer) << c.name << " " << c.args;
  bool found = true;
  EXPECT_EQ(dispatch(app, "cu_stop ", "{}", &found), "<not found>");
  EXPECT_FALSE(found);
}

// Start-up probes the login shell's PATH beside itself: a command of another folder may start a
// child, so it runs only once that is done; the shell's own commands start none and never wait.
TEST(DispatchTest, CommandsOfOtherFoldersWaitForTheLoginShellPath) {
  NoBackend backend;
  framework::App app(framework::AppPaths::from_environment(), &backend);
  setup(app, false);
  std::promise<void> release;
  base::settle_child_environment([done = release.get_future().share()](int) { done.wait(); });
  auto waiting = std::make_shared<test_support::AnswerRecorder>();
  std::thread other([&] {
    // The wait is on the dispatching thread, before the task starts.
    EXPECT_TRUE(dispatch_ipc_command(
        test_support::invocation(&app, "zorivu_read_document_bytes", R"({"scope":"code","path":"a.docx"})", waiting)));
  });
  // The shell's own command answers while the probe is held; the other one does not, however
  // long it is given (a wait on its answer, not a poll).
  EXPECT_EQ(dispatch(app, "linux_session_type", "{}"), R"(ok "unknown")");
  EXPECT_FALSE(waiting->wait(std::chrono::milliseconds(300)).has_value());
  release.set_value();
  other.join();
  EXPECT_TRUE(waiting->wait().has_value());
  base::join_child_environment();
}

// The thread an answer came from.
class ThreadSink final : public framework::AnswerSink {
 public:
  void ok_json(std::string) override { thread = std::this_thread::get_id(); }
  void ok_bytes(std::vector<std::uint8_t>) override { thread = std::this_thread::get_id(); }
  void err_json(std::string text) override {
    answer = std::move(text);
    thread = std::this_thread::get_id();
  }
  std::thread::id thread;
  std::string answer;
};

// An asynchronous command that only hands its work on starts on the dispatching thread, so its
// argument error is answered there; another asynchronous one starts as a task.
TEST(DispatchTest, ACommandThatOnlyHandsItsWorkOnStartsWhereItIsDispatched) {
  NoBackend backend;
  framework::App app(framework::AppPaths::from_environment(), &backend);
  setup(app, false);
  auto quick = std::make_shared<ThreadSink>();
  ASSERT_TRUE(dispatch_ipc_command(test_support::invocation(&app, "local_mcp_call", "{}", quick)));
  EXPECT_EQ(quick->thread, std::this_thread::get_id());
  EXPECT_EQ(
      quick->answer,
      R"("invalid args `exposedName` for command `local_mcp_call`: command local_mcp_call missing required key exposedName")");
  auto task = std::make_shared<test_support::AnswerRecorder>();
  ASSERT_TRUE(dispatch_ipc_command(test_support::invocation(&app, "local_mcp_start", "{}", task)));
  ASSERT_TRUE(task->wait().has_value());
}

TEST(DispatchTest, MissingStateIsReportedNotFollowed) {
  NoBackend backend;
  framework::App app(framework::AppPaths::from_environment(), &backend);
  EXPECT_EQ(dispatch(app, "cu_stop", "{}"),
            "err \"state not managed for field `state` on command `cu_stop`. You must call `.manage()` before "
            "using this command\"");
}

}  // namespace
}  // namespace app_shell
