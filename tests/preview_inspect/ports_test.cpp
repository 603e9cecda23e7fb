/*
 * Ports recorded with record_tainted_port go into a process-wide list, which the bind helpers
 * consult so that a new listener does not land on one of them. Once init_tainted_ports has named a
 * data folder, the list is also merged with and saved to preview-network-ports.json there, so it
 * survives a restart. Because the list outlives a single test, the fixture resets it around each
 * test that records ports. The remaining tests pass plain values to the loopback and host checks
 * and to the helpers that find and remove the __zorv_nav query pair, and need no fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "base/net_address.h"
#include "base/temp_home.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/internal/ports.h"

namespace preview_inspect {
namespace {

class TaintedPorts : public ::testing::Test {
 protected:
  void SetUp() override { internal::reset_tainted_ports(); }
  void TearDown() override { internal::reset_tainted_ports(); }
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// bind_avoiding_tainted calls the offer again after a tainted port and gives up after sixteen.
// Both ends are checked: sixteen tainted offers are an error, and a free port on the sixteenth
// offer still succeeds.
TEST_F(TaintedPorts, SixteenTaintedOffersFailAndCloseEveryHeldListener) {
  std::vector<int> offered;
  std::uint16_t next = 40000;
  // The socket is real, so its descriptor can be probed later, but it is never bound: the port is
  // just a number counting up from 40000. The raw descriptor is noted before ownership moves into
  // the listener.
  const auto offer = [&]() -> std::expected<BoundListener, base::IoError> {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    offered.push_back(fd.get());
    return BoundListener{std::move(fd), next++};
  };
  for (std::uint16_t port = 40000; port < 40016; ++port) record_tainted_port(port);
  auto bound = internal::bind_avoiding_tainted(offer);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "no port free of an earlier network preview");
  ASSERT_EQ(offered.size(), 16u);
  // fcntl gives -1 for a descriptor that is no longer open. The check has to come before anything
  // else opens one, since the system hands out freed numbers again.
  for (int fd : offered) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "left open: " << fd;

  // One free port after fifteen tainted ones is taken.
  internal::reset_tainted_ports();
  for (std::uint16_t port = 40000; port < 40015; ++port) record_tainted_port(port);
  next = 40000;
  offered.clear();
  bound = internal::bind_avoiding_tainted(offer);
  ASSERT_TRUE(bound);
  // Offers 40000 to 40014 are tainted, so the sixteenth, 40015, is the one returned.
  EXPECT_EQ(bound->port, 40015);
  EXPECT_EQ(bound->socket.get(), offered.back());
  // The last descriptor is left out because `bound` still owns it. Writing i + 1 < size also keeps
  // an empty list from wrapping around, which size - 1 would do.
  for (std::size_t i = 0; i + 1 < offered.size(); ++i) EXPECT_EQ(::fcntl(offered[i], F_GETFD), -1);
}

TEST_F(TaintedPorts, RealBindAvoidsATaintedPort) {
  auto first = bind_untainted();
  ASSERT_TRUE(first);
  record_tainted_port(first->port);
  // The tainted port is held by `first`; even so the result is never it.
  auto second = bind_untainted();
  ASSERT_TRUE(second);
  EXPECT_NE(second->port, first->port);
  EXPECT_FALSE(is_tainted_port(second->port));
}

// One more port than the list holds: recording 4097 pushes out port 1, the oldest, so the list
// runs from 2 to 4097, oldest first.
TEST_F(TaintedPorts, KeepsTheNewest4096) {
  for (unsigned port = 1; port <= 4097; ++port) record_tainted_port(static_cast<std::uint16_t>(port));
  const auto ports = tainted_ports();
  ASSERT_EQ(ports.size(), 4096u);
  EXPECT_EQ(ports.front(), 2);
  EXPECT_EQ(ports.back(), 4097);
}

// A repeated port keeps its last place, so 5000,6000,5000 reads as 6000,5000. Numbers outside 0 to
// 65535, fractions, strings and text that is no JSON list give an empty result, not an error.
TEST_F(TaintedPorts, ReadsTheFileTable) {
  const std::vector<std::pair<std::string, std::vector<std::uint16_t>>> cases = {
      {"[5000,6000,5000]", {6000, 5000}},
      {"[0,65535]", {0, 65535}},
      {"[65536]", {}},
      {"[-1]", {}},
      {"[1.5]", {}},
      {"[\"80\"]", {}},
      {"{}", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_tainted_ports(text), expected) << text;
}

TEST_F(TaintedPorts, LoadsMergesAndSavesPrivately) {
  base::TempDir dir;
  { std::ofstream(dir.path() / "preview-network-ports.json") << "[5000,6000,5000]"; }
  record_tainted_port(7000);  // recorded before the set-up step ran
  init_tainted_ports(dir.path());
  // Ports from the file come first and those recorded earlier in memory follow, so the newest stay
  // at the end.
  EXPECT_EQ(tainted_ports(), (std::vector<std::uint16_t>{6000, 5000, 7000}));
  // Recording a known port moves it to the newest end and saves the file at once.
  record_tainted_port(6000);
  const auto file = dir.path() / "preview-network-ports.json";
  EXPECT_EQ(read_text(file), "[5000,7000,6000]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 lets the owner alone read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart reads the list back.
  internal::reset_tainted_ports();
  init_tainted_ports(dir.path());
  EXPECT_EQ(tainted_ports(), (std::vector<std::uint16_t>{5000, 7000, 6000}));
}

// An empty path means there is nowhere to save: the port is still remembered in memory.
TEST_F(TaintedPorts, WithoutADataFolderNothingIsWritten) {
  base::TempDir dir;
  init_tainted_ports({});
  record_tainted_port(5000);
  EXPECT_TRUE(is_tainted_port(5000));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The save happens in record_tainted_port, after the folder is set. The check reads the link's
// target, so a write that followed the link would show up as changed text.
TEST_F(TaintedPorts, ALinkPlantedAsTheFileIsNotWrittenThrough) {
  base::TempDir dir;
  const auto outside = dir.path() / "outside";
  { std::ofstream(outside) << "keep"; }
  std::filesystem::create_directory(dir.path() / "data");
  std::filesystem::create_symlink(outside, dir.path() / "data" / "preview-network-ports.json");
  init_tainted_ports(dir.path() / "data");
  record_tainted_port(5000);
  EXPECT_EQ(read_text(outside), "keep");
}

// Case, a final dot and subdomains of localhost are accepted, as are the whole 127 range and its
// IPv6-mapped form. Brackets belong to IPv6 literals, so [localhost] fails.
TEST(HostChecks, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "localhost.", "app.localhost", "127.0.0.1", "127.8.9.10", "[::1]",
                           "::1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(base::is_loopback_host(host)) << host;
  }
  for (const char* host :
       {"[localhost]", "", "128.0.0.1", "example.test", "localhost.example.test", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(base::is_loopback_host(host)) << host;
  }
}

TEST(HostChecks, AuthorityAndAdmission) {
  // `loose` and `strict` are the answers expected when the last argument of admits_host is false
  // and true.
  struct Case {
    const char* value;
    bool loose;
    bool strict;
  };
  const Case cases[] = {
      {"127.0.0.1:5173", true, true},
      {"localhost:5173", true, false},
      {"LOCALHOST:5173", true, false},
      {"[::1]:5173", true, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:5174", false, false},
      {"example.test:5173", false, false},
      {"::1:5173", true, false},
      {"[::1]", false, false},
      {"[::1]5173", false, false},
      {"127.0.0.1:+5173", true, false},
      {"127.0.0.1:-5173", false, false},
      {"127.0.0.1: 5173", false, false},
      {" 127.0.0.1:5173 ", true, true},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:105173", false, false},
      // Any loopback literal, but of the names only localhost as written: a name a resolver could
      // place elsewhere is what a rebound page would send.
      {"127.0.0.2:5173", true, false},
      {"[::ffff:127.0.0.1]:5173", true, false},
      {"localhost.:5173", false, false},
      {"app.localhost:5173", false, false},
      {"[localhost]:5173", false, false},
      {"10.0.0.1:5173", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits_host(c.value, 5173, false), c.loose) << c.value;
    EXPECT_EQ(admits_host(c.value, 5173, true), c.strict) << c.value;
  }
}

TEST(NavTokens, FindsAndStripsPieces) {
  // The first of several tokens wins. An empty value is still a token, while a longer name or a
  // name without an equals sign is none.
  EXPECT_EQ(nav_token_in_query("a=1&__zorv_nav=t1&__zorv_nav=t2"), "t1");
  EXPECT_EQ(nav_token_in_query("__zorv_nav="), "");
  EXPECT_EQ(nav_token_in_query("__zorv_navx=1"), std::nullopt);
  EXPECT_EQ(nav_token_in_query("__zorv_nav"), std::nullopt);

  using Stripped = std::pair<std::string, std::optional<std::string>>;
  // Each token piece is removed and the first value returned. The question mark goes only when no
  // piece is left: in /p?&__zorv_nav=t an empty piece remains before the ampersand, so the result
  // is /p? and not /p.
  EXPECT_EQ(strip_nav_token("/p?__zorv_nav=t"), (Stripped{"/p", "t"}));
  EXPECT_EQ(strip_nav_token("/p?a=1&__zorv_nav=t&b=2"), (Stripped{"/p?a=1&b=2", "t"}));
  EXPECT_EQ(strip_nav_token("/p?a=1"), (Stripped{"/p?a=1", std::nullopt}));
  EXPECT_EQ(strip_nav_token("/p?&__zorv_nav=t"), (Stripped{"/p?", "t"}));
  EXPECT_EQ(strip_nav_token("/p?a&&__zorv_nav=t"), (Stripped{"/p?a&", "t"}));
  EXPECT_EQ(strip_nav_token("/p?__zorv_nav=t&__zorv_nav=u"), (Stripped{"/p", "t"}));
  // Text after the # is not query, so a token there stays.
  EXPECT_EQ(strip_nav_token_from_url("http://h/p?__zorv_nav=t#f?__zorv_nav=x"), "http://h/p#f?__zorv_nav=x");
  EXPECT_EQ(strip_nav_token_from_url("/p"), "/p");
}

// A default state has no proxy to protect, so a request is admitted with or without a token.
TEST(NavTokens, EveryPortAdmitsWhileNoProxyRuns) {
  const InspectProxyState state;
  EXPECT_TRUE(state.nav_token_admits(5173, std::nullopt));
  EXPECT_TRUE(state.nav_token_admits(5173, "t"));
}

}  // namespace
}  // namespace preview_inspect
