// The manifest records, their rules, and fetching signed manifests from the loopback store.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "app_config/settings.h"
#include "base/wake_fd.h"
#include "base/temp_home.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/manifest.h"
#include "doc_runtime/protocol/internal/manifest.h"
#include "framework/plugins/http_client.h"
#include "support/doc_runtime/install/store.h"

namespace {

namespace proto = doc_runtime::protocol::manifest;
namespace mf = doc_runtime::install::manifest;
namespace dl = doc_runtime::install::download;
using doc_runtime::DocErrorCode;
using doc_runtime::install::Channel;
using doc_runtime::install::Component;
using install_test::Store;
using nlohmann::json;

// A stand-alone digest of the right shape, 64 hex digits, is enough here because these tests fetch
// manifests and signatures but not the files the manifests list.
const std::string kDigest(64, 'a');

// Builds one entry of a platform's file list. The url is relative to the store, so "kernel"
// becomes "vm/1.0.0/kernel", and that prefix stays the same even when a test puts the entry into a
// local manifest.
json file_entry(const std::string& name, const std::string& kind) {
  return {{"name", name}, {"url", "vm/1.0.0/" + name}, {"sha256", kDigest},
          {"size", 10},   {"rawSha256", kDigest},      {"rawSize", 20},
          {"kind", kind}};
}

// A platform that passes the vm rules: a kernel command line plus three raw files that unpack to
// rootfs.img, kernel and initrd. Keep the order, because the validation cases below address the
// files by index: 0 is the root image, 1 the kernel, 2 the initrd.
json vm_platform() {
  return {
      {"installedSize", 100},
      {"kernelCmdline", "console=hvc0"},
      {"files", {file_entry("rootfs.img.zst", "raw"), file_entry("kernel", "raw"), file_entry("initrd.zst", "raw")}}};
}

// Fills in every field the reader asks for, so that a test needs to alter just the one it is
// about. The sources path follows from the arguments: "vm" and "1.0.0" give
// "vm/1.0.0/sources/index.html", the form that stored_sources_url accepts.
json manifest_json(const std::string& component, const std::string& version, json platforms) {
  return {{"schema", 1},
          {"component", component},
          {"version", version},
          {"publishedAt", "2026-12-01T00:00:00Z"},
          {"minAppVersion", "0.0.1"},
          {"protocolVersion", 1},
          {"platforms", std::move(platforms)},
          {"sources", component + "/" + version + "/sources/index.html"}};
}

// Comparison uses three numbers, and whatever cannot be read as a number counts as 0. So "abc.5"
// is 0.5.0, which reaches 0.5.0 but not 0.6, and an empty text is 0.0.0.
TEST(ManifestRules, VersionsCompareByTheirTriples) {
  struct Case {
    const char* version;
    const char* minimum;
    bool at_least;
  };
  // Pre-release and build suffixes and a fourth part are ignored, hence pairs that hold in both
  // directions. Leading lower-case v's are dropped but "V2" is not a number, so "V2.0.0" falls
  // below 0.0.1. A major part too large for the integer type also becomes 0 instead of the largest
  // value, so it loses against 0.1.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", true},
      {"1.2.3", "vv1.2.3", true},
      {"1.2", "1.2.0", true},
      {"1.2.0", "1.2", true},
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"1.2.3-beta.4", "1.2.3", true},
      {"1.2.3", "1.2.3-beta.4", true},
      {"1.2.3+build.7", "1.2.3", true},
      {"1.2.3", "1.2.3+build.7", true},
      {"1.2.3.9", "1.2.4", false},
      {"1.2.3", "1.2.3.9", true},
      {"abc.5", "0.5.0", true},
      {"abc.5", "0.6", false},
      {"", "0.0.0", true},
      {"", "0.0.1", false},
      {"V2.0.0", "0.0.1", false},
      {" 2.0.0 ", "2.0.0", true},
      {"1.4.0", "1.3.9", true},
      {"1.3.9", "1.4.0", false},
      {"99999999999999999999.0", "0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proto::version_at_least(c.version, c.minimum), c.at_least) << c.version << " vs " << c.minimum;
  EXPECT_EQ(proto::version_parts("v1.2.3-rc1").patch, 3u);
  // An unreadable middle part becomes 0 in its own place: the 7 is still the patch number and does
  // not move up to minor.
  EXPECT_EQ(proto::version_parts("1.x.7").minor, 0u);
  EXPECT_EQ(proto::version_parts("1.x.7").patch, 7u);
}

// The suffix match is case-sensitive and strips a single ".zst", so "a.zst.zst" still ends in
// ".zst" afterwards. The suffix needs its dot, which leaves "zst" alone, and the name ".zst" gives
// an empty result.
TEST(ManifestRules, OutputNameDropsOneLowerCaseZst) {
  const std::pair<const char*, const char*> cases[] = {
      {"rootfs.img.zst", "rootfs.img"}, {"kernel", "kernel"}, {"initrd.ZST", "initrd.ZST"},
      {"a.zst.zst", "a.zst"},           {"zst", "zst"},       {".zst", ""},
  };
  for (auto [name, out] : cases) {
    proto::FileEntry f;
    f.name = name;
    EXPECT_EQ(f.output_name(), out) << name;
  }
}

// Paths from a manifest must stay below the folder or URL they are joined to. Empty segments and
// an inner "." do no harm and pass, but ".." is refused in any position, and "." is refused as the
// first segment. Percent signs are refused as well, since "%2e" is an encoded dot; "?" and "#"
// would end the path part of a URL.
TEST(ManifestRules, SafeRelativePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"vm/1.0.0/rootfs.img.zst", true},
      {"a//b/", true},
      {"a/./b", true},
      {"bin/python3", true},
      {"", false},
      {"/abs", false},
      {"../x", false},
      {"a/../b", false},
      {"./a", false},
      {".hidden/a", true},
      {"https://x", false},
      {"a#b", false},
      {"a%2e", false},
      {"a?b", false},
      {"a\\b", false},
      {"a/..", false},
  };
  for (auto [text, safe] : cases) EXPECT_EQ(mf::is_safe_relative_path(text), safe) << text;
}

// The rule admits a single path segment: letters, digits and a little punctuation, no slash, no
// leading dot. The length limit lies between 128 and 129 characters, and a non-ASCII letter such
// as "ä" is refused.
TEST(ManifestRules, VersionAndFileNameRule) {
  const std::pair<std::string, bool> cases[] = {
      {"1.0.0", true},
      {"2.3.1-rc_1+build.5", true},
      {std::string(128, '1'), true},
      {"1.0.0/../x", false},
      {".hidden", false},
      {std::string(129, '1'), false},
      {"", false},
      {"1 0", false},
      {"ä", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(doc_runtime::install::is_valid_version_name(text), valid) << text;
}

// Most rows break one thing in an accepted platform, so the message shows which rule answered. The
// "kernel.zst" row breaks two: it repeats the output name "kernel" and removes the initrd. The
// entry is reported, which shows that the file entries are checked before the required files.
TEST(ManifestRules, EveryPlatformValidationMessage) {
  // Parses a fresh manifest on each call, so a change made for one row cannot reach the next, and
  // the platform has the form that the reader really produces.
  auto vm = [] { return *proto::parse_manifest(manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}}).dump()); };
  struct Case {
    std::string what;
    Component component;
    std::function<void(proto::PlatformEntry&)> change;
    std::string message;  // empty: accepted
  };
  // Required files are looked up by their unpacked names, so dropping "rootfs.img.zst" is reported
  // as a missing "rootfs.img". Digests may use upper-case hex digits, but the raw digest is held
  // to the same 64 digits as the packed one.
  const std::vector<Case> cases = {
      {"vm as published", Component::Vm, [](auto&) {}, ""},
      {"no files", Component::Vm, [](auto& p) { p.files.clear(); }, "Das Manifest enthält keine Dateien."},
      {"bad name", Component::Vm, [](auto& p) { p.files[1].name = "../kernel"; },
       "Ungültiger Dateieintrag ../kernel im Manifest."},
      {"url with a scheme", Component::Vm, [](auto& p) { p.files[1].url = "https://elsewhere/kernel"; },
       "Ungültiger Dateieintrag kernel im Manifest."},
      {"url leaving the store", Component::Vm, [](auto& p) { p.files[1].url = "../kernel"; },
       "Ungültiger Dateieintrag kernel im Manifest."},
      {"63 digits", Component::Vm, [](auto& p) { p.files[1].sha256 = std::string(63, 'a'); },
       "Ungültiger Dateieintrag kernel im Manifest."},
      {"raw digit not hex", Component::Vm, [](auto& p) { p.files[1].raw_sha256 = std::string(63, 'a') + "g"; },
       "Ungültiger Dateieintrag kernel im Manifest."},
      {"upper-case digest", Component::Vm, [](auto& p) { p.files[1].sha256 = std::string(64, 'F'); }, ""},
      {"two files unpack to kernel", Component::Vm, [](auto& p) { p.files[2].name = "kernel.zst"; },
       "Ungültiger Dateieintrag kernel.zst im Manifest."},
      {"tar in vm", Component::Vm, [](auto& p) { p.files[0].kind = proto::FileKind::Tar; },
       "Unerwartete Dateiart für rootfs.img.zst im Manifest."},
      {"no cmdline", Component::Vm, [](auto& p) { p.kernel_cmdline.reset(); },
       "Das Manifest nennt keine Kernel-Befehlszeile."},
      {"blank cmdline", Component::Vm, [](auto& p) { p.kernel_cmdline = " \t"; },
       "Das Manifest nennt keine Kernel-Befehlszeile."},
      {"no initrd", Component::Vm, [](auto& p) { p.files.pop_back(); }, "Im Manifest fehlt initrd."},
      {"no rootfs first", Component::Vm, [](auto& p) { p.files.erase(p.files.begin()); },
       "Im Manifest fehlt rootfs.img."},
      {"raw in local", Component::Local,
       [](auto& p) {
         // A usable entry point is set so that the file kind is the one thing left to refuse: the
         // remaining rootfs.img.zst is still raw, while local wants a tar.
         p.entry = "bin/python3";
         p.files.resize(1);
       },
       "Unerwartete Dateiart für rootfs.img.zst im Manifest."},
      {"local entry absolute", Component::Local,
       [](auto& p) {
         p.files.resize(1);
         p.files[0].kind = proto::FileKind::Tar;
         // An absolute entry point gets the same message as one that is absent, as the next row
         // shows.
         p.entry = "/usr/bin/python3";
       },
       "Das Manifest nennt keinen Python-Einstiegspunkt."},
      {"local without entry", Component::Local,
       [](auto& p) {
         p.files.resize(1);
         p.files[0].kind = proto::FileKind::Tar;
       },
       "Das Manifest nennt keinen Python-Einstiegspunkt."},
      {"local as published", Component::Local,
       [](auto& p) {
         p.files.resize(1);
         p.files[0].kind = proto::FileKind::Tar;
         p.entry = "bin/python3";
         // Local does not need a kernel command line; the vm rows above show that it is mandatory
         // there.
         p.kernel_cmdline.reset();
       },
       ""},
  };
  for (const auto& c : cases) {
    // This has to be a copy. The manifest returned by vm() is a temporary that is gone at the end
    // of the statement, so a reference into its platforms would dangle.
    auto platform = vm().platforms.at("linux-x64");
    c.change(platform);
    auto got = mf::validate_platform(c.component, platform);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error().message);
    } else {
      // Stop here on an unexpected success, because reading error() from a result that holds a
      // value is undefined.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, DocErrorCode::ManifestIncompatible) << c.what;
      EXPECT_EQ(got.error().message, c.message) << c.what;
    }
  }
}

// The reader puts up with unknown keys but refuses duplicate fields, missing fields and numbers
// that do not fit their type. A null "sources" and an absent one both come out as no value.
TEST(ManifestRules, StrictReader) {
  const json good = manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}});
  // Changes a copy of the good manifest and sends it through text again, so each check starts from
  // the same input.
  auto with = [&](const std::function<void(json&)>& change) {
    json j = good;
    change(j);
    return proto::parse_manifest(j.dump());
  };
  auto extra = with([](json& j) { j["futureKey"] = {{"x", 1}}; });
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->platforms.at("linux-x64").files.size(), 3u);
  EXPECT_EQ(extra->sources, "vm/1.0.0/sources/index.html");
  EXPECT_FALSE(with([](json& j) { j["sources"] = nullptr; })->sources);
  EXPECT_FALSE(with([](json& j) { j.erase("sources"); })->sources);

  // An empty text means that the exact wording is left open; the loop then checks the prefix and
  // the reported position instead.
  struct Refused {
    std::string what;
    std::string body;
    std::string text;
  };
  std::string twice = good.dump();
  // A json object cannot hold a key twice, so duplicates are put into the finished text. Position
  // 1 is just behind the opening brace, which makes the manifest's own version the second
  // occurrence.
  twice.insert(1, R"("version":"9.9.9",)");
  std::string file_twice = good.dump();
  // The 12 is the length of the text being replaced, "kind":"raw" with its quotes. Only the first
  // file entry is changed.
  file_twice.replace(file_twice.find(R"("kind":"raw")"), 12, R"("kind":"raw","kind":"tar")");
  const std::vector<Refused> refused = {
      {"version twice", twice, "manifest json: duplicate field `version`"},
      {"a file key twice", file_twice, "manifest json: duplicate field `kind`"},
      {"no publishedAt",
       [&] {
         json j = good;
         j.erase("publishedAt");
         return j.dump();
       }(),
       "manifest json: missing field `publishedAt`"},
      {"fraction",
       [&] {
         // A fraction is reported as a wrong type, while the integers in the next two rows have
         // the right type but a value out of range.
         json j = good;
         j["platforms"]["linux-x64"]["files"][0]["size"] = 1.5;
         return j.dump();
       }(),
       "manifest json: invalid type: floating point `1.5`, expected u64"},
      {"negative",
       [&] {
         json j = good;
         j["platforms"]["linux-x64"]["installedSize"] = -1;
         return j.dump();
       }(),
       "manifest json: invalid value: integer `-1`, expected u64"},
      {"u32 overflow",
       [&] {
         json j = good;
         // This is 2 to the power of 32, one above the largest value that fits into 32 bits.
         j["protocolVersion"] = 4294967296ull;
         return j.dump();
       }(),
       "manifest json: invalid value: integer `4294967296`, expected u32"},
      {"schema 2",
       [&] {
         json j = good;
         // The JSON itself is in order here, so the message carries no "manifest json:" prefix,
         // although the error kind is the same as for the other rows.
         j["schema"] = 2;
         return j.dump();
       }(),
       "schema 2 not supported"},
      {"trailing text", good.dump() + " x", ""},
  };
  for (const auto& r : refused) {
    auto got = proto::parse_manifest(r.body);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind, proto::ManifestError::Kind::Incompatible) << r.what;
    if (!r.text.empty()) {
      EXPECT_EQ(got.error().text, r.text) << r.what;
    } else {
      EXPECT_TRUE(got.error().text.starts_with("manifest json: ")) << got.error().text;
      EXPECT_NE(got.error().text.find("line 1 column"), std::string::npos) << got.error().text;
    }
  }
  // A platform key given twice keeps the later entry.
  std::string platforms_twice = good.dump();
  // The 13 characters replaced are "platforms":{ with its quotes. The added entry says 7 and comes
  // first, the original says 100 and comes second, so 100 below shows that the later one wins.
  // Unlike a repeated field, this is not an error.
  platforms_twice.replace(platforms_twice.find(R"("platforms":{)"), 13,
                          R"("platforms":{"linux-x64":{"installedSize":7,"files":[]},)");
  auto later = proto::parse_manifest(platforms_twice);
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_EQ(later->platforms.at("linux-x64").installed_size, 100u);
}

// Exact comparison of the text makes sure that "public key:" or "signature:" appears once and is
// not added again by an outer layer.
TEST(ManifestRules, KeyAndSignatureFaultsNameTheirPartOnce) {
  const std::uint8_t body[] = {'{', '}'};
  const std::string good_key(app_config::settings::kDocRuntimeManifestKey);
  struct Case {
    std::string signature, key, text;
  };
  // The first row has a bad key and a bad signature and reports the key, so the key is checked
  // first. In the second, blanks and a line break around the key are tolerated, since the
  // complaint has moved on to the signature. The third has the required four lines, but "!!" is
  // not base64.
  const Case cases[] = {
      {"garbage", "", "public key: empty"},
      {"garbage", "  " + good_key + "\n", "signature: expected four lines"},
      {"untrusted comment: a\n!!\ntrusted comment: b\n!!\n", good_key, "signature: the signature line is invalid"},
  };
  for (const auto& c : cases) {
    auto got = proto::verify_manifest_with_key(body, c.signature, c.key);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, proto::ManifestError::Kind::Signature) << c.text;
    EXPECT_EQ(got.error().text, c.text);
  }
}

// Covers the checks that come after parsing: app version, protocol version and platform. map_err
// then turns the error kind into an error code and a German sentence, with the technical text in
// brackets.
TEST(ManifestRules, CompatibilityAndPlatformLookup) {
  auto m = *proto::parse_manifest(manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}}).dump());
  // The protocol versions this app claims to speak; the manifest's version has to be among them.
  const std::uint32_t one[] = {1};
  m.min_app_version = "1.0.0";
  EXPECT_EQ(m.check_compatible("0.9.0", one).error().text, "requires app 1.0.0 (have 0.9.0)");
  EXPECT_TRUE(m.check_compatible("1.0.0", one));
  // The app version is high enough by now, so the protocol version is the one reason left to
  // refuse.
  m.protocol_version = 2;
  EXPECT_EQ(m.check_compatible("1.0.0", one).error().text, "protocol version 2 not supported");
  EXPECT_TRUE(m.platform("linux-x64"));
  // Platform keys are compared with their case, so a capital L is enough to find no build.
  auto other = m.platform("Linux-x64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, proto::ManifestError::Kind::Unsupported);
  EXPECT_EQ(mf::map_err(other.error()).message,
            "Für dieses System gibt es keine Laufzeit (no vm build for Linux-x64).");
  EXPECT_EQ(mf::map_err(other.error()).code, DocErrorCode::Unsupported);
  EXPECT_EQ(mf::map_err({proto::ManifestError::Kind::Incompatible, "schema 2 not supported"}).message,
            "Das Laufzeit-Manifest passt nicht zu dieser App-Version (schema 2 not supported).");
}

// Decides what an HTTP status means and whether another try could help. 403 and 404 count as "not
// published" just when the reply carries the store's request id; without it something else on the
// way may have answered, and the result is an ordinary download failure.
TEST(ManifestRules, StatusRule) {
  framework::net::ResponseHead plain;
  framework::net::ResponseHead store;
  store.headers = {{"X-Amz-Request-Id", "abc"}};
  struct Case {
    long status;
    const framework::net::ResponseHead* head;
    DocErrorCode code;
    // True means that trying again is pointless. 408, 429 and the 5xx codes are worth another try;
    // 599 is still among them, 600 is not.
    bool final;
    const char* message;
  };
  const Case cases[] = {
      {404, &store, DocErrorCode::NotPublished, true,
       "Für dieses System ist die Umgebung noch nicht verfügbar (Server antwortet mit 404 Not Found)."},
      {403, &store, DocErrorCode::NotPublished, true,
       "Für dieses System ist die Umgebung noch nicht verfügbar (Server antwortet mit 403 Forbidden)."},
      {404, &plain, DocErrorCode::DownloadFailed, true,
       "Der Download ist fehlgeschlagen: Server antwortet mit 404 Not Found"},
      {410, &store, DocErrorCode::DownloadFailed, true,
       "Der Download ist fehlgeschlagen: Server antwortet mit 410 Gone"},
      {301, &plain, DocErrorCode::DownloadFailed, true,
       "Der Download ist fehlgeschlagen: Server antwortet mit 301 Moved Permanently"},
      {503, &store, DocErrorCode::DownloadFailed, false,
       "Der Download ist fehlgeschlagen: Server antwortet mit 503 Service Unavailable"},
      {408, &plain, DocErrorCode::DownloadFailed, false,
       "Der Download ist fehlgeschlagen: Server antwortet mit 408 Request Timeout"},
      {429, &plain, DocErrorCode::DownloadFailed, false,
       "Der Download ist fehlgeschlagen: Server antwortet mit 429 Too Many Requests"},
      {599, &plain, DocErrorCode::DownloadFailed, false, "Der Download ist fehlgeschlagen: Server antwortet mit 599"},
      {600, &plain, DocErrorCode::DownloadFailed, true, "Der Download ist fehlgeschlagen: Server antwortet mit 600"},
  };
  for (const auto& c : cases) {
    auto got = dl::status_failure(c.status, *c.head);
    EXPECT_EQ(got.error.code, c.code) << c.status;
    EXPECT_EQ(got.final, c.final) << c.status;
    EXPECT_EQ(got.error.message, c.message) << c.status;
  }
}

// The sidecar is the small JSON record that describes a partial download, so it must come back
// from text exactly as it was written.
TEST(ManifestRules, SidecarRoundTrip) {
  // An etag contains its own quotes, which have to be escaped in the JSON and restored on reading.
  // The sizes describe 8 MiB done out of 10 MiB.
  const dl::Sidecar with_tag{"https://127.0.0.1:1/doc-runtime/vm/1/k", std::string(64, 'A'), 10485760, "\"3-abc\"",
                             8388608};
  EXPECT_EQ(with_tag.json(), R"({"url":"https://127.0.0.1:1/doc-runtime/vm/1/k","sha256":")" + std::string(64, 'A') +
                                 R"(","size":10485760,"etag":"\"3-abc\"","bytesDone":8388608})");
  EXPECT_EQ(dl::Sidecar::parse(with_tag.json()), with_tag);
  // Without an etag the record says null instead of leaving the key out, but the reader below
  // takes an absent etag and an unknown key as well.
  const dl::Sidecar no_tag{"u", "s", 1, std::nullopt, 0};
  EXPECT_EQ(no_tag.json(), R"({"url":"u","sha256":"s","size":1,"etag":null,"bytesDone":0})");
  EXPECT_EQ(dl::Sidecar::parse(no_tag.json()), no_tag);
  EXPECT_EQ(dl::Sidecar::parse(R"({"url":"u","sha256":"s","size":1,"bytesDone":0,"other":[1]})"), no_tag);
  // A missing count, a negative size, a wrong type, an array and a cut-off text each give no
  // sidecar, not a partly filled one.
  for (const char* bad : {R"({"url":"u","sha256":"s","size":1})", R"({"url":"u","sha256":"s","size":-1,"bytesDone":0})",
                          R"({"url":1,"sha256":"s","size":1,"bytesDone":0})", "[]", "{"})
    EXPECT_FALSE(dl::Sidecar::parse(bad)) << bad;
}

// Signed manifests served by the loopback store.
class ManifestFetch : public install_test::StoreTest {
 protected:
  // Publishes `body` as <channel>/<component>.json with its signature.
  void publish(const std::string& relative, const std::string& body, bool legacy = false) {
    // The body goes in before it is signed, because the signature is made for the file in the
    // store. A test that overwrites the body later without signing again gets a signature that no
    // longer fits.
    Store::get().publish(relative, body);
    ASSERT_TRUE(Store::get().sign(relative, legacy));
  }
  // The app version is fixed at "1.0.0". The default minimum of 0.0.1 lets it through, and a test
  // can be refused by asking for 1.0.1.
  std::expected<mf::Fetched, doc_runtime::DocRuntimeError> fetch(Component component, Channel channel) {
    return mf::fetch_for_version(client_, component, channel, cancel_, "1.0.0");
  }
};

TEST_F(ManifestFetch, ASignedManifestIsFetchedStoredAndGuardsAgainstOlderVersions) {
  // The indented form differs from what a plain dump() would give, so the byte comparisons below
  // would notice if the manifest were written anew from its parsed values.
  const std::string body = manifest_json("local", "1.4.0", {{"linux-x64", vm_platform()}}).dump(2);
  publish("stable/local.json", body);
  auto got = fetch(Component::Local, Channel::Stable);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->manifest.version, "1.4.0");
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), body);
  // Storing writes the manifest, its signature and a version record. The record's name contains
  // the channel, the manifest's name does not.
  mf::store(root_.path(), Component::Local, Channel::Stable, *got);
  EXPECT_EQ(install_test::slurp(root_.path() / "local.manifest.json"), body);
  EXPECT_EQ(install_test::slurp(root_.path() / "local.manifest.json.minisig"),
            install_test::slurp(Store::get().root() / "stable/local.json.minisig"));
  EXPECT_EQ(install_test::slurp(root_.path() / "local.stable.version"), "1.4.0");

  // The comparison is with the version record written by store(): 1.3.9 is below the recorded
  // 1.4.0. The same version passes, so a repeated install stays possible, and a channel or
  // component without a record has nothing to compare with.
  auto older = mf::check_not_older(root_.path(), Component::Local, Channel::Stable, "1.3.9");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code, DocErrorCode::ManifestIncompatible);
  EXPECT_EQ(
      older.error().message,
      "Das Manifest nennt Version 1.3.9, installiert war schon 1.4.0. Eine ältere Version wird nicht installiert.");
  EXPECT_TRUE(mf::check_not_older(root_.path(), Component::Local, Channel::Stable, "1.4.0"));
  EXPECT_TRUE(mf::check_not_older(root_.path(), Component::Local, Channel::Staging, "1.3.9"));
  EXPECT_TRUE(mf::check_not_older(root_.path(), Component::Vm, Channel::Stable, "1.3.9"));

  // The sources page of exactly the installed version, from the stored manifest.
  EXPECT_EQ(mf::stored_sources_url(root_.path(), Component::Local, "1.4.0"),
            Store::get().base_url() + "local/1.4.0/sources/index.html");
  // The version must match as text. version_at_least would treat 1.4 and 1.4.0 as equal, but this
  // lookup does not.
  EXPECT_FALSE(mf::stored_sources_url(root_.path(), Component::Local, "1.4"));
  EXPECT_FALSE(mf::stored_sources_url(root_.path(), Component::Vm, "1.4.0"));
  // One more blank leaves valid JSON with the same meaning, but the stored signature no longer
  // covers it, so no link is given out.
  install_test::spit(root_.path() / "local.manifest.json", body + " ");
  EXPECT_FALSE(mf::stored_sources_url(root_.path(), Component::Local, "1.4.0"));
}

// The link must lie in the folder of its own version and end in ".html". The last row meets both
// at first glance but climbs out of the folder with "..".
TEST_F(ManifestFetch, SourcesMustBeTheVersionsOwnHtmlPage) {
  for (const auto& [sources, ok] : std::vector<std::pair<std::string, bool>>{
           {"vm/1.2.0/sources/index.html", true},
           {"vm/1.2.0/sources/index.htm", false},
           {"vm/1.2.1/sources/index.html", false},
           {"vm/1.2.0/../x.html", false},
       }) {
    json j = manifest_json("vm", "1.2.0", {{"linux-x64", vm_platform()}});
    j["sources"] = sources;
    publish("stable/vm.json", j.dump());
    auto got = fetch(Component::Vm, Channel::Stable);
    // A manifest with an unsuitable sources path is still fetched and can be stored; the path is
    // judged when the link is asked for.
    ASSERT_TRUE(got) << got.error().message;
    mf::store(root_.path(), Component::Vm, Channel::Stable, *got);
    EXPECT_EQ(mf::stored_sources_url(root_.path(), Component::Vm, "1.2.0").has_value(), ok) << sources;
  }
}

// Each row prepares the store for one refusal, in the order of its checks: transport, signature,
// JSON, then content. A row about content therefore needs a good signature, or it would be refused
// too early.
TEST_F(ManifestFetch, RefusalsOfTheFetch) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    Component component;
    DocErrorCode code;
    std::string message;  // a prefix where it ends in "…"
  };
  const std::string vm_body = manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}}).dump();
  const std::vector<Case> cases = {
      {"legacy signature", [&] { publish("stable/vm.json", vm_body, /*legacy=*/true); }, Component::Vm,
       DocErrorCode::SignatureInvalid, "Die Signatur des Laufzeit-Manifests ist ungültig (legacy signature refused)."},
      {"reformatted body",
       [&] {
         publish("stable/vm.json", vm_body);
         // Same meaning, other bytes; a duplicate key shows the JSON is never read.
         Store::get().publish("stable/vm.json", json::parse(vm_body).dump(1) + R"({"a":1,"a":2})");
       },
       Component::Vm, DocErrorCode::SignatureInvalid, "Die Signatur des Laufzeit-Manifests ist ungültig ("},
      {"vm manifest for local", [&] { publish("stable/local.json", vm_body); }, Component::Local,
       DocErrorCode::ManifestIncompatible, "Das Manifest beschreibt vm statt local."},
      {"signature not UTF-8",
       [&] {
         // The correct signature is made first and then replaced by bytes that are not valid
         // UTF-8.
         publish("stable/vm.json", vm_body);
         Store::get().publish("stable/vm.json.minisig", "untrusted comment: \xff\xfe\n");
       },
       Component::Vm, DocErrorCode::SignatureInvalid, "Die Manifest-Signatur ist kein Text."},
      {"bad version",
       [&] {
         // The version is checked although the signature is good, and "../1" fails the name rule
         // tested above.
         publish("stable/vm.json", manifest_json("vm", "../1", {{"linux-x64", vm_platform()}}).dump());
       },
       Component::Vm, DocErrorCode::ManifestIncompatible, "Die Versionsangabe im Manifest ist ungültig."},
      {"too new for this program",
       [&] {
         json j = manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}});
         j["minAppVersion"] = "1.0.1";
         publish("stable/vm.json", j.dump());
       },
       Component::Vm, DocErrorCode::ManifestIncompatible,
       "Das Laufzeit-Manifest passt nicht zu dieser App-Version (requires app 1.0.1 (have 1.0.0))."},
      {"not JSON after a good signature", [&] { publish("stable/vm.json", "{\n  \"schema\": 1,\n  x\n}"); },
       Component::Vm, DocErrorCode::ManifestIncompatible,
       "Das Laufzeit-Manifest passt nicht zu dieser App-Version (manifest json: "},
      {"store says not there",
       [&] {
         publish("stable/vm.json", vm_body);
         // The file is there and signed; the control rule answers in its place. The request id
         // header turns the 404 into "not published".
         Store::get().control(
             json::array({{{"match", "vm.json"}, {"status", 404}, {"headers", {{"x-amz-request-id", "R1"}}}}}));
       },
       Component::Vm, DocErrorCode::NotPublished,
       "Für dieses System ist die Umgebung noch nicht verfügbar (Server antwortet mit 404 Not Found)."},
      {"redirect to a good copy",
       [&] {
         publish("stable/vm.json", vm_body);
         // The target of the redirect is a complete signed manifest, so a client that followed it
         // would succeed and the row would fail.
         publish("staging/vm.json", vm_body);
         Store::get().control(
             json::array({{{"match", "stable/vm.json"},
                           {"status", 301},
                           {"headers", {{"Location", Store::get().base_url() + "staging/vm.json"}}}}}));
       },
       Component::Vm, DocErrorCode::DownloadFailed,
       "Der Download ist fehlgeschlagen: Server antwortet mit 301 Moved Permanently"},
  };
  for (const auto& c : cases) {
    // Rules and the request log belong to the one shared store. Without this reset the 404 rule of
    // one row would still answer in the next, and the request count would include earlier rows.
    Store::get().control(json::array());
    Store::get().clear_requests();
    c.prepare();
    auto got = fetch(c.component, Channel::Stable);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.what << ": " << got.error().message;
    // Both codes come from final statuses here, so a single request is expected: no retry, and no
    // request for the signature either.
    if (c.code == DocErrorCode::NotPublished || c.code == DocErrorCode::DownloadFailed) {
      EXPECT_EQ(Store::get().requests().size(), 1u) << c.what << ": no second try, no redirect followed";
    }
  }
}

TEST_F(ManifestFetch, NoBuildForThisPlatform) {
  publish("stable/local.json", manifest_json("local", "1.0.0", {{"linux-arm64", vm_platform()}}).dump());
  auto got = fetch(Component::Local, Channel::Stable);
  // A manifest without a build for this system is still a good manifest. The fetch succeeds, and
  // the refusal comes from the separate platform lookup.
  ASSERT_TRUE(got) << got.error().message;
  auto platform = got->manifest.platform(doc_runtime::install::kPlatformKey);
  ASSERT_FALSE(platform);
  const auto mapped = mf::map_err(platform.error());
  EXPECT_EQ(mapped.code, DocErrorCode::Unsupported);
  EXPECT_EQ(mapped.message, "Für dieses System gibt es keine Laufzeit (no local build for linux-x64).");
}

TEST_F(ManifestFetch, SizeLimitAndRetries) {
  // Exactly 1 MiB passes the size check (it then fails as JSON); one byte more is refused at once.
  std::string mib(mf::kMaxManifestBytes, ' ');
  publish("staging/vm.json", mib);
  // Blanks alone are not JSON, so an incompatible manifest as the answer proves that size and
  // signature were accepted.
  auto exact = fetch(Component::Vm, Channel::Staging);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().code, DocErrorCode::ManifestIncompatible) << exact.error().message;
  Store::get().clear_requests();
  publish("staging/vm.json", mib + " ");
  auto over = fetch(Component::Vm, Channel::Staging);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Der Download ist fehlgeschlagen: Antwort ist zu groß");
  // The size limit is a final failure: a second try would bring the same bytes.
  EXPECT_EQ(Store::get().requests().size(), 1u);

  install_test::PauseCounter pauses;
  publish("staging/vm.json", manifest_json("vm", "1.0.0", {{"linux-x64", vm_platform()}}).dump());
  Store::get().control(json::array({{{"match", "vm.json"}, {"times", 4}, {"status", 503}}}));
  auto fifth = fetch(Component::Vm, Channel::Staging);
  ASSERT_TRUE(fifth) << fifth.error().message;
  // Four refusals cost four pauses of 1, 2, 4 and 8 seconds, 15 in total, and the fifth try
  // succeeds. The counter stands in for real waiting.
  EXPECT_EQ(pauses.moved_ms(), 15000);

  // Without "times" the rule keeps answering. The counter runs on from 15000, and another 15000
  // means five tries again, with no pause after the last.
  Store::get().control(json::array({{{"match", "vm.json"}, {"status", 503}}}));
  auto never = fetch(Component::Vm, Channel::Staging);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "Der Download ist fehlgeschlagen: Server antwortet mit 503 Service Unavailable");
  EXPECT_EQ(pauses.moved_ms(), 30000);
}

TEST_F(ManifestFetch, CancellingDuringAPauseEndsItWithinAStep) {
  // Declared before the counter, whose callback holds a reference to it and must not outlive it.
  base::CancelFlag cancel{false};
  // Cancelled half a second into the third pause (4 s, after 1 + 2 s).
  install_test::PauseCounter pauses([&](std::int64_t moved) {
    // The total is 1000 + 2000 + 500 ms. The pause is slept in small steps, and one of them has to
    // end exactly here for the comparison to hit.
    if (moved == 3500) cancel.store(true);
  });
  Store::get().control(json::array({{{"match", "vm.json"}, {"status", 503}}}));
  auto got = mf::fetch_for_version(client_, Component::Vm, Channel::Stable, cancel, "1.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::Cancelled);
  EXPECT_EQ(got.error().message, "Die Installation wurde abgebrochen.");
  EXPECT_EQ(pauses.moved_ms(), 3500) << "not one step more";
  // The tries before the first, second and third pause; the fourth is not sent.
  EXPECT_EQ(Store::get().requests().size(), 3u);
}

}  // namespace
