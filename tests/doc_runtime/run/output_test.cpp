/*
 * Checks how a run's output is shortened, how cancels find their run, and how a timeout is
 * settled. The buffer keeps a head and a tail of the stream and puts a note with the dropped byte
 * count between them; the result must not depend on how the stream was cut into pushes. The
 * registry either runs the hook of an active call or stores the cancel until that id is registered
 * or asked for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "doc_runtime/run/internal/cancel_registry.h"
#include "doc_runtime/run/internal/capped_buffer.h"
#include "doc_runtime/run/dispatch.h"

namespace doc_runtime::run {
namespace {

// 7 and 26 share no factor, so each block of 26 holds every letter once, and i / 26 shifts the
// next block by one: index 0 gives 'a', index 26 gives 'b'. A tail that is off by one block is
// therefore noticed.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The last piece may be shorter, as substr stops at the end. finish is called on an rvalue, so the
// buffer is spent afterwards.
std::pair<std::string, bool> capped(std::string_view stream, std::size_t chunk) {
  CappedBuffer b;
  for (std::size_t at = 0; at < stream.size(); at += chunk) b.push(stream.substr(at, chunk));
  return std::move(b).finish();
}

TEST(CappedBuffer, KeepsHeadAndTailAndCountsWhatFellBetween) {
  struct Case {
    std::size_t size;
    std::uint64_t omitted;
  };
  // The default limits are 12,288 for the head and 18,432 for the tail, 30,720 together. That size
  // still passes whole, one byte more drops one, and 100,000 drops 69,280.
  const Case cases[] = {{0, 0}, {30'720, 0}, {30'721, 1}, {100'000, 69'280}};
  for (const auto& c : cases) {
    const std::string stream = pattern(c.size);
    const std::string expected =
        c.omitted == 0 ? stream : stream.substr(0, 12'288) + omission_note(c.omitted) + stream.substr(c.size - 18'432);
    // One chunk, and the same stream in pieces that wrap the tail's ring many times over.
    for (std::size_t chunk : {c.size == 0 ? 1 : c.size, std::size_t{1}, std::size_t{7}, std::size_t{4'096},
                              std::size_t{18'432}, std::size_t{20'000}}) {
      auto [text, truncated] = capped(stream, chunk);
      EXPECT_EQ(truncated, c.omitted != 0) << c.size << " by " << chunk;
      EXPECT_EQ(text, expected) << c.size << " by " << chunk;
    }
  }
  // The cases above build their expectation with omission_note itself, so its wording is pinned
  // here.
  EXPECT_EQ(omission_note(69'280), "\n[\xE2\x80\xA6 69280 Bytes ausgelassen \xE2\x80\xA6]\n");
}

TEST(CappedBuffer, OtherLimitsAsTheHostSendsThem) {
  struct Case {
    std::size_t head, tail, size;
    std::string expected;
  };
  const std::string s = pattern(20);
  // 3 + 4 holds 7 bytes exactly, so nothing is dropped; of 20 bytes, 13 go and the tail starts at
  // 16. A limit of zero on either side leaves the note at that edge.
  const Case cases[] = {
      {3, 4, 7, s.substr(0, 7)},
      {3, 4, 20, s.substr(0, 3) + omission_note(13) + s.substr(16)},
      {3, 0, 20, s.substr(0, 3) + omission_note(17)},
      {0, 5, 20, omission_note(15) + s.substr(15)},
      {0, 0, 0, ""},
  };
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{20}}) {
      CappedBuffer b(c.head, c.tail);
      const std::string stream = s.substr(0, c.size);
      for (std::size_t at = 0; at < stream.size(); at += chunk) b.push(stream.substr(at, chunk));
      auto [text, truncated] = std::move(b).finish();
      EXPECT_EQ(text, c.expected) << c.head << "/" << c.tail << "/" << c.size << " by " << chunk;
      EXPECT_EQ(truncated, c.expected != stream) << c.head << "/" << c.tail << "/" << c.size;
    }
}

TEST(CappedBuffer, CutsCharactersAtBothEdges) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The head ends after the first two bytes of a euro sign; the tail starts with its last two.
  std::string stream(12'286, 'h');
  stream += euro;  // bytes 12,287..12,289: the head keeps two of them
  stream += std::string(1'000, 'x');
  std::string tail_start = "\x82\xAC";
  std::string tail_rest(18'432 - 2, 't');
  stream += euro.substr(0, 1);  // dropped between
  stream += tail_start + tail_rest;
  CappedBuffer b;
  b.push(stream);
  auto [text, truncated] = std::move(b).finish();
  ASSERT_TRUE(truncated);
  // The stream has 31,722 bytes, so this is 1,002: the first euro's last byte, the 1,000 x and the
  // lone first byte. The four broken bytes trimmed at the edges are missing from the text but not
  // counted in the note.
  const std::uint64_t omitted = stream.size() - 12'288 - 18'432;
  EXPECT_EQ(text, std::string(12'286, 'h') + omission_note(omitted) + tail_rest);
  // Nothing dropped: invalid bytes become U+FFFD instead of being cut.
  CappedBuffer whole;
  whole.push("a\xE2\x82");
  EXPECT_EQ(std::move(whole).finish().first, "a\xEF\xBF\xBD");
}

TEST(CancelRegistry, PendingCancelIsKeptOnceAndUsedUp) {
  CancelRegistry r;
  EXPECT_FALSE(r.cancel("x"));
  EXPECT_FALSE(r.cancel("x"));
  EXPECT_TRUE(r.take_pending("x"));
  EXPECT_FALSE(r.take_pending("x"));  // queued once
  EXPECT_FALSE(r.take_pending("y"));
}

TEST(CancelRegistry, OldestPendingGoesAfter256) {
  CancelRegistry r;
  // One id more than the registry keeps, so just id0 is pushed out.
  for (int i = 0; i < 257; ++i) r.cancel("id" + std::to_string(i));
  EXPECT_FALSE(r.take_pending("id0"));
  EXPECT_TRUE(r.take_pending("id1"));
  EXPECT_TRUE(r.take_pending("id256"));
}

TEST(CancelRegistry, RunningHooksRunOnEveryCancelAndPendingOnesAtRegistration) {
  CancelRegistry r;
  int runs = 0;
  r.register_call("a", [&] { ++runs; });
  EXPECT_TRUE(r.cancel("a"));
  EXPECT_TRUE(r.cancel("a"));
  EXPECT_EQ(runs, 2);
  r.unregister("a");
  r.unregister("unknown");
  // This stored cancel is what makes the hook registered next run at once.
  EXPECT_FALSE(r.cancel("a"));  // after the run: pending for the next run of that id
  EXPECT_EQ(runs, 2);

  std::thread::id ran_on;
  r.register_call("a", [&] { ran_on = std::this_thread::get_id(); });
  // A default thread id matches no running thread, so equality shows the hook ran inside
  // register_call, on the caller's thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Running the hook at registration also used up the stored cancel.
  EXPECT_FALSE(r.take_pending("a"));
  // A hook that calls the registry itself: the lock is not held while it runs.
  r.register_call("b", [&] { r.unregister("b"); });
  EXPECT_TRUE(r.cancel("b"));
  // The hook removed its own call, so this second cancel finds nothing active.
  EXPECT_FALSE(r.cancel("b"));
}

TEST(RunTimeout, SettledFromTheArgument) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::uint64_t> ms;
    milliseconds want;
  };
  // A missing value and 0 both mean the default of 120,000; values from 1 up are kept and capped
  // at 300,000. The largest unsigned value has to be capped before it becomes a signed millisecond
  // count, where it would turn negative.
  const Case cases[] = {{std::nullopt, milliseconds(120'000)},
                        {0, milliseconds(120'000)},
                        {1, milliseconds(1)},
                        {299'999, milliseconds(299'999)},
                        {300'000, milliseconds(300'000)},
                        {300'001, milliseconds(300'000)},
                        {std::numeric_limits<std::uint64_t>::max(), milliseconds(300'000)}};
  for (const auto& c : cases) EXPECT_EQ(settle_timeout(c.ms), c.want) << c.ms.value_or(0);
}

}  // namespace
}  // namespace doc_runtime::run
