#pragma once
// A raw TCP client of loopback HTTP servers: what a test sends is byte for byte what the server
// sees, and what comes back is read as it arrived. Every wait is a poll on the socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace test_support {

class RawHttpClient {
 public:
  // To 127.0.0.1, or [::1] with `v6`.
  explicit RawHttpClient(std::uint16_t port, bool v6 = false)
      : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int rc;
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(rc, 0) << "connect to " << port;
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `want` bytes came or the server closed (or 10 s passed without a byte).
  std::string read(std::size_t want = SIZE_MAX) {
    std::string got;
    while (got.size() < want) {
      pollfd wait{fd_.get(), POLLIN, 0};
      if (::poll(&wait, 1, 10'000) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, std::min(sizeof chunk, want - got.size()), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether bytes (or the end) arrive within `limit_ms`.
  bool readable_within(int limit_ms) {
    pollfd wait{fd_.get(), POLLIN, 0};
    return ::poll(&wait, 1, limit_ms) > 0;
  }
  // Whether the server ended the connection (no more bytes).
  bool closed() {
    pollfd wait{fd_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 10'000) <= 0) return false;
    char c;
    return ::recv(fd_.get(), &c, 1, 0) <= 0;
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace test_support
