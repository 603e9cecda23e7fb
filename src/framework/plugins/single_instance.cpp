#include "framework/plugins/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/panic_barrier.h"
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

bool send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

InstanceRole claim_or_hand_over(const fs::path& runtime_dir, const std::vector<std::string>& argv) {
  if (runtime_dir.empty() || !private_folder(runtime_dir)) return InstanceRole::Alone;
  fs::path path = runtime_dir / "instance";
  sockaddr_un addr;
  if (!socket_address(path, addr)) return InstanceRole::Alone;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return InstanceRole::Alone;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::error_code ec;
    nlohmann::json message{{"argv", argv}, {"cwd", fs::current_path(ec).string()}};
    bool sent = send_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    ::close(fd);
    if (sent) return InstanceRole::HandedOver;
    return InstanceRole::Alone;
  }
  // Nobody listens: a socket left by a program that ended is replaced.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return InstanceRole::Alone;
  }
  g_listener = fd;
  return InstanceRole::First;
}

void serve_second_launches(App& app, std::function<void(App&, const SecondLaunch&)> on_launch) {
  if (g_listener < 0) return;
  int listener = g_listener;
  std::thread([&app, listener, on_launch = std::move(on_launch)] {
    base::guard_os_callback("single-instance", [&] {
      while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Only our own user may hand a launch over.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
          ::close(fd);
          continue;
        }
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
        ::close(fd);
        auto message = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
        if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) continue;
        SecondLaunch launch;
        for (auto& a : message["argv"]) {
          if (a.is_string()) launch.argv.push_back(a.get<std::string>());
        }
        launch.cwd = message["cwd"].get<std::string>();
        (void)app.post_main([&app, on_launch, launch = std::move(launch)] { on_launch(app, launch); });
      }
    });
  }).detach();
}

}  // namespace framework::plugins
