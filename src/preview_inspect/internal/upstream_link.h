#pragma once
// A loopback proxy's own HTTP/1.1 connection to its loopback upstream, one per client connection
// and kept alive between its requests, so a request goes upstream on the client connection's
// thread instead of through the shared transfer thread. A request is written as the HTTP client
// would write it (the caller's headers in order, a length for a body); the answer is read with
// Beast's parser, its head after lines no header may be (a bare CR, LF or NUL, no field name)
// were dropped. Every wait also ends when the proxy's stop flag is set.
//
// Thread-safety: one thread at a time (the client connection's).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_address.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_client.h"

namespace preview_inspect {

// What a forwarded answer's body is read from, a bounded piece at a time.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  // The next body bytes (at most the buffer's size); 0 at the end.
  [[nodiscard]] virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Up to `limit` bytes of the body; fewer only at its end.
[[nodiscard]] base::Result<std::string> read_body_up_to(UpstreamBody& body, std::size_t limit);

// The upstream a link connects to: an http origin on this machine.
struct LoopbackUpstream {
  std::optional<base::IpAddress> address;  // a loopback literal; none for a localhost name
  std::uint16_t port = 0;
  std::string origin;  // for failure texts and the answer's URL (with the target)
};
// The loopback upstream of an origin, when the classifier says its host is this machine and the
// scheme is http; a network or TLS upstream goes through the HTTP client.
[[nodiscard]] std::optional<LoopbackUpstream> loopback_upstream(std::string_view origin);

class UpstreamLink final : public UpstreamBody {
 public:
  UpstreamLink(LoopbackUpstream upstream, std::shared_ptr<base::CancelFlag> stop);
  ~UpstreamLink() override;
  UpstreamLink(const UpstreamLink&) = delete;
  UpstreamLink& operator=(const UpstreamLink&) = delete;

  // Sends `request` (its method, headers and body; `target` as the request target) and reads
  // the final answer's head. A kept connection the upstream closed meanwhile is replaced, and the
  // request sent again when not one byte of an answer came on it.
  [[nodiscard]] base::Result<framework::net::ResponseHead> begin(const framework::net::Request& request,
                                                                 std::string_view target);
  [[nodiscard]] base::Result<std::size_t> read(std::span<char> buffer) override;

  // Whether the last answer left the connection to serve another (for tests).
  [[nodiscard]] bool reusable() const;

  struct Parser;

 private:
  [[nodiscard]] base::Status connect();
  [[nodiscard]] base::Status send(std::string_view bytes);
  // More bytes into the buffer; 0 at the end of the stream.
  [[nodiscard]] base::Result<std::size_t> fill();
  [[nodiscard]] base::Result<framework::net::ResponseHead> read_answer_head(bool head_request);
  void drop();

  LoopbackUpstream upstream_;
  std::optional<base::IpAddress> connected_to_;  // the address that took the last connection
  std::shared_ptr<base::CancelFlag> stop_;
  base::UniqueFd fd_;
  std::vector<char> buffer_;  // received bytes from begin_ to end_ are not yet parsed
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool received_ = false;  // a byte of an answer came since the request went out
  std::unique_ptr<Parser> parser_;
  bool answer_done_ = true;  // the last answer was read to its end
  bool keep_ = false;        // ... and the upstream keeps the connection for another
};

}  // namespace preview_inspect
