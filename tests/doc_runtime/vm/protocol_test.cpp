/*
 * Checks the frame codec over real pipes and a socket pair, and the typed guest records from JSON
 * in memory. A frame is a four-byte big-endian length followed by a JSON body of at most
 * 16,777,216 bytes. The tables hand raw bytes or text to the decoder and compare error kind and
 * wording, so a changed message breaks a row. Record tests first pass through the envelope decoder
 * and then decode the payload it kept.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/frame.h"
#include "doc_runtime/protocol/internal/guest.h"

namespace doc_runtime::protocol {
namespace {

using frame::FrameError;
using Kind = FrameError::Kind;

// Writer and reader sit on the same thread, so whatever a test puts in must fit in the pipe buffer
// or the write would block for good. The constructor asks for 1 MiB. Both ends close themselves
// when the test leaves early.
struct Pipe {
  base::UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
    ::fcntl(w.get(), F_SETPIPE_SZ, 1 << 20);
  }
  void put(std::string_view bytes) { ASSERT_EQ(base::write_all(w.get(), bytes), 0); }
  // Closing the write end is what turns a blocked read into end of file, once the buffered bytes
  // are used up.
  void end() { w.reset(); }
};

// Most significant byte first: 16,777,217 is 0x01000001 and gives the bytes 01 00 00 01. It takes
// any number, so tests can announce a length that does not match the body that follows.
std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}
std::string framed(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

TEST(DocFrame, ReadingTable) {
  struct Case {
    std::string bytes;
    // False keeps the write end open, so a reader that waited for the oversized body would hang
    // here instead of failing with an end-of-file error.
    bool close_after;
    Kind kind;
    std::string text;
  };
  // End of input means different things by position: before the first byte it is Closed, after two
  // of four header bytes or four of ten body bytes it is Io. A zero length is a complete frame
  // whose empty body is not JSON. The two NUL bytes need an explicit length, as a plain C string
  // would end at the first.
  const Case cases[] = {
      {header(0), true, Kind::Json, ""},
      {header(16'777'217), false, Kind::TooLarge, "frame of 16777217 bytes exceeds 16777216"},
      {std::string("\0\0", 2), true, Kind::Io, "io error: failed to fill whole buffer"},
      {header(10) + "{\"ty", true, Kind::Io, "io error: failed to fill whole buffer"},
      {"", true, Kind::Closed, "connection closed"},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.put(c.bytes);
    if (c.close_after) p.end();
    auto m = frame::read_frame(p.r.get());
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, c.kind) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().display(), c.text);
    }
    // The parser's own words after the prefix are left open, which is why this row has an empty
    // text.
    if (c.kind == Kind::Json) {
      EXPECT_TRUE(m.error().display().starts_with("invalid frame json: "));
    }
  }
}

// The refusal rests on the header alone. The three body bytes are still in the pipe, so the stream
// is no longer at a frame boundary afterwards.
TEST(DocFrame, TooLargeLeavesTheBodyUnread) {
  Pipe p;
  p.put(header(16'777'217) + "xyz");
  ASSERT_FALSE(frame::read_frame(p.r.get()));
  char rest[3];
  ASSERT_EQ(::read(p.r.get(), rest, 3), 3);
  EXPECT_EQ(std::string(rest, 3), "xyz");
}

TEST(DocFrame, TheLargestBodyIsRead) {
  const std::string prefix = R"({"type":"event","event":"x","params":")";
  // The closing quote and brace take the 2 bytes subtracted here. With the 38-byte prefix that
  // leaves 16,777,176 letters, and the body lands exactly on the limit.
  std::string body = prefix + std::string(16'777'216 - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 16'777'216u);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd a(sv[0]), b(sv[1]);
  // The body is far larger than a socket buffer, so sending has to run beside the read. The result
  // is dropped because a refused frame makes the send fail, and the assertion on the read reports
  // that case.
  std::thread writer([&] { (void)base::send_all(a.get(), framed(body)); });
  auto m = frame::read_frame(b.get());
  b.reset();  // a refused frame leaves the writer blocked: let it fail
  // Join before the first assertion that can return: destroying a thread that is still joinable
  // ends the whole process.
  writer.join();
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(std::get<Event>(*m).params.value.get<std::string>().size(), 16'777'216 - prefix.size() - 2);
}

TEST(DocFrame, EnvelopeDecodingTable) {
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  // Rows with an empty error show what may be left out or added: result and error, params, a
  // trailing newline, an unknown key. A repeated key is refused, although a plain nlohmann parse
  // would keep the last value.
  const Case cases[] = {
      {R"({"type":"response","id":3})", ""},
      {R"({"type":"event","event":"log"})", ""},
      {"{\"type\":\"event\",\"event\":\"log\"}\n", ""},
      {R"({"type":"event","event":"log"} x)", "parse"},
      {R"({"type":"request","method":"ping","params":{}})", "missing field `id`"},
      {R"({"type":"notice","id":1})", "unknown variant `notice`, expected one of `request`, `response`, `event`"},
      {R"({"id":1})", "missing field `type`"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Message"},
      {R"({"type":"response","id":3,"id":4})", "duplicate field `id`"},
      {R"({"type":"response","id":-1})", "invalid value"},
      {R"({"type":"request","id":1,"method":"ping","extra":true})", ""},
  };
  for (const auto& c : cases) {
    auto m = frame::decode_body(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.body << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.body;
      // The word parse is a marker for any failure with free wording; other texts need only occur
      // somewhere in the message.
      if (c.error != "parse") {
        EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
      }
    }
  }
}

// A response with neither result nor error succeeds with an empty object, and one with both counts
// as failed. An explicit null reads like a missing field, while an event without params carries
// null.
TEST(DocFrame, ResponseMeaning) {
  auto empty = frame::decode_body(R"({"type":"response","id":3})");
  ASSERT_TRUE(empty);
  auto ok = response_outcome(std::get<Response>(*empty));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, nlohmann::json::object());

  auto both =
      frame::decode_body(R"({"type":"response","id":3,"result":{"a":1},"error":{"code":"busy","message":"x"}})");
  ASSERT_TRUE(both);
  auto failed = response_outcome(std::get<Response>(*both));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (RpcError{"busy", "x"}));

  auto null_result = frame::decode_body(R"({"type":"response","id":3,"result":null,"error":null})");
  ASSERT_TRUE(null_result);
  EXPECT_FALSE(std::get<Response>(*null_result).result);
  EXPECT_FALSE(std::get<Response>(*null_result).error);

  auto event = frame::decode_body(R"({"type":"event","event":"log"})");
  EXPECT_TRUE(std::get<Event>(*event).params.value.is_null());
}

TEST(DocFrame, WritingOrderAndRoundTrip) {
  Pipe p;
  guest::MountSpec mount{"zorv-skills", guest::MountKind::Virtiofs, std::nullopt,
                         std::nullopt,  "/mnt/.host/skills",        true};
  ASSERT_TRUE(frame::write_frame(p.w.get(), Message{Request{7, "configure", payload(mount.to_json())}}));
  char h[4];
  ASSERT_EQ(::read(p.r.get(), h, 4), 4);
  // The envelope keys come in a fixed order, but the keys inside params are sorted, as nlohmann's
  // default object type does. The two unset mount fields are omitted, not written as null.
  const std::string expected =
      R"({"type":"request","id":7,"method":"configure","params":{"kind":"virtiofs","readOnly":true,"tag":"zorv-skills","target":"/mnt/.host/skills"}})";
  EXPECT_EQ(std::string(h, 4), header(static_cast<std::uint32_t>(expected.size())));
  std::string body(expected.size(), '\0');
  ASSERT_EQ(::read(p.r.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(body, expected);

  // Text outside ASCII goes out as raw UTF-8 without escapes. The unset result is left out,
  // whereas an empty event payload below is written as null.
  auto r = frame::encode_body(Message{Response{3, std::nullopt, RpcError{"busy", "ü"}}});
  EXPECT_EQ(*r, R"({"type":"response","id":3,"error":{"code":"busy","message":"ü"}})");
  auto e = frame::encode_body(Message{Event{"hello", Payload{}}});
  EXPECT_EQ(*e, R"({"type":"event","event":"hello","params":null})");
}

TEST(DocFrame, WritingTooLargeWritesNothing) {
  Pipe p;
  // The envelope around the empty string is 40 bytes, so 16,777,177 letters make a body one byte
  // over the limit.
  const std::string big(16'777'217 - std::string(R"({"type":"event","event":"x","params":""})").size(), 'a');
  auto w = frame::write_frame(p.w.get(), Message{Event{"x", payload(big)}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::TooLarge);
  EXPECT_EQ(w.error().display(), "frame of 16777217 bytes exceeds 16777216");
  // With the write end closed, a read of 0 proves that not even the header was sent. A stray
  // header would leave the other side waiting for a body.
  p.end();
  char c;
  EXPECT_EQ(::read(p.r.get(), &c, 1), 0);
}

// A null result decodes as absent, and value_or turns it back into a null payload. That is how the
// null rows below reach the record decoders.
Payload parsed_result(std::string_view body) {
  auto m = frame::decode_body(body);
  EXPECT_TRUE(m) << body;
  return std::get<Response>(*m).result.value_or(Payload{});
}

TEST(DocGuestRecords, ReadingTable) {
  struct Case {
    std::string result;
    int record;  // 0 configure, 1 exec, 2 hello, 3 log
    std::string error;
  };
  // No braces and no peakMemoryBytes, so a row can complete the object, leave the field missing or
  // repeat a key.
  const std::string exec_ok =
      R"("stdout":"o","stderr":"e","truncated":false,"timedOut":false,"durationMs":5,"oomKilled":false)";
  // The repeated durationMs is reported by the record decoder, so the envelope decoder must accept
  // it and keep the duplicate in the payload. 4294967296 is 2^32, one more than 32 bits hold.
  // Protocol version 2 reads without error: judging the version is not the decoder's task.
  const Case cases[] = {
      {"{}", 0, "invalid params: missing field `failedMounts`"},
      {"null", 0, "invalid params: missing field `failedMounts`"},
      {R"({"failedMounts":[]})", 0, ""},
      {"{" + exec_ok + R"(,"peakMemoryBytes":1})", 1, ""},
      {"{" + exec_ok + "}", 1, "invalid params: missing field `peakMemoryBytes`"},
      {"{" + exec_ok + R"(,"peakMemoryBytes":1,"durationMs":6})", 1, "invalid params: duplicate field `durationMs`"},
      {R"({"stdout":"o","stderr":"e","truncated":false,"timedOut":false,"durationMs":-1,"oomKilled":false,"peakMemoryBytes":1})",
       1, "invalid params: invalid value"},
      {"null", 1, "invalid params: missing field `stdout`"},
      {R"({"protocolVersion":1,"agentVersion":"a","imageVersion":"i","arch":"x86_64","kernel":"k","build":"b"})", 2,
       ""},
      {R"({"protocolVersion":1,"agentVersion":"a","imageVersion":"i","arch":"arm64","kernel":"k"})", 2,
       "invalid params: unknown variant `arm64`, expected `aarch64` or `x86_64`"},
      {R"({"protocolVersion":4294967296,"agentVersion":"a","imageVersion":"i","arch":"x86_64","kernel":"k"})", 2,
       "invalid params: invalid value"},
      {R"({"protocolVersion":2,"agentVersion":"a","imageVersion":"i","arch":"aarch64","kernel":"k"})", 2, ""},
      {R"({"level":"debug","message":"m"})", 3, "invalid params: unknown variant `debug`"},
      {R"({"level":"warn","message":"m"})", 3, ""},
  };
  for (const auto& c : cases) {
    const Payload p = parsed_result(R"({"type":"response","id":1,"result":)" + c.result + "}");
    // Stays empty when decoding succeeds, so one comparison after the switch serves both outcomes.
    std::string error;
    switch (c.record) {
      case 0: {
        auto r = decode<guest::ConfigureResult>(p);
        if (!r) {
          error = r.error().message;
          EXPECT_EQ(r.error().code, "bad_request");
        }
        break;
      }
      case 1: {
        auto r = decode<guest::ExecResult>(p);
        if (!r) {
          error = r.error().message;
        } else {
          EXPECT_FALSE(r->exit_code) << "no exitCode counts as none";
        }
        break;
      }
      case 2: {
        auto r = decode<guest::HelloEvent>(p);
        if (!r) error = r.error().message;
        break;
      }
      case 3: {
        auto r = decode<guest::LogEvent>(p);
        if (!r) error = r.error().message;
        break;
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.result;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.result << " → " << error;
    }
  }
}

// Unset args and env must appear as [] and {}, since a default nlohmann value would be null, and
// the result must decode again.
TEST(DocGuestRecords, ExecParamsCarryEmptyArgsAndEnv) {
  guest::ExecParams p;
  p.process_id = "c";
  p.conversation_id = "v";
  p.cwd = "/mnt/user-data/outputs";
  const auto j = p.to_json();
  EXPECT_EQ(j.at("args"), nlohmann::json::array());
  EXPECT_EQ(j.at("env"), nlohmann::json::object());
  auto back = decode<guest::ExecParams>(payload(j));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->cwd, "/mnt/user-data/outputs");
}

}  // namespace
}  // namespace doc_runtime::protocol
