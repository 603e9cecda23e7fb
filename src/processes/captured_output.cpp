/*
 * Holds the beginning and the end of a process's output in memory within fixed limits, while
 * counting every byte. Each chunk first fills the head, then a ring that keeps the newest bytes,
 * and is also appended to the spill writer if there is one. A snapshot joins both parts and puts a
 * marker between them when bytes were dropped. Appending to the spill and finishing it take the
 * same writer mutex.
 */
#include "processes/captured_output.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tool_output/tool_output.h"

namespace processes {

CapturedBytes::CapturedBytes(std::size_t head_limit_, std::size_t tail_limit_,
                             std::shared_ptr<tool_output::EntryWriter> spill_)
    : head_limit(head_limit_), tail_limit(tail_limit_), spill(std::move(spill_)) {}

void CapturedBytes::push_bytes(std::string_view chunk) {
  if (spill) {
    std::lock_guard lock(spill->mutex());
    spill->append(chunk);
  }
  total += chunk.size();
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 5 and 3 bytes
  // held, a chunk of 4 gives 2 to the head.
  std::size_t to_head = std::min(chunk.size(), head_limit - std::min(head_limit, head.size()));
  head.append(chunk.substr(0, to_head));
  chunk.remove_prefix(to_head);
  if (chunk.empty() || tail_limit == 0) return;
  // Only the last tail_limit bytes of the chunk can survive.
  if (chunk.size() > tail_limit) chunk.remove_prefix(chunk.size() - tail_limit);
  std::size_t grow = std::min(chunk.size(), tail_limit - tail_ring.size());
  tail_ring.append(chunk.substr(0, grow));
  chunk.remove_prefix(grow);
  // Full ring: overwrite the oldest bytes, in at most two runs.
  while (!chunk.empty()) {
    // With a limit of 4 and "abcd" held, "ef" gives "efcd" and start 2; tail() then returns
    // "cdef".
    std::size_t run = std::min(chunk.size(), tail_limit - tail_start);
    tail_ring.replace(tail_start, run, chunk.substr(0, run));
    tail_start = (tail_start + run) % tail_limit;
    chunk.remove_prefix(run);
  }
}

std::string CapturedBytes::tail() const {
  if (tail_ring.size() < tail_limit || tail_start == 0) return tail_ring;
  return tail_ring.substr(tail_start) + tail_ring.substr(0, tail_start);
}

Snapshot assemble_snapshot(const CapturedBytes& o) {
  std::string tail = o.tail();
  std::uint64_t held = o.head.size() + tail.size();
  if (held < o.total) {
    std::uint64_t missing = o.total - held;
    std::string marker = o.spill ? fmt::format("[… {} bytes omitted here, the full output is saved …]", missing)
                                 : fmt::format("[… {} Bytes gekürzt …]", missing);
    return {base::utf8_lossy(o.head) + "\n" + marker + "\n" + base::utf8_lossy(tail), true};
  }
  // Joined before decoding, so a character split between head and tail stays whole.
  return {base::utf8_lossy(o.head + tail), false};
}

Snapshot snapshot_and_release(CapturedBytes& o) {
  Snapshot s = assemble_snapshot(o);
  // Swapping with an empty string gives up the buffer, whereas clear() may keep its capacity.
  std::string().swap(o.head);
  std::string().swap(o.tail_ring);
  o.tail_start = 0;
  return s;
}

std::optional<SpillResult> finish_spill(const std::shared_ptr<tool_output::EntryWriter>& spill, bool keep) {
  if (!spill) return std::nullopt;
  std::lock_guard lock(spill->mutex());
  auto id = spill->finish(keep);
  if (!id) return std::nullopt;
  return SpillResult{*id, spill->written()};
}

}  // namespace processes
