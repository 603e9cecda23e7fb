#pragma once
// A channel the front end passed as an argument: messages sent on it reach the web view
// that made the call, in order. JSON and binary messages share the order.
//
// Each channel's queue (the messages sent and not yet taken by the page) is bounded by
// kChannelBound. A send that leaves the queue at or over it answers ChannelRoom::Full: the
// producer stops producing and hands `when_ready` the step that goes on, which runs once the page
// has taken enough. Messages are never refused or dropped, so a producer that ignores Full only
// costs memory.
//
// A send answers ChannelRoom::Gone once the page that passed the channel is known to have gone
// (its window closed, or another page shown in it): the message went nowhere, and so will every
// later one, so the producer stops; kChannelGone is the error it reports. The page can go while a
// message is on its way, so the send after that one is the first to know.
//
// Thread-safety: send and when_ready from any thread; the sink serialises. A resume step runs on
// whichever thread freed the room (the GTK main thread, the headless output, or the caller of
// when_ready itself), so it must only hand the work on, never block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

inline constexpr std::size_t kChannelBound = std::size_t(8) << 20;

enum class ChannelRoom { Open, Full, Gone };

inline constexpr std::string_view kChannelGone = "the page the channel leads to has gone";

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual ChannelRoom send_json(std::uint32_t id, std::string json_text) = 0;
  virtual ChannelRoom send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) = 0;
  // Runs `resume` once channel `id` has room again, or its page has gone: at once, on the calling
  // thread, if so.
  virtual void when_ready(std::uint32_t id, std::function<void()> resume) = 0;
};

class Channel {
 public:
  Channel() = default;
  Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  std::uint32_t id() const { return id_; }
  ChannelRoom send_json(std::string json_text) const {
    return sink_ ? sink_->send_json(id_, std::move(json_text)) : ChannelRoom::Open;
  }
  ChannelRoom send_bytes(std::vector<std::uint8_t> bytes) const {
    return sink_ ? sink_->send_bytes(id_, std::move(bytes)) : ChannelRoom::Open;
  }
  void when_ready(std::function<void()> resume) const {
    if (sink_) {
      sink_->when_ready(id_, std::move(resume));
    } else {
      resume();
    }
  }

 private:
  std::uint32_t id_ = 0;
  std::shared_ptr<ChannelSink> sink_;
};

// The accounting a sink keeps for the channels of one page: per channel the bytes handed over and
// not yet taken, and the producers waiting for room. A waiting producer goes on once its queue is
// down to half the bound, so it is not woken for every message.
//
// A mark is a channel's running byte total after a message; taken(id, mark) says the page has
// taken every message of the channel up to that one. Marks only grow over the life of the object
// (a queue made anew starts above every mark given out before), so a late report from a page that
// has gone cannot free room in a later queue of the same id.
class ChannelQueues {
 public:
  // A page reports taken messages only now and then: at least every kReportEvery bytes and at the
  // message that filled the queue, which is enough for a waiting producer to be woken.
  static constexpr std::size_t kReportEvery = std::size_t(1) << 20;

  struct Sent {
    std::uint64_t mark = 0;
    bool report = false;  // the page should report this message's mark once it has taken it
    ChannelRoom room = ChannelRoom::Open;
  };

  Sent add(std::uint32_t id, std::size_t bytes);
  void taken(std::uint32_t id, std::uint64_t mark);
  void when_ready(std::uint32_t id, std::function<void()> resume);
  // The page has gone: nothing it held is owed any more, and every waiting producer goes on.
  void forget_all();
  // Bytes queued on channel `id` (for tests).
  std::size_t queued(std::uint32_t id) const;

 private:
  struct Queue {
    std::uint64_t added = 0, taken = 0, reported = 0;
    std::vector<std::function<void()>> waiters;
  };
  mutable std::mutex mutex_;  // guards queues_ and floor_
  std::map<std::uint32_t, Queue> queues_;
  std::uint64_t floor_ = 0;  // no mark given out so far is above it
};

}  // namespace framework
