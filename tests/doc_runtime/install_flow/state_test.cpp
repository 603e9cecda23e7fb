/*
 * Checks how a running install reports itself: what is sent out as events, what can be asked for
 * later, and what goes into the log file. The reporter stores every progress in the InstallState
 * and passes on only part of it to its two sinks. The state keeps the last progress and a cancel
 * flag for each component, between begin() and finish() and beyond. Time comes from a fake clock,
 * swapped in for the tests that depend on it, so intervals and timestamps are exact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/temp_home.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/reporter.h"

namespace doc_runtime::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The component stays at its default, local, so a test about vm must set it or have the reporter
// do so.
InstallProgress at(InstallPhase phase, std::uint64_t done = 0) {
  InstallProgress p;
  p.phase = phase;
  p.bytes_done = done;
  p.bytes_total = 100;
  return p;
}

// Installs a fake clock for the whole process and takes it out again at the end of the scope. The
// destructor body runs before the member is destroyed, so the global pointer does not outlive the
// clock.
class ClockSwap {
 public:
  ClockSwap() { base::set_clock_for_testing(&clock); }
  ~ClockSwap() { base::set_clock_for_testing(nullptr); }
  base::FakeClock clock;
};

struct Recorded {
  std::vector<std::string> events;  // "progress <phase> <bytesDone>" or "status"
  // The sinks hold a pointer to this object, so it must outlive the reporter and must not be
  // moved.
  Reporter::Sinks sinks() {
    return {[this](std::string payload) {
              auto j = nlohmann::json::parse(payload);
              events.push_back("progress " + j["phase"].get<std::string>() + " " +
                               std::to_string(j["bytesDone"].get<std::uint64_t>()));
            },
            [this] { events.push_back("status"); }};
  }
};

// Within a phase, events are at least 250 ms apart. A phase change goes out at once, brings a
// "status" event with it and starts the interval again.
TEST(InstallReporter, ThrottlesWithinAPhaseAndAlwaysEmitsAPhaseChange) {
  ClockSwap swap;
  InstallState state;
  Recorded rec;
  Reporter reporter(state, Component::Vm, rec.sinks());
  struct Step {
    std::chrono::milliseconds after;
    InstallPhase phase;
    std::uint64_t done;
    std::vector<std::string> emitted;
  };
  // After "download 1" come 100 + 149 = 249 ms of silence, and one more millisecond releases
  // "download 4". In extract, the step after 100 ms is held back and the one at 400 ms goes out.
  const Step steps[] = {
      {0ms, InstallPhase::Manifest, 0, {"progress manifest 0", "status"}},
      {10ms, InstallPhase::Download, 1, {"progress download 1", "status"}},
      {100ms, InstallPhase::Download, 2, {}},
      {149ms, InstallPhase::Download, 3, {}},  // 249 ms after the last event
      {1ms, InstallPhase::Download, 4, {"progress download 4"}},
      {100ms, InstallPhase::Extract, 5, {"progress extract 5", "status"}},
      {100ms, InstallPhase::Extract, 6, {}},
      {300ms, InstallPhase::Extract, 7, {"progress extract 7"}},
  };
  for (const auto& s : steps) {
    swap.clock.advance(s.after);
    rec.events.clear();
    reporter.publish(at(s.phase, s.done));
    EXPECT_EQ(rec.events, s.emitted) << "bytesDone " << s.done;
    // The stored progress is current whether or not an event went out.
    auto last = state.last(Component::Vm);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes_done, s.done);
    // at() left the component at local, so the vm seen here was filled in by the reporter.
    EXPECT_EQ(last->component, Component::Vm);
  }
}

TEST(InstallState, CurrentProgressPrefersARunningInstallThenTheLastFailure) {
  InstallState state;
  EXPECT_FALSE(state.current_progress());

  // A failed vm install stays visible.
  ASSERT_TRUE(state.begin(Component::Vm));
  InstallProgress failed = at(InstallPhase::Error);
  failed.component = Component::Vm;
  failed.error = DocRuntimeError{DocErrorCode::DownloadFailed, "weg"};
  state.store(failed);
  // The failure is stored before finish(), which ends the install but leaves its last progress in
  // place.
  state.finish(Component::Vm);
  EXPECT_EQ(state.current_progress()->phase, InstallPhase::Error);

  // A running local install without progress yet: the vm failure still shows.
  ASSERT_TRUE(state.begin(Component::Local));
  EXPECT_EQ(state.current_progress()->component, Component::Vm);
  InstallProgress running = at(InstallPhase::Download, 40);
  running.component = Component::Local;
  state.store(running);
  EXPECT_EQ(state.current_progress()->component, Component::Local);
  EXPECT_EQ(state.current_progress()->bytes_done, 40u);

  // Both running: local first.
  state.clear_last(Component::Vm);
  ASSERT_TRUE(state.begin(Component::Vm));
  InstallProgress vm_running = at(InstallPhase::Extract, 7);
  vm_running.component = Component::Vm;
  state.store(vm_running);
  // The vm progress was stored later, so the order is fixed by component and not by time.
  EXPECT_EQ(state.current_progress()->component, Component::Local);
  state.store(failed);
  state.finish(Component::Vm);

  // Local ends done: the vm failure shows again; a done install shows nothing of its own.
  InstallProgress done = at(InstallPhase::Done);
  done.component = Component::Local;
  state.store(done);
  state.finish(Component::Local);
  // Local's last progress is "done", which is passed over, and so the search goes on to the vm
  // failure.
  EXPECT_EQ(state.current_progress()->component, Component::Vm);
  EXPECT_EQ(state.current_progress()->phase, InstallPhase::Error);

  // A new vm install clears its stored error at once; removal does the same.
  ASSERT_TRUE(state.begin(Component::Vm));
  // The vm install is running but has no progress yet, and begin() has dropped the old error, so
  // nothing is left to show.
  EXPECT_FALSE(state.current_progress());
  state.finish(Component::Vm);
  state.store(failed);
  state.clear_last(Component::Vm);
  EXPECT_FALSE(state.current_progress());

  // A local failure is found before a vm failure.
  InstallProgress local_failed = failed;
  local_failed.component = Component::Local;
  state.store(failed);
  state.store(local_failed);
  EXPECT_EQ(state.current_progress()->component, Component::Local);
}

TEST(InstallState, BeginRefusesASecondInstallAndCancelReachesOnlyTheRunningOne) {
  InstallState state;
  // A cancel with nothing running changes nothing for the next install.
  state.cancel(Component::Local);
  // Each successful begin() hands out the flag by which that install can be cancelled. The earlier
  // cancel had no running install to reach, so this flag starts out false.
  auto flag = state.begin(Component::Local);
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(state.begin(Component::Local));
  EXPECT_TRUE(state.running(Component::Local));
  // The refusal above is per component: vm may start while local is running.
  auto vm_flag = state.begin(Component::Vm);
  ASSERT_TRUE(vm_flag);
  state.cancel(Component::Local);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(vm_flag->load());
  { RunningGuard guard(state, Component::Local); }
  EXPECT_FALSE(state.running(Component::Local));
  // An install that has ended reads its flag once more to tell cancelled from error: a late
  // cancel must not reach it.
  state.finish(Component::Vm);
  state.cancel(Component::Vm);
  EXPECT_FALSE(vm_flag->load());
  ASSERT_TRUE(state.begin(Component::Vm));
  EXPECT_TRUE(state.running(Component::Vm));
  auto again = state.begin(Component::Local);
  ASSERT_TRUE(again);
  // The new install gets a flag of its own. If the flag were shared, the earlier cancel would stop
  // this install too.
  EXPECT_FALSE(again->load());
  EXPECT_TRUE(flag->load());  // the old install keeps its own flag
}

// Absent values are left out instead of being written as null. The text is compared whole, so the
// order of the keys is fixed as well.
TEST(InstallProgressJson, OmitsFileAndErrorWhenThereAreNone) {
  InstallProgress p = at(InstallPhase::Verify, 100);
  EXPECT_EQ(p.json(), R"({"component":"local","phase":"verify","bytesDone":100,"bytesTotal":100})");
  p.component = Component::Vm;
  p.phase = InstallPhase::Error;
  p.file = "rootfs.img.zst";
  p.error = DocRuntimeError{DocErrorCode::ChecksumMismatch, "x"};
  EXPECT_EQ(p.json(), R"({"component":"vm","phase":"error","file":"rootfs.img.zst","bytesDone":100,"bytesTotal":100,)"
                      R"("error":{"code":"checksum_mismatch","message":"x"}})");
}

// A missing file becomes a visible marker, which shows up in the failed comparison.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// The size is checked before the new line is added. A log of exactly 1,048,576 bytes is kept and
// grows past the limit; with one byte more, the whole old content goes and the new line stands
// alone.
TEST(InstallLog, IsEmptiedOnlyOnceLargerThanOneMebibyte) {
  ClockSwap swap;
  swap.clock.set_system(std::chrono::system_clock::time_point(1'700'000'000s));
  struct Case {
    std::size_t existing;
    bool kept;
  };
  for (const Case c : {Case{1'048'576, true}, Case{1'048'577, false}, Case{0, true}}) {
    base::TempDir root;
    fs::create_directories(root.path() / "logs");
    const auto log = root.path() / "logs" / "install.log";
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the log function looks at its size. For 0 no file is made, which also covers the
    // first line ever written.
    if (c.existing) std::ofstream(log, std::ios::binary) << std::string(c.existing, 'x');
    log_line_under(root.path(), "vm install start (stable)");
    const std::string expected_line = "1700000000 vm install start (stable)\n";
    const std::string got = read(log);
    if (c.kept) {
      EXPECT_EQ(got.size(), c.existing + expected_line.size()) << c.existing;
      EXPECT_TRUE(got.ends_with(expected_line)) << c.existing;
    } else {
      EXPECT_EQ(got, expected_line) << c.existing;
    }
  }
}

TEST(InstallLog, MakesItsFolderAndWritesZeroBeforeTheEpoch) {
  ClockSwap swap;
  // Five seconds before 1970 would give a negative number; the log writes 0 instead.
  swap.clock.set_system(std::chrono::system_clock::time_point(-5s));
  base::TempDir root;
  // Neither "deep" nor "logs" exists yet, so the missing parent folder has to be created too.
  log_line_under(root.path() / "deep", "local removed");
  EXPECT_EQ(read(root.path() / "deep" / "logs" / "install.log"), "0 local removed\n");
}

}  // namespace
}  // namespace doc_runtime::install
