// The kept click targets: at most 256, the oldest go first; a taken or re-posted id keeps the count right.
#include "shell_ui/internal/notification_targets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell_ui::kMaxKeptTargets;
using shell_ui::internal::Targets;

TEST(NotificationTargets, PastTheCapTheOldestGoFirst) {
  static_assert(kMaxKeptTargets == 256);
  Targets t;
  for (std::uint32_t id = 1; id <= kMaxKeptTargets + 2; ++id) t.add(id, "t" + std::to_string(id));
  EXPECT_EQ(t.by_id.size(), kMaxKeptTargets);
  EXPECT_EQ(t.take(1), std::nullopt);
  EXPECT_EQ(t.take(2), std::nullopt);
  EXPECT_EQ(t.take(3), "t3");
  EXPECT_EQ(t.take(kMaxKeptTargets + 2), "t258");
  EXPECT_EQ(t.take(3), std::nullopt);  // once
}

TEST(NotificationTargets, AReplacedIdKeepsItsPlaceAndATakenOneLeavesRoom) {
  Targets t;
  for (std::uint32_t id = 1; id <= kMaxKeptTargets; ++id) t.add(id, "t");
  t.add(1, "again");  // the service reused the id: the newer target, no new entry
  EXPECT_EQ(t.by_id.size(), kMaxKeptTargets);
  t.add(1000, "new");  // one over: 1 is still the oldest
  EXPECT_EQ(t.take(1), std::nullopt);
  ASSERT_EQ(t.take(100), "t");
  t.add(1001, "newer");  // fills the room the take left: nothing goes
  EXPECT_EQ(t.take(2), "t");
  EXPECT_EQ(t.take(1001), "newer");
  EXPECT_EQ(t.order.size(), t.by_id.size());
}

}  // namespace
