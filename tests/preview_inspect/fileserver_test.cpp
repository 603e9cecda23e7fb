// The preview file server over real loopback sockets, with real files in a granted folder.
#include "preview_inspect/fileserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/url.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/preview_devtools.h"
#include "preview_inspect/preview_console.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/raw_http.h"
#include "web_fetch/own_ports.h"
#include "workspace_access/access_state.h"

namespace preview_inspect {
namespace {

using test_support::RawHttpClient;

// The stream is a local, so it is flushed and closed on return; a server that opens the file next
// sees every byte. Binary mode keeps the bytes exact, which the length and range checks rely on.
// An existing file is truncated.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Stays at status 0 with empty strings when no full head arrived, so a dropped connection shows up
// as a failed status check rather than as an exception.
struct Reply {
  std::string head;  // status line and headers
  std::string body;
  unsigned status = 0;
};

// Splits a whole answer read until the server closed.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // Keeps the line end of the last header but not the blank line. Tests can therefore search for
  // "\r\nName: value\r\n" even when that header comes last.
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the three status digits start at index 9. The size check keeps substr in
  // range for a short status line.
  if (reply.head.size() > 12) reply.status = static_cast<unsigned>(std::stoi(reply.head.substr(9, 3)));
  return reply;
}

// Each test gets its own app, states and temporary folder. The states are held by shared pointer
// here and also registered with the app, so a test can look straight into the objects that the
// server's handlers work on, such as the console buffers.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(access, "ZorivuState");
    app.states().manage(files, "FileServerState");
    app.states().manage(console, "PreviewConsoleState");
    app.states().manage(proxies, "InspectProxyState");
    // The temporary folder's path is made canonical first, so a symlink in it cannot make the
    // granted root differ from the resolved path of a file inside it.
    root = std::filesystem::canonical(dir.path()) / "proj";
    std::filesystem::create_directory(root);
    // The folder is granted to the Code scope alone. The tests count on Didazo having no root, so
    // that a valid Didazo token is still refused for the same file.
    access->insert_root(workspace_core::Scope::Code, root);
  }

  std::string url_of(const std::filesystem::path& path, FileLane lane = FileLane::preview,
                     workspace_core::Scope scope = workspace_core::Scope::Code) {
    auto url = file_loopback_url(app, *access, *files, scope, lane, path.string());
    // The streamed error() is evaluated only when the expectation fails, so it is not read from a
    // result that holds a URL. On failure the helper returns "" and the test goes on.
    EXPECT_TRUE(url.has_value()) << url.error();
    return url.value_or("");
  }
  // Starts the server if it is not running yet, so asking for the port has a side effect. The
  // result is dereferenced unchecked; do not call this after shutdown(), when a start fails.
  std::uint16_t port() { return files->ensure_started(app, workspace_core::Scope::Code, FileLane::preview)->port; }
  std::string token(workspace_core::Scope scope = workspace_core::Scope::Code, FileLane lane = FileLane::preview) {
    return files->ensure_started(app, scope, lane)->token;
  }
  // The target of a URL made by file_loopback_url.
  static std::string target_of(const std::string& url) { return url.substr(url.find('/', 7)); }

  // Sends one request and reads until the server closes, which "Connection: close" brings about.
  // The extra text must consist of whole header lines, each ending in \r\n. A given host changes
  // the Host header alone; the connection still goes to port().
  Reply get(const std::string& target, const std::string& extra = "", std::string host = "") {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port());
    RawHttpClient client(port());
    client.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
    return parse_reply(client.read());
  }

  // Declared before app, which takes its address: members are built in this order and destroyed in
  // reverse, so the backend outlives the app.
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};
  std::shared_ptr<workspace_access::ZorivuState> access = std::make_shared<workspace_access::ZorivuState>();
  std::shared_ptr<FileServerState> files = std::make_shared<FileServerState>();
  std::shared_ptr<preview_inspect::PreviewConsoleState> console =
      std::make_shared<preview_inspect::PreviewConsoleState>();
  std::shared_ptr<preview_inspect::InspectProxyState> proxies = std::make_shared<preview_inspect::InspectProxyState>();
  base::TempDir dir;
  std::filesystem::path root;
};

TEST_F(FileServer, UrlsKeepSlashesAndDifferByLaneInTheTokenOnly) {
  const auto page = root / "My Page ä.html";
  write(page, "<p>x</p>");
  const std::string editor = url_of(page, FileLane::editor);
  const std::string preview = url_of(page, FileLane::preview);
  // The space becomes %20 and the two UTF-8 bytes of ä become %C3%A4, while the slashes between
  // the parts stay as they are.
  const std::string encoded = "/proj/My%20Page%20%C3%A4.html";
  // Group 1 is the port, group 2 the token of 32 lowercase hex digits, group 3 the path. The
  // matches point into the strings editor and preview, so both must stay alive while e and p are
  // used.
  const std::regex form("http://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{32})(/.*)");
  std::smatch e, p;
  ASSERT_TRUE(std::regex_match(editor, e, form)) << editor;
  ASSERT_TRUE(std::regex_match(preview, p, form)) << preview;
  EXPECT_EQ(e[1], p[1]);
  EXPECT_NE(e[2], p[2]);
  EXPECT_EQ(e[3], p[3]);
  EXPECT_TRUE(std::string(e[3]).ends_with(encoded)) << e[3];
  // Starting the server has also registered its port as one that serves preview pages;
  // preview_page_url depends on that registration.
  EXPECT_TRUE(web_fetch::is_preview_page_port(static_cast<std::uint16_t>(std::stoi(e[1]))));
  // Both lanes serve the same bytes but for the token in the console endpoint.
  const auto without_token = [](std::string body, const std::string& token) {
    // The search resumes where the replacement was made. This ends because "T" is not a hex digit,
    // so a replaced spot cannot match the token again.
    for (auto at = body.find(token); at != std::string::npos; at = body.find(token, at))
      body.replace(at, token.size(), "T");
    return body;
  };
  const std::string editor_body = get(target_of(editor)).body;
  EXPECT_NE(editor_body.find("<p>x</p>"), std::string::npos);
  EXPECT_EQ(without_token(editor_body, e[2]), without_token(get(target_of(preview)).body, p[2]));
}

TEST_F(FileServer, TheCommandCarriesTheNormalizedPreviewKey) {
  write(root / "a.txt", "a");
  const std::string path = (root / "a.txt").string();
  // Builds the JSON arguments by hand. The extra text lands just before the closing brace, so it
  // has to begin with a comma or be empty.
  const auto call = [&](const std::string& extra) {
    return test_support::call(app, &ipc::code_preview_file_url, "code_preview_file_url",
                              R"({"path":")" + path + R"(","scope":"code")" + extra + "}");
  };
  // The answer is JSON, hence the closing quote after the URL. With no key given the URL carries
  // "default".
  EXPECT_TRUE(call("").ends_with(R"(/proj/a.txt?__zorv_preview=default")")) << call("");
  EXPECT_TRUE(call(R"(,"previewKey":"tab-1_A")").ends_with(R"(?__zorv_preview=tab-1_A")"));
  // A key that is too long, here 65 characters, or that holds a slash is not an error: it is
  // replaced by "default" and the command still succeeds.
  EXPECT_TRUE(call(R"(,"previewKey":")" + std::string(65, 'k') + "\"").ends_with(R"(?__zorv_preview=default")"));
  EXPECT_TRUE(call(R"(,"previewKey":"a/b")").ends_with(R"(?__zorv_preview=default")"));
  // A null lane means preview. The editor lane is written as an object with a null value, and its
  // URL differs from the default one through the token. An unknown lane name is an error.
  EXPECT_EQ(call(R"(,"lane":null)"), call(R"(,"lane":"preview")"));
  EXPECT_NE(call(R"(,"lane":{"editor":null})"), call(""));
  EXPECT_TRUE(call(R"(,"lane":"side")").starts_with("err ")) << call(R"(,"lane":"side")");
}

TEST_F(FileServer, NoUrlForAFolderOrAMissingFileAndNoStart) {
  for (const auto& path : {root, root / "missing.html"}) {
    auto url = file_loopback_url(app, *access, *files, workspace_core::Scope::Code, FileLane::preview, path.string());
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "Die Datei existiert nicht oder ist kein reguläres File.");
  }
  // No status for IPv6 means that no listener was ever tried: the path is checked before the
  // server starts. This must run before any call that starts it, such as port() or token().
  EXPECT_FALSE(files->ipv6_status().has_value());
  auto outside =
      file_loopback_url(app, *access, *files, workspace_core::Scope::Code, FileLane::preview, "relative.txt");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("Der Pfad muss absolut sein")) << outside.error();
}

TEST_F(FileServer, HostChecksAndServiceWorkerRefusal) {
  write(root / "a.txt", "hello");
  const std::string target = target_of(url_of(root / "a.txt"));
  const std::string p = std::to_string(port());
  // The three loopback names are accepted with the exact port, and letter case does not matter.
  for (const std::string& host : {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p, "LOCALHOST:" + p}) {
    EXPECT_EQ(get(target, "", host).status, 200u) << host;
  }
  // Refused are a host without its port, the right name with the neighbouring port, and a foreign
  // name with the right port. A page that reaches the socket under some other name therefore gets
  // no file.
  for (const std::string& host :
       {std::string("127.0.0.1"), "127.0.0.1:" + std::to_string(port() + 1), "example.test:" + p}) {
    const auto reply = get(target, "", host);
    EXPECT_EQ(reply.status, 403u) << host;
    EXPECT_EQ(reply.body, "Zugriff verweigert.");
  }
  // Written by hand because get() fills in a Host header whenever none is given. A missing Host is
  // refused like a wrong one.
  RawHttpClient client(port());
  client.send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(client.read()).status, 403u);
  // The value is trimmed and compared without regard to case. In the next check the first of two
  // headers decides: "no" comes first, so the later "script" has no effect.
  EXPECT_EQ(get(target, "Service-Worker:  Script \r\n").status, 403u);
  EXPECT_EQ(get(target, "Service-Worker: no\r\nService-Worker: script\r\n").status, 200u);
}

TEST_F(FileServer, ServesOnIpv6LoopbackWhenItListens) {
  write(root / "a.txt", "hello");
  const std::string target = target_of(url_of(root / "a.txt"));
  // The status is optional: 0 means the IPv6 listener is up, while an error number or no value at
  // all skips the test. url_of() above has already started the server, so the status is settled by
  // now.
  if (files->ipv6_status() != 0) GTEST_SKIP() << "no IPv6 loopback here";
  RawHttpClient client(port(), /*v6=*/true);
  client.send("GET " + target + " HTTP/1.1\r\nHost: [::1]:" + std::to_string(port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(client.read()).body, "hello");
}

TEST_F(FileServer, FileHeadersByteForByte) {
  write(root / "a.css", "b{}");
  const auto reply = get(target_of(url_of(root / "a.css")));
  // The whole head is compared, so the order of the headers and any added or missing one count
  // too.
  EXPECT_EQ(reply.head,
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: text/css; charset=utf-8\r\n"
            "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Content-Length: 3\r\nConnection: close\r\n");
  EXPECT_EQ(reply.body, "b{}");
}

TEST_F(FileServer, RangeTable) {
  std::string bytes;
  // The letters repeat every 26 bytes, so a slice taken at a wrong offset usually differs in
  // content and not just in length. Byte 900, for example, is 'q', since 900 % 26 is 16.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  write(root / "data.bin", bytes);
  const std::string target = target_of(url_of(root / "data.bin"));
  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;  // "" for none
    // The defaults describe the whole file, which is what each row with status 200 expects.
    std::size_t first = 0;
    std::size_t length = 1000;
  };
  // A suffix counts from the end: -100 gives 1000 - 100 = 900 to 999, and -5000 is cut to the
  // whole file. An end past the file is cut to 999, but a start of 1000 lies beyond the last byte
  // and gives 416. Malformed, reversed or multiple ranges are ignored and the whole file is sent.
  // "bytes=0-0" has 9 characters, so the last two rows are 256 and 257 characters long and mark
  // the longest value still parsed.
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000"},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000"},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-3", 200, ""},
      {"bytes=a-5", 200, ""},
      {"bytes=+5-9", 200, ""},
      {"bytes=0-1,5-6", 200, ""},
      {"items=0-5", 200, ""},
      {"bytes=-", 200, ""},
      {"BYTES = 2 - 4", 206, "bytes 2-4/1000", 2, 3},
      {"bytes=0-0" + std::string(256 - 9, ','), 206, "bytes 0-0/1000", 0, 1},
      {"bytes=0-0" + std::string(257 - 9, ','), 200, ""},
  };
  for (const auto& c : cases) {
    const auto reply = get(target, "Range: " + c.range + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.range;
    if (c.content_range.empty()) {
      EXPECT_EQ(reply.head.find("Content-Range"), std::string::npos) << c.range;
    } else {
      // The line breaks on both sides make this match the complete header value, not a prefix of
      // it.
      EXPECT_NE(reply.head.find("\r\nContent-Range: " + c.content_range + "\r\n"), std::string::npos) << c.range << "\n"
                                                                                                      << reply.head;
    }
    if (c.status == 416) {
      EXPECT_EQ(reply.body, "Der angeforderte Bereich liegt außerhalb der Datei.");
    } else {
      EXPECT_EQ(reply.body, bytes.substr(c.first, c.length)) << c.range;
    }
  }
  // If-Range switches the range off, whatever its value: "x" matches nothing, so the whole file is
  // sent.
  EXPECT_EQ(get(target, "Range: bytes=0-10\r\nIf-Range: x\r\n").status, 200u);
  // An empty file has no byte that a range could select, so even a suffix range gives 416, while a
  // plain request succeeds with an empty body.
  write(root / "empty.bin", "");
  const std::string empty = target_of(url_of(root / "empty.bin"));
  EXPECT_EQ(get(empty).status, 200u);
  EXPECT_EQ(get(empty, "Range: bytes=0-\r\n").status, 416u);
  EXPECT_EQ(get(empty, "Range: bytes=-1\r\n").status, 416u);
}

TEST_F(FileServer, MediaTypes) {
  // The last extension decides, without regard to case. An unknown one falls back to plain text,
  // as do a name without a dot and one whose only dot is the first character.
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"archive.tar.gz", "text/plain; charset=utf-8"},
      {"README", "text/plain; charset=utf-8"},
      {".bashrc", "text/plain; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"x.abcdef", "text/plain; charset=utf-8"},
      {"x.j", "text/plain; charset=utf-8"},
      {"v.MOV", "video/quicktime"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
  // A link named page.html to data.bin is typed by the link's own name after resolution.
  write(root / "data.bin", "x");
  std::filesystem::create_symlink(root / "data.bin", root / "page.html");
  // The address is put together by hand so that the request names the link itself. The answer is
  // plain text, the type of data.bin, although page.html on its own would give text/html.
  const auto reply = get("/" + token() + (root / "page.html").string());
  EXPECT_NE(reply.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << reply.head;
}

TEST_F(FileServer, PagesGoWholeWithThePagePolicy) {
  write(root / "index.html", "<html><head></head><body>hi</body></html>");
  // The Range header is ignored for a page of this size: the answer is 200 and announces that
  // ranges are not accepted.
  const auto reply = get(target_of(url_of(root / "index.html")), "Range: bytes=0-10\r\n");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_NE(reply.head.find("\r\nAccept-Ranges: none\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos)
      << reply.head;
  EXPECT_NE(reply.head.find("Content-Security-Policy: default-src 'self' 'unsafe-inline'"), std::string::npos);
  // Searches for a fragment instead of comparing the whole body, because a page served this way
  // carries more than the file holds, such as the console endpoint with its token.
  EXPECT_NE(reply.body.find("<body>hi</body>"), std::string::npos);
  EXPECT_EQ(reply.head.find("Access-Control"), std::string::npos);
}

TEST_F(FileServer, ALargePageStreamsUnchangedWithRanges) {
  // At 40 MiB the page is served like a plain file: bytes unchanged and ranges accepted, yet still
  // with the page policy. The small page in the test above gets neither of the first two.
  std::string big(40 * 1024 * 1024, 'z');
  big.replace(0, 6, "<html>");
  write(root / "big.html", big);
  const std::string target = target_of(url_of(root / "big.html"));
  const auto whole = get(target);
  EXPECT_EQ(whole.status, 200u);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 40 MiB.
  EXPECT_TRUE(whole.body == big) << whole.body.size();
  EXPECT_NE(whole.head.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_NE(whole.head.find("Content-Security-Policy:"), std::string::npos);
  EXPECT_EQ(get(target, "Range: bytes=0-5\r\n").body, "<html>");
}

TEST_F(FileServer, RefusesWhatLeadsOutsideAndFindsNoFolderOrFifo) {
  // Lies next to the granted root, so it can be reached from there by one step up or through a
  // link, but is not covered by the grant.
  const auto outside = std::filesystem::canonical(dir.path()) / "secret.txt";
  write(outside, "secret");
  std::filesystem::create_symlink(outside, root / "link.txt");
  std::filesystem::create_directory(root / "sub");
  write(root / "sub" / "in.txt", "in");
  // Opening a FIFO for reading normally blocks until a writer appears. The 404 expected below
  // shows that the server does not get stuck on it, even under a page's name.
  ASSERT_EQ(::mkfifo((root / "page.html").c_str(), 0600), 0);
  const std::string base = "/" + token();
  const std::string outside_text =
      "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen Ordner.";
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  // The paths are sent as written, escapes included. Escaped dots and slashes are decoded before
  // the check: a step up that leaves the root gives 403, while one that stays inside serves the
  // file. A link is judged by where it leads. Inside the root, a folder, a missing file and a FIFO
  // all give the same 404.
  const Case cases[] = {
      {root.string() + "/%2e%2e/secret.txt", 403, outside_text},
      {root.string() + "/sub/%2E%2E/sub/in.txt", 200, "in"},
      {root.string() + "/link.txt", 403, outside_text},
      {root.string() + "/sub", 404, "Datei nicht gefunden."},
      {root.string() + "/gone.txt", 404, "Datei nicht gefunden."},
      {root.string() + "/page.html", 404, "Datei nicht gefunden."},
      {root.string() + "%2Fsub%2Fin.txt", 200, "in"},
  };
  for (const auto& c : cases) {
    const auto reply = get(base + c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
  // A token of the right length that was not handed out is refused, even for a file that exists in
  // the granted folder.
  EXPECT_EQ(get("/" + std::string(32, '0') + root.string() + "/sub/in.txt").status, 403u);
  // The other scope grants nothing.
  EXPECT_EQ(get("/" + token(workspace_core::Scope::Didazo) + root.string() + "/sub/in.txt").status, 403u);
}

TEST_F(FileServer, AFolderSwappedForALinkServesNoOutsideByte) {
  const auto outside = std::filesystem::canonical(dir.path()) / "outside";
  std::filesystem::create_directory(outside);
  write(outside / "f.txt", "OUTSIDE");
  std::filesystem::create_directory(root / "d");
  write(root / "d" / "f.txt", "inside");
  std::filesystem::create_symlink(outside, root / "link");
  const std::string target = "/" + token() + root.string() + "/d/f.txt";
  std::atomic<bool> stop{false};
  // Flips d between the folder and a link to the outside one as fast as it can.
  std::jthread flipper([&] {
    const auto d = root / "d";
    const auto kept = root / "kept";
    // One round moves the folder aside, gives its name to the link, takes the link back and
    // restores the folder. In between d is missing for a moment, so a request may fail; what
    // counts is that no outside byte is served. The flag is read once per round, so the folder is
    // back in place at the end.
    while (!stop.load()) {
      ::rename(d.c_str(), kept.c_str());
      ::rename((root / "link").c_str(), d.c_str());
      ::rename(d.c_str(), (root / "link").c_str());
      ::rename(kept.c_str(), d.c_str());
    }
  });
  // Four clients at once, so requests meet the flips at every point between resolving and opening.
  std::atomic<int> served{0};
  std::atomic<int> leaked{0};
  {
    // The threads join when this block ends, so both counters are final before they are checked.
    // That makes 4 x 400 = 1600 requests in total.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < 400; ++i) {
          const auto reply = get(target);
          if (reply.body.find("OUTSIDE") != std::string::npos) ++leaked;
          if (reply.status == 200) ++served;
        }
      });
    }
  }
  // EXPECT rather than ASSERT, because returning here would hang: the flipper's destructor joins
  // the thread, which watches the stop flag alone and not a stop token.
  EXPECT_EQ(leaked.load(), 0);
  stop.store(true);
  flipper.join();
  // Without at least one served file, the check for leaked bytes would pass without having shown
  // anything.
  EXPECT_GT(served.load(), 0);
}

// Linux lists each thread of the process as a folder with its name in comm. The kernel keeps at
// most 15 characters of a name, so the caller has to pass the shortened form: "preview-fileser"
// has exactly 15.
int threads_named(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    count += line == name;
  }
  return count;
}

TEST_F(FileServer, SixteenWorkersThenTheLoopItself) {
  // Far more than the socket buffers usually take, so a sender whose client does not read stays
  // blocked halfway through the file.
  write(root / "big.bin", std::string(40 * 1024 * 1024, 'b'));
  const std::string request = "GET " + target_of(url_of(root / "big.bin")) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  // Clients that read nothing keep their answers' senders waiting.
  std::vector<std::unique_ptr<RawHttpClient>> stalled;
  // Each client waits until its answer has begun before the next one connects. By then the request
  // has its sender, so the first sixteen occupy the workers and the seventeenth has to be handled
  // elsewhere.
  for (int i = 0; i < 17; ++i) {
    stalled.push_back(std::make_unique<RawHttpClient>(port()));
    stalled.back()->send(request);
    ASSERT_TRUE(stalled.back()->readable_within(10'000)) << i;  // its answer has begun
  }
  EXPECT_EQ(threads_named("preview-fileser"), 16);
  // The seventeenth holds the loop: a console batch now waits.
  RawHttpClient batch(port());
  batch.send("POST /" + token() + "/__zorv-preview-console/k HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The batch itself is tiny. It stays unanswered because the loop that should read it is busy
  // sending the seventeenth file.
  EXPECT_FALSE(batch.readable_within(300));
  // Dropping the clients closes their connections, so the blocked sends end and the loop gets
  // round to the batch.
  stalled.clear();
  EXPECT_EQ(parse_reply(batch.read()).status, 200u);
}

TEST_F(FileServer, ShutdownEndsTheServerForGood) {
  write(root / "a.txt", "a");
  EXPECT_EQ(get(target_of(url_of(root / "a.txt"))).body, "a");
  // Read before the shutdown, because port() tries to start the server and could not return a port
  // afterwards.
  const std::uint16_t served_on = port();
  files->shutdown();
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(served_on);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection has to fail, which shows that the listener is closed and not merely refusing
  // requests. The next call then shows that a new URL does not bring the server back.
  EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto again = file_loopback_url(app, *access, *files, workspace_core::Scope::Code, FileLane::preview,
                                 (root / "a.txt").string());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Vorschau-Server konnte nicht gestartet werden: ")) << again.error();
}

TEST_F(FileServer, ConsoleBatchesReachTheirBuffer) {
  const std::string batch =
      R"({"session":"s1","top":true,"url":"http://x/","entries":[{"level":"log","text":"hello 42","at":1}]})";
  const auto post = [&](const std::string& path, const std::string& extra = "") {
    RawHttpClient client(port());
    client.send("POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n" + extra +
                "Content-Length: " + std::to_string(batch.size()) + "\r\nConnection: close\r\n\r\n" + batch);
    return client.read();
  };
  // The doubled slash before the endpoint is tolerated, and the key abc is taken from the last
  // part of the path. The answer is compared in full, so it has no further headers.
  EXPECT_EQ(post("/" + token() + "//__zorv-preview-console/abc"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto abc = console->buffer("abc")->read(std::nullopt, std::nullopt);
  ASSERT_EQ(abc.entries.size(), 1u);
  EXPECT_EQ(abc.entries[0].text, "hello 42");
  (void)post("/" + token(workspace_core::Scope::Didazo, FileLane::editor) + "/__zorv-preview-console");
  // A batch without a key goes to the buffer "default". It was accepted with the token of another
  // scope and lane: a console batch needs a known token, not a granted folder.
  EXPECT_EQ(console->buffer("default")->read(std::nullopt, std::nullopt).entries.size(), 1u);
  // A token not in the map is a file request, refused.
  EXPECT_NE(post("/" + std::string(32, 'f') + "/__zorv-preview-console/abc").find("403"), std::string::npos);
}

TEST_F(FileServer, ConsoleBatchAfterTheInterimReply) {
  RawHttpClient client(port());
  const std::string batch =
      R"({"session":"s2","top":true,"url":"http://x/","entries":[{"level":"warn","text":"w","at":1}]})";
  // Sends the head alone. The body must wait for the interim reply, and since the connection stays
  // open, the replies below are read by exact length: 25 bytes for the first and 38 for the
  // second.
  client.send("POST /" + token() + "/__zorv-preview-console/k HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(batch.size()) + "\r\n\r\n");
  EXPECT_EQ(client.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(batch);
  EXPECT_EQ(client.read(38), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(console->buffer("k")->read(std::nullopt, std::nullopt).entries.size(), 1u);
}

TEST_F(FileServer, InspectorHostPage) {
  write(root / "a.html", "<p>");
  (void)url_of(root / "a.html");
  auto started = files->ensure_inspect_host(app);
  ASSERT_TRUE(started) << started.error();
  const std::string p = std::to_string(started->port);
  // The & and the quote are there on purpose: they must be escaped in the iframe's src, or the
  // quote would end the attribute early.
  const std::string page = "http://127.0.0.1:" + p + "/t/a.html?x=1&y=\"";
  const std::string host_page = "/" + started->token + "/__zorv-inspect";
  // The serializer returns "url=" and the encoded value. Cutting 4 characters leaves the value,
  // which later rows of the table reuse by cutting the 5 characters of "?url=".
  const std::string query = "?url=" + base::form_urlencoded_serialize({{"url", page}}).substr(4);
  const auto admitted = get(host_page + query, "", "LOCALHOST:" + p);
  EXPECT_EQ(admitted.status, 200u);
  EXPECT_NE(admitted.body.find("<iframe src=\"http://127.0.0.1:" + p + "/t/a.html?x=1&amp;y=&quot;\" sandbox="),
            std::string::npos)
      << admitted.body;
  // The host page may load nothing but its inline styles and frames from the origin of the
  // inspected page.
  EXPECT_NE(admitted.head.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-src "
                               "http://127.0.0.1:" +
                               p + "\r\n"),
            std::string::npos);
  const std::string refusal =
      "Nur eine Vorschau der App kann untersucht werden. / Only a preview of the app can be inspected.";
  struct Case {
    std::string target;
    std::string host;
  };
  const Case refused[] = {
      {host_page + query, "127.0.0.1:" + p},
      {"/" + started->token, "localhost:" + p},
      {host_page + "/x" + query, "localhost:" + p},
      {host_page + "?other=1", "localhost:" + p},
      {host_page + "?url=http%3A%2F%2F127.0.0.1%3A1%2F&url=" + query.substr(5), "localhost:" + p},
      {host_page + "?url=http%3A%2F%2Fexample.test%3A" + p + "%2F", "localhost:" + p},
  };
  for (const auto& c : refused) {
    const auto reply = get(c.target, "", c.host);
    EXPECT_EQ(reply.status, 403u) << c.target;
    EXPECT_EQ(reply.body, refusal) << c.target;
  }
  RawHttpClient client(started->port);
  client.send("POST " + host_page + query + " HTTP/1.1\r\nHost: localhost:" + p +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(client.read()).status, 403u);
}

TEST_F(FileServer, PreviewKeysArePerTokenAndRemembered) {
  // The order of these calls matters, since a key found in a URL is remembered for its token. The
  // first call finds nothing, the second stores a, and the third still gets it. Of two keys the
  // first wins, a key without a value leaves b in force, and a%2Fb decodes to a/b, which is not
  // allowed and gives "default". Token u sees nothing of what t stored.
  EXPECT_EQ(files->preview_key_for_page("/t/p.html", "t"), "default");
  EXPECT_EQ(files->preview_key_for_page("/t/p.html?__zorv_preview=a", "t"), "a");
  EXPECT_EQ(files->preview_key_for_page("/t/p.html", "t"), "a");
  EXPECT_EQ(files->preview_key_for_page("/t/p.html?x=1&__zorv_preview=b&__zorv_preview=c", "t"), "b");
  EXPECT_EQ(files->preview_key_for_page("/t/p.html?__zorv_preview", "t"), "b");
  EXPECT_EQ(files->preview_key_for_page("/t/p.html?__zorv_preview=a%2Fb", "t"), "default");
  EXPECT_EQ(files->preview_key_for_page("/u/p.html", "u"), "default");
}

TEST(FileServerPieces, PreviewPageUrls) {
  // The registry belongs to the process and not to a fixture, so the port is taken out again at
  // the end of the test.
  web_fetch::register_own_port(48123);
  const auto page = preview_inspect::preview_page_url("http://127.0.0.1:48123/a?b=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 48123);
  EXPECT_EQ(page->first.query, "b=1");
  for (const char* refused : {"https://127.0.0.1:48123/", "http://localhost:48123/", "http://u@127.0.0.1:48123/",
                              "http://u:p@127.0.0.1:48123/", "http://127.0.0.1/", "http://127.0.0.1:80/",
                              "http://127.0.0.1:48124/", "not a url"}) {
    const auto result = preview_inspect::preview_page_url(refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), "previewNotOwnPage");
  }
  web_fetch::remove_own_port(48123, web_fetch::PortRole::page);
}

TEST(FileServerPieces, DigitsAndTokenSplit) {
  // Leading zeros are fine. 18446744073709551615 is the largest 64-bit value; one more overflows
  // and gives no value instead of wrapping to 0. Signs, spaces and the empty string are refused as
  // well.
  EXPECT_EQ(parse_digits("0042"), 42u);
  EXPECT_EQ(parse_digits("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+1", "-1", "1 ", "18446744073709551616", "a"}) {
    EXPECT_EQ(parse_digits(bad), std::nullopt) << bad;
  }
  const ServingMap serving{{"tok", workspace_core::Scope::Didazo}};
  const auto whole = split_scope_token("/tok", serving);
  ASSERT_TRUE(whole);
  // With nothing after the token the rest is "/", so callers get a path that starts with a slash
  // in both cases.
  EXPECT_EQ(whole->rest, "/");
  EXPECT_EQ(whole->scope, workspace_core::Scope::Didazo);
  EXPECT_EQ(split_scope_token("/tok/a/b", serving)->rest, "/a/b");
  // The token is compared with regard to case, and the target must begin with a slash.
  EXPECT_FALSE(split_scope_token("/TOK/a", serving));
  EXPECT_FALSE(split_scope_token("tok/a", serving));
  EXPECT_FALSE(split_scope_token("", serving));
}

}  // namespace
}  // namespace preview_inspect
