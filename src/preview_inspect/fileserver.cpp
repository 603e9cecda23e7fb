#include "preview_inspect/fileserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/random.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace fileserver {
namespace {

std::string random_token() { return base::random_hex(16); }

base::Status reserve_port(Reservation& state) {
  if (state.port != 0) return {};
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::IoError::last().text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(base::IoError::last().text());
  }
  state.reserved_socket = std::move(fd);
  state.port = ntohs(address.sin_port);
  return {};
}

}  // namespace

base::Result<std::string> file_loopback_url(framework::App&, const zorivu::ZorivuState& access, FileServerState& state,
                                            zorivu::Scope scope, bool, std::string_view path) {
  auto resolved = zorivu::resolve_path(access.scoped(scope), path, zorivu::Reach::Strict);
  if (!resolved) return std::unexpected(resolved.error());
  return state.reservation.with_lock([&](Reservation& held) -> base::Result<std::string> {
    if (auto reserved = reserve_port(held); !reserved) return std::unexpected(reserved.error());
    auto& token = held.tokens[static_cast<std::size_t>(scope)];
    if (token.empty()) token = random_token();
    return "http://127.0.0.1:" + std::to_string(held.port) + "/" + token + "/" +
           base::percent_encode_component(resolved->string());
  });
}

}  // namespace fileserver
