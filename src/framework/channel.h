#pragma once
// A channel the front end passed as an argument: messages sent on it reach the web view
// that made the call, in order. JSON and binary messages share the order.
//
// Thread-safety: send from any thread; the sink serialises.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace framework {

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send_json(std::uint32_t id, std::string json_text) = 0;
  virtual void send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) = 0;
};

class Channel {
 public:
  Channel() = default;
  Channel(std::uint32_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  std::uint32_t id() const { return id_; }
  void send_json(std::string json_text) const {
    if (sink_) sink_->send_json(id_, std::move(json_text));
  }
  void send_bytes(std::vector<std::uint8_t> bytes) const {
    if (sink_) sink_->send_bytes(id_, std::move(bytes));
  }

 private:
  std::uint32_t id_ = 0;
  std::shared_ptr<ChannelSink> sink_;
};

}  // namespace framework
