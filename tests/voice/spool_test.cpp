// Appends to one dictation session from many threads at once never carry the file past its cap.
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal_stack.h"
#include "base/temp_home.h"
#include "voice/dictation_spool.h"

namespace {

// Eight threads append four-byte blocks to a session whose file is almost full, forty times over.
// Checking the size and writing must act as one step across threads.
TEST(DictationSpool, ConcurrentAppendsNearTheCapNeverPassIt) {
  base::TempDir root;
  const std::vector<std::uint8_t> one{1};
  // Creates the file that each round truncates.
  ASSERT_TRUE(voice::append(root.path(), "beef", one));
  const auto audio = root.path() / "beef" / "audio.pcm";
  const std::vector<std::uint8_t> block{5, 5, 5, 5};
  constexpr int kThreads = 8;
  for (int round = 0; round < 40; ++round) {
    // Ten bytes of room: two blocks take eight, a third would need twelve. So exactly two succeed,
    // ending two bytes below the cap.
    ASSERT_EQ(::truncate(audio.c_str(), voice::kMaxAudio - 10), 0);
    // Releases all threads together, so the appends overlap.
    std::barrier start(kThreads);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.push_back(base::start_thread([&] {
        start.arrive_and_wait();
        if (voice::append(root.path(), "beef", block)) ++accepted;
      }));
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 2) << "round " << round;
    ASSERT_EQ(std::filesystem::file_size(audio), voice::kMaxAudio - 2) << "round " << round;
  }
}

}  // namespace
