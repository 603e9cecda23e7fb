#pragma once
// Large raw answers reach the page over loopback HTTP instead of the ipc scheme: WebKit reads a
// scheme response 8 KiB at a time and gathers the pieces at a cost that grows with their square,
// while a loopback response comes through in large pieces (bench/ipc has the figures).
//
// Each answer is offered once under a fresh path of 128 random bits, served only to a request
// whose Origin is our page's origin, from a socket bound to 127.0.0.1 only, and removed once
// served (whole, or each of its pieces once) or after its lifetime.
//
// Thread-safety: offer from any thread. The endpoint serves on a thread of its own (a libsoup
// server on its own main context), which the destructor stops and joins.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

typedef struct _GBytes GBytes;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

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
  explicit RawAnswers(Options options) : options_(std::move(options)) {}
  base::Status listen();
  void serve(SoupServerMessage* msg, const char* path);
  void expire(const std::string& token);

  struct Offer {
    GBytes* bytes = nullptr;
    GSource* timer = nullptr;
    std::size_t parts = 1;
    unsigned served = 0;  // a bit for each piece served
  };

  Options options_;
  std::uint16_t port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  std::thread thread_;
  mutable base::Guarded<std::map<std::string, Offer>> offers_;
};

}  // namespace framework::gtk
