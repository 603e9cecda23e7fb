// Crash accounting: back-off after one and two crashes, the pause after three, its lifting, and
// the bound on keys.
#include "agent_cli/internal/vizari_cli_crash_guard.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using agent_cli::Admission;
using agent_cli::CrashGuard;
using agent_cli::Instant;
using agent_cli::RunOutcome;
using Kind = Admission::Kind;

// Each call gets its time as an argument, so the tests step through minutes without sleeping.
const Instant t0 = Instant{} + 1000h;

TEST(CrashGuard, BacksOffThenPausesOnceThenAllows) {
  CrashGuard g;
  EXPECT_EQ(g.admit("k", t0).kind, Kind::Allowed);
  g.record("k", RunOutcome::Crashed, t0);
  auto a = g.admit("k", t0 + 500ms);
  EXPECT_EQ(a.kind, Kind::Wait);
  // The first crash costs 2 s counted from the crash, so 1.5 s are left after 500 ms. At exactly 2
  // s the start is allowed.
  EXPECT_EQ(a.wait, 1500ms);
  EXPECT_EQ(g.admit("k", t0 + 2s).kind, Kind::Allowed);
  g.record("k", RunOutcome::Crashed, t0 + 3s);
  a = g.admit("k", t0 + 3s);
  EXPECT_EQ(a.kind, Kind::Wait);
  // The second crash in the series costs 4 s, counted from that crash at 3 s and not from the
  // first.
  EXPECT_EQ(a.wait, 4000ms);
  g.record("k", RunOutcome::Crashed, t0 + 8s);
  // The refusal itself clears the record, so asking again at the same instant is allowed.
  EXPECT_EQ(g.admit("k", t0 + 9s).kind, Kind::Paused);   // the 4th start
  EXPECT_EQ(g.admit("k", t0 + 9s).kind, Kind::Allowed);  // the 5th
  EXPECT_TRUE(g.records().empty());
}

TEST(CrashGuard, OutcomesAndTheSeriesWindow) {
  CrashGuard g;
  g.record("k", RunOutcome::Crashed, t0);
  g.record("k", RunOutcome::EndedCleanly, t0 + 1s);
  // A clean end neither counts as a crash nor clears the earlier one.
  EXPECT_EQ(g.records().at("k").crashes, 1u);
  g.record("k", RunOutcome::Crashed, t0 + 600s);  // a new series
  EXPECT_EQ(g.records().at("k").crashes, 1u);
  EXPECT_EQ(g.admit("k", t0 + 600s + 599s + 999ms).kind, Kind::Allowed);
  EXPECT_EQ(g.records().count("k"), 1u);  // 599.999 s is not yet 600 whole seconds
  EXPECT_EQ(g.admit("k", t0 + 1200s).kind, Kind::Allowed);
  EXPECT_TRUE(g.records().empty());
  g.record("k", RunOutcome::Crashed, t0);
  g.record("k", RunOutcome::RanLong, t0 + 40s);
  // A long run, unlike a clean end, wipes the record.
  EXPECT_TRUE(g.records().empty());
}

TEST(CrashGuard, The257thKeyDropsStaleRecordsThenTheEarliest) {
  CrashGuard g;
  g.record("stale", RunOutcome::Crashed, t0);
  for (int i = 0; i < 3; ++i) g.record("paused-old", RunOutcome::Crashed, t0 + 1s);
  // 254 keys and the two above fill the table to 256. Their times run from 700 s to 953 s, so none
  // is 600 s old when the new keys arrive.
  for (int i = 0; i < 254; ++i) g.record("k" + std::to_string(i), RunOutcome::Crashed, t0 + 700s + 1s * i);
  EXPECT_EQ(g.records().size(), 256u);
  g.record("new1", RunOutcome::Crashed, t0 + 1000s);  // drops "stale" only: paused records stay
  EXPECT_EQ(g.records().size(), 256u);
  EXPECT_EQ(g.records().count("stale"), 0u);
  EXPECT_EQ(g.records().count("paused-old"), 1u);
  // The pause protects only against the stale sweep. "paused-old" dates from 1 s, before k0 at 700
  // s, so it is the one to go.
  g.record("new2", RunOutcome::Crashed, t0 + 1001s);  // nothing stale: the earliest goes
  EXPECT_EQ(g.records().size(), 256u);
  EXPECT_EQ(g.records().count("paused-old"), 0u);
  EXPECT_EQ(g.records().count("k0"), 1u);
}

}  // namespace
