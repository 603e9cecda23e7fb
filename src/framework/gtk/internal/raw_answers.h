#pragma once
// Large raw answers reach the page over loopback HTTP instead of the ipc scheme: WebKit reads a
// scheme response 8 KiB at a time and gathers the pieces at a cost that grows with their square,
// while a loopback response comes through in large pieces (bench/ipc has the figures).
//
// Each answer is offered once under a fresh path of 128 random bits, served only to a request
// whose Origin is our page's origin, from a socket bound to 127.0.0.1 only, and removed once
// served (whole, or each of its pieces once) or after its lifetime (a runtime timer).
//
// Threads: the program's HTTP server (framework::net) takes the requests; one loop thread hands
// each to a thread of its own, so the pieces of an answer travel side by side. The destructor
// ends the server and joins them all.
// Thread-safety: offer and waiting from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "framework/timers.h"

namespace framework::net {
class Exchange;
class HttpServer;
}  // namespace framework::net

namespace framework::gtk {

class RawAnswers {
 public:
  struct Options {
    std::string origin;  // the page origin whose requests are served
    std::chrono::milliseconds lifetime{30'000};
  };

  [[nodiscard]] static base::Result<std::unique_ptr<RawAnswers>> start(Options options);
  ~RawAnswers();
  RawAnswers(const RawAnswers&) = delete;
  RawAnswers& operator=(const RawAnswers&) = delete;

  // The URL that serves `bytes` once: whole at that URL, or in `parts` (1 to kMaxParts) pieces of
  // equal size (the last one shorter), piece i at the URL followed by "/i", each piece once.
  static constexpr std::size_t kMaxParts = 4;
  std::string offer(std::vector<std::uint8_t> bytes, std::size_t parts = 1);
  std::uint16_t port() const { return port_; }
  // Answers offered and not yet served or expired.
  std::size_t waiting() const;

 private:
  explicit RawAnswers(Options options);
  void take_requests();
  void answer(net::Exchange exchange);
  void expire(const std::string& token);

  struct Offer {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t parts = 1;
    unsigned served = 0;  // a bit for each piece served
    Timer expiry;
  };

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<net::HttpServer> server_;
  mutable base::Guarded<std::map<std::string, Offer, std::less<>>> offers_;
  base::ThreadGroup threads_;  // the loop and the answers being written
};

}  // namespace framework::gtk
