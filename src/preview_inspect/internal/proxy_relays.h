#pragma once
// Raw relays of the inspecting proxy: connection upgrades (WebSocket) and, on a loopback proxy,
// event streams go straight to the upstream and bytes are copied both ways as they come. A
// network proxy's upgrade answer is read first: its cookies go to the proxy's jar, a browser
// authentication challenge gets the proxy's refusal, and anything but a switch ends the exchange
// after one answer. Every relay of a proxy is tracked by that proxy's RelayRegistry, which shuts
// their sockets when the proxy stops.
//
// Thread-safety: the head tests are pure; a relay runs on its connection's thread and one thread
// of its own that the connection thread joins; RelayRegistry from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace preview_inspect {

class ClearableJar;

// How long a network upgrade waits for the upstream's answer head.
inline constexpr std::chrono::milliseconds kUpgradeAnswerWait{30'000};

// The request asks to switch protocols: some line named exactly "upgrade" (any case, untrimmed)
// with a non-blank value.
[[nodiscard]] bool is_upgrade_request(std::string_view head);
// Some line named exactly "accept" whose value contains text/event-stream (any case).
[[nodiscard]] bool is_event_stream_request(std::string_view head);
// The status code of a response head.
[[nodiscard]] std::optional<std::uint16_t> head_status(std::string_view head);
// One line (up to and including its line feed), never a byte beyond it, like read_head
// (internal/proxy_dispatch.h): a body's chunk-size or trailer line.
[[nodiscard]] std::expected<std::string, base::IoError> read_line(int socket);

// Copies `from` to `to` until `from` ends or a read or write fails; then shuts `to` for writing
// and `from` for reading, and closes both.
void pipe(base::UniqueFd from, base::UniqueFd to);

// A network upgrade's answer passed from `upstream` to `client` (see the header comment). True
// when the upstream switched protocols and the switch went to the client: the caller copies both
// ways. False when the exchange is over; both sockets are then shut down.
[[nodiscard]] bool relay_upgrade_head(int upstream, int client, ClearableJar* jar,
                                      const std::optional<std::string>& url,
                                      std::chrono::milliseconds wait = kUpgradeAnswerWait);

// The sockets of a proxy's open relays. Stopping the proxy shuts them all, so no relay (an
// authenticated WebSocket to a company host) outlives it.
class RelayRegistry {
 public:
  // Keeps the sockets tracked while it lives; its owner closes them only after it is gone.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    friend class RelayRegistry;
    Entry(std::shared_ptr<RelayRegistry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    std::shared_ptr<RelayRegistry> registry_;
    std::uint64_t id_ = 0;
  };

  // None once shut: the caller drops the connection.
  [[nodiscard]] static std::optional<Entry> track(const std::shared_ptr<RelayRegistry>& registry, int client,
                                                  int upstream);
  // Shuts every tracked socket both ways; later track() calls fail.
  void shut_all();
  [[nodiscard]] std::size_t open() const;

 private:
  void forget(std::uint64_t id);

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::uint64_t, std::pair<int, int>> sockets_;
  std::uint64_t next_id_ = 1;
  bool shut_ = false;
};

// Both directions of a relay whose head already went upstream: the page-to-upstream copy on a
// thread of its own, the other here; returns when both have ended. Works on duplicates of the two
// sockets; the caller, holding their RelayRegistry::Entry, closes the originals after it.
void relay_both_ways(int client, int upstream);

}  // namespace preview_inspect
