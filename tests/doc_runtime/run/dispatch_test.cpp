/*
 * Checks how run_inner turns a RunArgs into one request to a backend and the backend's output into
 * the answer. A fake backend records each request and can write files into the session's outputs,
 * standing in for the program. Bad arguments and a pending cancel end a run before a session
 * folder exists, while a missing component ends it afterwards. Each test has its own data folder,
 * but calls within one test share a conversation, so later calls see the session and files left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <vector>

#include "base/temp_home.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/run/dispatch.h"
#include "support/doc_runtime/run/installed_layout.h"
#include "support/fake_backend.h"

namespace doc_runtime::run {
namespace {

namespace fs = std::filesystem;
using session::RuntimeKind;
using testing::write_text;

// Records what reached it; writes the given files below the session's outputs as its "program".
class FakeBackends : public RunBackends {
 public:
  // Their sizes also tell how many runs got as far as a backend.
  std::vector<RunRequest> vm_requests, local_requests;
  std::vector<std::string> writes;  // relative to outputs
  // Returned by both runtimes. Left untouched, it describes a run without text and without an exit
  // code.
  RunOutput output;

  DocResult<RunOutput> run_vm(framework::App&, DocRuntimeState&, const install::InstalledVm& image,
                              RunRequest request) override {
    // Ties the run to the laid-out installation: run_inner has to pass on the version it found on
    // disk.
    EXPECT_EQ(image.version, "7");
    // Written relative to host_cwd, which is the outputs folder when a VM run names no working
    // folder. The local variant has to use the session's outputs, because its default working
    // folder is the session itself.
    for (const auto& w : writes) write_text(request.host_cwd / w, "v");
    vm_requests.push_back(std::move(request));
    return output;
  }
  DocResult<RunOutput> run_local(framework::App&, DocRuntimeState&, const install::InstalledLocal& installed,
                                 const session::Session& s, RunRequest request) override {
    EXPECT_EQ(installed.version, "1.2.0");
    for (const auto& w : writes) write_text(s.outputs / w, "v");
    // Moved last, after the files are written; the request is not usable afterwards.
    local_requests.push_back(std::move(request));
    return output;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    framework::AppPaths paths;
    paths.data_dir = fs::canonical(tmp_.path());
    root_ = paths.data_dir / "doc-runtime";
    app_ = std::make_unique<framework::App>(paths, &backend_);
    // The app and the test hold the same state object, so a cancel placed through state_ is seen
    // by run_inner.
    app_->states().manage(state_, "doc_runtime");
  }

  // A valid request that tests then spoil in one place. The fixed conversation id sends repeated
  // calls to the same session folder.
  RunArgs args(RuntimeKind runtime, Program program = Program::Python) {
    RunArgs a;
    a.conversation_id = "conv-1";
    a.runtime = runtime;
    a.call_id = "call-1";
    a.program = program;
    a.args = {"-c", "pass"};
    return a;
  }
  // Only composes the path and creates nothing, so its existence shows whether run_inner opened
  // the session.
  fs::path session_dir() const { return root_ / "sessions" / "conv-1"; }

  // The order matters at teardown, which runs backwards: app_ holds a pointer to backend_ and has
  // to go first, and the folder is removed after both.
  base::TempDir tmp_;
  test_support::FakeBackend backend_{{"main"}};
  std::shared_ptr<DocRuntimeState> state_ = std::make_shared<DocRuntimeState>();
  std::unique_ptr<framework::App> app_;
  fs::path root_;
  FakeBackends fakes_;
};

TEST_F(Dispatch, ChecksComeFirstInOrderAndOpenNoSession) {
  struct Case {
    std::string call_id;
    RuntimeKind runtime;
    Program program;
    DocErrorCode code;
    std::string message;
  };
  const std::string bash_local = "bash gibt es nur in der Dokument-VM; lokal stehen python und soffice bereit.";
  // The first case is wrong twice, with a dot in the id and bash as a local program; the id error
  // must win. The 129 characters test the length of an id, not its letters.
  const Case cases[] = {
      {"a.b", RuntimeKind::Local, Program::Bash, DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID."},
      {"a b", RuntimeKind::Vm, Program::Python, DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID."},
      {std::string(129, 'c'), RuntimeKind::Vm, Program::Python, DocErrorCode::SpawnFailed, "Ungültige Aufruf-ID."},
      {"ok", RuntimeKind::Local, Program::Bash, DocErrorCode::ProgramNotAllowed, bash_local},
  };
  // With the component in place, none of the failures can come from a missing installation.
  testing::lay_out_local(root_);
  for (const auto& c : cases) {
    auto a = args(c.runtime, c.program);
    a.call_id = c.call_id;
    auto r = run_inner(*app_, a, fakes_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DocRuntimeError{c.code, c.message}));
  }
  EXPECT_FALSE(fs::exists(session_dir()));
  EXPECT_TRUE(fakes_.local_requests.empty());
}

TEST_F(Dispatch, APendingCancelFailsTheRunOnceBeforeAnySession) {
  testing::lay_out_local(root_);
  // False means that no run with this id is active; the cancel is kept for the next one.
  EXPECT_FALSE(state_->cancels.cancel("call-1"));
  auto r = run_inner(*app_, args(RuntimeKind::Local), fakes_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DocRuntimeError{DocErrorCode::Cancelled, "Die Ausführung wurde abgebrochen."}));
  EXPECT_FALSE(fs::exists(session_dir()));
  // The same call id now succeeds, since the first run used up the pending cancel.
  auto again = run_inner(*app_, args(RuntimeKind::Local), fakes_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(fakes_.local_requests.size(), 1u);
}

TEST_F(Dispatch, NotInstalledComponentsFailAfterTheSessionIsOpen) {
  auto vm = run_inner(*app_, args(RuntimeKind::Vm, Program::Bash), fakes_);
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error(), (DocRuntimeError{DocErrorCode::NotInstalled, "Die Dokument-VM ist nicht installiert."}));
  // The folder is there despite the error, which shows that the session is opened before the
  // component is looked up.
  EXPECT_TRUE(fs::is_directory(session_dir()));
  auto local = run_inner(*app_, args(RuntimeKind::Local), fakes_);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(),
            (DocRuntimeError{DocErrorCode::NotInstalled, "Die lokale Dokumentumgebung ist nicht installiert."}));
}

TEST_F(Dispatch, LocalWorkingFolderIsTheSessionOrAnExistingFolder) {
  testing::lay_out_local(root_);
  ASSERT_TRUE(run_inner(*app_, args(RuntimeKind::Local), fakes_));
  // Needs the run above: canonical throws when the path does not exist, and that run created the
  // session.
  const fs::path session = fs::canonical(session_dir());
  EXPECT_EQ(fakes_.local_requests.at(0).host_cwd, session);
  // A guest folder belongs to VM runs only.
  EXPECT_FALSE(fakes_.local_requests.at(0).guest_cwd);

  write_text(session / "uploads" / "x.txt", "x");
  auto a = args(RuntimeKind::Local);
  a.cwd = (session / "uploads" / "x.txt").string();
  auto r = run_inner(*app_, a, fakes_);
  ASSERT_FALSE(r);
  // The path exists and lies inside the session, so the error is about its being a file.
  EXPECT_EQ(r.error(), (DocRuntimeError{DocErrorCode::NotFound, "Das Arbeitsverzeichnis ist kein Ordner: " + *a.cwd}));

  a.cwd = (session / "uploads").string();
  ASSERT_TRUE(run_inner(*app_, a, fakes_));
  EXPECT_EQ(fakes_.local_requests.at(1).host_cwd, session / "uploads");

  // /etc is an existing folder, so the refusal can only be due to its place outside the session.
  a.cwd = "/etc";
  auto outside = run_inner(*app_, a, fakes_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, DocErrorCode::PathOutsideSession);
  // Still two: neither the file nor the outside folder led to a backend call.
  EXPECT_EQ(fakes_.local_requests.size(), 2u);
}

TEST_F(Dispatch, VmRunsGetTheNormalisedGuestFolderAndTheRequestAsGiven) {
  testing::lay_out_vm(root_);
  auto a = args(RuntimeKind::Vm, Program::Bash);
  // One millisecond over the limit; the request must arrive with 300,000.
  a.timeout_ms = 300'001;
  a.purpose = RunPurpose::Qa;
  ASSERT_TRUE(run_inner(*app_, a, fakes_));
  // The dot and the sub/.. pair cancel out, leaving outputs/x. The test creates neither sub nor x.
  a.cwd = "/mnt/user-data/outputs/./sub/../x";
  ASSERT_TRUE(run_inner(*app_, a, fakes_));
  a.cwd = "/etc";
  EXPECT_EQ(run_inner(*app_, a, fakes_).error().code, DocErrorCode::PathOutsideSession);
  // Three runs were started but two recorded, because the one in /etc was refused first. The
  // ASSERT also protects the indexing below.
  ASSERT_EQ(fakes_.vm_requests.size(), 2u);
  const auto& first = fakes_.vm_requests[0];
  EXPECT_FALSE(first.guest_cwd);
  EXPECT_EQ(first.host_cwd, fs::canonical(session_dir()) / "outputs");
  EXPECT_EQ(first.call_id, "call-1");
  EXPECT_EQ(first.conversation_id, "conv-1");
  EXPECT_EQ(first.args, (std::vector<std::string>{"-c", "pass"}));
  EXPECT_EQ(first.program, Program::Bash);
  EXPECT_EQ(first.timeout, std::chrono::milliseconds(300'000));
  EXPECT_EQ(first.purpose, RunPurpose::Qa);
  EXPECT_EQ(fakes_.vm_requests[1].guest_cwd, "/mnt/user-data/outputs/x");
}

TEST_F(Dispatch, AnswerCarriesTheOutcomeAndOnlyTheChangedOutputs) {
  testing::lay_out_local(root_);
  testing::lay_out_vm(root_);
  auto plain = run_inner(*app_, args(RuntimeKind::Local), fakes_);
  ASSERT_TRUE(plain);
  // Compared as raw text to pin the order of the fields, the null exit code, and that oomKilled
  // and changedOutputs are left out when there is nothing to say.
  EXPECT_EQ(plain->json(),
            "{\"runtime\":\"local\",\"stdout\":\"\",\"stderr\":\"\",\"exitCode\":null,\"timedOut\":false,"
            "\"truncated\":false,\"durationMs\":0}");

  fakes_.writes = {"a.docx", "sub/b.pdf"};
  // The byte FF is never valid in UTF-8. JSON text has to be valid, so it must come out as U+FFFD,
  // the bytes EF BF BD.
  fakes_.output = {"out\n", "err\xff", 3, 42, true, true, true};
  auto r = run_inner(*app_, args(RuntimeKind::Local), fakes_);
  ASSERT_TRUE(r);
  const std::string outputs = fs::canonical(session_dir()).string() + "/outputs/";
  auto j = nlohmann::json::parse(r->json());
  // Both sides go through the same JSON type, which sorts object keys, so field order plays no
  // part here. The order of the changed files does.
  EXPECT_EQ(j.dump(), nlohmann::json({{"runtime", "local"},
                                      {"stdout", "out\n"},
                                      {"stderr", "err\xEF\xBF\xBD"},
                                      {"exitCode", 3},
                                      {"timedOut", true},
                                      {"truncated", true},
                                      {"durationMs", 42},
                                      {"oomKilled", true},
                                      {"changedOutputs", {outputs + "a.docx", outputs + "sub/b.pdf"}}})
                          .dump());
  // The same files again, unchanged: nothing new to report.
  fakes_.writes.clear();
  // Both files still lie in the outputs of this session, so changes are judged per run and not by
  // what the folder holds.
  EXPECT_EQ(run_inner(*app_, args(RuntimeKind::Local), fakes_)->changed_outputs.size(), 0u);

  fakes_.writes = {"x"};
  auto vm = run_inner(*app_, args(RuntimeKind::Vm, Program::Bash), fakes_);
  ASSERT_TRUE(vm);
  // A VM run reports paths as the guest sees them, although the file was written on the host.
  EXPECT_EQ(vm->changed_outputs, (std::vector<std::string>{"/mnt/user-data/outputs/x"}));
  EXPECT_EQ(nlohmann::json::parse(vm->json())["runtime"], "vm");
}

TEST_F(Dispatch, BackendFailuresPassUnchanged) {
  // Overrides only the local runtime. The override may be private because run_inner calls it
  // through the RunBackends interface.
  class Failing : public FakeBackends {
    DocResult<RunOutput> run_local(framework::App&, DocRuntimeState&, const install::InstalledLocal&,
                                   const session::Session&, RunRequest) override {
      return std::unexpected(DocRuntimeError{DocErrorCode::Busy, "voll"});
    }
  } failing;
  testing::lay_out_local(root_);
  auto r = run_inner(*app_, args(RuntimeKind::Local), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DocRuntimeError{DocErrorCode::Busy, "voll"}));
}

}  // namespace
}  // namespace doc_runtime::run
