/*
 * Drives the host side of the VM channel over a Unix socket pair, with the test itself playing the
 * guest. A call blocks until its answer comes, so it usually runs in std::async while the test
 * thread reads the request and replies by id. The cases cover the matching of answers, errors,
 * time-outs, log and hello events, and the end of the connection.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/io_error.h"
#include "base/log_capture.h"
#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/frame.h"
#include "doc_runtime/vm/internal/channel.h"
#include "support/wait_until.h"

namespace doc_runtime::vm::channel {
namespace {

namespace p = doc_runtime::protocol;
using namespace std::chrono_literals;

// The guest's end of a socket pair: reads the host's requests and writes what the test says.
struct Guest {
  base::UniqueFd fd;
  // Blocks until a whole frame is there. Tests also use it to be sure that a call is in flight
  // before they go on.
  p::Request next() {
    auto m = p::frame::read_frame(fd.get());
    EXPECT_TRUE(m) << m.error().display();
    return std::get<p::Request>(*m);
  }
  void answer(std::uint64_t id, nlohmann::json result) {
    ASSERT_TRUE(p::frame::write_frame(fd.get(), p::Message{p::Response{id, p::payload(std::move(result)), {}}}));
  }
  void send(const p::Message& m) { ASSERT_TRUE(p::frame::write_frame(fd.get(), m)); }
  // Adds no length header, so the caller must supply one.
  void raw(std::string_view bytes) { ASSERT_EQ(base::write_all(fd.get(), bytes), 0); }
};

// guest comes after host and so is destroyed first, which closes its end of the socket before the
// host reference goes. A Pair is declared before the futures that use it, since the destructor of
// a std::async future waits for the call.
struct Pair {
  std::shared_ptr<RpcChannel> host;
  Guest guest;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    guest.fd.reset(sv[1]);
    auto made = RpcChannel::from_unix_stream(base::UniqueFd(sv[0]));
    EXPECT_TRUE(made);
    host = *made;
  }
};

p::guest::HelloEvent hello() { return {1, "1.0", "img", p::guest::GuestArch::X86_64, "6.1"}; }

// The first request is read before the second call starts, so a belongs to "one" and b to "two".
// Answering b first shows that ids, not arrival order, pick the caller.
TEST(DocVmChannel, ReversedAnswersReachTheirOwnCallers) {
  Pair pair;
  auto first = std::async(std::launch::async, [&] { return pair.host->call("one", {{"n", 1}}, 10s); });
  auto a = pair.guest.next();
  auto second = std::async(std::launch::async, [&] { return pair.host->call("two", {{"n", 2}}, 10s); });
  auto b = pair.guest.next();
  EXPECT_NE(a.id, b.id);
  pair.guest.answer(b.id, {{"got", b.method}});
  pair.guest.answer(a.id, {{"got", a.method}});
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->value["got"], "one");
  EXPECT_EQ(r2->value["got"], "two");
}

TEST(DocVmChannel, GuestErrorsEmptyResultsAndStrayIds) {
  Pair pair;
  auto failing = std::async(std::launch::async, [&] { return pair.host->call("exec", {}, 10s); });
  auto req = pair.guest.next();
  pair.guest.answer(999, {{"stray", true}});  // no caller waits: dropped, the loop goes on
  // A response with both result and error counts as an error. One with neither, further down, is a
  // success with an empty object.
  pair.guest.send(p::Message{p::Response{req.id, p::payload({{"a", 1}}), p::RpcError{"busy", "voll"}}});
  auto f = failing.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), (DocRuntimeError{DocErrorCode::Busy, "Fehler in der Dokument-VM: voll"}));

  auto empty = std::async(std::launch::async, [&] { return pair.host->call("ping", nlohmann::json::object(), 10s); });
  auto ping = pair.guest.next();
  pair.guest.send(p::Message{p::Response{ping.id, std::nullopt, std::nullopt}});
  auto e = empty.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, nlohmann::json::object());
}

TEST(DocVmChannel, AResultKeepsTheMembersItRepeats) {
  Pair pair;
  auto exec = std::async(std::launch::async, [&] { return pair.host->call("exec", {}, 10s); });
  auto req = pair.guest.next();
  // The body is spelled by hand because nlohmann::json keeps one value per key and could not
  // repeat stdout.
  const std::string body = R"({"type":"response","id":)" + std::to_string(req.id) +
                           R"(,"result":{"exitCode":0,"stdout":"a","stdout":"b","stderr":"","truncated":false,)"
                           R"("timedOut":false,"durationMs":1,"oomKilled":false,"peakMemoryBytes":1}})";
  const auto n = static_cast<std::uint32_t>(body.size());
  // The header is the body length as four bytes, highest first: 300 would be 00 00 01 2c. It holds
  // zero bytes, hence the explicit length when it becomes a string.
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  pair.guest.raw(std::string(header, 4) + body);
  auto r = exec.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->repeated, (std::vector<std::string>{"stdout"}));
  // The call itself succeeds and just reports the repeat; the typed decode is what refuses it.
  auto read = p::decode<p::guest::ExecResult>(*r);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (p::RpcError{"bad_request", "invalid params: duplicate field `stdout`"}));
}

TEST(DocVmChannel, ErrorCodeMapping) {
  // Codes match case-sensitively: "Busy" falls back to IoError, while "busy" maps to Busy.
  const std::pair<std::string, DocErrorCode> cases[] = {
      {"not_running", DocErrorCode::VmUnresponsive},
      {"bad_request", DocErrorCode::IoError},
      {"timeout", DocErrorCode::Timeout},
      {"hyperv_unavailable", DocErrorCode::HypervUnavailable},
      {"Busy", DocErrorCode::IoError},
      {"sandbox_setup_failed", DocErrorCode::SandboxSetupFailed},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(rpc_error_to_doc({code, "m"}).code, want) << code;
}

TEST(DocVmChannel, ALongCallFailsAtOnceWhenTheGuestCloses) {
  Pair pair;
  auto waiting = std::async(std::launch::async, [&] { return pair.host->call("exec", {}, 330s); });
  (void)pair.guest.next();
  const auto before = std::chrono::steady_clock::now();
  // The request has been read, so the call is waiting when the socket closes. It must fail far
  // below its 330 s, and with another text than a call made after the close.
  pair.guest.fd.reset();
  auto r = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Verbindung zur VM wurde getrennt."}));
  ASSERT_TRUE(test_support::wait_until([&] { return pair.host->closed(); }));
  auto later = pair.host->call("ping", {}, 10s);
  EXPECT_EQ(later.error(), (DocRuntimeError{DocErrorCode::VmUnresponsive, "Die Verbindung zur VM ist getrennt."}));
}

TEST(DocVmChannel, ATimedOutCallLeavesNothingAndItsLateAnswerIsDropped) {
  Pair pair;
  // The request stays in the socket and is read after the time-out. The next call gets an id one
  // higher, so the late answer finds no caller.
  auto r = pair.host->call("configure", {}, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Die VM hat auf „configure“ nicht rechtzeitig geantwortet.");
  auto late = pair.guest.next();
  pair.guest.answer(late.id, {{"late", true}});
  auto next = std::async(std::launch::async, [&] { return pair.host->call("ping", {}, 10s); });
  auto ping = pair.guest.next();
  EXPECT_EQ(ping.id, late.id + 1);
  pair.guest.answer(ping.id, {{"fresh", true}});
  auto n = next.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, (nlohmann::json{{"fresh", true}}));
}

TEST(DocVmChannel, HelloLogAndBadFrames) {
  // Declared before the Pair so that it outlives the channel that logs.
  base::LogCapture log;
  Pair pair;
  pair.guest.send(p::Message{p::Event{"log", p::payload({{"level", "warn"}, {"message", "Platte voll"}})}});
  pair.guest.send(p::Message{p::Event{"log", p::payload({{"level", "debug"}, {"message", "weg"}})}});
  // This hello lacks fields: it is logged and skipped, and the next one still counts.
  pair.guest.send(p::Message{p::Event{"hello", p::payload({{"protocolVersion", 1}})}});
  pair.guest.send(p::Message{p::Event{"hello", p::payload(hello().to_json())}});
  auto h = pair.host->wait_hello(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, hello());
  auto again = pair.host->wait_hello(0ms);  // stays stored
  EXPECT_TRUE(again);
  // A frame over 16 MiB ends the channel as a broken socket would.
  pair.guest.raw(std::string("\x01\x00\x00\x01", 4));
  ASSERT_TRUE(test_support::wait_until([&] { return pair.host->closed(); }));
  const auto lines = log.lines();
  auto has = [&](std::string_view text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("doc-vm guest [Warn]: Platte voll"));
  EXPECT_FALSE(has("weg"));
  EXPECT_TRUE(has("doc-vm: invalid hello: bad_request: invalid params: missing field `agentVersion`"));
  EXPECT_TRUE(has("doc-vm: channel read failed: frame of 16777217 bytes exceeds 16777216"));
}

TEST(DocVmChannel, HelloWaitEndsWithTheConnectionOrItsTimeOut) {
  Pair quiet;
  auto none = quiet.host->wait_hello(50ms);
  EXPECT_EQ(none.error(),
            (DocRuntimeError{DocErrorCode::VmUnresponsive, "Der Agent in der VM hat sich nicht gemeldet."}));

  Pair closing;
  // The close may come before or during the wait; both must give the same text, long before 300 s.
  auto waiting = std::async(std::launch::async, [&] { return closing.host->wait_hello(300s); });
  closing.guest.fd.reset();
  auto gone = waiting.get();
  EXPECT_EQ(gone.error(),
            (DocRuntimeError{DocErrorCode::VmUnresponsive, "Die VM hat die Verbindung vor der Anmeldung getrennt."}));
}

}  // namespace
}  // namespace doc_runtime::vm::channel
