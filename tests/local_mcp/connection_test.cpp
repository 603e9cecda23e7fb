/*
 * Runs a scripted MCP server as a child process and checks how a Connection pairs requests with
 * answers, how requests end on time-outs, failures and shutdown, and how odd output is survived.
 * Each request goes as one JSON line to the server's standard input; a reader on its standard
 * output hands the answer to the caller by id, and another passes on its error lines. The server
 * records what it reads. Tests look at that record after one more answered request, since the
 * answer proves that the earlier lines were read. HTTP connections and the line reader are tested
 * without this server.
 */
#include "local_mcp/internal/connection.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "local_mcp/internal/http.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/state.h"
#include "platform/process/spawn.h"
#include "support/files.h"
#include "support/process_end.h"
#include "support/shell.h"
#include "support/wait_until.h"

namespace local_mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What a request gets when the server ends before answering; waiting and asynchronous requests
// must give the same text.
constexpr std::string_view kEnded = "Der MCP-Server wurde beendet, bevor er geantwortet hat.";

// The scripted server, started as the launcher starts a server, with a connection and both readers.
class ServerFixture {
 public:
  explicit ServerFixture(std::vector<std::string> options) {
    platform::process::SpawnOptions spawn;
    spawn.program = "/usr/bin/python3";
    // The record switch is set for each server, so any test can check afterwards what really
    // arrived.
    spawn.args = {AMBREL_MCP_TEST_SERVER, "--record", record().string()};
    spawn.args.insert(spawn.args.end(), options.begin(), options.end());
    spawn.env = platform::process::Environment::inherit();
    spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = platform::process::Stdio::pipe();
    auto child = platform::process::spawn(std::move(spawn));
    if (!child) throw std::runtime_error(child.error().text());
    // The pid and the three pipe ends are taken out before the child is moved into the connection,
    // because the moved-from child can no longer be asked for them.
    pid_ = child->pid();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    connection_ = Connection::over_stdio(std::move(*child), std::move(in));
    // Without this reader no request would be answered: the answers come in here and are matched
    // to the requests waiting in the connection.
    if (!spawn_stdout_reader(state_, connection_, std::move(out), tools_changed_)) throw std::runtime_error("reader");
    if (!spawn_stderr_reader(state_, std::move(err), LineTarget{&state_, "srv", {}, std::nullopt}, stderr_ended_)) {
      throw std::runtime_error("reader");
    }
  }
  ~ServerFixture() {
    // The server is ended before the state that both readers were given is shut down.
    connection_->shutdown_now();
    state_.shutdown();
  }

  Connection& connection() { return *connection_; }
  std::atomic<bool>& tools_changed() { return *tools_changed_; }
  LocalMcpState& state() { return state_; }
  // Set once the stderr reader has passed on its last line.
  base::CancelFlag& stderr_ended() { return *stderr_ended_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path record() const { return dir_.path() / "received.jsonl"; }
  // The messages the server has read so far, parsed.
  std::vector<json> received() const {
    std::vector<json> messages;
    // A line that is no JSON throws here and fails the test, so each line this client wrote is
    // also checked for being valid.
    for (const auto& line : test_support::lines_of(test_support::read_file(record())))
      messages.push_back(json::parse(line));
    return messages;
  }
  // The server sends the parameters back as the result. Many tests use this as a barrier too: once
  // the answer is here, whatever was written before it has been read. The 60 s are far more than
  // it needs, so a time-out means that something is stuck.
  base::Result<json> echo(json params) { return connection_->request("test/echo", std::move(params), 60s); }

 private:
  // Members are destroyed in reverse order, so the directory with the record and then the state
  // outlive the connection declared below them.
  base::TempDir dir_;
  LocalMcpState state_;
  std::shared_ptr<std::atomic<bool>> tools_changed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::CancelFlag> stderr_ended_ = std::make_shared<base::CancelFlag>();
  std::shared_ptr<Connection> connection_;
  pid_t pid_ = -1;
};

TEST(ServerRequestReply, AnswersPingAndRootsAndRefusesTheRestWithTheIdAsSent) {
  struct Case {
    std::string method;
    // Kept as JSON because the id may be a number, a string or null, and the reply must return it
    // with the same type.
    json id;
    std::string reply;
  };
  // Method names are compared with their case, so "Ping" is refused like an unknown one. The code
  // -32601 is JSON-RPC's "method not found".
  const std::vector<Case> cases = {
      {"ping", 7, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"roots/list", "r1", R"({"id":"r1","jsonrpc":"2.0","result":{"roots":[]}})"},
      {"ping", nullptr, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"Ping", 4, R"({"error":{"code":-32601,"message":"Not supported by this client: Ping"},"id":4,"jsonrpc":"2.0"})"},
      {"sampling/createMessage", "s",
       R"({"error":{"code":-32601,"message":"Not supported by this client: sampling/createMessage"},"id":"s","jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_to_server_request(c.method, c.id).dump(), c.reply) << c.method;
}

TEST(Connection, AnswersTheServersOwnRequestsOnItsStandardInput) {
  ServerFixture server({"--server-request", "ping", "--server-request", "roots/list", "--server-request",
                        "sampling/createMessage", "--server-request", "Ping", "--server-request", "null-id"});
  ASSERT_TRUE(server.echo({{"n", 1}}));
  // The replies were written before the next request, so the server has read them once it answers.
  ASSERT_TRUE(server.echo({{"n", 2}}));
  std::vector<std::string> replies;
  for (const auto& m : server.received()) {
    // A message without a method is a reply; the two echo requests in the record have one and are
    // left out.
    if (!m.contains("method")) replies.push_back(m.dump());
  }
  const std::vector<std::string> expected = {
      R"({"id":901,"jsonrpc":"2.0","result":{}})",
      R"({"id":902,"jsonrpc":"2.0","result":{"roots":[]}})",
      R"({"error":{"code":-32601,"message":"Not supported by this client: sampling/createMessage"},"id":"s-903","jsonrpc":"2.0"})",
      R"({"error":{"code":-32601,"message":"Not supported by this client: Ping"},"id":904,"jsonrpc":"2.0"})",
      R"({"id":null,"jsonrpc":"2.0","result":{}})",
  };
  // The order counts as well: the replies leave in the order in which the server asked.
  EXPECT_EQ(replies, expected);
}

TEST(Connection, RequestsAreCompactSortedLinesWithIdsFromOneAlsoAfterAFailure) {
  ServerFixture server({"--error", "test/fail=kaputt"});
  const auto failed = server.connection().request("test/fail", json::object(), 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "kaputt");
  ASSERT_TRUE(server.echo({{"b", 1}, {"a", "x"}}));
  // A notification has no id and uses none up, so the request after it gets 3. The failed request
  // before kept its 1, which is not given out again.
  ASSERT_TRUE(server.connection().notify("notifications/note", json::array()));
  // The answer to this last request shows that the notification has been read too, so the record
  // is complete when it is opened.
  ASSERT_TRUE(server.echo(json::object()));
  const auto lines = test_support::lines_of(test_support::read_file(server.record()));
  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"test/fail","params":{}})",
      R"({"id":2,"jsonrpc":"2.0","method":"test/echo","params":{"a":"x","b":1}})",
      R"({"jsonrpc":"2.0","method":"notifications/note","params":[]})",
      R"({"id":3,"jsonrpc":"2.0","method":"test/echo","params":{}})",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Connection, AnswersInReverseOrderReachTheirOwnCallers) {
  ServerFixture server({"--reverse", "2"});
  // Holds an error until the other thread writes it, so a request that never finished could not
  // pass for a success.
  base::Result<json> first = base::fail("unset");
  // The server holds both answers and sends the later one first.
  std::thread other([&] { first = server.echo({{"who", "first"}}); });
  // The server answers only once it has both requests, so neither thread can finish alone. Which
  // of them gets the lower id is left open; each must simply get back its own parameters.
  const auto second = server.echo({{"who", "second"}});
  // Joined before the first answer is read, as the other thread writes it.
  other.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["who"], "first");
  EXPECT_EQ((*second)["who"], "second");
}

TEST(Connection, AnswerShapes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // $ID is the request's id
    std::optional<json> result;      // else the error text
    std::string error;
  };
  // An answer without a result is a success with null. An id counts only as an unsigned integer
  // that matches: for request 4, the ids "4", -4 and 4.5 are passed over and the request goes on
  // waiting for the real answer.
  const std::vector<Case> cases = {
      {"error without message",
       {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-1}})"},
       std::nullopt,
       "Der MCP-Server hat einen Fehler gemeldet."},
      {"error with message",
       {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":-1,"message":"nein"}})"},
       std::nullopt,
       "nein"},
      {"error not an object",
       {R"({"jsonrpc":"2.0","id":$ID,"error":"nein"})"},
       std::nullopt,
       "Der MCP-Server hat einen Fehler gemeldet."},
      {"no result", {R"({"jsonrpc":"2.0","id":$ID})"}, json(nullptr), ""},
      {"ids that are no unsigned integer are passed over",
       {R"({"jsonrpc":"2.0","id":"$ID","result":"string"})", R"({"jsonrpc":"2.0","id":-$ID,"result":"negative"})",
        R"({"jsonrpc":"2.0","id":$ID.5,"result":"fraction"})", R"({"jsonrpc":"2.0","id":$ID,"result":"real"})"},
       json("real"),
       ""},
      {"not JSON, a batch and a scalar are dropped",
       {"hello", R"([{"jsonrpc":"2.0","id":$ID,"result":"batch"}])", "42", "",
        R"({"jsonrpc":"2.0","id":$ID,"result":"real"})"},
       json("real"),
       ""},
      {"an answer to another id is dropped",
       {R"({"jsonrpc":"2.0","id":999,"result":"other"})", R"({"jsonrpc":"2.0","id":$ID,"result":"real"})"},
       json("real"),
       ""},
  };
  // One server serves all the cases, so a line wrongly kept from one of them would disturb the
  // next.
  ServerFixture server({});
  for (const auto& c : cases) {
    const auto answer = server.connection().request("test/raw", {{"lines", c.lines}}, 60s);
    if (c.result) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.result) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
}

TEST(Connection, ToolsChangedIsSetByItsNotificationOnly) {
  {
    ServerFixture server({});
    ASSERT_TRUE(server.connection().request(
        "test/raw",
        {{"lines",
          {R"({"jsonrpc":"2.0","method":"notifications/progress"})", R"({"jsonrpc":"2.0","id":$ID,"result":{}})"}}},
        60s));
    // The progress message stood before the answer, so the reader had already dealt with it when
    // the request returned.
    EXPECT_FALSE(server.tools_changed().load());
  }
  ServerFixture server({"--list-changed"});
  ASSERT_TRUE(server.echo(json::object()));
  EXPECT_TRUE(server.tools_changed().load());
}

TEST(Connection, WaitingRequestsFailAtOnceWhenTheServerEnds) {
  // The server exits once it has read the third request.
  ServerFixture server({"--exit-after-lines", "3"});
  std::vector<base::Result<json>> answers(3, base::fail("unset"));
  std::vector<std::thread> callers;
  for (auto& answer : answers) {
    // Each thread writes its own element, and the vector does not change its size meanwhile, so
    // the references stay valid. The 600 s limit is far off: the requests must end because the
    // server does.
    callers.emplace_back([&] { answer = server.connection().request("test/sleep", {{"seconds", 600}}, 600s); });
  }
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    // The text tells the causes apart, as a time-out would name its seconds.
    EXPECT_EQ(answer.error(), kEnded);
  }
}

// After the first request's time-out: the server was told of it before the next request came.
void expect_first_request_cancelled(ServerFixture& server) {
  // Needs a fixture whose first request has just timed out. The answer to this echo proves that
  // the server has also read the notice before it.
  ASSERT_TRUE(server.echo(json::object()));
  const auto received = server.received();
  // The three are the request that timed out, its cancellation and the echo just sent.
  ASSERT_EQ(received.size(), 3u);
  // The notice names id 1, the first a connection gives out, and has no id of its own because it
  // expects no answer.
  EXPECT_EQ(received[1].dump(),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":1}})");
}

TEST(Connection, ARequestPastItsLimitFailsAndIsCancelledAtTheServer) {
  ServerFixture server({});
  const auto answer = server.connection().request("test/sleep", {{"seconds", 30}}, 1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Der MCP-Server hat nicht innerhalb von 1 s geantwortet.");
  expect_first_request_cancelled(server);
}

// What request_async handed over, each handing kept.
class Handed {
 public:
  // The callback points to this object and may run on another thread, hence the mutex. The object
  // has to outlive the connection, so tests declare it before the server.
  Connection::Answered callback() {
    return [this](base::Result<json> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  base::Result<json> first() {
    std::lock_guard lock(mutex_);
    // Asking too early gives a failure instead of reading the front of an empty list.
    return answers_.empty() ? base::fail("nothing handed over") : answers_.front();
  }

 private:
  std::mutex mutex_;
  // A list and not a single slot, so that an answer handed over twice would be seen.
  std::vector<base::Result<json>> answers_;
};

TEST(ConnectionAsync, EachEndOfARequestIsHandedOverOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string method;
    // Lets the server exit before the request, so that the write itself fails and not the wait for
    // an answer.
    bool end_server_first = false;
    std::string error;  // empty: the echoed parameters
  };
  const std::vector<Case> cases = {
      {"answered", {}, "test/echo", false, ""},
      {"server ended", {"--exit-after-lines", "1"}, "test/sleep", false, std::string(kEnded)},
      {"write failed", {}, "test/echo", true, "Senden an den MCP-Server fehlgeschlagen: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block, so the count can still be read after the server and its
    // connection are gone.
    Handed handed;
    {
      ServerFixture server(c.options);
      if (c.end_server_first) {
        (void)server.connection().request("test/exit", {{"code", 0}}, 60s);
        // Until the process is gone its end of the pipe may still be open, and the write could
        // succeed.
        ASSERT_TRUE(test_support::ended_within(server.pid(), 10s));
      }
      server.connection().request_async(c.method, {{"who", c.name}, {"seconds", 600}}, 600s, handed.callback());
      ASSERT_TRUE(test_support::wait_until([&] { return handed.count() > 0; }));
      const auto answer = handed.first();
      if (c.error.empty()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["who"], c.name);
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
      }
    }
    // Nor does the connection's end hand it over again.
    EXPECT_EQ(handed.count(), 1u);
  }
}

TEST(ConnectionAsync, ARequestPastItsLimitIsAnsweredAtItsTimerAndCancelledAtTheServer) {
  base::FakeClock clock;
  // Set before the server and its request exist, so that their limits are measured on this clock.
  base::set_clock_for_testing(&clock);
  // Puts the real clock back even when an assertion leaves the test early. Being declared between
  // the clock and the server, it runs after the server's end and before the clock is destroyed.
  struct Reset {
    ~Reset() { base::set_clock_for_testing(nullptr); }
  } reset;
  ServerFixture server({});
  Handed handed;
  server.connection().request_async("test/sleep", {{"seconds", 30}}, 2s, handed.callback());
  clock.advance(1999ms);
  // One millisecond short of the 2 s, nothing may have been handed over yet.
  EXPECT_EQ(handed.count(), 0u);
  // The timer's callback has returned when advance does.
  clock.advance(1ms);
  ASSERT_EQ(handed.count(), 1u);
  const auto answer = handed.first();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Der MCP-Server hat nicht innerhalb von 2 s geantwortet.");
  expect_first_request_cancelled(server);
  // The exchange after the time-out must not bring a second answer for the same request.
  EXPECT_EQ(handed.count(), 1u);
}

// A thread that must not wait: a request the server's input takes at once goes out; one too long
// to go whole in one write, or one a server that stopped reading has no room for, comes back
// unsent with its parameters and callback, none of it written and the callback not called.
TEST(ConnectionAsync, ARequestThatCannotGoOutAtOnceComesBackUnsent) {
  {
    // Before the server, which hands its callers their end as it goes.
    Handed at_once, long_one;
    ServerFixture server({});
    // An empty return means that the request went out and the connection now holds the callback.
    EXPECT_FALSE(server.connection().request_async_at_once("test/echo", {{"who", "at once"}}, 60s, at_once.callback()));
    ASSERT_TRUE(test_support::wait_until([&] { return at_once.count() > 0; }));
    ASSERT_TRUE(at_once.first());
    EXPECT_EQ((*at_once.first())["who"], "at once");

    // POSIX promises that a pipe takes a write whole only up to PIPE_BUF bytes. The padding alone
    // is that long, so with the JSON around it the line is longer and might go out in part.
    const std::string pad(PIPE_BUF, 'p');
    auto unsent = server.connection().request_async_at_once("test/echo", {{"pad", pad}}, 60s, long_one.callback());
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->params, json({{"pad", pad}}));
    EXPECT_EQ(long_one.count(), 0u);
    // It goes out the waiting way.
    server.connection().request_async("test/echo", std::move(unsent->params), 60s, std::move(unsent->answered));
    ASSERT_TRUE(test_support::wait_until([&] { return long_one.count() > 0; }));
    ASSERT_TRUE(long_one.first());
    // Two messages for three attempts: the one that came back left no trace, not even half a line,
    // in front of its second sending.
    EXPECT_EQ(server.received().size(), 2u);
  }
  Handed sent;
  ServerFixture server({"--stop-reading-after", "0"});
  std::optional<Connection::Unsent> unsent;
  // These are short enough for one write on Linux, where PIPE_BUF is 4096, so it is the full pipe
  // that turns one down and not its length.
  const json params = {{"pad", std::string(1000, 'q')}};
  // The pipe holds some dozens of these before it is full.
  for (int i = 0; i < 10000 && !unsent; ++i)
    unsent = server.connection().request_async_at_once("test/echo", params, 60s, sent.callback());
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->params, params);
  unsent->answered(json("called"));
  // The returned callback still works when the caller runs it. The requests sent before it are
  // unanswered, so a count of one also shows that it had not been called already.
  EXPECT_EQ(sent.count(), 1u);
  // A full pipe is no reason to end the connection when nothing of the request was written.
  EXPECT_FALSE(server.connection().closed());
}

TEST(Connection, HostileOutputBeforeTheAnswerIsPassedOver) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"a 9 MiB line", {"--huge-line", std::to_string(9 * 1024 * 1024)}},
      {"deep nesting", {"--deep", "1000000", "--deep", "200"}},
      {"junk and stderr", {"--junk", "20000000", "--stderr-lines", "60000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    // The noise comes just before the answer to test/echo, so the reader must get through all of
    // it to find the real line.
    options.insert(options.end(), {"--noise-on", "test/echo"});
    ServerFixture server(options);
    const auto answer = server.echo({{"real", true}});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Compared as a plain condition and cut to 200 characters, so a failure does not print
    // megabytes of output.
    EXPECT_TRUE(*answer == json({{"real", true}})) << c.name << ": " << answer->dump().substr(0, 200);
  }
}

TEST(Connection, AServerThatStopsReadingIsEndedAtTheRequestsLimit) {
  ServerFixture server({"--stop-reading-after", "0"});
  // A message of 1 MiB does not fit into the pipe, so the write gets stuck in the middle of the
  // line. Nothing sensible can follow half a line, which is why the connection is closed here,
  // while an unanswered request leaves it open.
  const auto answer = server.connection().request("test/echo", {{"pad", std::string(1024 * 1024, 'p')}}, 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Der MCP-Server hat nicht innerhalb von 2 s geantwortet.");
  EXPECT_TRUE(server.connection().closed());
  EXPECT_TRUE(test_support::ended_within(server.pid(), 10s));
}

TEST(Connection, WritingToAnEndedServerFailsWithoutEndingThisProcess) {
  ServerFixture server({});
  (void)server.connection().request("test/exit", {{"code", 3}}, 60s);
  // Makes sure that the reading end is closed, so that the next write is certain to fail.
  ASSERT_TRUE(test_support::ended_within(server.pid(), 10s));
  const auto answer = server.echo(json::object());
  ASSERT_FALSE(answer);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Getting
  // error 32 back as text shows that this did not happen here.
  EXPECT_EQ(answer.error(), "Senden an den MCP-Server fehlgeschlagen: Broken pipe (os error 32)");
  const auto polled = server.connection().poll_exit();
  EXPECT_TRUE(polled.ended);
  // The exit code is still known after the failed write: the 3 that the server was asked to end
  // with.
  EXPECT_EQ(polled.code, 3);
  EXPECT_TRUE(server.connection().reaped());
}

TEST(Connection, ShutdownEndsTheWholeSessionOfAServerThatIgnoresTerm) {
  base::TempDir dir;
  const auto grandchild_file = dir.path() / "grandchild";
  ServerFixture server({"--ignore-term", "--grandchild", grandchild_file.string()});
  // The answer shows that the server is past its start when the file with the grandchild's pid is
  // read.
  ASSERT_TRUE(server.echo(json::object()));
  std::ifstream in(grandchild_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // Reading from a missing or empty file leaves no positive number, so this also checks that the
  // file was there.
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(server.connection().poll_exit().ended);
  server.connection().shutdown_now();
  EXPECT_TRUE(server.connection().closed());
  EXPECT_TRUE(server.connection().reaped());
  // The server's own end would not be enough: what it has started must go too, although the server
  // ignores the polite signal.
  EXPECT_TRUE(test_support::ended_within(grandchild, 10s));
  EXPECT_TRUE(server.connection().poll_exit().ended);
}

TEST(Connection, StderrLinesAreCutDecodedAndStrippedOfTheirLineEnds) {
  ServerFixture server({});
  const std::string long_line(5000, 'L');
  // The first byte of the "é" is number 4096 and the second falls behind the cap, so the cut
  // leaves half a character. It must come out as the replacement character and not as a broken
  // byte.
  const std::string cut_in_a_character = std::string(4095, 'c') + "\xc3\xa9";
  const std::string bytes = long_line + "\nnach der langen\r\r\n" + "bad \xff byte\n" + cut_in_a_character + "\n" +
                            "\r\n" + "ohne Zeilenende";
  std::string hex;
  // Sent as hex because a JSON string cannot carry the invalid byte 0xff.
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  ASSERT_TRUE(server.connection().request("test/stderr", {{"hex", hex}}, 60s));
  // Ending the server closes the stream, and only then is the last line, which has no line end,
  // known to be complete.
  server.connection().shutdown_now();
  // The reader may still be passing on lines after the shutdown, so the tail is read only once it
  // is done.
  ASSERT_TRUE(server.stderr_ended().wait_for(10s));
  // The 5000 characters are cut to 4096 and their rest does not turn up as a line of its own.
  // Several carriage returns before the line end all go, and an empty line is kept as an entry.
  const std::vector<std::string> expected = {
      std::string(4096, 'L'), "nach der langen", "bad \xef\xbf\xbd byte", std::string(4095, 'c') + "\xef\xbf\xbd", "",
      "ohne Zeilenende",
  };
  EXPECT_EQ(stderr_tail(server.state(), "srv", 10), expected);
}

TEST(Connection, HttpConnectionEndsOnlyOnceClosed) {
  class Session : public HttpSession {
   public:
    base::Result<json> request(std::uint64_t, std::string_view, const json&, std::chrono::milliseconds) override {
      return json(nullptr);
    }
    base::Status notify(std::string_view, const json&) override { return {}; }
    void close() override { closed = true; }
    bool auth_required() const override { return false; }
    bool closed = false;
  };
  auto session = std::make_shared<Session>();
  auto connection = Connection::over_http(session);
  // There is no process that could end, so the connection counts as running until it is closed.
  EXPECT_FALSE(connection->poll_exit().ended);
  EXPECT_EQ(connection->write_message(json::object(), std::chrono::steady_clock::now() + 1s).error(),
            "Dieser MCP-Server hat keinen stdio-Kanal.");
  connection->shutdown_now();
  EXPECT_TRUE(session->closed);
  const auto polled = connection->poll_exit();
  EXPECT_TRUE(polled.ended);
  // Ended, but without an exit code, since no process stood behind it.
  EXPECT_FALSE(polled.code);
}

// ---- read_capped_line ----------------------------------------------------------------------

struct PipeEnds {
  // In the order in which the pair is made: the reading end first, then the writing end.
  platform::process::Fd read, write;
};
PipeEnds make_pipe() {
  auto pipe = platform::process::make_pipe();
  if (!pipe) throw std::runtime_error("pipe");
  return {std::move(pipe->first), std::move(pipe->second)};
}

TEST(LineReader, CutsLongLinesAtTheCapCountsThemWholeAndGoesOnAtTheNext) {
  auto pipe = make_pipe();
  base::CancelFlag stop;
  const std::string data = std::string(20000, 'a') + "\nshort\ntail";
  std::thread writer([&] {
    (void)base::write_all(pipe.write.get(), data);
    // Closing the writing end is what lets the reader see the end of input after "tail"; otherwise
    // it would go on waiting for a line end.
    pipe.write.reset();
  });
  LineReader reader(pipe.read.get(), stop.fd());
  std::string line;
  auto read = reader.read_capped_line(line, 100);
  ASSERT_TRUE(read);
  // The count covers the whole line with its line end, 20000 + 1, while the text stops at the cap
  // of 100. Callers can tell from the difference that a line was cut.
  EXPECT_EQ(*read, 20001u);
  EXPECT_EQ(line, std::string(100, 'a'));
  line.clear();
  // A line that fits keeps its line end in the text, so "short" counts 6. The rest of the long
  // line has been skipped and does not show up here.
  EXPECT_EQ(*reader.read_capped_line(line, 100), 6u);
  EXPECT_EQ(line, "short\n");
  line.clear();
  EXPECT_EQ(*reader.read_capped_line(line, 100), 4u);
  EXPECT_EQ(line, "tail");
  line.clear();
  // Zero stands for the end of input alone, as even an empty line counts 1 for its line end.
  EXPECT_EQ(*reader.read_capped_line(line, 100), 0u);
  writer.join();
}

TEST(LineReader, TheStopDescriptorEndsAWaitAsEndOfInput) {
  auto pipe = make_pipe();
  base::CancelFlag stop;
  // The writing end stays open and nothing is written, so the stop flag is the one thing that can
  // end this read, whether it is set before the wait or during it.
  std::thread stopper([&] { stop.store(true); });
  LineReader reader(pipe.read.get(), stop.fd());
  std::string line;
  const auto read = reader.read_capped_line(line, 100);
  stopper.join();
  ASSERT_TRUE(read);
  // A stop looks just like the end of input and is no error, so a reading loop needs a single way
  // out for both.
  EXPECT_EQ(*read, 0u);
}

}  // namespace
}  // namespace local_mcp
