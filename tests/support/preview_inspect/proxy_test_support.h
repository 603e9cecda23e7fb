#pragma once
// What the inspecting proxy's socket tests share: raw loopback connections and the test upstream
// (proxy_upstream.py), which records every request it got.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "support/line_child.h"

namespace proxy_test {

inline base::UniqueFd dial(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Without SIGPIPE: the proxy may close while a refused body is still being sent.
inline bool send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What arrives until `wanted` has (or until the peer's end when `wanted` is empty).
inline std::string read_until(int fd, std::string_view wanted = {}) {
  std::string got;
  char buffer[65536];
  while (wanted.empty() || got.find(wanted) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class Upstream {
 public:
  Upstream() : child_({"/usr/bin/python3", std::string(AMBREL_PREVIEW_TEST_DIR) + "/proxy_upstream.py"}) {
    port_ = static_cast<std::uint16_t>(std::stoi(child_.line()));
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The body of the upstream's answer to a GET of its own.
  std::string get(const std::string& path) const {
    auto fd = dial(port_);
    (void)send_text(fd.get(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string raw = read_until(fd.get());
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }
  // The record of the last request whose path starts with `path` (null when none came).
  nlohmann::json seen(const std::string& path) const {
    nlohmann::json last;
    for (const auto& entry : nlohmann::json::parse(get("/seen")))
      if (entry["path"].get<std::string>().starts_with(path)) last = entry;
    return last;
  }
  static std::optional<std::string> header(const nlohmann::json& entry, std::string_view name) {
    if (entry.is_null()) return std::nullopt;
    for (const auto& pair : entry["headers"])
      if (base::ascii_iequals(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
    return std::nullopt;
  }

 private:
  test_support::LineChild child_;
  std::uint16_t port_ = 0;
};

}  // namespace proxy_test
