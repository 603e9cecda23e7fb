// The accounting behind bounded channels: when a producer must wait, when it goes on, and which
// reports from the page count.
#include "framework/channel.h"

#include <gtest/gtest.h>

namespace {

using framework::ChannelQueues;
using framework::ChannelRoom;
using framework::kChannelBound;

constexpr std::size_t kMiB = std::size_t(1) << 20;

TEST(ChannelQueues, FullAtTheBoundAndGoingOnAtHalf) {
  ChannelQueues q;
  std::uint64_t mark = 0;
  for (int i = 0; i < 7; ++i) {
    auto sent = q.add(1, kMiB);
    EXPECT_EQ(sent.room, ChannelRoom::Open) << i;
    mark = sent.mark;
  }
  auto full = q.add(1, kMiB);
  EXPECT_EQ(full.room, ChannelRoom::Full);
  EXPECT_TRUE(full.report);  // the page must say when it has taken the message that filled the queue
  EXPECT_EQ(q.add(2, kMiB).room, ChannelRoom::Open);  // another channel has its own queue

  int resumed = 0;
  q.when_ready(1, [&] { ++resumed; });
  EXPECT_EQ(resumed, 0);
  q.taken(1, mark - 4 * kMiB);  // 5 MiB left: not yet
  EXPECT_EQ(resumed, 0);
  q.taken(1, mark - 3 * kMiB);  // 4 MiB left: half the bound
  EXPECT_EQ(resumed, 1);
  q.taken(1, full.mark);
  EXPECT_EQ(resumed, 1);  // once only
  EXPECT_EQ(q.queued(1), 0u);

  // With room, when_ready goes on at once.
  q.when_ready(1, [&] { ++resumed; });
  EXPECT_EQ(resumed, 2);
}

TEST(ChannelQueues, OnlyReportsOfMarksGivenOutCount) {
  ChannelQueues q;
  auto first = q.add(3, kChannelBound);
  ASSERT_EQ(first.room, ChannelRoom::Full);
  int resumed = 0;
  q.when_ready(3, [&] { ++resumed; });
  struct Case {
    std::uint64_t mark;
    std::size_t queued_after;
  };
  for (const Case& c : {Case{first.mark + 1, kChannelBound},  // beyond what was sent
                        Case{0, kChannelBound},               // before anything
                        Case{first.mark, 0}}) {
    q.taken(3, c.mark);
    EXPECT_EQ(q.queued(3), c.queued_after) << c.mark;
  }
  EXPECT_EQ(resumed, 1);
  q.taken(3, first.mark);  // a second report of the same mark changes nothing
  EXPECT_EQ(resumed, 1);

  // A queue made anew for the same id starts above every earlier mark, so a late report of the
  // old queue cannot free room in the new one.
  auto again = q.add(3, kChannelBound);
  EXPECT_GT(again.mark, first.mark + kChannelBound - 1);
  q.taken(3, first.mark);
  EXPECT_EQ(q.queued(3), kChannelBound);
}

TEST(ChannelQueues, ThePageIsAskedToReportEveryMebibyte) {
  ChannelQueues q;
  int asked = 0;
  for (int i = 0; i < 64; ++i) asked += q.add(4, kMiB / 16).report;
  EXPECT_EQ(asked, 4);
}

TEST(ChannelQueues, AGonePageLetsEveryProducerGoOn) {
  ChannelQueues q;
  ASSERT_EQ(q.add(5, kChannelBound).room, ChannelRoom::Full);
  ASSERT_EQ(q.add(6, kChannelBound).room, ChannelRoom::Full);
  int resumed = 0;
  q.when_ready(5, [&] { ++resumed; });
  q.when_ready(6, [&] { ++resumed; });
  q.forget_all();
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(q.queued(5), 0u);
  EXPECT_EQ(q.add(5, kMiB).room, ChannelRoom::Open);
}

TEST(ChannelQueues, AChannelWithoutASinkNeverWaits) {
  framework::Channel none;
  EXPECT_EQ(none.send_bytes(std::vector<std::uint8_t>(kChannelBound * 2)), ChannelRoom::Open);
  bool resumed = false;
  none.when_ready([&] { resumed = true; });
  EXPECT_TRUE(resumed);
}

}  // namespace
