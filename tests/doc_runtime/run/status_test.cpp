/*
 * Checks how the status report is put together from plain facts, and the readers that take such
 * facts from a folder on disk. The report tests fill a StatusFacts by hand, turn it into JSON and
 * compare either the exact text or single parsed fields. The reader tests lay out an installation
 * in a temporary folder, change one part of it and check whether it still counts as installed.
 * Further tests cover the merging of status builds on background pools, the check on relative
 * paths and the licence report.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/temp_home.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/manifest.h"
#include "doc_runtime/licenses/licenses.h"
#include "doc_runtime/status/status.h"
#include "framework/runtime.h"
#include "support/doc_runtime/run/installed_layout.h"

namespace doc_runtime::status {
namespace {

namespace fs = std::filesystem;
using install::Component;
using install::InstallPhase;
using install::InstallProgress;
using nlohmann::json;
using testing::write_text;

// The report tests put these values straight into StatusFacts, so the paths need not exist. The
// last number becomes sizeBytes: 50 here, 900 for the VM.
install::InstalledLocal local_v1() { return {"1.0", "/r/local/1.0", "/r/local/1.0/bin/python", 50}; }
install::InstalledVm vm_v1() { return {"7", "/r/vm/7", "/r/vm/7/rootfs.img", "/k", "/i", "console=hvc0", 1, 900}; }

// The byte counts are fixed at 5 of 10 so that an expected text can spell them out. The file name
// is left for the caller to set.
InstallProgress progress(Component c, InstallPhase phase, std::optional<DocRuntimeError> error = std::nullopt) {
  InstallProgress p;
  p.component = c;
  p.phase = phase;
  p.bytes_done = 5;
  p.bytes_total = 10;
  p.error = std::move(error);
  return p;
}

// Parsing lets the checks look up single fields without depending on key order. Text that is not
// valid JSON makes parse throw, which fails the test.
json status_of(StatusFacts f) { return json::parse(DocRuntimeStatus{std::move(f)}.json()); }

TEST(RuntimeStatus, NothingInstalledOnAMachineThatRunsBoth) {
  StatusFacts f;
  f.sandbox_available = true;
  f.vm_supported = true;
  // The whole text is compared, so the key order counts as well as the values. A component that is
  // not installed has neither a version nor a sizeBytes key, and without progress the install
  // field is null.
  EXPECT_EQ(DocRuntimeStatus{f}.json(),
            "{\"platform\":\"linux-x64\","
            "\"local\":{\"supported\":true,\"installed\":false,\"state\":\"not_installed\",\"sandbox\":\"bubblewrap\"},"
            "\"vm\":{\"supported\":true,\"installed\":false,\"state\":\"not_installed\",\"backend\":\"qemu\"},"
            "\"soffice\":false,\"odafc\":false,\"install\":null}");
  f.sandbox_available = false;
  f.vm_supported = false;
  auto j = status_of(f);
  EXPECT_EQ(j["local"]["unsupportedReason"], "sandbox_unavailable");
  // On a non-const json, operator[] yields null for an absent key too, so this check accepts a
  // null sandbox and a missing one.
  EXPECT_TRUE(j["local"]["sandbox"].is_null());
  EXPECT_EQ(j["vm"]["unsupportedReason"], "virtualization_unavailable");
}

// Each row names the state of both components, so it also shows that progress for one leaves the
// other alone. A running installation comes before what is already installed, while a failed one
// shows as an error only when nothing is installed.
TEST(RuntimeStatus, StatesTable) {
  const DocRuntimeError failed{DocErrorCode::DownloadFailed, "weg"};
  struct Case {
    const char* name;
    StatusFacts facts;
    const char* local_state;
    const char* vm_state;
    std::optional<DocRuntimeError> local_error, vm_error;
  };
  // Starts each row from a machine that supports both components, so a row spells out only what
  // differs. The generic parameter takes edits with and without captures.
  auto facts = [](auto&& edit) {
    StatusFacts f;
    f.sandbox_available = true;
    f.vm_supported = true;
    edit(f);
    return f;
  };
  const DocRuntimeError vm_dead{DocErrorCode::VmUnresponsive, "tot"};
  const Case cases[] = {
      {"vm download over an installed image",
       facts([](StatusFacts& f) {
         // Version 7 is installed, yet the state is "installing" because the Download phase is
         // still under way.
         f.vm = vm_v1();
         f.progress = progress(Component::Vm, InstallPhase::Download);
       }),
       "not_installed",
       "installing",
       {},
       {}},
      {"failed vm install, nothing installed",
       facts([&](StatusFacts& f) { f.progress = progress(Component::Vm, InstallPhase::Error, failed); }),
       "not_installed",
       "error",
       {},
       failed},
      {"failed vm install over an older image",
       facts([&](StatusFacts& f) {
         // The older image still works, so the failed installation must not hide it: the VM
         // reports "running" without an error of its own. The failure remains visible in the
         // install field, which is compared below.
         f.vm = vm_v1();
         f.vm_state = {VmPhase::Running, {}};
         f.progress = progress(Component::Vm, InstallPhase::Error, failed);
       }),
       "not_installed",
       "running",
       {},
       {}},
      {"vm failed",
       facts([&](StatusFacts& f) {
         // Here the error comes from the VM's own state; no installation is involved.
         f.vm = vm_v1();
         f.vm_state = {VmPhase::Failed, vm_dead};
       }),
       "not_installed",
       "error",
       {},
       vm_dead},
      {"vm stopping",
       facts([](StatusFacts& f) {
         f.vm = vm_v1();
         f.vm_state = {VmPhase::Stopping, {}};
       }),
       "not_installed",
       "stopping",
       {},
       {}},
      {"local installing in selftest",
       facts([](StatusFacts& f) {
         // The self-test is part of the installation, so the component is not "ready" until that
         // phase is over, even with its version already in place.
         f.local = local_v1();
         f.progress = progress(Component::Local, InstallPhase::Selftest);
       }),
       "installing",
       "not_installed",
       {},
       {}},
      {"local installed, no self-test record",
       facts([](StatusFacts& f) { f.local = local_v1(); }),
       "ready",
       "not_installed",
       {},
       {}},
      {"local installed, sandbox gone",
       facts([](StatusFacts& f) {
         // Being installed is not enough: without the sandbox the component turns to "error" with
         // the Unsupported code, although no self-test has failed.
         f.local = local_v1();
         f.sandbox_available = false;
       }),
       "error",
       "not_installed",
       DocRuntimeError{DocErrorCode::Unsupported, "Die lokale Dokumentumgebung ist auf diesem System nicht verfügbar."},
       {}},
      {"python self-test failed",
       facts([](StatusFacts& f) {
         f.local = local_v1();
         // The record's detail, "x", ends up after the colon in the expected message. Compare the
         // row without a record, which counts as ready: only a recorded failure is an error.
         f.selftest = SelftestRecord{{}, {}, false, "x"};
       }),
       "error",
       "not_installed",
       DocRuntimeError{DocErrorCode::SpawnFailed, "Der Selbsttest der Python-Laufzeit ist fehlgeschlagen: x"},
       {}},
      {"local done phase is not installing",
       facts([](StatusFacts& f) {
         // A progress record may stay around after the installation ends. Done must not count as
         // installing, or the component would never become ready while that record is kept.
         f.local = local_v1();
         f.progress = progress(Component::Local, InstallPhase::Done);
       }),
       "ready",
       "not_installed",
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto j = status_of(c.facts);
    EXPECT_EQ(j["local"]["state"], c.local_state) << c.name;
    EXPECT_EQ(j["vm"]["state"], c.vm_state) << c.name;
    // An absent error becomes a null json, the same value that value() returns when the component
    // has no error key. A row with empty braces therefore demands that no error is reported.
    auto error_of = [](const std::optional<DocRuntimeError>& e) { return e ? json::parse(e->json()) : json(); };
    EXPECT_EQ(j["local"].value("error", json()), error_of(c.local_error)) << c.name;
    EXPECT_EQ(j["vm"].value("error", json()), error_of(c.vm_error)) << c.name;
    // The progress is passed on whole, whatever the component states say, including a failure over
    // an installed image.
    EXPECT_EQ(j["install"], c.facts.progress ? json::parse(c.facts.progress->json()) : json()) << c.name;
  }
}

// Covers the keys that come with an installed component or a tool that was found. The local part
// is installed and installing at once, and a VM whose state was never set reports "stopped".
TEST(RuntimeStatus, InstalledComponentsShowVersionSizeAndTools) {
  StatusFacts f;
  f.sandbox_available = true;
  f.vm_supported = true;
  f.local = local_v1();
  f.vm = vm_v1();
  // Only the first tool has a path, so the report has soffice true with its path, and odafc false
  // with no path key.
  f.selftest = SelftestRecord{"/usr/bin/soffice", {}, true, ""};
  f.progress = progress(Component::Local, InstallPhase::Download);
  f.progress->file = "python.tar.zst";
  EXPECT_EQ(DocRuntimeStatus{f}.json(),
            "{\"platform\":\"linux-x64\","
            "\"local\":{\"supported\":true,\"installed\":true,\"version\":\"1.0\",\"state\":\"installing\","
            "\"sizeBytes\":50,\"sandbox\":\"bubblewrap\"},"
            "\"vm\":{\"supported\":true,\"installed\":true,\"version\":\"7\",\"state\":\"stopped\",\"sizeBytes\":900,"
            "\"backend\":\"qemu\"},"
            "\"soffice\":true,\"sofficePath\":\"/usr/bin/soffice\",\"odafc\":false,"
            "\"install\":{\"component\":\"local\",\"phase\":\"download\",\"file\":\"python.tar.zst\",\"bytesDone\":5,"
            "\"bytesTotal\":10}}");
}

TEST(SelftestRecordReader, OnlyTheInstalledVersionAndOnlyPassedTools) {
  base::TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_FALSE(read_selftest_record(root, "1.0"));
  write_text(root / "selftest.json", "{\"local\":{\"version\":\"0.9\",\"pythonOk\":true}}");
  EXPECT_FALSE(read_selftest_record(root, "1.0"));  // an older version's record
  // Valid JSON that is not an object must give no record instead of an exception.
  write_text(root / "selftest.json", "[1]");
  EXPECT_FALSE(read_selftest_record(root, "1.0"));
  // Values of the wrong type spoil only their own field: "yes" reads as python_ok false and 7 as
  // an empty detail. A path counts only if its tool passed, so "/s" is dropped because sofficeOk
  // is false, while "/o" is kept.
  write_text(root / "selftest.json",
             "{\"other\":1,\"local\":{\"version\":\"1.0\",\"pythonOk\":\"yes\",\"sofficeOk\":false,"
             "\"sofficePath\":\"/s\",\"odafcOk\":true,\"odafcPath\":\"/o\",\"detail\":7}}");
  auto r = read_selftest_record(root, "1.0");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->python_ok);
  EXPECT_FALSE(r->soffice_path);
  EXPECT_EQ(r->odafc_path, "/o");
  EXPECT_EQ(r->detail, "");
}

// The first build is held open while ten more requests arrive. They must lead to exactly one
// further build, which starts after the first has ended and sees the latest state.
TEST(StatusEmitter, RequestsDuringABuildCoalesceIntoOneMoreBuild) {
  Coalescer c;
  framework::BlockingPool pool;
  // Guards the counters, release and seen_at_build, which the pool's thread and the test both use.
  // The state is atomic because the test sets it without this lock.
  std::mutex m;
  std::condition_variable cv;
  int builds = 0, active = 0, most_active = 0;
  bool release = false;
  int seen_at_build = -1;
  std::atomic<int> state{0};
  // The predicate runs with the lock held, so it may read the counters. The 30-second limit turns
  // a build that never comes into a failure instead of a hang.
  const auto wait_for = [&](auto done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  };
  auto start = [&](std::move_only_function<void()> job) { return pool.submit(std::move(job)); };
  auto work = [&] {
    std::unique_lock lock(m);
    ++builds;
    most_active = std::max(most_active, ++active);
    // Read at the start of the build. The value 10 in the second build thus proves that it began
    // after the last request and did not work from an earlier state.
    seen_at_build = state.load();
    cv.notify_all();
    // Waiting gives up the lock, so a second build running at the same time could enter and raise
    // most_active to 2.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    --active;
  };
  c.request(start, work);
  // The burst must not begin before the first build is running, or its requests could be served by
  // that build and the count of two would not hold.
  ASSERT_TRUE(wait_for([&] { return builds == 1; }));
  for (int i = 1; i <= 10; ++i) {
    state = i;
    c.request(start, work);
  }
  {
    // Set under the lock so that a build between testing the predicate and falling asleep cannot
    // miss the change. It stays true, so later builds run straight through.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Two builds alone would not do, as the second may still be running; active must be back at 0 as
  // well.
  EXPECT_TRUE(wait_for([&] { return builds == 2 && active == 0; }));
  pool.shutdown();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(most_active, 1);  // one emitter at a time
  EXPECT_EQ(seen_at_build, 10);
  // A request after the burst starts a job of its own again.
  framework::BlockingPool second;
  c.request([&](std::move_only_function<void()> job) { return second.submit(std::move(job)); }, work);
  EXPECT_TRUE(wait_for([&] { return builds == 3; }));
  second.shutdown();
  // A job dropped unrun (the pool went down first) lets the next request start one again.
  framework::BlockingPool gone;
  gone.shutdown();
  c.request([&](std::move_only_function<void()> job) { return gone.submit(std::move(job)); }, work);
  framework::BlockingPool third;
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  // This request brings its own work, so the future becomes ready only if that job really runs.
  // Had the dropped job left the coalescer waiting for it, the wait would time out.
  c.request([&](std::move_only_function<void()> job) { return third.submit(std::move(job)); },
            [&] { ran.set_value(); });
  EXPECT_EQ(ran_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  third.shutdown();
}

TEST(InstalledReaders, CurrentVersionAndMarkerRules) {
  base::TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_FALSE(install::installed_local_under(root));
  EXPECT_FALSE(install::installed_vm_under(root));
  testing::lay_out_local(root);
  const auto vm_dir = testing::lay_out_vm(root);
  auto local = install::installed_local_under(root);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->version, "1.2.0");
  EXPECT_EQ(local->entry, root / "local" / "1.2.0" / "bin" / "python");
  EXPECT_EQ(local->size_bytes, 4096u);
  auto vm = install::installed_vm_under(root);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->kernel_cmdline, "console=hvc0");
  EXPECT_EQ(vm->initrd, vm_dir / "initrd");
  EXPECT_EQ(vm->protocol_version, 1u);

  struct Case {
    const char* name;
    const char* current;
    const char* marker;  // nullptr: the layout's own
    bool installed;
  };
  // The first two rows fail on the version text in current.json. In the third, the marker says 8
  // while current.json says 7. The kernel line and the file list must both be there, but the last
  // row shows that an empty list will do.
  const Case vm_cases[] = {
      {"dot version", "{\"version\":\".7\"}", nullptr, false},
      {"slash version", "{\"version\":\"a/7\"}", nullptr, false},
      {"marker of another version", "{\"version\":\"7\"}", "{\"version\":\"8\",\"files\":[],\"kernelCmdline\":\"c\"}",
       false},
      {"no kernel line", "{\"version\":\"7\"}", "{\"version\":\"7\",\"files\":[]}", false},
      {"no files", "{\"version\":\"7\"}", "{\"version\":\"7\",\"kernelCmdline\":\"c\"}", false},
      {"defaults", "{\"version\":\"7\"}", "{\"version\":\"7\",\"files\":[],\"kernelCmdline\":\"c\"}", true},
  };
  for (const auto& c : vm_cases) {
    // Writes the layout again before each row changes it, so that a row without a marker of its
    // own finds the layout's.
    testing::lay_out_vm(root);
    write_text(root / "vm" / "current.json", c.current);
    if (c.marker) write_text(vm_dir / ".installed", c.marker);
    auto got = install::installed_vm_under(root);
    EXPECT_EQ(got.has_value(), c.installed) << c.name;
    // Only the last row gets here: it is installed from a marker that gives neither a protocol
    // version nor a size, and both then read as 0.
    if (got && c.marker) {
      EXPECT_EQ(got->protocol_version, 0u);
      EXPECT_EQ(got->size_bytes, 0u);
    }
  }
  testing::lay_out_vm(root);
  // The marker still stands, but it is not taken at its word: a missing initrd means the VM is not
  // installed.
  fs::remove(vm_dir / "initrd");
  EXPECT_FALSE(install::installed_vm_under(root));
  // A version folder of 129 characters, complete in itself, is still not installed.
  testing::lay_out_vm(root, std::string(129, 'v'));
  EXPECT_FALSE(install::installed_vm_under(root));
  // With one character less the same layout is accepted, which puts the limit at 128.
  testing::lay_out_vm(root, std::string(128, 'v'));
  EXPECT_TRUE(install::installed_vm_under(root));

  // The entry must be a plain path inside the version folder that names an existing file. The
  // second and fourth would lead to the real bin/python, but are refused for their form; the third
  // has a good form but no file.
  for (const char* entry : {"/bin/python", "../1.2.0/bin/python", "bin/missing", "./bin/python"}) {
    testing::lay_out_local(root);
    write_text(root / "local" / "1.2.0" / ".installed",
               std::string("{\"version\":\"1.2.0\",\"files\":[],\"entry\":\"") + entry + "\"}");
    EXPECT_FALSE(install::installed_local_under(root)) << entry;
  }
}

// Empty parts and a single dot are accepted inside a path, as in "a//b/" and "a/./b", but a dot as
// the first part is refused, and so is ".." at any place tried here. A name that merely begins
// with a dot is fine.
TEST(SafeRelativePath, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"bin/python", true}, {"a//b/", true},   {"a/./b", true}, {"", false},      {"/a", false},
      {"./a", false},       {"a/../b", false}, {"..", false},   {"a#b", false},   {"a%b", false},
      {"a:b", false},       {"a?b", false},    {"a\\b", false}, {".hidden", true}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(install::manifest::is_safe_relative_path(text), ok) << text;
}

TEST(Licences, OnlyInstalledComponentsAndTheLocalNotice) {
  base::TempDir tmp;
  const fs::path root = tmp.path();
  EXPECT_EQ(licenses::build_under(root).json(), "{}");
  EXPECT_EQ(licenses::build_under(std::nullopt).json(), "{}");
  const auto local_dir = testing::lay_out_local(root);
  testing::lay_out_vm(root);
  // Without a verified stored manifest there is no source address, so the VM names only its version.
  EXPECT_EQ(licenses::build_under(root).json(), "{\"local\":{\"version\":\"1.2.0\"},\"vm\":{\"version\":\"7\"}}");
  // A notice of nothing but white space counts as no notice, so the key is left out instead of
  // being empty.
  write_text(local_dir / "python" / "THIRD-PARTY-NOTICES.txt", " \n\t ");
  EXPECT_EQ(licenses::build_under(root).json(), "{\"local\":{\"version\":\"1.2.0\"},\"vm\":{\"version\":\"7\"}}");
  write_text(local_dir / "python" / "THIRD-PARTY-NOTICES.txt", "MIT\n");
  EXPECT_EQ(json::parse(licenses::build_under(root).json())["local"]["notice"], "MIT\n");

  // A multi-byte character cut at the 4 MiB border becomes U+FFFD.
  std::string big(licenses::kNoticeCap - 1, 'n');
  big += "\xE2\x82\xAC";
  write_text(local_dir / "python" / "THIRD-PARTY-NOTICES.txt", big);
  auto notice = licenses::read_notice(local_dir / "python" / "THIRD-PARTY-NOTICES.txt");
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, std::string(licenses::kNoticeCap - 1, 'n') + "\xEF\xBF\xBD");

  // The last part of the address is exchanged for NOTICE.txt. A bare file name has no folder to
  // build on and gives no result.
  EXPECT_EQ(licenses::notice_url_of("https://store/vm/7/sources.html"), "https://store/vm/7/NOTICE.txt");
  EXPECT_FALSE(licenses::notice_url_of("sources.html"));
}

}  // namespace
}  // namespace doc_runtime::status
