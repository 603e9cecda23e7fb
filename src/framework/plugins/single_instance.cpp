#include "framework/plugins/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/unique_fd.h"
#include "framework/app.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;

int g_listener = -1;

bool socket_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

// The folder must be a real folder of ours that nobody else can enter, or a peer could
// plant a socket and receive our arguments.
bool private_folder(const fs::path& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

bool send_all(int fd, const std::string& text) { return base::send_all(fd, text) == 0; }

}  // namespace

InstanceRole claim_or_hand_over(const fs::path& runtime_dir, const std::vector<std::string>& argv) {
  if (runtime_dir.empty() || !private_folder(runtime_dir)) return InstanceRole::Alone;
  fs::path path = runtime_dir / "instance";
  sockaddr_un addr;
  if (!socket_address(path, addr)) return InstanceRole::Alone;

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return InstanceRole::Alone;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::error_code ec;
    nlohmann::json message{{"argv", argv}, {"cwd", fs::current_path(ec).string()}};
    bool sent = send_all(fd.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    fd.reset();
    if (sent) return InstanceRole::HandedOver;
    return InstanceRole::Alone;
  }
  // Nobody listens: a socket left by a program that ended is replaced.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
    return InstanceRole::Alone;
  // Kept open for the whole process: the launch listener serves it until exit.
  g_listener = fd.release();
  return InstanceRole::First;
}

namespace {

// Reads one hand-over from an accepted peer; nothing when it is not ours or not a launch.
std::optional<SecondLaunch> read_launch(int fd) {
  // Only our own user may hand a launch over.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return std::nullopt;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos && text.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  auto message = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
  if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) return std::nullopt;
  SecondLaunch launch;
  for (auto& a : message["argv"]) {
    if (a.is_string()) launch.argv.push_back(a.get<std::string>());
  }
  launch.cwd = message["cwd"].get<std::string>();
  return launch;
}

// The thread that accepts hand-overs, owned by the application: its exit stops and joins it,
// so no hand-over reaches an application that is going away.
class LaunchListener {
 public:
  LaunchListener(App& app, int listener, std::function<void(App&, const SecondLaunch&)> on_launch)
      : app_(app), listener_(listener), on_launch_(std::move(on_launch)) {}
  LaunchListener(const LaunchListener&) = delete;
  LaunchListener& operator=(const LaunchListener&) = delete;
  ~LaunchListener() { stop(); }

  // False when the thread cannot run.
  bool start() {
    if (!wake_) return false;
    try {
      thread_ = base::start_thread([this] { base::guard_os_callback("single-instance", [this] { serve(); }); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void stop() {
    std::call_once(stopped_, [this] {
      const std::uint64_t one = 1;
      if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      base::UniqueFd peer(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (errno == EINTR) continue;
        return;
      }
      auto launch = read_launch(peer.get());
      peer.reset();
      if (!launch) continue;
      (void)app_.post_main(
          [&app = app_, on_launch = on_launch_, launch = std::move(*launch)] { on_launch(app, launch); });
    }
  }

  App& app_;
  const int listener_;
  const std::function<void(App&, const SecondLaunch&)> on_launch_;
  base::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC)};
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace

void serve_second_launches(App& app, std::function<void(App&, const SecondLaunch&)> on_launch) {
  if (g_listener < 0 || app.state<LaunchListener>()) return;
  auto listener = std::make_shared<LaunchListener>(app, g_listener, std::move(on_launch));
  if (!listener->start() || !app.states().manage(listener, "SecondLaunchListener")) return;
  app.on_run_event([listener](RunEvent& e) {
    if (e.kind == RunEventKind::Exit) listener->stop();
  });
}

}  // namespace framework::plugins
