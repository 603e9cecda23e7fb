/*
 * Opens TCP connections to the loopback address with a bounded wait, and finds a free port by
 * letting the system choose one. Both functions hold their socket in a UniqueFd, so each early
 * return closes it; only a successful connect_loopback hands the descriptor on to its caller.
 */
#include "preview_servers/internal/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/io_error.h"

namespace preview_servers::internal {

std::optional<base::UniqueFd> connect_loopback(Loopback family, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == Loopback::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can limit
  // the wait.
  base::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect also makes the socket writable, so POLLOUT alone proves nothing; SO_ERROR
    // tells a refused connection from an established one.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  // Callers expect a blocking stream, so the flag needed for the timed connect is removed again.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

base::Result<std::uint16_t> free_loopback_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::IoError::last().text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(base::IoError::last().text());
  // The bind used port 0, so the number the system picked has to be read back. The socket closes
  // on return: the caller gets a number, not a reservation.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::fail(base::IoError::last().text());
  return ntohs(addr.sin_port);
}

}  // namespace preview_servers::internal
