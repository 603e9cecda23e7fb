// The pinned agent program in a developer build: the manifest, the version check of an override
// (with the stand-in program), resolve_cli's digest re-check, and the download's stall limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "agent_cli/vizari_cli_install.h"
#include "agent_cli/internal/vizari_cli_version.h"
#include "base/log_capture.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "framework/plugins/http_client.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using agent_cli::InstallState;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// ---- the manifest ----------------------------------------------------------------------------

const std::string kSha(64, 'a');

// Pastes both arguments into the JSON without escaping. An empty platforms text therefore gives
// the empty object {}, and a bad version reaches the parser exactly as written.
std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","protocolCheckedWith":"2.1.292","platforms":{)" + platforms + "}}";
}
// The size is text and goes in without quotes, so a case can put any number there, even "-1",
// which an unsigned parameter could not carry.
std::string entry(const std::string& name, const std::string& sha, const std::string& size) {
  return "\"" + name + R"(":{"sha256":")" + sha + R"(","size":)" + size + "}";
}

TEST(AgentCliPin, ManifestsAreCheckedAsAWhole) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nothing: accepted; a text ending in "…": its beginning
  };
  // The digest cases sit on the edge of the accepted form: 64 lowercase hex digits pass, 63 fail,
  // and 64 with one capital fail. Size 1 passes, while 0 and -1 fail in different ways: 0 is
  // readable but refused for its platform, -1 already makes the whole manifest unreadable. An
  // unknown extra field is accepted, a repeated key is not.
  const Case cases[] = {
      {manifest("2.1.292", entry("linux-x64", kSha, "240000000")), std::nullopt},
      {manifest("2.1", entry("darwin-arm64", kSha, "1")), std::nullopt},
      {R"({"version":"1","protocolCheckedWith":"1","platforms":{},"other":[1]})", std::nullopt},
      {manifest("", ""), "Pin-Version unbrauchbar: "},
      {manifest("2..1", ""), "Pin-Version unbrauchbar: 2..1"},
      {manifest("2.1.", ""), "Pin-Version unbrauchbar: 2.1."},
      {manifest("v2.1.292", ""), "Pin-Version unbrauchbar: v2.1.292"},
      {manifest("2.1.292", entry("darwin-universal", kSha, "1")),
       "Pin nennt eine unbekannte Plattform: darwin-universal"},
      {manifest("2.1.292", entry("linux-x64", std::string(63, 'a'), "1")), "Pin für linux-x64 unbrauchbar"},
      {manifest("2.1.292", entry("linux-x64", std::string(63, 'a') + "A", "1")), "Pin für linux-x64 unbrauchbar"},
      {manifest("2.1.292", entry("linux-x64", kSha, "0")), "Pin für linux-x64 unbrauchbar"},
      {manifest("2.1.292", entry("linux-x64", kSha, "-1")), "Pin unlesbar: invalid value…"},
      {R"({"version":"1","protocolCheckedWith":"1"})", "Pin unlesbar: missing field `platforms`"},
      {R"({"version":"1","version":"2","protocolCheckedWith":"1","platforms":{}})", "Pin unlesbar: duplicate key…"},
      {"not json", "Pin unlesbar: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pin = agent_cli::parse_pin(c.text);
    if (!c.error) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a pin that holds a value.
      EXPECT_TRUE(pin.has_value()) << pin.error();
    } else if (c.error->ends_with("…")) {
      ASSERT_FALSE(pin.has_value());
      // The ellipsis is one character but three bytes in UTF-8, hence the 3. "Pin unlesbar: …" is
      // cut to "Pin unlesbar: ", and whatever the parser adds after that is left open.
      EXPECT_TRUE(pin.error().starts_with(c.error->substr(0, c.error->size() - 3))) << pin.error();
    } else {
      ASSERT_FALSE(pin.has_value());
      EXPECT_EQ(pin.error(), *c.error);
    }
  }
}

// ---- the version check -----------------------------------------------------------------------

TEST(AgentCliVersion, AnswersAreReadAndJudged) {
  using agent_cli::CliVersion;
  using agent_cli::kMinimumVersion;
  // Exactly three numbers must open the text; a leading v and a tail after a space, a hyphen or a
  // plus are dropped. A fourth number makes the answer unreadable instead of being cut off.
  // 4294967296 is 2^32, one more than 32 unsigned bits hold, and must give nothing, not a wrapped
  // 0.0.0.
  const std::pair<const char*, std::optional<CliVersion>> cases[] = {
      {"2.1.292 (Vizari Code)", CliVersion{2, 1, 292}},
      {"v2.1.300-beta.1", CliVersion{2, 1, 300}},
      {"3.0.0+build7\nmore", CliVersion{3, 0, 0}},
      {"2.1", std::nullopt},
      {"2.1.260.1", std::nullopt},
      {"2..1", std::nullopt},
      {"", std::nullopt},
      {"Vizari 2.1.292", std::nullopt},
      {"4294967296.0.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(agent_cli::parse_version_output(text), want);
  }
  // The numbers compare from left to right: 2.0.999 is older than 2.1.260 although 999 is larger
  // than 260, because the middle number decides first.
  for (CliVersion old : {CliVersion{2, 1, 259}, CliVersion{2, 0, 999}, CliVersion{1, 99, 99}})
    EXPECT_LT(old, kMinimumVersion);
  // The minimum itself is accepted, and 2.2.0 passes although its last number is below 260.
  for (CliVersion ok : {CliVersion{2, 1, 260}, CliVersion{2, 2, 0}, CliVersion{3, 0, 0}})
    EXPECT_GE(ok, kMinimumVersion);
}

class FakeProgram : public ::testing::Test {
 protected:
  // A copy of the stand-in of its own, so the process-wide cache slot holds no other test's run.
  void SetUp() override {
    program_ = dir_.path() / "bin/vizari";
    // copy_file does not create folders, so bin must exist before the copy.
    fs::create_directories(program_.parent_path());
    fs::copy_file(FAKE_VIZARI_PATH, program_);
    record_.set((dir_.path() / "record").string());
  }
  std::size_t starts() {
    const std::string text = read_file(dir_.path() / "record");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Needs program_, which SetUp fills in, so it can be used in a test body but not in a member
  // initializer.
  std::string framed(const std::string& detail) {
    return "Die Version der Vizari-CLI ließ sich nicht feststellen (" + detail +
           "), deshalb startet keine Sitzung. Verwendete Datei: " + program_.string();
  }

  base::TempDir dir_;
  fs::path program_;
  ScopedEnv record_{"FAKE_VIZARI_RECORD"};
  ScopedEnv version_{"FAKE_VIZARI_VERSION"};
  ScopedEnv exit_{"FAKE_VIZARI_VERSION_EXIT"};
};

TEST_F(FakeProgram, FailedRunsAndOddAnswersGiveTheirMessages) {
  struct Case {
    const char* answer;
    const char* exit_status;
    std::string message;
  };
  // The first case gives a good version with exit status 1: the status is judged before the text.
  // The last one is well formed and ends with 0, yet lies one below the minimum of 2.1.260, so it
  // gets the message about age and not the framed one.
  const Case cases[] = {
      {"2.1.292", "1", framed("„vizari --version“ endete mit 1")},
      {"", "0", framed("unerwartete Ausgabe „“")},
      {"2.1 (Vizari Code)", "0", framed("unerwartete Ausgabe „2.1 (Vizari Code)“")},
      {"2.1.259", "0",
       "Die Vizari-CLI ist zu alt: gefunden 2.1.259, nötig ist mindestens 2.1.260. Aktualisiere sie mit „vizari "
       "update“ und sende die Nachricht erneut. Verwendete Datei: " +
           program_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    version_.set(c.answer);
    exit_.set(c.exit_status);
    // A new modification time makes the answer of the case before stale.
    ::utimensat(AT_FDCWD, program_.c_str(), nullptr, 0);
    auto checked = agent_cli::check_cli_at(program_);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
  // A path that does not exist gives the system's own error text, without the frame used for a
  // program that ran and answered badly.
  auto missing = agent_cli::check_cli_at(dir_.path() / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Die Vizari-CLI unter " + (dir_.path() / "nothing").string() +
                                 " ist nicht lesbar: No such file or directory (os error 2)");
}

TEST_F(FakeProgram, ALinkIsStartedAsGivenAndAnUnchangedFileRunsOnce) {
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(program_, link);
  version_.set("2.1.300 (Vizari Code)");
  base::LogCapture log;
  auto first = agent_cli::check_cli_at(link);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The result keeps the link as the path to start, while the log line below names both the link
  // and the file it leads to.
  EXPECT_EQ(first->path, link);
  EXPECT_EQ(first->version.text(), "2.1.300");
  EXPECT_EQ(log.take(), std::vector<std::string>{"[vizari_cli] " + link.string() + " (" + program_.string() +
                                                 ") meldet Version \"2.1.300 (Vizari Code)\""});
  // Nothing has changed since the first check, so the answer must come without a second start and
  // without a second log line.
  auto second = agent_cli::check_cli_at(link);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(log.take().empty());
  // A replaced file runs again.
  ::utimensat(AT_FDCWD, program_.c_str(), nullptr, 0);
  // The new time was set on the target and not on the link, so this also shows that a change is
  // noticed through the link.
  ASSERT_TRUE(agent_cli::check_cli_at(link).has_value());
  EXPECT_EQ(starts(), 2u);
}

// ---- resolve_cli -----------------------------------------------------------------------------

constexpr const char* kVersion = "2.1.292";

// Gives 1048579 bytes, which is 16 blocks of 65536 and 3 more, so read_fd has to loop and handle a
// short last block. Two salts give the same length but differ in every byte: 'a' ^ 'b' is 3, so
// each byte of payload('b') is that of payload('a') with its two lowest bits flipped. A size check
// alone cannot tell them apart.
std::string payload(char salt) {
  std::string bytes(1024 * 1024 + 3, '\0');
  // 131 is odd, so i * 131 alone would repeat every 256 bytes; adding i / 977 shifts the pattern
  // along the file. The cast keeps the low eight bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) ^ salt);
  return bytes;
}

// One pin for the whole process (the manifest is read once): the digest of payload('a').
class Resolve : public ::testing::Test {
 protected:
  // The pin must be in the environment before a test first asks for the status or the program.
  // Later tests set the same text again, since good_ and sha_ are equal in every test, so the
  // manifest read first fits them all.
  void SetUp() override {
    pin_.set("{\"version\":\"" + std::string(kVersion) + "\",\"protocolCheckedWith\":\"2.1.292\",\"platforms\":{" +
             "\"" + std::string(agent_cli::platform_name()) + "\":{\"sha256\":\"" + sha_ +
             "\",\"size\":" + std::to_string(good_.size()) + "}}}");
    // The folder is named after the version and the first 12 hex digits of the digest, so another
    // digest for the same version would get a folder of its own.
    install_dir_ = paths_.data_dir / "vizari-code" / kVersion / sha_.substr(0, 12);
  }
  // Puts a finished installation in place without any download.
  void install() {
    write_file(program(), good_);
    fs::permissions(program(), fs::perms(0755));
    // The marker has two lines, the full digest and the size in decimal, here 1048579. Both line
    // feeds belong to it: the first case in breaks drops only the last one, and the installation
    // no longer counts.
    write_file(marker(), sha_ + "\n" + std::to_string(good_.size()) + "\n");
  }
  fs::path program() const { return install_dir_ / "vizari"; }
  fs::path marker() const { return install_dir_ / ".verified"; }
  // pread takes its own offset, so the whole file is read from the start and the descriptor's
  // position stays as it was. A read error ends the loop like the end of the file; the shortened
  // text then shows up as a wrong digest.
  std::string read_fd(int fd) {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, n);
    return out;
  }

  // The order of these members matters, because they are initialized from top to bottom: sha_
  // needs good_, paths_ needs dir_, and app_ needs paths_ and backend_.
  const std::string good_ = payload('a');
  const std::string sha_ = base::sha256_hex(good_);
  base::TempDir dir_;
  framework::AppPaths paths_{.home = dir_.path(), .data_dir = dir_.path() / "data"};
  test_support::FakeBackend backend_;
  framework::App app_{paths_, &backend_};
  ScopedEnv pin_{"ZORV_VIZARI_CLI_PIN"};
  ScopedEnv override_{"ZORV_VIZARI_CLI_PATH", nullptr};
  fs::path install_dir_;
};

TEST_F(Resolve, TheMarkerAndTheSizeDecideTheStatus) {
  EXPECT_EQ(agent_cli::current_status(app_).state, InstallState::Missing);
  auto not_yet = agent_cli::resolve_cli(app_);
  ASSERT_FALSE(not_yet.has_value());
  EXPECT_EQ(not_yet.error(),
            "vizari_cli_not_installed: Die Vizari-CLI 2.1.292 ist auf diesem Gerät noch nicht eingerichtet.");
  install();
  const auto ready = agent_cli::current_status(app_);
  EXPECT_EQ(agent_cli::to_json(ready),
            R"({"state":"ready","version":"2.1.292","pinnedVersion":"2.1.292","path":")" + program().string() + "\"}");
  // Each case spoils one thing in a complete installation. The sizes miss the pinned 1048579 by
  // one in each direction, 1048580 and 1048578. For the folder, the file has to go first, because
  // its name must be free.
  const std::pair<const char*, std::function<void()>> breaks[] = {
      {"marker without its last line feed", [&] { write_file(marker(), sha_ + "\n" + std::to_string(good_.size())); }},
      {"program one byte longer", [&] { write_file(program(), good_ + "x"); }},
      {"program one byte shorter", [&] { write_file(program(), good_.substr(1)); }},
      {"program a folder", [&] { fs::remove(program()), fs::create_directory(program()); }},
  };
  for (const auto& [what, act] : breaks) {
    SCOPED_TRACE(what);
    // Starts each case from a fresh installation, so the damage of one case cannot decide the
    // next.
    fs::remove_all(install_dir_);
    install();
    act();
    EXPECT_EQ(agent_cli::current_status(app_).state, InstallState::Missing);
  }
}

TEST_F(Resolve, AFileChangedBehindTheCacheIsCaughtAndNeverHandedOut) {
  // In place with the modification time put back (touch -r), and renamed over with it.
  const std::pair<const char*, bool> swaps[] = {{"rewritten in place", true}, {"renamed over", false}};
  for (const auto& [what, in_place] : swaps) {
    SCOPED_TRACE(what);
    fs::remove_all(install_dir_);
    install();
    auto first = agent_cli::resolve_cli(app_);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->path, program());
    EXPECT_EQ(first->version, kVersion);
    ASSERT_TRUE(first->file);
    // A second call on the untouched file must succeed too; the swap below then happens after the
    // file has been accepted twice.
    ASSERT_TRUE(agent_cli::resolve_cli(app_).has_value());

    struct stat before {};
    ASSERT_EQ(::stat(program().c_str(), &before), 0);
    const std::string other = payload('b');
    if (in_place) {
      // Opened without O_TRUNC and overwritten from offset 0, the file keeps its inode and its
      // length; only the bytes change.
      base::UniqueFd fd(::open(program().c_str(), O_WRONLY));
      ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    } else {
      write_file(dir_.path() / "swap", other);
      // The rename gives the name a new inode. The old one lives on as long as first->file holds
      // it open.
      fs::rename(dir_.path() / "swap", program());
    }
    // With size and modification time as before, those two no longer reveal the swap. utimensat
    // cannot put back the change time, which the kernel sets itself.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program().c_str(), times, 0), 0);
    // The status goes by marker and size and does not look at the content, so it still says Ready
    // here. Only resolve_cli finds the difference.
    EXPECT_EQ(agent_cli::current_status(app_).state, InstallState::Ready);
    // What was handed out before the swap is still the verified file when it was renamed over.
    if (!in_place) {
      // Left out for the rewrite in place, where the open descriptor shows the same inode and so
      // the new bytes.
      EXPECT_EQ(base::sha256_hex(read_fd(first->file.get())), sha_);
    }

    base::LogCapture log;
    auto after = agent_cli::resolve_cli(app_);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(),
              "vizari_cli_not_installed: Die eingerichtete Vizari-CLI stimmt nicht mehr mit der geprüften Version "
              "überein und muss neu eingerichtet werden.");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vizari_cli_install] Prüfsumme von " + program().string() +
                                                    " stimmt nicht mit dem Pin überein, Marker entfernt"});
    // Only the marker goes and the program stays on disk. Without the marker the status falls back
    // to Missing, which asks for a new installation.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(program()));
    EXPECT_EQ(agent_cli::current_status(app_).state, InstallState::Missing);
  }
}

TEST_F(Resolve, TheHandedOutFileIsTheOneWhoseDigestWasTaken) {
  install();
  auto resolved = agent_cli::resolve_cli(app_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(base::sha256_hex(read_fd(resolved->file.get())), sha_);
  // The descriptor must close on exec, or a program started later would inherit it.
  EXPECT_EQ(::fcntl(resolved->file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// ---- the download's stall limit --------------------------------------------------------------

TEST(AgentCliDownload, APeerThatSendsNothingEndsTheTransferAtTheStallLimit) {
  // A listening socket nobody accepts from: the connection stands, no byte ever comes.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname below reads
  // it back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections from the backlog by itself, so the client can connect
  // although accept is never called.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  framework::net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/vizari";
  // The call below blocks this thread until the limit ends the transfer, so a larger value makes
  // the test slower by as much.
  request.stall_limit = std::chrono::seconds(1);
  auto response = framework::net::fetch_blocking(std::move(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().find("too slow"), std::string::npos) << response.error();
}

}  // namespace
