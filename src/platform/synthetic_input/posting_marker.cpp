// When the agent posts: XTest events carry nothing of ours, so time is the only mark.
#include "base/clock.h"
#include "platform/synthetic_input/synthetic_input.h"

namespace platform::synthetic_input {
namespace {

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void PostingMarker::begin() { posting_.fetch_add(1); }

void PostingMarker::end() {
  ended_ns_.store(steady_ns(base::clock().steady_now()));
  posting_.fetch_sub(1);
}

bool PostingMarker::covers(std::chrono::steady_clock::time_point at) const {
  if (posting_.load() > 0) return true;
  const std::int64_t ended = ended_ns_.load();
  if (ended == 0) return false;
  const std::int64_t since = steady_ns(at) - ended;
  return since <= std::chrono::duration_cast<std::chrono::nanoseconds>(kAfter).count();
}

PostingMarker& posting_marker() {
  static PostingMarker marker;
  return marker;
}

}  // namespace platform::synthetic_input
