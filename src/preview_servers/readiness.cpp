// The readiness wait of a started preview server and the start's outcome texts.
#include "preview_servers/internal/readiness.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/io_error.h"
#include "preview_servers/internal/exit_wait.h"
#include "preview_servers/internal/loopback_socket.h"

namespace preview_servers {
namespace {

using internal::Loopback;

constexpr std::chrono::seconds kMaxIoTimeout{30};
constexpr std::chrono::milliseconds kMinIoTimeout{100};

// Tries IPv4 loopback first and IPv6 second, so V4 wins when both accept. Only the family is kept;
// the connection made for the test is dropped at once, and the caller opens its own.
std::optional<Loopback> find_address(std::uint16_t port) {
  for (Loopback family : {Loopback::V4, Loopback::V6}) {
    if (internal::connect_loopback(family, port, kProbeConnectTimeout)) return family;
  }
  return std::nullopt;
}

bool send_all(int fd, std::string_view bytes) { return base::send_all(fd, bytes) == 0; }

// Whether the first five bytes of the answer are "HTTP/".
bool answers_http(std::uint16_t port, Instant deadline) {
  // Two connections are made for one probe: the first finds the family the server listens on, the
  // second carries the request.
  const auto family = find_address(port);
  if (!family) return false;
  const auto left = deadline - base::clock().steady_now();
  // The remaining time may be zero or negative once the deadline has passed. The lower bound
  // matters because a socket timeout of zero means waiting without limit. With 45 s left the
  // timeout is 30 s, with 7 s left it is 7 s, and two seconds past the deadline it is 100 ms.
  const auto io = std::clamp<std::chrono::steady_clock::duration>(left, kMinIoTimeout, kMaxIoTimeout);
  auto fd = internal::connect_loopback(*family, port, kProbeConnectTimeout);
  if (!fd) return false;
  // Split because tv_usec has to stay below one million: 2.5 s is 2500000 microseconds, which
  // gives 2 s and 500000 µs.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(io).count();
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request = fmt::format(
      "HEAD / HTTP/1.1\r\nHost: localhost:{}\r\nUser-Agent: Ambrel-Preview\r\nConnection: close\r\n\r\n", port);
  if (!send_all(fd->get(), request)) return false;
  char head[5];
  std::size_t got = 0;
  // TCP may deliver the five bytes in several pieces, so reading goes on until all are there. An
  // interrupted call is repeated; a closed connection, an error or an expired timeout ends the
  // loop with fewer bytes, which counts as no answer. The receive timeout applies to each recv,
  // not to the loop as a whole.
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd->get(), head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The status code is not looked at, so a 404 or 500 also proves that an HTTP server is up.
  return got == sizeof head && std::string_view(head, sizeof head) == "HTTP/";
}

std::optional<std::uint16_t> announced(const AgentServer& server) {
  if (!server.detected_url) return std::nullopt;
  // Copies the URL out under its lock, so the parsing runs without holding it.
  auto url = server.detected_url->with_lock([](const std::optional<std::string>& u) { return u; });
  return url ? announced_port(*url) : std::nullopt;
}

Exited exited(const AgentServer& server) {
  const auto status = server.exit_status->get();
  const bool early = base::clock().steady_now() - server.started <= kEarlyExit;
  // The status is nested: the outer optional is empty while no exit is recorded, the inner one
  // when the process ended without an exit code. Both collapse to an empty code here.
  return Exited{status ? *status : std::nullopt, early};
}

}  // namespace

std::string server_url(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

std::optional<std::uint16_t> announced_port(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // The last colon is taken because an IPv6 host has colons of its own: "[::1]:4000" gives 4000,
  // while a bare "[::1]" leaves "1]", which the digit check rejects.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Five digits reach 99999 at most, so the sum below cannot overflow; the range check after the
  // loop then stops values such as 70000 before the narrowing cast.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The deadline counts from the server's start, not from this call. Since the ports are probed
// before the deadline is checked, a reused server that started long ago still gets one full round
// before TimedOut.
ReadinessOutcome wait_until_ready(const AgentServer& server) {
  auto& clock = base::clock();
  const Instant deadline = server.started + kReadyDeadline;
  while (server.running()) {
    // Built anew each round, because the URL may turn up in the output only later. The assigned
    // port is probed first, and an announced port only if it differs.
    std::vector<std::uint16_t> ports{server.port};
    if (auto other = announced(server); other && *other != server.port) ports.push_back(*other);
    for (std::uint16_t port : ports) {
      // Running is checked again after the answer: if the process ended during the probe,
      // something else may have answered on that port.
      if (answers_http(port, deadline) && server.running()) return Ready{server_url(port), port};
    }
    const Instant now = clock.steady_now();
    if (now >= deadline) return TimedOut{};
    (void)internal::wait_for_exit(server, std::min(deadline, now + kProbePause));
  }
  // Reached only when the process is no longer running; the time limit returns from inside the
  // loop.
  return exited(server);
}

PreviewStartResult finish_start(const StartContext& context, std::string url, std::uint16_t port, bool ready,
                                std::vector<std::string> lines) {
  PreviewStartResult result;
  result.name = context.name;
  result.folder = context.folder.string();
  result.command = context.server.command;
  result.url = std::move(url);
  result.port = port;
  result.reused = context.reused;
  result.ready = ready;
  result.note = ready ? std::string(kReadyNote)
                      : fmt::format(
                            "The server process runs but did not answer HTTP within {} s. If it listens on "
                            "another port than the one given, set \"port\" in .ambrel/launch.json to that "
                            "port, or make the dev script honour PORT. Check previewLogs before you continue.",
                            kReadyDeadline.count());
  // Output lines go into the reply only when the server is not ready; otherwise the passed lines
  // are ignored.
  if (!ready) result.recent_output = std::move(lines);
  return result;
}

std::string startup_failure_message(std::string_view name, std::uint16_t port, std::optional<int> code, bool early,
                                    const std::vector<std::string>& lines) {
  // An empty code is reported as an end by signal.
  const std::string reason = code ? fmt::format("code {}", *code) : std::string("ended by a signal");
  const std::string headline =
      early ? fmt::format("The dev server \"{}\" exited during startup ({}).", name, reason)
            : fmt::format("The dev server \"{}\" exited before it answered on port {} ({}).", name, port, reason);
  const std::string output = lines.empty() ? std::string("(no output)") : fmt::format("{}", fmt::join(lines, "\n"));
  return fmt::format(
      "{} Fix the error in the output below, then start the server again with previewStart.\n\nOutput:\n{}", headline,
      output);
}

std::string PreviewStartResult::to_json() const {
  // The ordered variant keeps insertion order, so the order of these assignments is the key order
  // of the reply.
  nlohmann::ordered_json j;
  j["name"] = name;
  j["folder"] = folder;
  j["command"] = command;
  j["url"] = url;
  j["port"] = port;
  j["reused"] = reused;
  j["ready"] = ready;
  j["note"] = note;
  if (!recent_output.empty()) j["recentOutput"] = recent_output;
  // Compact output with non-ASCII text left as it is. The replace handler matters because process
  // output can hold invalid UTF-8, on which the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace preview_servers
