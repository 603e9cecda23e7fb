/*
 * Tests the report client from its pure functions up to real HTTP. Tables cover the DSN rewrite,
 * the secrecy marker, user ids, the rules that drop or scrub an event, and envelope parsing. The
 * transport tests then start the client, capture an envelope, flush, shut down, and look at what a
 * loopback server received and what is left in the spool folder. Client, user and secrecy status
 * are process-wide state reached through free functions, so each test sets the state it depends
 * on.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/internal/report_hooks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The result takes scheme, host and port from the backend address, and the key and last path
// segment from the DSN. For example, key k with path /sub/7 becomes key k at the backend with
// /sentry-tunnel/7; the "sub" part is lost. If either input does not qualify, the DSN comes back
// unchanged, byte for byte.
TEST(TunnelDsn, FollowsTheBackendOrLeavesTheDsn) {
  const std::string dsn = "https://4c7e2b9d1a8f36e0b5d27c4a9e1f0b83@o1.ingest.example/1234567890123456";
  struct Case {
    // nullopt stands for no backend address at all, which leaves the DSN alone.
    std::optional<std::string> base;
    std::string dsn, out;
  };
  const std::string tunnelled =
      "https://4c7e2b9d1a8f36e0b5d27c4a9e1f0b83@api.ambrel.example/sentry-tunnel/1234567890123456";
  // A base may have white space around it and a path, query or fragment after the host, which are
  // ignored. It is refused for a scheme other than lower-case http or https, a user part, or an
  // empty host. A DSN is refused without a scheme, without a key, with an empty key, or with
  // nothing after its last slash. In the final row there is no path at all, and the 7 right after
  // the @ still serves as the last segment.
  const Case cases[] = {
      {"https://api.ambrel.example", dsn, tunnelled},
      {"  https://api.ambrel.example \n", dsn, tunnelled},
      {"https://api.ambrel.example/api?x#y", dsn, tunnelled},
      {"http://127.0.0.1:8443", dsn,
       "http://4c7e2b9d1a8f36e0b5d27c4a9e1f0b83@127.0.0.1:8443/sentry-tunnel/1234567890123456"},
      {"ftp://api.ambrel.example", dsn, dsn},
      {"HTTPS://api.ambrel.example", dsn, dsn},
      {"https://user@api.ambrel.example/", dsn, dsn},
      {"https:///path", dsn, dsn},
      {"api.ambrel.example", dsn, dsn},
      {std::nullopt, dsn, dsn},
      {"https://api.ambrel.example", "https://ingest.example/1", "https://ingest.example/1"},
      {"https://api.ambrel.example", "https://@ingest.example/1", "https://@ingest.example/1"},
      {"https://api.ambrel.example", "https://k@ingest.example/1/", "https://k@ingest.example/1/"},
      {"https://api.ambrel.example", "k@ingest.example/1", "k@ingest.example/1"},
      {"https://api.ambrel.example", "https://k@ingest.example/sub/7", "https://k@api.ambrel.example/sentry-tunnel/7"},
      {"https://api.ambrel.example", "https://k@7", "https://k@api.ambrel.example/sentry-tunnel/7"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> base;
    // The view points into the table's string, which outlives the call. An absent base has to stay
    // nullopt and not turn into an empty view.
    if (c.base) base = *c.base;
    EXPECT_EQ(update_and_reporting::tunnel_dsn(c.dsn, base), c.out) << c.base.value_or("(none)") << " " << c.dsn;
  }
}

// Surrounding spaces and line ends are ignored, but the word itself must match exactly. Other
// case, an extra byte or an empty file does not count as "not subject".
TEST(Secrecy, MarkerContentTable) {
  EXPECT_TRUE(update_and_reporting::marker_says_not_subject("not-subject"));
  EXPECT_TRUE(update_and_reporting::marker_says_not_subject("not-subject\n"));
  EXPECT_TRUE(update_and_reporting::marker_says_not_subject(" not-subject\r\n"));
  EXPECT_FALSE(update_and_reporting::marker_says_not_subject("NOT-SUBJECT"));
  EXPECT_FALSE(update_and_reporting::marker_says_not_subject("subject"));
  EXPECT_FALSE(update_and_reporting::marker_says_not_subject("not-subject\xff"));
  EXPECT_FALSE(update_and_reporting::marker_says_not_subject(""));
}

TEST(Secrecy, NotSubjectIsKeptAsTheExactMarkerOthersRemoveIt) {
  base::TempDir dir;
  // The test does not create these folders, so writing the marker depends on the code under test
  // making them.
  const auto data = dir.path() / "nested" / "data";
  update_and_reporting::load(data, "production");
  const auto marker = data / "sentry-secrecy-production";
  EXPECT_EQ(update_and_reporting::marker_path(), marker);
  // With no marker the status is Unknown, and Unknown is handled as strictly as Subject. Only an
  // explicit false relaxes it.
  EXPECT_EQ(update_and_reporting::status(), update_and_reporting::Status::Unknown);
  EXPECT_TRUE(update_and_reporting::strict());

  update_and_reporting::set_sentry_professional_secrecy(false);
  EXPECT_EQ(update_and_reporting::status(), update_and_reporting::Status::NotSubject);
  EXPECT_FALSE(update_and_reporting::strict());
  std::ifstream in(marker, std::ios::binary);
  // Read in binary and compared whole, so a trailing newline would fail here even though the
  // reader accepts one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not-subject");

  update_and_reporting::set_sentry_professional_secrecy(std::nullopt);
  EXPECT_EQ(update_and_reporting::status(), update_and_reporting::Status::Unknown);
  EXPECT_FALSE(fs::exists(marker));
  // Setting false first puts a marker on disk, so the next call has something to remove.
  update_and_reporting::set_sentry_professional_secrecy(false);
  update_and_reporting::set_sentry_professional_secrecy(true);
  EXPECT_EQ(update_and_reporting::status(), update_and_reporting::Status::Subject);
  EXPECT_TRUE(update_and_reporting::strict());
  EXPECT_FALSE(fs::exists(marker));
}

// Letters, digits and hyphens are kept, up to and including 64 bytes. Underscore, dot, space,
// non-ASCII letters and the empty string are refused.
TEST(SentryUser, OnlyPlainIdsOfAtMost64Bytes) {
  struct Case {
    std::optional<std::string> in;
    bool kept;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true}, {"Ab-09", true}, {std::string(65, 'a'), false}, {"a_b", false}, {"a.b", false},
      {"\xc3\xa4", false},          {"", false},     {std::nullopt, false},         {"a b", false}};
  for (const auto& c : cases) {
    // Seeds a valid user first: a refused id must clear the user, not leave the previous one in
    // place.
    sentry_set_user("before");
    sentry_set_user(c.in);
    EXPECT_EQ(update_and_reporting::error_client::user(), c.kept ? c.in : std::nullopt) << c.in.value_or("(none)");
  }
}

// The smallest event that counts as a panic: one exception whose mechanism type is "panic". The
// JSON library turns a list of string-led pairs into an object, so the additional braces around it
// are what make "values" an array of one.
json panic_event() {
  return {{"exception", {{"values", {{{"type", "E"}, {"value", "x"}, {"mechanism", {{"type", "panic"}}}}}}}}};
}

// A dropped event is one for which before_send returns nullopt. Each row carries one trigger or a
// near miss of it, and the location argument plays the part of the last panic's place.
TEST(BeforeSend, DropRules) {
  struct Case {
    const char* name;
    json event;
    std::optional<std::string> location;
    bool dropped;
  };
  const json symbol_frame = {{"frames", {{{"function", "poppler::Gfx::op"}}}}};
  // Has no "function" key, so the rule must fall back to "symbol" to find the PDF library's name.
  const json symbol_only = {{"frames", {{{"symbol", "_ZN QPDF::parse"}}}}};
  // A location drops the event only if the event is a panic and a folder name begins with the PDF
  // library's name, so "mypoppler-24" passes. Library frames count in an exception's stack but not
  // in a thread's. Among breadcrumbs the last one of category "panic" decides: a later console
  // entry does not hide it, while a later panic elsewhere overrides it.
  const Case cases[] = {
      {"gtk in value", {{"exception", {{"values", {{{"value", "x Failed to initialize gtk backend"}}}}}}}, {}, true},
      {"gtk in message", {{"message", "Failed to initialize gtk backend: no display"}}, {}, true},
      {"pdf folder", panic_event(), "/build/poppler-24.02.0/poppler/Gfx.cc:10:5", true},
      {"pdf folder inside a component", panic_event(), "/build/mypoppler-24/x.cc:1:1", false},
      {"pdf folder not a panic",
       {{"exception", {{"values", {{{"mechanism", {{"type", "signalhandler"}}}}}}}}},
       "/build/qpdf-11/x.cc:1:1",
       false},
      {"no location", panic_event(), std::nullopt, false},
      {"symbol", {{"exception", {{"values", {{{"stacktrace", symbol_frame}}}}}}}, {}, true},
      {"symbol when no function", {{"exception", {{"values", {{{"stacktrace", symbol_only}}}}}}}, {}, true},
      {"symbol in a thread only", {{"threads", {{"values", {{{"stacktrace", symbol_frame}}}}}}}, {}, false},
      {"last panic breadcrumb",
       {{"breadcrumbs",
         {{"values",
           {{{"category", "panic"}, {"message", "panic at /b/qpdf-11/a.cc:1:1"}}, {{"category", "console"}}}}}}},
       {},
       true},
      {"earlier panic breadcrumb",
       {{"breadcrumbs",
         {{"values",
           {{{"category", "panic"}, {"message", "panic at /b/qpdf-11/a.cc:1:1"}},
            {{"category", "panic"}, {"message", "panic at x.cc:1:1"}}}}}}},
       {},
       false},
      {"pdf panic text", {{"exception", {{"values", {{{"value", "unhandled function type 4"}}}}}}}, {}, true},
      {"plain", {{"message", "ok"}}, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!update_and_reporting::before_send(c.event, true, c.location).has_value(), c.dropped) << c.name;
}

// Runs one event through both modes. Strict removes free text altogether; relaxed keeps known
// phrases and replaces other text. File paths must be gone in both.
TEST(BeforeSend, StrictAndRelaxedEvents) {
  // Nearly every section mixes something to keep with something to remove, such as a device's
  // "arch" next to its "name" and "owner", so a rule that keeps or drops whole sections would
  // fail.
  const json event = {
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"level", "error"},
      {"message", "open /home/u/secret.pdf failed"},
      {"logentry", {{"message", "x"}}},
      {"culprit", "c"},
      {"server_name", "my-laptop"},
      {"fingerprint", {"error", "a1b2"}},
      {"user", {{"id", "u-1"}, {"email", "a@b"}}},
      {"request", {{"url", "https://h/a/b.c?q=1"}, {"method", "POST"}, {"data", "secret"}}},
      {"contexts",
       {{"os", {{"name", "Linux"}}},
        {"device", {{"name", "my-laptop"}, {"arch", "x86_64"}, {"owner", "ann"}}},
        {"trace", {{"trace_id", "1"}}},
        {"custom", {{"type", "os"}, {"kept", true}}}}},
      {"tags", {{"platform", "desktop"}, {"file", "/home/u/x.md"}, {"console_tag", "network"}}},
      {"extra", {{"componentStack", "at /home/u/a.tsx"}, {"event.process", 3}, {"secret", "x"}}},
      {"exception",
       {{"values",
         {{{"type", "std::runtime_error"},
           {"value", "Failed to fetch"},
           {"module", "m"},
           {"mechanism", {{"type", "generic"}, {"handled", true}, {"description", "d"}, {"data", {{"a", 1}}}}},
           {"stacktrace",
            {{"frames", {{{"function", "f"}, {"abs_path", "/home/u/src/a.cpp"}, {"vars", {{"k", "v"}}}}}}}}},
          {{"type", "not a code name"}}}}}},
      {"threads", {{"values", {{{"id", 1}, {"name", "worker for ann"}}}}}},
      {"modules", {{"/home/u/lib/libx.so", "1.0"}}},
      {"debug_meta", {{"images", {{{"code_file", "/home/u/bin/app"}, {"debug_id", "abc"}}}}}},
  };
  // Dereferencing is valid only because no drop rule matches this event. Adding text that matches
  // one would leave an empty optional here.
  const json strict = *update_and_reporting::before_send(event, true, std::nullopt);
  EXPECT_FALSE(strict.contains("message"));
  EXPECT_FALSE(strict.contains("logentry"));
  EXPECT_FALSE(strict.contains("culprit"));
  EXPECT_FALSE(strict.contains("server_name"));
  EXPECT_FALSE(strict.contains("request"));
  // The custom fingerprint gives way to the service's placeholder for its default grouping.
  EXPECT_EQ(strict["fingerprint"], json::array({"{{ default }}"}));
  EXPECT_EQ(strict["user"], (json{{"id", "u-1"}}));
  // "custom" survives because its "type" is "os": a context is judged by its declared type as well
  // as by its key. "trace" matches neither way and goes.
  EXPECT_EQ(strict["contexts"], (json{{"os", {{"name", "Linux"}}},
                                      {"device", {{"arch", "x86_64"}}},
                                      {"custom", {{"type", "os"}, {"kept", true}}}}));
  // A path in a tag keeps its extension, so /home/u/x.md becomes [path].md, while abs_path further
  // down is reduced to [path] alone.
  EXPECT_EQ(strict["tags"], (json{{"platform", "desktop"}, {"file", "[path].md"}}));
  EXPECT_EQ(strict["extra"], json::object());
  const auto& first = strict["exception"]["values"][0];
  EXPECT_EQ(first["type"], "std::runtime_error");
  EXPECT_FALSE(first.contains("value"));
  EXPECT_EQ(first["mechanism"], (json{{"type", "generic"}, {"handled", true}}));
  EXPECT_EQ(first["stacktrace"]["frames"][0]["abs_path"], "[path]");
  EXPECT_EQ(first["stacktrace"]["frames"][0]["vars"], json::object());
  // A type that does not look like a code identifier, here one with spaces, is replaced by
  // "Error", since it could carry free text.
  EXPECT_EQ(strict["exception"]["values"][1]["type"], "Error");
  EXPECT_FALSE(strict["threads"]["values"][0].contains("name"));
  // The path here is the key of the object, so scrubbing has to cover keys as well as values.
  EXPECT_EQ(strict["modules"], (json{{"[path]", "1.0"}}));
  EXPECT_EQ(strict["debug_meta"]["images"][0]["code_file"], "[path]");
  // Searches the whole serialized event, which also catches a path in a field that has no check of
  // its own.
  EXPECT_EQ(strict.dump().find("/home/u"), std::string::npos) << strict.dump();

  const json relaxed = *update_and_reporting::before_send(event, false, std::nullopt);
  // This message holds a path and is no known phrase, so it is replaced whole. "Failed to fetch"
  // and "Load failed" below pass unchanged.
  EXPECT_EQ(relaxed["message"], "[redacted]");
  EXPECT_EQ(relaxed["fingerprint"], (json{"error", "a1b2"}));
  // The query and the body are dropped, and the last path segment "b.c" becomes ":x" while the
  // plain "a" stays.
  EXPECT_EQ(relaxed["request"], (json{{"url", "https://h/a/:x"}, {"method", "POST"}}));
  EXPECT_EQ(relaxed["tags"]["console_tag"], "network");
  EXPECT_EQ(relaxed["extra"], (json{{"componentStack", "at [path].tsx"}, {"event.process", 3}}));
  EXPECT_EQ(relaxed["exception"]["values"][0]["value"], "Failed to fetch");
  EXPECT_EQ(relaxed["threads"]["values"][0]["name"], "worker for ann");
  EXPECT_EQ(relaxed.dump().find("/home/u"), std::string::npos) << relaxed.dump();

  // Without a top-level message, the text of "logentry" moves into "message".
  json from_log = {{"logentry", {{"message", "Load failed"}}}};
  EXPECT_EQ((*update_and_reporting::before_send(from_log, false, std::nullopt))["message"], "Load failed");
  // An empty fingerprint stays empty even in strict mode; only one with entries is replaced by the
  // placeholder.
  json empty_fingerprint = {{"fingerprint", json::array()}};
  EXPECT_EQ((*update_and_reporting::before_send(empty_fingerprint, true, std::nullopt))["fingerprint"], json::array());
}

TEST(Envelope, OnlyEventsAndSessionsTravel) {
  // The event's 10 bytes and the attachment's 5 both contain a newline, so the parser has to count
  // bytes and not split on lines. The session gives no length, and its payload runs to the next
  // newline.
  const std::string bytes =
      "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n"
      "{\"type\":\"event\",\"length\":10}\n{\"a\":\"b\n\"}\n"
      "{\"type\":\"attachment\",\"length\":5,\"filename\":\"x.txt\"}\nab\ncd\n"
      "{\"type\":\"session\"}\n{\"s\":1}\n";
  auto envelope = update_and_reporting::error_client::parse_envelope(bytes);
  ASSERT_TRUE(envelope);
  ASSERT_EQ(envelope->items.size(), 3u);
  EXPECT_EQ(envelope->items[0].payload, "{\"a\":\"b\n\"}");
  EXPECT_EQ(envelope->items[1].payload, "ab\ncd");
  EXPECT_EQ(envelope->items[2].payload, "{\"s\":1}");
  auto kept = update_and_reporting::error_client::attachment_free(*envelope);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->items.size(), 2u);
  // Headers are written anew, with keys in alphabetical order and a length on each item: the
  // session, which had none, gets 7 for {"s":1}.
  EXPECT_EQ(update_and_reporting::error_client::serialize(*kept),
            "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n"
            "{\"length\":10,\"type\":\"event\"}\n{\"a\":\"b\n\"}\n"
            "{\"length\":7,\"type\":\"session\"}\n{\"s\":1}\n");
  auto only_attachment =
      update_and_reporting::error_client::parse_envelope("{}\n{\"type\":\"attachment\",\"length\":1}\nx\n");
  ASSERT_TRUE(only_attachment);
  // With the attachment gone no item is left, and the result is empty instead of an envelope with
  // only a header.
  EXPECT_FALSE(update_and_reporting::error_client::attachment_free(*only_attachment));
  // In turn: a header that is not JSON, an item without a type, and a length of 99 that runs past
  // the end of the data.
  for (auto bad : {"not json\n", "{}\n{\"length\":1}\nx\n", "{}\n{\"type\":\"event\",\"length\":99}\nx\n"})
    EXPECT_FALSE(update_and_reporting::error_client::parse_envelope(bad)) << bad;
}

// The last path segment is the project and whatever precedes it stays as a prefix, so
// /sentry-tunnel/42 turns into /sentry-tunnel/api/42/envelope/. A DSN without a key, or an empty
// one, has no endpoint.
TEST(Endpoint, TheDsnNamesTheEnvelopeUrl) {
  auto e = update_and_reporting::error_client::endpoint_of("https://key@api.example/sentry-tunnel/42");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url, "https://api.example/sentry-tunnel/api/42/envelope/");
  EXPECT_EQ(e->key, "key");
  EXPECT_FALSE(update_and_reporting::error_client::endpoint_of("https://api.example/42"));
  EXPECT_FALSE(update_and_reporting::error_client::endpoint_of(""));
}

// One HTTP request per connection, answered with `status`; the bodies are kept.
class LoopbackServer {
 public:
  // Binding with port 0 lets the system choose a free port, which getsockname then reads back for
  // port(). The thread starts last, once the socket is listening; a client that connects earlier
  // than accept waits in the backlog.
  explicit LoopbackServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down wakes a thread blocked in accept, which then fails and ends serve().
  // The join must finish before the members that the thread uses are destroyed.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so callers can inspect it while the server thread goes on
  // adding requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos means the end of the headers has not been seen yet, so the total size is still
      // unknown.
      std::size_t need = std::string::npos;
      while (true) {
        auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos && need == std::string::npos) {
          auto at = in.find("Content-Length: ");
          // Total size is the headers, the 4 bytes of the blank line and the body: headers ending
          // at 100 with Content-Length 50 need 154 bytes. The 16 skips the text "Content-Length:
          // "; without that header the body counts as empty.
          need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(in.substr(at + 16)));
        }
        if (need != std::string::npos && in.size() >= need) break;
        ssize_t r = ::read(c, buf, sizeof buf);
        // If the peer closes early or the read fails, whatever has arrived is still recorded.
        if (r <= 0) break;
        in.append(buf, static_cast<std::size_t>(r));
      }
      {
        // Stored before the answer is written, so once the client has its response the request is
        // already visible to requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(in);
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

// With the error code, a folder that does not exist gives an empty list instead of an exception.
// An empty result therefore means either no files or no folder.
std::vector<fs::path> spooled(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// An event with private text, a home path and a request, followed by a 12-byte attachment. The
// event item has no length, so its JSON must stay on one line.
const std::string kFrontEndEnvelope =
    "{\"event_id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}\n"
    "{\"type\":\"event\"}\n"
    "{\"event_id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"message\":\"secret text of /home/ann/x.pdf\","
    "\"request\":{\"url\":\"https://h/?q=1\"}}\n"
    "{\"type\":\"attachment\",\"length\":12,\"filename\":\"notes.txt\"}\nATTACHMENT!!\n";

TEST(Transport, AnEventAndAnAttachmentReachTheTunnelAsTheEventAlone) {
  base::TempDir dir;
  LoopbackServer server(200);
  update_and_reporting::error_client::Options o;
  o.dsn = "http://k3y@127.0.0.1:" + std::to_string(server.port()) + "/sentry-tunnel/7";
  o.release = "ambrel-desktop@0.16.5";
  // The client makes its spool folder, "reports", below this directory.
  o.spool_parent = dir.path();
  update_and_reporting::error_client::start(o);
  update_and_reporting::error_client::capture_envelope(kFrontEndEnvelope);
  // The flush has to succeed before shutdown and before the server is asked, or the request might
  // still be on its way.
  ASSERT_TRUE(update_and_reporting::error_client::flush(std::chrono::seconds(20)));
  update_and_reporting::error_client::shutdown();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.starts_with("POST /sentry-tunnel/api/7/envelope/ HTTP/1.1\r\n")) << r;
  EXPECT_NE(r.find("sentry_key=k3y"), std::string::npos) << r;
  // Two spellings are searched: upper case is the file's content, lower case the item type in its
  // header.
  EXPECT_EQ(r.find("ATTACHMENT"), std::string::npos) << r;
  EXPECT_EQ(r.find("attachment"), std::string::npos) << r;
  EXPECT_EQ(r.find("secret"), std::string::npos) << r;
  EXPECT_EQ(r.find("/home/ann"), std::string::npos) << r;
  auto body = update_and_reporting::error_client::parse_envelope(r.substr(r.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->items.size(), 1u);
  EXPECT_EQ(body->items[0].header["type"], "event");
  EXPECT_EQ(json::parse(body->items[0].payload)["event_id"], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  // An envelope the server has accepted must not remain on disk, or the next start would send it
  // again.
  EXPECT_TRUE(spooled(dir.path() / "reports").empty());

  // Only an attachment: nothing is sent or spooled.
  update_and_reporting::error_client::start(o);
  update_and_reporting::error_client::capture_envelope("{}\n{\"type\":\"attachment\",\"length\":1}\nx\n");
  ASSERT_TRUE(update_and_reporting::error_client::flush(std::chrono::seconds(5)));
  update_and_reporting::error_client::shutdown();
  // Still the one request from the first half; the server object is the same.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, AnEnvelopeStaysSpooledPrivatelyUntilTheBackendTakesIt) {
  base::TempDir dir;
  update_and_reporting::error_client::Options o;
  o.release = "ambrel-desktop@0.16.5";
  o.spool_parent = dir.path();
  {
    // The server lives only in this block, so the refusal is over before the second server starts.
    // The spool folder outlives both.
    LoopbackServer refusing(503);
    o.dsn = "http://k@127.0.0.1:" + std::to_string(refusing.port()) + "/sentry-tunnel/7";
    update_and_reporting::error_client::start(o);
    update_and_reporting::error_client::capture_envelope(kFrontEndEnvelope);
    // True even though the server answers 503: flush reports that the pending work was attempted,
    // not that it was delivered.
    ASSERT_TRUE(update_and_reporting::error_client::flush(std::chrono::seconds(20)));
    update_and_reporting::error_client::shutdown();
    EXPECT_EQ(refusing.requests().size(), 1u);
  }
  const auto reports = dir.path() / "reports";
  auto files = spooled(reports);
  ASSERT_EQ(files.size(), 1u);
  // The file is named after the event id in the envelope's header.
  EXPECT_EQ(files[0].filename(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.envelope");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permissions and special bits: 0600 is read
  // and write for the owner alone, 0700 for the folder adds the right to enter it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(reports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next start sends what an earlier run left.
  LoopbackServer taking(200);
  o.dsn = "http://k@127.0.0.1:" + std::to_string(taking.port()) + "/sentry-tunnel/7";
  // Nothing is captured in this run, so the one request the server gets must come from the spooled
  // file.
  update_and_reporting::error_client::start(o);
  ASSERT_TRUE(update_and_reporting::error_client::flush(std::chrono::seconds(20)));
  update_and_reporting::error_client::shutdown();
  EXPECT_EQ(taking.requests().size(), 1u);
  EXPECT_TRUE(spooled(reports).empty());
}

TEST(Transport, ALinkInPlaceOfTheReportsFolderIsRefused) {
  base::TempDir dir;
  base::TempDir elsewhere;
  // The link is in place before the client starts and points to a writable folder, so an empty
  // target shows that the client declined to follow it.
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "reports");
  LoopbackServer server(200);
  update_and_reporting::error_client::Options o;
  o.dsn = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/sentry-tunnel/7";
  o.spool_parent = dir.path();
  update_and_reporting::error_client::start(o);
  update_and_reporting::error_client::capture_envelope(kFrontEndEnvelope);
  ASSERT_TRUE(update_and_reporting::error_client::flush(std::chrono::seconds(5)));
  update_and_reporting::error_client::shutdown();
  EXPECT_TRUE(spooled(elsewhere.path()).empty());
  // Without a usable spool folder the envelope is not sent either, although the server would
  // accept it, and flush still returns true because nothing is pending.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
