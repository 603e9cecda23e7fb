/*
 * Keeps, per channel, a running byte count of what was added and what the page has taken, and uses
 * the difference to tell producers when to stop and go on. add raises the first count and hands
 * out a mark, taken brings a mark back, and when_ready parks a step until the difference is small
 * enough.
 */
#include "framework/channel.h"

#include <algorithm>

namespace framework {
namespace {

constexpr std::uint64_t kLowWater = kChannelBound / 2;

void run_all(std::vector<std::function<void()>>& steps) {
  for (auto& step : steps) step();
}

}  // namespace

ChannelQueues::Sent ChannelQueues::add(std::uint32_t id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  auto [it, made] = queues_.try_emplace(id);
  Queue& q = it->second;
  // All three counts start at floor_, so the queue is empty at first: with floor_ at 300, a
  // message of 50 bytes gets mark 350 and leaves 50 queued.
  if (made) q.added = q.taken = q.reported = floor_;
  q.added += bytes;
  floor_ = std::max(floor_, q.added);
  Sent sent;
  sent.mark = q.added;
  sent.room = q.added - q.taken >= kChannelBound ? ChannelRoom::Full : ChannelRoom::Open;
  sent.report = sent.room == ChannelRoom::Full || q.added - q.reported >= kReportEvery;
  if (sent.report) q.reported = q.added;
  return sent;
}

void ChannelQueues::taken(std::uint32_t id, std::uint64_t mark) {
  std::vector<std::function<void()>> go_on;
  {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(id);
    if (it == queues_.end()) return;
    Queue& q = it->second;
    if (mark <= q.taken || mark > q.added) return;  // late, or never given out
    q.taken = mark;
    if (q.added - q.taken > kLowWater) return;
    // Taken out under the lock but run after it is released: a resume step may call add or
    // when_ready, and the mutex is not recursive.
    go_on.swap(q.waiters);
    if (q.added == q.taken) queues_.erase(it);
  }
  run_all(go_on);
}

void ChannelQueues::when_ready(std::uint32_t id, std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(id);
    // The test is half the bound: with 5 MiB queued the step waits, with 4 MiB it runs at once.
    if (it != queues_.end() && it->second.added - it->second.taken > kLowWater) {
      it->second.waiters.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

void ChannelQueues::forget_all() {
  std::vector<std::function<void()>> go_on;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, q] : queues_) {
      for (auto& w : q.waiters) go_on.push_back(std::move(w));
    }
    queues_.clear();
  }
  run_all(go_on);
}

std::size_t ChannelQueues::queued(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(id);
  return it == queues_.end() ? 0 : std::size_t(it->second.added - it->second.taken);
}

}  // namespace framework
