// The loopback endpoint for large raw answers, asked by a real HTTP client: once, only with our
// page's Origin, only on 127.0.0.1, and gone after its lifetime.
#include "framework/gtk/internal/raw_answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "framework/plugins/http_client.h"

namespace {

using framework::gtk::RawAnswers;

// The one origin the endpoints below are started with.
constexpr char kOrigin[] = "ambrel://localhost";

struct Got {
  long status = 0;
  std::vector<std::uint8_t> body;
  framework::net::Headers headers;
  // HTTP header names ignore case, so the lookup does too. The first match wins, and a missing
  // header gives an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

// Blocks until the response is in. A refusal such as 403 is an ordinary result with a status; a
// failed transfer trips the EXPECT and returns status 0. An origin of nullopt sends no Origin
// header at all, which is not the same as sending the text "null".
Got ask(const std::string& url, std::optional<std::string> origin, std::string method = "GET") {
  framework::net::Request req;
  req.url = url;
  req.method = std::move(method);
  if (origin) req.headers.emplace_back("Origin", *origin);
  auto r = framework::net::fetch_blocking(std::move(req));
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  return {r->head.status, std::move(r->body), std::move(r->head.headers)};
}

std::vector<std::uint8_t> some_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes; the shift adds one more for each 2048-byte block, so
  // misplaced blocks are noticed. Byte 0 is 0, while byte 2048 is 14336 + 1, which is 1 after the
  // cut to eight bits.
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7 + (i >> 11));
  return v;
}

TEST(RawAnswers, ServedOnceAndOnlyToOurOrigin) {
  auto endpoint = RawAnswers::start({kOrigin});
  ASSERT_TRUE(endpoint) << endpoint.error();
  const auto bytes = some_bytes(3 << 20);
  const std::string url = (*endpoint)->offer(bytes);
  const std::string prefix = "http://127.0.0.1:" + std::to_string((*endpoint)->port()) + "/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);  // 128 random bits
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // Equal bytes must still get different URLs.
  EXPECT_NE((*endpoint)->offer({1}), (*endpoint)->offer({1}));

  struct Refusal {
    std::optional<std::string> origin;
    std::string method;
    long status;
  };
  // An origin that merely begins with the right one is refused, so the whole value has to match.
  // Browsers send "null" for an opaque origin, and that is refused too. The POST has the right
  // origin and fails on its method alone.
  for (const Refusal& r :
       {Refusal{std::nullopt, "GET", 403}, Refusal{"http://127.0.0.1:8080", "GET", 403},
        Refusal{"ambrel://localhost.evil", "GET", 403}, Refusal{"null", "GET", 403}, Refusal{kOrigin, "POST", 405}}) {
    EXPECT_EQ(ask(url, r.origin, r.method).status, r.status) << r.origin.value_or("(none)") << " " << r.method;
  }
  // The refusals did not use it up.
  Got got = ask(url, kOrigin);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(ask(url, kOrigin).status, 404);
  // A well-formed token that was not offered gets the same 404 as one already used.
  EXPECT_EQ(ask(prefix + std::string(32, '0'), kOrigin).status, 404);
  EXPECT_EQ((*endpoint)->waiting(), 2u);  // the two small offers above
}

// An answer offered in pieces: each piece once, in any order, with its own bytes; the whole is
// no longer served once a piece was; the offer goes with its last piece.
TEST(RawAnswers, PiecesAreServedOnceEach) {
  auto endpoint = RawAnswers::start({kOrigin});
  ASSERT_TRUE(endpoint) << endpoint.error();
  const std::size_t size = (3 << 20) + 3;  // the last piece is the short one
  const auto bytes = some_bytes(size);
  const std::string url = (*endpoint)->offer(bytes, 4);
  // Division rounded up, which has to agree with the endpoint's own split: 3145731 bytes in 4
  // pieces give a step of 786433.
  const std::size_t step = (size + 3) / 4;
  // The end is capped at the size: piece 3 would end at 3145732, one past the data, so it has
  // 786432 bytes.
  const auto piece = [&](std::size_t i) {
    return std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(i * step),
                                     bytes.begin() + std::ptrdiff_t(std::min(size, (i + 1) * step)));
  };
  // Pieces are numbered 0 to 3, so 4 is the first past the end. The others are not plain decimal
  // numbers, except the last, which does not fit in 64 bits.
  for (const char* bad : {"/4", "/", "/x", "/-1", "/01x", "/99999999999999999999"})
    EXPECT_EQ(ask(url + bad, kOrigin).status, 404) << bad;
  // A refused request leaves the piece in place: it is fetched first in the loop below.
  EXPECT_EQ(ask(url + "/2", std::nullopt).status, 403);
  // Piece 1 is held back, so the offer is still waiting when the whole is asked for and refused.
  for (std::size_t i : {2u, 0u, 3u}) {
    Got got = ask(url + "/" + std::to_string(i), kOrigin);
    EXPECT_EQ(got.status, 200) << i;
    EXPECT_EQ(got.body, piece(i)) << i;
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(ask(url + "/" + std::to_string(i), kOrigin).status, 404) << i;
  }
  EXPECT_EQ(ask(url, kOrigin).status, 404);
  EXPECT_EQ((*endpoint)->waiting(), 1u);
  Got last = ask(url + "/1", kOrigin);
  EXPECT_EQ(last.body, piece(1));
  EXPECT_EQ((*endpoint)->waiting(), 0u);
  // Offered in pieces, it may still be taken whole, once.
  const std::string whole = (*endpoint)->offer(bytes, 4);
  EXPECT_EQ(ask(whole, kOrigin).body, bytes);
  // Taking the whole uses up the pieces as well.
  EXPECT_EQ(ask(whole + "/0", kOrigin).status, 404);
  EXPECT_EQ((*endpoint)->waiting(), 0u);
}

TEST(RawAnswers, AnUnfetchedAnswerGoesAfterItsLifetime) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  auto endpoint = RawAnswers::start({kOrigin, std::chrono::seconds(30)});
  ASSERT_TRUE(endpoint) << endpoint.error();
  const std::string url = (*endpoint)->offer(some_bytes(1000));
  const std::string fetched = (*endpoint)->offer(some_bytes(10));
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ((*endpoint)->waiting(), 2u);
  EXPECT_EQ(ask(fetched, kOrigin).status, 200);
  EXPECT_EQ((*endpoint)->waiting(), 1u);
  // Now exactly 30 seconds have passed: the answer is gone at its limit, not just after it.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ((*endpoint)->waiting(), 0u) << "the unfetched answer outlived its lifetime";
  EXPECT_EQ(ask(url, kOrigin).status, 404);
  // Destroys the endpoint while the fake clock is still installed; left to the end of the scope,
  // it would outlast the switch back.
  endpoint->reset();
  base::set_clock_for_testing(nullptr);
}

TEST(RawAnswers, ListensOn127001Only) {
  auto endpoint = RawAnswers::start({kOrigin});
  ASSERT_TRUE(endpoint) << endpoint.error();
  const auto connects = [&](const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*endpoint)->port());
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
}

}  // namespace
