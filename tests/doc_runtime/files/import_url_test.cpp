// Downloads into a session from a loopback HTTPS server whose certificate only the test switch's
// CA file makes trusted. The switch is read once per process, so the case without it runs in a
// forked child.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/temp_home.h"
#include "doc_runtime/sessions/imports.h"
#include "doc_runtime/sessions/session.h"
#include "doc_runtime/internal/test_switch.h"
#include "support/line_child.h"

namespace {

namespace fs = std::filesystem;
namespace files = doc_runtime::files;
using doc_runtime::DocErrorCode;
using doc_runtime::session::RuntimeKind;

// Creates the parent folders and replaces earlier content. The stream is closed at the end of the
// statement, so the server or the code under test can read the complete file straight afterwards.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A certificate for 127.0.0.1 that is its own CA, and the HTTPS file server using it.
struct Loopback {
  // Declared before the server on purpose: members are destroyed in reverse order, so the server
  // object goes before the folder it serves from.
  base::TempDir dir;
  std::unique_ptr<test_support::LineChild> server;
  // Stays 0 when the certificate or the server could not be made; SetUp checks for that.
  int port = 0;

  Loopback() {
    const auto d = dir.path().string();
    // The subjectAltName is needed because clients compare an IP address with that entry and not
    // with the CN. -nodes leaves the key without a passphrase, so the server can load it
    // unattended.
    const std::string cmd = "cd '" + d +
                            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    fs::create_directories(dir.path() / "root");
    server = std::make_unique<test_support::LineChild>(
        std::vector<std::string>{"/usr/bin/python3", std::string(AMBREL_NET_TEST_DIR) + "/https_server.py", d + "/root",
                                 d + "/cert.pem", d + "/key.pem", d + "/requests.log", d + "/control.json"});
    // The server chooses the port and reports it: "PORT 8443" gives 8443.
    if (server->line().starts_with("PORT ")) port = std::stoi(server->line().substr(5));
  }
  // The server got the path of this file when it started, so tests can change its behaviour
  // between requests without a restart.
  void control(std::string_view json) const { spit(dir.path() / "control.json", json); }
  std::string url(std::string_view file) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + std::string(file);
  }
};

// One server serves the whole suite, since making a key and starting a process is slow. The
// temporary folder and the session are members and therefore new for each test.
class ImportUrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Programs commonly take a proxy from these variables. With one set, a request for the
    // loopback server could go elsewhere.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    loopback_ = new Loopback();
    const fs::path sw = loopback_->dir.path() / "switch.json";
    // caFile names the server's own certificate. File and variable must be in place before any
    // test reads the switch, which is why this happens in the suite's setup.
    spit(sw, R"({"baseUrl":"","manifestKey":"","caFile":")" + (loopback_->dir.path() / "cert.pem").string() + "\"}");
    fs::permissions(sw, fs::perms(0600));
    ::setenv("AMBREL_TEST_DOC_RUNTIME", sw.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete loopback_;
    loopback_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(loopback_->port, 0) << "the HTTPS server did not start";
    // Clears what the previous test left behind, for example a false length, because the server
    // outlives the tests.
    loopback_->control("");
    // The VM kind is what makes the runtimePath in the results begin with /mnt/user-data/uploads.
    auto s = doc_runtime::session::open_under(fs::canonical(tmp_.path()) / "doc-runtime", "conv-1", RuntimeKind::Vm);
    ASSERT_TRUE(s);
    session_ = *s;
  }
  std::vector<std::string> uploads() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(session_.uploads)) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no fixed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  static Loopback* loopback_;
  base::TempDir tmp_;
  doc_runtime::session::Session session_;
};
Loopback* ImportUrl::loopback_ = nullptr;

TEST_F(ImportUrl, WithoutTheSwitchLoopbackIsALocalAddress) {
  // The child is this process before anything read the switch: without the variable it is off
  // there for good. This case comes first, so no earlier case of this binary has read it.
  spit(loopback_->dir.path() / "root" / "a.pdf", "%PDF");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child holds copies of the parent's objects. It leaves through _exit, so no destructor runs
  // in it that could remove the folder or stop the server the parent still needs.
  if (pid == 0) {
    ::unsetenv("AMBREL_TEST_DOC_RUNTIME");
    // The exit status is the child's verdict to the parent: 1 stays if the switch is on, 2 means a
    // wrong answer or a file left in uploads, 0 is success.
    int code = 1;
    if (!doc_runtime::test_doc_runtime()) {
      auto got = files::import_url(session_, loopback_->url("a.pdf"), "a.pdf");
      const bool refused = !got && got.error().code == DocErrorCode::DownloadFailed &&
                           got.error().message == "Der Download ist fehlgeschlagen: lokale Adressen sind nicht erlaubt";
      code = refused && fs::is_empty(session_.uploads) ? 0 : 2;
      if (!refused) std::fprintf(stderr, "child: %s\n", got ? "stored" : got.error().message.c_str());
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // After death by a signal the exit status has no meaning, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the switch was already read; 2: loopback was not refused";
}

TEST_F(ImportUrl, StatusAndSchemeFailures) {
  // With the switch off, each loopback address would be refused as local and the rows below would
  // fail for the wrong reason.
  ASSERT_TRUE(doc_runtime::test_doc_runtime());
  // The file exists, so the redirect and the http rows can fail only through their own rule and
  // not through a 404.
  spit(loopback_->dir.path() / "root" / "a.pdf", "%PDF");
  struct Case {
    std::string control, url, message;
  };
  const std::vector<Case> cases = {
      {"", loopback_->url("missing.pdf"), "Der Download ist fehlgeschlagen: HTTP 404"},
      // A redirect is the answer, not followed: its target would serve the file.
      {R"({"match":"moved","status":302,"location":"/a.pdf"})", loopback_->url("moved.pdf"),
       "Der Download ist fehlgeschlagen: HTTP 302"},
      {"", "http://127.0.0.1:" + std::to_string(loopback_->port) + "/a.pdf",
       "Der Download ist fehlgeschlagen: die Adresse muss https verwenden"},
      {"", "no address", "Der Download ist fehlgeschlagen: ungültige Adresse"},
  };
  for (const auto& c : cases) {
    loopback_->control(c.control);
    auto got = files::import_url(session_, c.url, "bericht.pdf");
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().code, DocErrorCode::DownloadFailed);
    EXPECT_EQ(got.error().message, c.message);
  }
  // One look after all rows is enough: a partial file from any of them would still be there.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(ImportUrl, SameBytesAreStoredOnceOtherBytesAreNumbered) {
  spit(loopback_->dir.path() / "root" / "one.pdf", "%PDF-one");
  // Both bodies are 8 bytes long, so comparing sizes would not tell them apart; the content has to
  // decide.
  spit(loopback_->dir.path() / "root" / "two.pdf", "%PDF-two");
  auto first = files::import_url(session_, loopback_->url("one.pdf"), "bericht.pdf");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(
      first->json(),
      R"({"path":"bericht.pdf","name":"bericht.pdf","runtimePath":"/mnt/user-data/uploads/bericht.pdf","size":8})");
  // The same bytes under the same name return the stored file instead of a second copy.
  auto again = files::import_url(session_, loopback_->url("one.pdf"), "bericht.pdf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "bericht.pdf");
  auto other = files::import_url(session_, loopback_->url("two.pdf"), "bericht.pdf");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "bericht (2).pdf");
  // The numbered name sorts first because a space is smaller than a dot.
  EXPECT_EQ(uploads(), (std::vector<std::string>{"bericht (2).pdf", "bericht.pdf"}));
}

TEST_F(ImportUrl, AnUnannouncedBodyPastTheLimitLeavesNothing) {
  const fs::path big = loopback_->dir.path() / "root" / "big.bin";
  spit(big, "");
  // Growing an empty file to the limit avoids building the whole body in memory.
  fs::resize_file(big, files::kImportLimit);
  // No length is announced and one byte follows the file, so the body is one byte over the limit.
  // That shows up only while reading, when part of it may already be on disk and has to be removed
  // again.
  loopback_->control(R"({"length":null,"extra":1})");
  auto got = files::import_url(session_, loopback_->url("big.bin"), "big.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::FileTooLarge);
  EXPECT_EQ(got.error().message, "Die Datei ist zu groß.");
  EXPECT_TRUE(uploads().empty());

  // 100 × 1024 × 1024 is 104,857,600, so the announced length is one byte too many. The different
  // message shows that the announcement led to the refusal and not the count of bytes received.
  loopback_->control(R"({"length":104857601})");
  auto announced = files::import_url(session_, loopback_->url("big.bin"), "big.bin");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message, "Die Datei ist größer als 100 MB.");
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
