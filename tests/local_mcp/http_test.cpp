// The streamable HTTP transport against a scripted loopback server, the address admission, and
// the private-address predicate.
#include "local_mcp/internal/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/temp_home.h"
#include "base/thread_group.h"
#include "framework/plugins/http_client.h"
#include "support/local_mcp/lifecycle_fixture.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/tools.h"
#include "support/line_child.h"
#include "support/wait_until.h"
#include "web_fetch/web_fetch.h"

namespace local_mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sent as the default Authorization header by open(), and compared whole against what the server
// recorded. The test on /echotoken relies on this value being masked wherever the session reports
// an error.
constexpr std::string_view kToken = "Bearer geheim-123";

// The scripted server, recording every request it gets.
class ScriptedServer {
 public:
  // Starts the Python server as a child process and takes its port from the first line it prints:
  // "PORT 40123" loses its first five characters and gives 40123. With any other line port_ stays
  // 0, which is why tests check that the port is above 0 before using it.
  explicit ScriptedServer(const std::filesystem::path& record)
      : record_(record), child_({"/usr/bin/python3", AMBREL_MCP_HTTP_TEST_SERVER, "--record", record.string()}) {
    if (child_.line().starts_with("PORT ")) port_ = std::stoi(child_.line().substr(5));
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Reads the record file afresh on each call, so the result is a snapshot of the requests
  // recorded so far. Each line must hold one JSON object. A file that does not exist yet gives an
  // empty vector, which tests use as proof that nothing was sent.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  std::filesystem::path record_;
  test_support::LineChild child_;
  int port_ = 0;
};

// The record keeps headers as an array of [name, value] pairs, which preserves order and
// duplicates. The name is compared without regard to case and the first match wins; a missing
// header gives nullopt, so it can be told apart from an empty one.
std::optional<std::string> header(const json& request, std::string_view name) {
  for (const auto& pair : request["headers"])
    if (base::ascii_iequals(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  return std::nullopt;
}

// The asked protocol version differs from the 2025-03-26 the server answers with, so tests can
// tell a negotiated version from a requested one. The first test pins the byte length of a body
// built from this, so a change here also changes that Content-Length.
json initialize_params() {
  return json{{"protocolVersion", "2025-06-18"},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "ambrel"}, {"version", "1"}}}};
}

class HttpSessionTest : public ::testing::Test {
 protected:
  HttpSessionTest() : server_(dir_.path() / "record") {}
  // Work on threads_ may still call the sink, which writes to lines_. Since lines_ is declared
  // last it is destroyed first, so the wait has to happen here, before the members go.
  ~HttpSessionTest() override { (void)threads_.wait_idle(10s); }

  // A failed connect is reported here and returned as null, so callers must still use ASSERT_TRUE
  // on the result before they dereference it. Connecting sends no request by itself; the first one
  // comes from request() or notify().
  std::shared_ptr<HttpSession> open(std::string_view path,
                                    files::Pairs headers = {{"Authorization", std::string(kToken)}}) {
    auto session = HttpSession::connect(server_.url(path), headers, false, changed_, sink(), threads_);
    EXPECT_TRUE(session) << session.error();
    return session ? *session : nullptr;
  }
  // The returned function captures this, so it must not be called after the fixture is gone. Lines
  // are appended under the lock because sessions may log from another thread than the test's.
  HttpSession::LineSink sink() {
    return [this](const std::string& line) { lines_.with_lock([&](auto& all) { all.push_back(line); }); };
  }
  std::vector<std::string> lines() {
    return lines_.with_lock([](auto& all) { return all; });
  }
  // Leaves out the DELETE that ends a session, so counts made on this cover messages only.
  std::vector<json> posts() const {
    std::vector<json> out;
    for (auto& r : server_.requests())
      if (r["method"] == "POST") out.push_back(r);
    return out;
  }

  // Declared before server_, because the record path handed to the server lies inside it; it is
  // also destroyed last, after the child that writes there.
  base::TempDir dir_;
  ScriptedServer server_;
  base::ThreadGroup threads_;
  // Shared with each session opened by the fixture. A session sets it when a notice arrives on the
  // event stream, and the test clears it by hand between steps.
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(false);
  base::Guarded<std::vector<std::string>> lines_;
};

TEST_F(HttpSessionTest, InitializeCarriesItsHeadersAndLaterPostsTheSession) {
  ASSERT_GT(server_.port(), 0);
  auto session = open("/mcp");
  ASSERT_TRUE(session);
  auto init = session->request(1, "initialize", initialize_params(), 10s);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)["protocolVersion"], "2025-03-26");
  ASSERT_TRUE(session->notify("notifications/initialized", json::object()));
  auto listed = session->request(2, "tools/list", json::object(), 10s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["tools"][0]["name"], "echo");

  const auto sent = server_.requests();
  // Three requests so far: initialize, the notification and tools/list. The notification counts
  // because it is a POST of its own.
  ASSERT_EQ(sent.size(), 3u);
  const json& first = sent[0];
  EXPECT_EQ(first["line"], "POST /mcp HTTP/1.1");
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // A JSON array compares in order, so this pins the sequence and spelling of the headers as well
  // as their values. Neither session header may appear here, as the server has not given out a
  // session yet.
  const json expected_headers = json::array({
      {"Host", host},
      {"Accept-Encoding", "deflate, gzip, br, zstd"},
      {"User-Agent", "Ambrel-Desktop/0.1.3"},
      {"Authorization", kToken},
      {"Accept", "application/json, text/event-stream"},
      {"Content-Type", "application/json"},
      {"Content-Length", "151"},
  });
  EXPECT_EQ(first["headers"], expected_headers) << first["headers"].dump();
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted. This text
  // is 151 bytes long, matching the Content-Length above.
  EXPECT_EQ(
      first["body"],
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"ambrel","version":"1"},"protocolVersion":"2025-06-18"}})");
  // From the second request on, both the session id and the version the server chose must be
  // repeated, here 2025-03-26 and not the 2025-06-18 that was asked for.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(header(sent[i], "mcp-session-id"), "sitzung-1") << i;
    EXPECT_EQ(header(sent[i], "mcp-protocol-version"), "2025-03-26") << i;
    EXPECT_EQ(header(sent[i], "Authorization"), kToken) << i;
  }
  // A notification has no id, since no answer to it is expected.
  EXPECT_EQ(sent[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");

  session->close();
  // Closing twice must still send a single DELETE; the record grows from three requests to exactly
  // four.
  session->close();
  // The DELETE goes out on threads_, so the record is complete only once the group is idle.
  ASSERT_TRUE(threads_.wait_idle(10s));
  const auto after = server_.requests();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["method"], "DELETE");
  EXPECT_EQ(header(after[3], "mcp-session-id"), "sitzung-1");
  EXPECT_EQ(header(after[3], "mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(header(after[3], "Authorization"), kToken);
}

// No request was made, so the server never handed out a session id and there is nothing to delete.
// The wait before the check matters: without it a DELETE that was merely late would look like one
// that was not sent.
TEST_F(HttpSessionTest, CloseWithoutASessionSendsNothing) {
  auto session = open("/accepted");
  ASSERT_TRUE(session);
  session->close();
  ASSERT_TRUE(threads_.wait_idle(10s));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpSessionTest, AnEventStreamAnswersPingsTakesNoticesAndFindsTheAnswer) {
  auto session = open("/sse");
  ASSERT_TRUE(session);
  auto init = session->request(1, "initialize", initialize_params(), 10s);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)["protocolVersion"], "2025-03-26");
  EXPECT_TRUE(changed_->load());
  // Cleared so that the later check proves a second notice arrived during tools/call, and does not
  // just see the flag left from initialize.
  changed_->store(false);

  auto called = session->request(2, "tools/call", json{{"name", "echo"}, {"arguments", {{"message", "hallo"}}}}, 10s);
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ((*called)["content"][0]["text"], "Echo: hallo");
  EXPECT_TRUE(changed_->load());

  // Each ping came back in a POST of its own, in the session.
  std::vector<json> pongs;
  // The server's pings carry the string id "p-1", while the session's own requests use numbers.
  // Bodies without an id, such as notifications, fall back to null and do not match either.
  for (const auto& post : posts())
    if (json::parse(post["body"].get<std::string>()).value("id", json()) == "p-1") pongs.push_back(post);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0]["body"], R"({"id":"p-1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(header(pongs[1], "mcp-session-id"), "sitzung-1");
}

TEST_F(HttpSessionTest, InABatchTheLastAnswerCountsAndAnErrorBesideAResultWins) {
  auto batch = open("/batch");
  ASSERT_TRUE(batch);
  auto listed = batch->request(4, "tools/list", json::object(), 10s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["tools"][0]["name"], "echo");

  // Here one answer holds both a result and an error. The request must fail with the error's own
  // message as its text, with no prefix added.
  auto beside = open("/beside");
  ASSERT_TRUE(beside);
  auto failed = beside->request(5, "tools/list", json::object(), 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "kaputt");
}

// Maps each scripted path to the exact text a user sees. /accepted answers 202 without a content
// type, hence the empty brackets, whereas /html shows that the type is quoted with its parameters.
// Oversized plain JSON and oversized event streams have different texts, as do a JSON answer
// without a matching reply and a stream that ends without one.
TEST_F(HttpSessionTest, EachFailureHasItsText) {
  struct Case {
    std::string_view path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/redirect", "Der MCP-Server leitet weiter (http://example.invalid/neu). Trage die Zieladresse direkt ein."},
      {"/accepted", "Der MCP-Server antwortet mit einem unerwarteten Inhaltstyp ()."},
      {"/html", "Der MCP-Server antwortet mit einem unerwarteten Inhaltstyp (text/html; charset=utf-8)."},
      {"/missing", "Der MCP-Server antwortet mit HTTP 404. nicht hier"},
      {"/bigjson", "Die Antwort des MCP-Servers ist zu groß."},
      {"/bigstream", "Der Datenstrom des MCP-Servers ist zu groß."},
      {"/deepopen", "Der MCP-Server hat kein gültiges JSON geantwortet."},
      {"/deep200", "Der MCP-Server hat kein gültiges JSON geantwortet."},
      {"/nope", "Der MCP-Server hat kein gültiges JSON geantwortet."},
      {"/otherid", "Der MCP-Server hat ohne Antwort auf die Anfrage geantwortet."},
      {"/streamends", "Der MCP-Server hat den Datenstrom ohne Antwort beendet."},
  };
  // Every case opens its own session, so a failure that ends one cannot influence the next.
  for (const auto& c : cases) {
    auto session = open(c.path);
    ASSERT_TRUE(session);
    auto got = session->request(3, "tools/list", json::object(), 30s);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.message) << c.path;
  }
  // A notification's answer is read to its end and not judged.
  auto session = open("/bigjson");
  // The same path made a request fail with the "zu groß" text above, yet a notification to it
  // succeeds.
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->notify("notifications/initialized", json::object()));
  // Nothing followed the redirect.
  for (const auto& r : server_.requests()) EXPECT_NE(r["path"], "/neu");
  // The error text returned to the caller also goes to the log sink, word for word.
  const auto logged = lines();
  EXPECT_TRUE(std::ranges::find(logged, "Der MCP-Server antwortet mit HTTP 404. nicht hier") != logged.end());
}

// Connecting succeeds because it does not contact the server; the failure appears at the first
// request. The test needs port 1 on loopback to have no listener. The message names the host
// without its port.
TEST_F(HttpSessionTest, AServerNotListeningIsNotReachable) {
  auto session = HttpSession::connect("http://127.0.0.1:1/mcp", {}, false, changed_, sink(), threads_);
  ASSERT_TRUE(session) << session.error();
  auto got = (*session)->request(1, "initialize", initialize_params(), 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Der MCP-Server unter 127.0.0.1 ist nicht erreichbar.");
}

// The deadline passes on the program's clock while the stream waits; the next line ends it.
TEST_F(HttpSessionTest, ATimedOutStreamIsCancelledAtTheServer) {
  // Declared before reset, so it is destroyed after the global clock pointer has been set back.
  // The future and the session are declared later still and are gone before either.
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  struct Reset {
    ~Reset() { base::set_clock_for_testing(nullptr); }
  } reset;
  auto session = open("/slow");
  ASSERT_TRUE(session);
  // request() blocks until the stream moves, so it runs on its own thread while the test drives
  // the clock and the server.
  auto pending = std::async(std::launch::async, [&] { return session->request(9, "tools/call", json::object(), 5s); });
  // The clock may only jump once the request is under way; moved earlier, the deadline could be
  // counted from the later time and would not pass.
  ASSERT_TRUE(test_support::wait_until([&] { return !server_.requests().empty(); }));
  // Six seconds is past the five second limit, but the waiting read does not notice by itself. The
  // POST to /release makes the server send the next line, and that wakes the read.
  clock.advance(6s);
  framework::net::Request release;
  release.method = "POST";
  release.url = server_.url("/release");
  ASSERT_TRUE(framework::net::fetch_blocking(release));
  auto got = pending.get();
  ASSERT_FALSE(got);
  // The text names the limit that was given, 5 s, and not the 6 s that went by.
  EXPECT_EQ(got.error(), "Der MCP-Server hat nicht innerhalb von 5 s geantwortet.");
  std::vector<std::string> bodies;
  for (const auto& post : posts())
    if (post["path"] == "/slow") bodies.push_back(post["body"]);
  // The path filter drops the /release POST, leaving the call and its cancellation. The
  // cancellation is a notification, so it has no id of its own and names the abandoned request 9
  // in requestId.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1],
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":9}})");
}

// A 401 does three things at once: the caller gets the sign-in text, the session remembers that
// sign-in is needed, and the connection counts as closed. The log gets a short line of its own
// instead of the caller's text.
TEST_F(HttpSessionTest, SignInIsDemandedAndTheConnectionEnds) {
  auto session = open("/auth");
  ASSERT_TRUE(session);
  auto connection = Connection::over_http(session);
  auto got = connection->request("initialize", initialize_params(), 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), sign_in_text());
  EXPECT_TRUE(session->auth_required());
  EXPECT_TRUE(connection->closed());
  EXPECT_EQ(lines(), std::vector<std::string>{"HTTP 401: Anmeldung verlangt"});
}

// The server repeats the token in the body of its 500 answer, and body text is quoted in errors.
// It must be replaced by *** in both the returned error and the log line, as either may be shown
// or kept.
TEST_F(HttpSessionTest, AnEchoedTokenShowsInNoMessageAndNoLog) {
  auto session = open("/echotoken");
  ASSERT_TRUE(session);
  auto got = session->request(1, "initialize", initialize_params(), 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Der MCP-Server antwortet mit HTTP 500. Token war: ***");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "Der MCP-Server antwortet mit HTTP 500. Token war: ***");
}

// Without a session, a 404 is an ordinary HTTP error, as /missing shows. After a successful
// initialize it means the session has expired, which closes the connection but must not set
// auth_required, so the two endings stay distinguishable.
TEST_F(HttpSessionTest, A404InASessionIsItsEnd) {
  auto session = open("/expire");
  ASSERT_TRUE(session);
  auto connection = Connection::over_http(session);
  ASSERT_TRUE(connection->request("initialize", initialize_params(), 10s));
  auto got = connection->request("tools/call", json{{"name", "echo"}}, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Die Sitzung beim MCP-Server ist abgelaufen.");
  EXPECT_TRUE(connection->closed());
  EXPECT_FALSE(session->auth_required());
  EXPECT_EQ(lines(), std::vector<std::string>{"HTTP 404: Sitzung abgelaufen"});
}

TEST_F(HttpSessionTest, HeadersAreCheckedBeforeAnyRequest) {
  files::Pairs many;
  // One more than the limit of 32. The names differ, because equal names would replace each other
  // and might not reach the limit.
  for (int i = 0; i < 33; ++i) many.emplace_back("X-H" + std::to_string(i), "v");
  struct Case {
    files::Pairs headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {many, "Höchstens 32 Header sind erlaubt."},
      {{{"X Bad", "v"}}, "„X Bad“ ist kein erlaubter Header-Name."},
      {{{"X-Ok", "a\x01"}}, "Der Wert des Headers „X-Ok“ ist ungültig."},
  };
  for (const auto& c : cases) {
    auto session = HttpSession::connect(server_.url("/mcp"), c.headers, false, changed_, sink(), threads_);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.message);
  }
  // A later name of another case replaces the earlier one.
  auto session = open("/mcp", {{"X-Key", "eins"}, {"x-key", "zwei"}});
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->request(1, "initialize", initialize_params(), 10s));
  const auto sent = server_.requests();
  // The three rejected attempts used the same server, so a single recorded request also proves
  // that they sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& pair : sent[0]["headers"])
    if (base::ascii_iequals(pair[0].get<std::string>(), "x-key")) keys.push_back(pair[1]);
  EXPECT_EQ(keys, std::vector<std::string>{"zwei"});
}

// Checks which addresses connect() admits, without needing a listener at any of them. With
// private_only, every address must be private, even over https. Without it, https is open to all,
// while plain http still needs a local or private address. Schemes other than these two are
// refused even for localhost.
TEST(HttpAdmission, OnlyAdmittedAddressesGetASession) {
  base::ThreadGroup threads;
  auto changed = std::make_shared<std::atomic<bool>>(false);
  const std::string private_text =
      "Deine Organisation unterliegt der beruflichen Schweigepflicht (§ 203 StGB). Server über eine Adresse sind "
      "deshalb nur auf diesem Gerät und in privaten Netzen erlaubt, und diese Adresse liegt nicht dort.";
  const std::string plain_text =
      "Über http:// ohne Verschlüsselung verbindet die App nur Server auf diesem Gerät und im lokalen Netz. "
      "Verwende https:// für diese Adresse.";
  struct Case {
    std::string url;
    bool private_only;
    std::string message;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"http://8.8.8.8/mcp", true, private_text},
      {"https://8.8.8.8/mcp", true, private_text},
      {"http://0.0.0.0:9/mcp", true, private_text},
      {"http://[::ffff:8.8.8.8]/mcp", true, private_text},
      {"http://169.254.169.254/mcp", true, private_text},
      {"http://nicht-da.invalid/mcp", true, "Die Adresse nicht-da.invalid lässt sich nicht auflösen."},
      {"http://10.1.2.3:8080/mcp", true, ""},
      {"https://192.168.1.5/mcp", true, ""},
      {"http://localhost:9/mcp", true, ""},
      {"http://[fd00::5]/mcp", true, ""},
      {"http://8.8.8.8/mcp", false, plain_text},
      {"http://nicht-da.invalid/mcp", false, plain_text},
      {"http://0.0.0.0:9/mcp", false, plain_text},
      {"https://8.8.8.8/mcp", false, ""},
      {"https://nicht-da.invalid/mcp", false, ""},
      {"http://172.16.0.1/mcp", false, ""},
      {"http://localhost:9/mcp", false, ""},
      {"ftp://localhost/mcp", false, "Nur Adressen mit http:// oder https:// werden unterstützt."},
  };
  for (const auto& c : cases) {
    auto session = HttpSession::connect(c.url, {}, c.private_only, changed, {}, threads);
    if (c.message.empty()) {
      EXPECT_TRUE(session) << c.url << ": " << session.error();
    } else {
      ASSERT_FALSE(session) << c.url;
      EXPECT_EQ(session.error(), c.message) << c.url;
    }
  }
}

// A pinned name reaches the pinned address even when the name resolves nowhere.
TEST(HttpPinning, ARequestGoesToItsResolveEntry) {
  base::TempDir dir;
  ScriptedServer server(dir.path() / "record");
  ASSERT_GT(server.port(), 0);
  framework::net::Request request;
  request.method = "POST";
  request.url = "http://gepinnt.invalid:" + std::to_string(server.port()) + "/accepted";
  request.proxy = "";
  request.resolve_to = "127.0.0.1";
  auto got = framework::net::fetch_blocking(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->head.status, 202);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(header(server.requests()[0], "Host"), "gepinnt.invalid:" + std::to_string(server.port()));
}

TEST(PrivateAddress, RangesAndExclusions) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"127.0.0.1", true},
      {"127.8.9.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"169.254.1.1", true},
      {"169.254.169.254", false},
      {"169.254.169.253", false},
      {"169.254.170.2", false},
      {"100.100.100.200", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"198.18.0.1", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fd00:ec2::254", false},
      {"fd20:ce::254", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:169.254.169.254", false},
      {"::10.1.2.3", false},
      {"64:ff9b::a01:203", false},
      {"2002:a01:203::", false},
      {"::2", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    // inet_pton returns 1 only when the text fits the family, so an IPv6 text falls through to the
    // second attempt. It fills in the address alone, so the family has to be set by hand before
    // the predicate can read the storage.
    if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1) << c.address;
      storage.ss_family = AF_INET6;
    }
    EXPECT_EQ(web_fetch::is_private_address(reinterpret_cast<const sockaddr&>(storage)), c.is_private) << c.address;
  }
  // A family other than IPv4 and IPv6 is not private, so a caller that admits private addresses
  // only will refuse it.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(web_fetch::is_private_address(other));
}

// An expired session through a tool call: the server is started again, once.
class HttpCall : public test::LifecycleFixture {
 protected:
  // The fixture base is built first, so home_ and state_ are ready when the record path and the
  // permission are set here.
  HttpCall() : server_(home_.root() / "record") { state_->allowed = true; }
  ScriptedServer server_;
};

TEST_F(HttpCall, AnExpiredSessionStartsOneNewSessionAndRepeatsTheCallOnce) {
  ASSERT_GT(server_.port(), 0);
  ServerConfig config;
  config.id = "h1";
  config.name = "wh";
  config.url = server_.url("/expire");
  // The tool is looked up through the listing helper and dereferenced directly, so the listing
  // must be one it accepts. Its name and the server's name together form the mcp__wh__echo used in
  // the call.
  config.cached_tools.push_back(*tool_from_listing("wh", json{{"name", "echo"}}));
  store({config});
  // Over HTTP the call is answered on the calling thread.
  std::promise<CallOutcome> outcome;
  auto pending = outcome.get_future();
  // Without a thread of its own the call would block the test here, and nobody would move the fake
  // clock. The promise is declared before this future and so outlives the thread that fulfils it.
  auto caller = std::async(std::launch::async, [&] {
    call_async(app_, *state_, "mcp__wh__echo", json{{"message", "hallo"}}, std::nullopt,
               [&outcome](CallOutcome out) { outcome.set_value(std::move(out)); });
  });
  while (pending.wait_for(2ms) != std::future_status::ready) clock_.advance(100ms);
  const CallOutcome out = pending.get();
  EXPECT_FALSE(out.is_error) << out.content.dump();
  EXPECT_EQ(out.content, json::array({json{{"type", "text"}, {"text", "Echo: hallo"}}}));
  std::vector<std::string> methods;
  for (const auto& r : server_.requests()) {
    if (r["method"] != "POST") continue;
    const auto body = json::parse(r["body"].get<std::string>());
    // Condenses each POST to method@session, with "-" where no session header was sent. The DELETE
    // requests are skipped above, so the list holds the messages alone.
    methods.push_back(body.value("method", "") + "@" + header(r, "mcp-session-id").value_or("-"));
  }
  // The call in session "alt" fails as expired, so the whole start is run again: initialize
  // without a session, then the rest in "neu". Comparing the full list also proves that the call
  // was repeated exactly once.
  const std::vector<std::string> expected = {
      "initialize@-", "notifications/initialized@alt", "tools/list@alt", "tools/call@alt",
      "initialize@-", "notifications/initialized@neu", "tools/list@neu", "tools/call@neu",
  };
  EXPECT_EQ(methods, expected);
}

}  // namespace
}  // namespace local_mcp
