// The updater against a loopback HTTPS server with a test CA, and minisign keys made by minisign.
#include "framework/plugins/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_config/context.h"
#include "base/base64.h"
#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "support/framework/net/test_support.h"

namespace {

namespace fs = std::filesystem;
using framework::updater::Settings;
using framework::updater::Updater;
using net_test::read_file;
using net_test::sh;
using net_test::write_file;

// Manifests and settings carry whole minisign files, comment lines included, wrapped in base64.
std::string b64(std::string_view text) {
  return base::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Builds keys, certificates, packages and one HTTPS server once for the whole suite. The tests
// share this state: offer() overwrites a single manifest file and control.json steers the server,
// so a test has to offer its own manifest before a check() that should find one, and must leave
// control.json empty behind it.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir();
    const fs::path d = dir_->path();
    const std::string q = "cd '" + d.string() + "' && ";
    // A CA and a server certificate for 127.0.0.1 signed by it.
    ASSERT_EQ(sh(q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
                     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1"),
              0);
    ASSERT_EQ(sh(q + "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
                     ">/dev/null 2>&1"),
              0);
    // The client connects by address, and certificate checks compare that with the IP entry here
    // rather than with the subject's common name.
    write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ASSERT_EQ(
        sh(q + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
               "-extfile ext.cnf >/dev/null 2>&1"),
        0);
    // Two signing keys: the trusted one and a stranger.
    ASSERT_EQ(sh(q + "minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    // -W creates the secret key without a password, so neither this step nor the later signing
    // stops at a prompt.
    ASSERT_EQ(sh(q + "minisign -G -W -p other.pub -s other.sec >/dev/null 2>&1"), 0);

    // 307200 bytes of a repeatable pattern. The i / 251 term keeps it from repeating every 256
    // bytes: position 0 holds 0, but position 256 holds 1, so blocks lost or swapped in transfer
    // would show.
    std::string package(300 * 1024, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    write_file(d / "root/pkg.bin", package);
    std::string flipped = package;
    // Flips one bit in the middle and keeps the size, so that the length cannot give the change
    // away and only the signature can.
    flipped[flipped.size() / 2] ^= 0x01;
    write_file(d / "root/flipped.bin", flipped);
    // Same bytes as pkg.bin, so pkg.sig fits it too; the separate name lets control.json single
    // out this file by matching "big".
    write_file(d / "root/big.bin", package);
    ASSERT_EQ(sh(q + "minisign -S -s key.sec -m root/pkg.bin -x pkg.sig -t 'ambrel 0.17.0' >/dev/null 2>&1"), 0);
    // -l makes the older form, which signs the file itself and not its hash.
    ASSERT_EQ(sh(q + "minisign -S -l -s key.sec -m root/pkg.bin -x legacy.sig -t 'ambrel 0.17.0' >/dev/null 2>&1"), 0);
    ASSERT_EQ(sh(q + "minisign -S -s other.sec -m root/pkg.bin -x other.sig >/dev/null 2>&1"), 0);
    server_ = new net_test::Server({"/usr/bin/python3", std::string(AMBREL_NET_TEST_DIR) + "/https_server.py",
                                    (d / "root").string(), (d / "server.pem").string(), (d / "server.key").string(),
                                    (d / "requests.log").string(), (d / "control.json").string()});
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    // The server goes first, because it serves from the directory that is deleted after it.
    delete server_;
    delete dir_;
  }

  static fs::path dir() { return dir_->path(); }
  static std::string origin() { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  static std::string signature(const char* file) { return b64(read_file(dir() / file)); }

  // The manifest the update endpoint answers for version 0.16.5.
  static void offer(const nlohmann::json& manifest) {
    // This path is the default endpoint with its placeholders filled for linux, x86_64 and 0.16.5,
    // so it has to change together with current_version in updater(). A null manifest becomes an
    // empty file, which stands for an answer without content.
    write_file(dir() / "root/api/desktop/update/linux/x86_64/0.16.5", manifest.is_null() ? "" : manifest.dump());
  }
  static nlohmann::json manifest(std::string version, std::string file, std::string sig) {
    return {{"version", version}, {"notes", "Neu: schneller"}, {"url", origin() + "/" + file}, {"signature", sig}};
  }

  // Building succeeds even with an endpoint path that does not exist or without the test CA; those
  // failures surface only in check().
  static base::Result<Updater> updater(
      std::string endpoint_path = "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}", bool trust_ca = true,
      const char* pub = "key.pub") {
    Settings settings{{origin() + endpoint_path}, b64(read_file(dir() / pub))};
    framework::updater::Options options;
    options.current_version = "0.16.5";
    if (trust_ca) options.ca_file = (dir() / "ca.pem").string();
    return Updater::make(std::move(settings), std::move(options));
  }

  static base::TempDir* dir_;
  static net_test::Server* server_;
};

base::TempDir* UpdaterTest::dir_ = nullptr;
net_test::Server* UpdaterTest::server_ = nullptr;

TEST_F(UpdaterTest, ChecksTheFilledEndpointAndDownloadsASignedPackage) {
  offer(manifest("0.17.0", "pkg.bin", signature("pkg.sig")));
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  auto offered = u->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.17.0");
  EXPECT_EQ((*offered)->notes, "Neu: schneller");
  EXPECT_EQ((*offered)->url, origin() + "/pkg.bin");
  auto log = read_file(dir() / "requests.log");
  EXPECT_NE(log.find("/api/desktop/update/linux/x86_64/0.16.5\n"), std::string::npos) << log;

  std::optional<std::uint64_t> started;
  std::size_t progressed = 0;
  framework::updater::Progress progress{[&](std::optional<std::uint64_t> n) { started = n; },
                                        [&](std::size_t n) { progressed += n; }};
  auto bytes = u->download(**offered, &progress);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(dir() / "root/pkg.bin"));
  // An empty optional never equals a number, so this also proves that the start callback ran with
  // an announced length. Both counts must come to 307200.
  EXPECT_EQ(started, bytes->size());
  EXPECT_EQ(progressed, bytes->size());
}

TEST_F(UpdaterTest, RefusesAPackageWithAFlippedByte) {
  offer(manifest("0.17.0", "flipped.bin", signature("pkg.sig")));
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  auto offered = u->check();
  // check() still offers the update: it hands on the signature without judging the package, and
  // the mismatch appears only once download() has the bytes.
  ASSERT_TRUE(offered && offered->has_value());
  auto bytes = u->download(**offered);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "signature verification failed: the signature does not match the data");
}

TEST_F(UpdaterTest, SignatureForms) {
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  auto package = read_file(dir() / "root/pkg.bin");
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  // The legacy form verifies like the pre-hashed one.
  EXPECT_TRUE(u->verify(bytes, signature("pkg.sig")));
  EXPECT_TRUE(u->verify(bytes, signature("legacy.sig")));
  // A minisign signature names its key, so the verifier can report a stranger's key instead of a
  // plain mismatch with the data.
  auto other = u->verify(bytes, signature("other.sig"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "signature verification failed: the signature was made with another key");
  // A changed trusted comment breaks the global signature.
  auto text = read_file(dir() / "pkg.sig");
  auto pos = text.find("ambrel 0.17.0");
  ASSERT_NE(pos, std::string::npos);
  // Only the comment changes, 13 characters for 13. The package signature still matches, so the
  // failure has to come from the second signature, which covers the trusted comment.
  text.replace(pos, 13, "ambrel 9.99.9");
  auto forged = u->verify(bytes, b64(text));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "signature verification failed: the trusted comment's signature does not match");
  EXPECT_FALSE(u->verify(bytes, "not base64!"));
  EXPECT_FALSE(u->verify(bytes, b64("untrusted comment: x\nshort\n")));
}

TEST_F(UpdaterTest, NothingNewerOrNoContentIsNoUpdate) {
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  // The running version, an older one, and an empty answer (204 No Content).
  for (const auto& m : {manifest("0.16.5", "pkg.bin", "x"), manifest("0.16.4", "pkg.bin", "x"), nlohmann::json()}) {
    offer(m);
    // The signature "x" could never verify, yet check() succeeds with an empty result: with
    // nothing newer on offer, the signature does not matter.
    auto offered = u->check();
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value()) << m.dump();
  }
}

TEST_F(UpdaterTest, HttpsOnlyAndVerifiedCertificates) {
  // Rejected by make() itself, so nothing has to listen on port 1.
  auto plain = Updater::make({{"http://127.0.0.1:1/api/{{target}}"}, b64(read_file(dir() / "key.pub"))}, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the update endpoint must use HTTPS: http://127.0.0.1:1/api/{{target}}");

  // The package URL of a manifest must be HTTPS too.
  auto m = manifest("0.17.0", "pkg.bin", signature("pkg.sig"));
  // Everything except the scheme is valid, signature included, so check() has to refuse on the URL
  // alone, before any download starts.
  m["url"] = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg.bin";
  offer(m);
  auto u = updater();
  ASSERT_TRUE(u);
  auto offered = u->check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "the updater only uses HTTPS: " + m["url"].get<std::string>());

  // Without the test CA the server's certificate is not trusted.
  offer(manifest("0.17.0", "pkg.bin", signature("pkg.sig")));
  auto untrusted = updater("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}", false);
  ASSERT_TRUE(untrusted);
  auto refused = untrusted->check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("error sending request for url"), std::string::npos) << refused.error();
}

TEST_F(UpdaterTest, StatusFailures) {
  auto u = updater("/missing/{{target}}");
  ASSERT_TRUE(u);
  auto offered = u->check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "Update check failed with status: 404 Not Found");

  // Filled in by hand, which reaches download() without a manifest. The 404 must be what gets
  // reported, not a signature error, although the signature belongs to another file.
  framework::updater::Update gone;
  gone.version = "0.17.0";
  gone.url = origin() + "/gone.bin";
  gone.signature = signature("pkg.sig");
  auto bytes = u->download(gone);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Download request failed with status: 404 Not Found");
}

// A server that sends more than the manifest's size, or announces more than any package may be, is
// cut off there instead of filling the disk until the signature fails at the end.
TEST_F(UpdaterTest, ThePackageStopsAtTheManifestsSizeOrTheCap) {
  const auto package_size = read_file(dir() / "root/pkg.bin").size();
  // Each row pairs the manifest's size with the server's behaviour. The limit is the manifest's
  // size if given, otherwise the cap of 1073741824 bytes. The real package has 307200 bytes: with
  // size 307199 it fails by a single byte, with 307200 it passes, so the limit is inclusive.
  struct Case {
    const char* what;
    nlohmann::json size;  // null: the manifest gives none
    nlohmann::json control;
    const char* error;  // null: the download succeeds
  } cases[] = {
      {"endless past the size",
       package_size,
       {{"match", "big"}, {"extra", 8 << 20}, {"length", nullptr}},
       "the update package is larger than 307200 bytes, the size the update manifest gives"},
      {"announced past the cap",
       nullptr,
       {{"match", "big"}, {"length", framework::updater::kMaxPackageBytes + 1}},
       "the update package is larger than 1073741824 bytes"},
      {"announced past the size",
       package_size - 1,
       {{"match", "big"}},
       "the update package is larger than 307199 bytes, the size the update manifest gives"},
      {"exactly the size", package_size, {{"match", "big"}}, nullptr},
      {"no size", nullptr, {{"match", "big"}}, nullptr},
  };
  auto u = updater();
  ASSERT_TRUE(u) << u.error();
  for (const auto& c : cases) {
    write_file(dir() / "control.json", c.control.dump());
    auto m = manifest("0.17.0", "big.bin", signature("pkg.sig"));
    if (!c.size.is_null()) m["size"] = c.size;
    offer(m);
    auto offered = u->check();
    ASSERT_TRUE(offered && offered->has_value()) << c.what;
    // A new directory per case, because O_EXCL fails if the file already exists.
    base::TempDir out;
    base::UniqueFd fd(::open((out.path() / "pkg").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::uint64_t seen = 0;
    framework::updater::Progress progress{{}, [&](std::size_t n) { seen += n; }};
    auto got = u->download_to(**offered, fd.get(), &progress);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    if (!c.error) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, package_size) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    // Measures what reached the disk, not just the error: an oversized body must be stopped while
    // it arrives, so neither the file nor the reported progress may pass 307200 bytes.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), package_size) << c.what;
    EXPECT_LE(seen, package_size) << c.what;
  }
  // The server is shared by the suite; emptying the control file keeps this test's settings from
  // reaching later ones.
  write_file(dir() / "control.json", "");

  auto m = manifest("0.17.0", "pkg.bin", signature("pkg.sig"));
  // The digits are right but the JSON type is a string, which is refused and not converted.
  m["size"] = "307200";
  offer(m);
  auto offered = u->check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "the update manifest gives no byte count as the package size");
}

// Checks the settings built into the program, not values made up for the test. The filled URL is
// only compared as text, so no server is needed.
TEST(UpdaterConfig, TheEmbeddedSettingsMakeAnUpdater) {
  auto config = app_config::build_config();
  const auto* entry = config.plugins.find("updater");
  ASSERT_NE(entry, nullptr);
  auto settings = framework::updater::settings_from_json(*entry);
  ASSERT_TRUE(settings) << settings.error();
  framework::updater::Options options;
  options.current_version = "0.16.5";
  auto u = Updater::make(*settings, options);
  ASSERT_TRUE(u) << u.error();
  // The parsed template keeps its braces percent-encoded; both forms are filled.
  EXPECT_EQ(u->check_url(), "https://ambrel.example/api/desktop/update/linux/x86_64/0.16.5");

  EXPECT_EQ(framework::updater::settings_from_json(nlohmann::json{{"endpoints", {"https://x"}}}).error(),
            "no updater public key configured");
  EXPECT_FALSE(framework::updater::settings_from_json(nlohmann::json{{"pubkey", "x"}}));
}

TEST(UpdaterInstall, WithoutAnInstallerInstallingFails) {
  framework::updater::Update u;
  // Arbitrary bytes are enough, since install() fails for lack of an installer before their
  // content matters.
  std::vector<std::uint8_t> bytes{1, 2, 3};
  auto st = framework::updater::install(u, bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "installing updates is not available on Linux yet: no package installer is registered");
}

TEST(UpdaterVersions, Precedence) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  for (const auto& c : std::initializer_list<Case>{{"0.17.0", "0.16.5", true},
                                                   {"v0.16.6", "0.16.5", true},
                                                   {"0.16.5", "0.16.5", false},
                                                   {"0.16.10", "0.16.9", true},
                                                   {"1.0.0", "0.99.99", true},
                                                   {"0.17.0-beta.1", "0.16.5", true},
                                                   {"0.17.0-beta.1", "0.17.0", false},
                                                   {"0.17.0", "0.17.0-beta.1", true},
                                                   {"0.17.0-beta.11", "0.17.0-beta.2", true},
                                                   {"0.17.0-beta", "0.17.0-alpha.5", true},
                                                   {"0.17.0-1", "0.17.0-alpha", false},
                                                   {"0.16.5+build.7", "0.16.5", false}}) {
    auto r = framework::updater::is_newer(c.offered, c.current);
    ASSERT_TRUE(r) << c.offered;
    EXPECT_EQ(*r, c.newer) << c.offered << " vs " << c.current;
  }
  // Too few parts, a leading zero, too many parts, no number at all and an empty pre-release: each
  // must give an error, not an answer of "not newer".
  for (const char* bad : {"0.17", "01.2.3", "1.2.3.4", "x", "1.2.3-"}) {
    EXPECT_FALSE(framework::updater::is_newer(bad, "0.16.5")) << bad;
  }
}

}  // namespace
