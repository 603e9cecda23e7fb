// The bridge's clients, the Codex refresh and the usage probe take the desktop's proxy, as GIO's
// resolver names it (GNOME's settings in GSettings' memory back end). The proxy is a loopback
// listener that notes the first line of each request and refuses it; every other connection is
// pinned to a second listener (AMBREL_TEST_LOOPBACK), so nothing leaves this machine.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "framework/runtime.h"
#include "model_access/api_proxy.h"
#include "model_access/codex_auth.h"
#include "model_access/vizari_usage.h"
#include "support/desktop_proxy.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1 until destroyed; keeps each connection's first line and answers 403.
class Listener {
 public:
  Listener() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stop_read_ = base::UniqueFd(p[0]);
    stop_write_ = base::UniqueFd(p[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    (void)!::write(stop_write_.get(), "x", 1);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string got;
      char buf[512];
      while (got.find('\n') == std::string::npos && got.size() < 4096) {
        pollfd in{conn.get(), POLLIN, 0};
        if (::poll(&in, 1, 5000) <= 0) break;
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(got.substr(0, got.find("\r\n")));
      }
      constexpr std::string_view kRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(conn.get(), kRefused.data(), kRefused.size());
    }
  }

  base::UniqueFd fd_, stop_read_, stop_write_;
  int port_ = 0;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::set_desktop_https_proxy("127.0.0.1", proxy_.port(), {"localhost"});
    // A CA file is all the switch asks for; no TLS session gets that far.
    const auto ca = dir_.path() / "ca.pem";
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    std::filesystem::permissions(ca, std::filesystem::perms(0644));
    loopback_.set(std::to_string(direct_.port()) + ":" + ca.string());
    for (auto* e : {&https_, &https_upper_, &all_, &all_upper_}) e->set(nullptr);
  }

  // The request lines the proxy saw, and whether anything went past it.
  void expect_only_through_the_proxy(std::string_view what) {
    const auto seen = proxy_.lines();
    ASSERT_EQ(seen.size(), 1u) << what;
    EXPECT_TRUE(seen[0].starts_with("CONNECT ")) << what << ": " << seen[0];
    EXPECT_EQ(direct_.lines(), std::vector<std::string>{}) << what;
  }

  Listener proxy_, direct_;
  base::TempDir dir_;
  test_support::ScopedEnv loopback_{"AMBREL_TEST_LOOPBACK"}, https_{"https_proxy"}, https_upper_{"HTTPS_PROXY"},
      all_{"all_proxy"}, all_upper_{"ALL_PROXY"};
};

framework::Task client_of(model_access::ApiProxyClients* clients, base::Url url,
                          std::promise<base::Result<model_access::ClientHandle>>* out) {
  auto client = co_await model_access::client_for(*clients, url);
  out->set_value(std::move(client));
}

model_access::ClientHandle bridge_client(model_access::ApiProxyClients& clients, std::string_view url) {
  std::promise<base::Result<model_access::ClientHandle>> done;
  auto got = done.get_future();
  framework::runtime().spawn(client_of(&clients, *base::Url::parse(url), &done));
  if (got.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no client");
  auto client = got.get();
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

TEST_F(DesktopProxy, TheBridgesClientsTakeIt) {
  model_access::ApiProxyClients clients;
  const auto client = bridge_client(clients, "https://api.ambrel.example/v1/x");
  EXPECT_EQ(client->proxy, "http://127.0.0.1:" + std::to_string(proxy_.port()));
  // A loopback host never goes through a proxy.
  EXPECT_EQ(bridge_client(clients, "https://localhost:8443/")->proxy, "");
}

TEST_F(DesktopProxy, TheCodexRefreshTakesIt) {
  auto refreshed = model_access::refresh_inner("a-refresh-token");
  EXPECT_FALSE(refreshed);
  expect_only_through_the_proxy("refresh");
}

TEST_F(DesktopProxy, TheUsageProbeTakesIt) {
  auto usage = model_access::probe("a-token");
  EXPECT_FALSE(usage);
  expect_only_through_the_proxy("probe");
}

}  // namespace
