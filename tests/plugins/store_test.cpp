/*
 * Checks the two JSON files that hold installed plugins and approvals, down to their exact bytes
 * and error texts. Maps go out through map_text and write_map and come back through read_map, and
 * golden files pin the layout in both directions. Reading is strict about known fields but accepts
 * unknown keys, blank files and missing files; content that does not parse is reported with its
 * position and left on disk. Writing goes through a temporary beside the file, so a failure keeps
 * the old content. Some tests change the umask or a limit of the whole process and must put it
 * back.
 */
#include "plugins/internal/store.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/plugins/plugin_fixture.h"
#include "support/files.h"

namespace {
namespace fs = std::filesystem;
using plugins::ApprovalMap;
using plugins::ApprovalRecord;
using plugins::InstalledEntry;
using plugins::InstalledMap;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Two different values of 64 hex digits. The approvals below use them crosswise, so a mix-up of
// hash and contentSha256 shows.
const std::string kShaA = std::string(63, '0') + "1";
const std::string kShaB = [] {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  return hex;
}();

std::string golden(std::string_view name) {
  return read_file(fs::path(AMBREL_PLUGINS_TEST_DIR) / "data" / "store" / name);
}

// What the golden files hold, built in the reverse of their order.
InstalledMap golden_installed() {
  // The keys sort by byte as "a-b@local", "a@local", "ab@local", because "-" is 0x2D, "@" is 0x40
  // and "b" is 0x62. Sorting by the bare plugin name would put "a" first.
  InstalledMap map;
  // The version mixes what a JSON writer has to treat differently: quote, backslash, control
  // characters with and without a short escape, DEL, and characters of two, three and four UTF-8
  // bytes. The time is 2^64 - 1, the largest that fits.
  map["ab@local"] = InstalledEntry{.version = "2.0.0-\"q\"\\\b\f\n\r\t\x01\x1f\x7f-äß€😀",
                                   .sha256 = kShaA,
                                   .scope = "user",
                                   .enabled = true,
                                   .install_path = "/srv/Plügins/ab",
                                   .installed_at = 18446744073709551615ULL};
  map["a@local"] = InstalledEntry{.version = "0.1.0", .sha256 = kShaB, .scope = "user", .enabled = false};
  map["a-b@local"] = InstalledEntry{.version = "1.0.0",
                                    .sha256 = kShaA,
                                    .scope = "user",
                                    .enabled = true,
                                    .install_path = "/home/u/.ambrel/plugins/cache/local/a-b/1.0.0",
                                    .installed_at = 1700000000};
  return map;
}

ApprovalMap golden_approvals() {
  ApprovalMap map;
  map["ab@local"] = ApprovalRecord{.hash = kShaA, .content_sha256 = kShaB, .version = "3.1.4", .enabled = false};
  // A time of 0 is a value of its own and must not turn into an absent one on the way out or back.
  map["a-b@local"] = ApprovalRecord{.hash = kShaB, .content_sha256 = kShaA, .version = "1.0.0", .approved_at = 0};
  return map;
}

// The error of a call that should have failed; a success shows as such.
template <class Result>
std::string error_of(const Result& result) {
  if (result) return "(no error)";
  return result.error();
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory order is not defined, so the names are sorted to compare reliably.
  std::ranges::sort(names);
  return names;
}

class StoreTest : public plugins_test::PluginTest {
 protected:
  [[nodiscard]] fs::path installed() const { return paths().installed_file(); }
  [[nodiscard]] fs::path approvals() const { return paths().approvals_file(); }
};

TEST_F(StoreTest, WritesTheTwoSpaceLayoutInKeyByteOrder) {
  EXPECT_EQ(plugins::map_text(golden_installed()), golden("installed.json"));
  EXPECT_EQ(plugins::map_text(golden_approvals()), golden("approvals.json"));

  // The bytes on disk equal those from map_text: write_map adds nothing, not even a final newline.
  ASSERT_TRUE(plugins::write_map(installed(), golden_installed()));
  ASSERT_TRUE(plugins::write_map(approvals(), golden_approvals()));
  EXPECT_EQ(read_file(installed()), golden("installed.json"));
  EXPECT_EQ(read_file(approvals()), golden("approvals.json"));
}

TEST_F(StoreTest, ReadsBackWhatWasWritten) {
  // Starts from the golden bytes instead of a fresh write, so a mistake shared by writer and
  // reader cannot hide.
  write_file(installed(), golden("installed.json"));
  write_file(approvals(), golden("approvals.json"));
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, golden_installed());
  auto records = plugins::read_map<ApprovalRecord>(approvals());
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(*records, golden_approvals());
}

TEST_F(StoreTest, AnEmptyMapIsTwoBytes) {
  EXPECT_EQ(plugins::map_text(InstalledMap{}), "{}");
  EXPECT_EQ(plugins::map_text(ApprovalMap{}), "{}");
  ASSERT_TRUE(plugins::write_map(installed(), InstalledMap{}));
  EXPECT_EQ(read_file(installed()), "{}");
}

TEST_F(StoreTest, MissingBlankAndEmptyFilesReadAsNoRows) {
  // Reading creates nothing, not even the folder.
  auto none = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(paths().root));

  // Blank means Unicode white space here, U+2003, U+00A0 and U+3000 included. After an object the
  // same U+00A0 is an error, as the damaged cases show.
  for (std::string_view text : {"", "  \n\n", "\t\r\n ", "\u2003\u00a0\n\u3000", "{}", " \n{ }\n"}) {
    write_file(installed(), text);
    write_file(approvals(), text);
    auto entries = plugins::read_map<InstalledEntry>(installed());
    ASSERT_TRUE(entries) << text << ": " << entries.error();
    EXPECT_TRUE(entries->empty()) << text;
    auto records = plugins::read_map<ApprovalRecord>(approvals());
    ASSERT_TRUE(records) << text << ": " << records.error();
    EXPECT_TRUE(records->empty()) << text;
    EXPECT_EQ(read_file(installed()), text);
  }
}

TEST_F(StoreTest, TheFirstWriteCreatesTheFolders) {
  ASSERT_FALSE(fs::exists(paths().root));
  ASSERT_TRUE(plugins::write_map(installed(), golden_installed()));
  EXPECT_TRUE(fs::is_directory(paths().root));
  EXPECT_EQ(read_file(installed()), golden("installed.json"));
}

// One file content that must be refused, with the end of the expected message; the path and the
// words before it are added in the loop.
struct Damaged {
  std::string_view what;
  bool approvals;  // else installed_plugins.json
  std::string text;
  std::string_view reason;
};

// A record of installed_plugins.json whose "installedAt" is `at`.
constexpr std::string_view kHead = R"({"a@local": {"version": "1", "sha256": "x", "scope": "user", "enabled": true, )";

TEST_F(StoreTest, ContentThatIsNoStoreIsDamagedAndLeftAsItIs) {
  // kHead is 78 characters long, and the quoted key, its colon and a blank take 15 more, so the
  // value begins in column 94. Errors about a value point at its first character.
  const std::string at_minus = std::string(kHead) + R"("installedAt": -1}})";
  const std::string at_fraction = std::string(kHead) + R"("installedAt": 1.5}})";
  // Whole in value, but the exponent makes it a floating point number, which is refused for an
  // integer field.
  const std::string at_exponent = std::string(kHead) + R"("installedAt": 1e3}})";
  // 2^64, one more than fits: it is then taken as a floating point number, which is why the
  // message shows 18446744073709552000.0.
  const std::string at_too_big = std::string(kHead) + R"("installedAt": 18446744073709551616}})";
  const std::string at_text = std::string(kHead) + R"("installedAt": "5"}})";
  // A missing field is reported at the closing brace of its record: the one holding just a version
  // ends in column 28 and lacks sha256, scope and enabled, but sha256 alone is named, being first
  // in table order. A repeated field points at the second key. For the null case, 17 characters
  // are cut off kHead, the length of its enabled pair with comma and blank, which puts the value
  // in column 73.
  const std::vector<Damaged> cases = {
      {"byte-order mark", false, "\xEF\xBB\xBF{}", "unexpected character at line 1 column 1"},
      {"negative", false, at_minus, "invalid value: integer `-1`, expected u64 at line 1 column 94"},
      {"fraction", false, at_fraction, "invalid type: floating point `1.5`, expected u64 at line 1 column 94"},
      {"exponent", false, at_exponent, "invalid type: floating point `1000.0`, expected u64 at line 1 column 94"},
      {"above u64", false, at_too_big,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 94"},
      {"text for a number", false, at_text, "invalid type: string \"5\", expected u64 at line 1 column 94"},
      {"field twice in a record", false,
       "{\n  \"a@local\": {\"version\": \"1\", \"sha256\": \"x\",\n    \"version\": \"2\", \"scope\": \"user\", "
       "\"enabled\": true}\n}",
       "duplicate field `version` at line 3 column 5"},
      {"text after the object", false, "{}\n x", "trailing characters at line 2 column 2"},
      {"second object", false, "{} {}", "trailing characters at line 1 column 4"},
      {"non-JSON white space after the object", false, "{}\u00a0", "trailing characters at line 1 column 3"},
      {"no enabled in an installed entry", false, R"({"a@local": {"version": "1", "sha256": "x", "scope": "u"}})",
       "missing field `enabled` at line 1 column 57"},
      {"first missing in table order", false, R"({"a@local": {"version": "1"}})",
       "missing field `sha256` at line 1 column 28"},
      {"null enabled", false, std::string(kHead.substr(0, kHead.size() - 17)) + R"("enabled": null}})",
       "invalid type: null, expected a boolean at line 1 column 73"},
      {"null version", false, R"({"a@local": {"version": null, "sha256": "x", "scope": "u", "enabled": true}})",
       "invalid type: null, expected a string at line 1 column 25"},
      {"top level not an object", false, "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"record not an object", false, R"({"a@local": 3})",
       "invalid type: integer `3`, expected struct InstalledEntry at line 1 column 13"},
      {"broken syntax", false, "{\"a@local\": {\"version\": }", "unexpected character at line 1 column 25"},
      {"approval without hash", true, R"({"a@local": {"contentSha256": "x", "version": "1"}})",
       "missing field `hash` at line 1 column 50"},
      {"approval enabled as text", true,
       R"({"a@local": {"hash": "h", "contentSha256": "x", "version": "1", "enabled": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 76"},
      {"approval time negative", true,
       R"({"a@local": {"hash": "h", "contentSha256": "x", "version": "1", "approvedAt": -5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 79"},
  };
  for (const Damaged& c : cases) {
    const fs::path path = c.approvals ? approvals() : installed();
    write_file(path, c.text);
    const std::string reason = c.approvals ? error_of(plugins::read_map<ApprovalRecord>(path))
                                           : error_of(plugins::read_map<InstalledEntry>(path));
    EXPECT_EQ(reason, path.string() + " ist beschädigt: " + std::string(c.reason)) << c.what;
    // A refused read must not touch the content, so nothing is lost by trying.
    EXPECT_EQ(read_file(path), c.text) << c.what;
  }
}

TEST_F(StoreTest, TheLargestUnsignedTimeReads) {
  // Has to be parsed as an integer: a double cannot hold 2^64 - 1 and would round it up to 2^64.
  write_file(installed(), std::string(kHead) + R"("installedAt": 18446744073709551615}})");
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->at("a@local").installed_at, 18446744073709551615ULL);
}

TEST_F(StoreTest, ReadFailuresAreTheSystemsTexts) {
  // A folder stands where the file is expected. System errors come through with their own text and
  // number, without the path and the wording for damaged content.
  fs::create_directories(installed());
  EXPECT_EQ(error_of(plugins::read_map<InstalledEntry>(installed())), "Is a directory (os error 21)");

  // The byte 0xff does not occur in UTF-8. The message names neither line nor column, unlike those
  // for broken JSON.
  write_file(approvals(), "{\"a\xff\": {}}");
  EXPECT_EQ(error_of(plugins::read_map<ApprovalRecord>(approvals())), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(approvals()), "{\"a\xff\": {}}");

  // A path below a plain file is an error, while a file that is merely absent reads as an empty
  // map.
  EXPECT_EQ(error_of(plugins::read_map<ApprovalRecord>(approvals() / "below")), "Not a directory (os error 20)");
}

TEST_F(StoreTest, ALaterEntryKeyWinsAndIsTheOnlyOneAfterAWrite) {
  write_file(installed(), R"({
  "a@local": {"version": "1", "sha256": "x", "scope": "user", "enabled": true},
  "b@local": {"version": "7", "sha256": "y", "scope": "user", "enabled": true},
  "a@local": {"version": "2", "sha256": "z", "scope": "user", "enabled": false}
})");
  // The second "a@local" replaces the first record whole, whereas a field repeated within one
  // record counts as damage.
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ(entries->at("a@local"), (InstalledEntry{.version = "2", .sha256 = "z", .scope = "user", .enabled = false}));

  ASSERT_TRUE(plugins::write_map(installed(), *entries));
  // Rows come out sorted, and fields missing from the input appear as null.
  EXPECT_EQ(read_file(installed()), R"({
  "a@local": {
    "version": "2",
    "sha256": "z",
    "scope": "user",
    "enabled": false,
    "installPath": null,
    "installedAt": null
  },
  "b@local": {
    "version": "7",
    "sha256": "y",
    "scope": "user",
    "enabled": true,
    "installPath": null,
    "installedAt": null
  }
})");
}

TEST_F(StoreTest, AnApprovalWithoutEnabledIsSwitchedOn) {
  // enabled may be left out of an approval and then means true; an installed entry without it is
  // refused as damaged.
  write_file(approvals(), R"({
  "on@local": {"hash": "h", "contentSha256": "c", "version": "1"},
  "off@local": {"hash": "h", "contentSha256": "c", "version": "1", "enabled": false}
})");
  auto records = plugins::read_map<ApprovalRecord>(approvals());
  ASSERT_TRUE(records) << records.error();
  EXPECT_TRUE(records->at("on@local").enabled);
  EXPECT_FALSE(records->at("off@local").enabled);
  EXPECT_EQ(records->at("on@local").approved_at, std::nullopt);
}

TEST_F(StoreTest, ExtraKeysAreSkippedAndGoneAfterAWrite) {
  // The unknown keys hold nested objects, an array, a float and null, so skipping has to pass over
  // whole values and still find the known keys after them.
  write_file(approvals(), R"({"a@local": {"note": {"deep": [1, {"x": null}]}, "hash": "h", "contentSha256": "c",
    "extra": -1.5e9, "version": "1", "approvedAt": 12, "more": null, "enabled": true, "last": "z"}})");
  auto records = plugins::read_map<ApprovalRecord>(approvals());
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->at("a@local"),
            (ApprovalRecord{.hash = "h", .content_sha256 = "c", .version = "1", .approved_at = 12, .enabled = true}));

  ASSERT_TRUE(plugins::write_map(approvals(), *records));
  // The unknown keys do not survive: the map holds known fields alone, so a read followed by a
  // write drops them.
  EXPECT_EQ(read_file(approvals()), R"({
  "a@local": {
    "hash": "h",
    "contentSha256": "c",
    "version": "1",
    "approvedAt": 12,
    "enabled": true
  }
})");

  write_file(installed(), R"({"a@local": {"version": "1", "sha256": "x", "source": {"url": "u", "ref": {"v": 1}},
    "scope": "user", "enabled": false, "installedAt": 3, "pinned": [true]}})");
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->at("a@local"),
            (InstalledEntry{.version = "1", .sha256 = "x", .scope = "user", .enabled = false, .installed_at = 3}));
  ASSERT_TRUE(plugins::write_map(installed(), *entries));
  EXPECT_EQ(read_file(installed()), plugins::map_text(*entries));
  EXPECT_EQ(read_file(installed()).find("pinned"), std::string::npos);
}

TEST_F(StoreTest, AnInstallTimeNullOrAbsentIsNoneAndWrittenAsNull) {
  write_file(installed(), R"({
  "absent@local": {"version": "1", "sha256": "x", "scope": "user", "enabled": true},
  "null@local": {"version": "1", "sha256": "x", "scope": "user", "enabled": true, "installedAt": null,
    "installPath": null}
})");
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  for (const auto& [key, entry] : *entries) {
    EXPECT_EQ(entry.installed_at, std::nullopt) << key;
    EXPECT_EQ(entry.install_path, std::nullopt) << key;
  }
  ASSERT_TRUE(plugins::write_map(installed(), *entries));
  const std::string text = read_file(installed());
  std::size_t nulls = 0;
  for (auto at = text.find("\"installedAt\": null"); at != std::string::npos;
       at = text.find("\"installedAt\": null", at + 1))
    ++nulls;
  EXPECT_EQ(nulls, 2U) << text;
}

// Writes past `bytes` fail with EFBIG while it lives (the signal that would end the process ignored).
class FileSizeLimit {
 public:
  // Lowers the soft limit and keeps the hard one, because a process without privileges could not
  // raise a lowered hard limit again. The limit holds for the whole process, so the object belongs
  // in a small block around the write under test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  // The limit is lifted before the handler is put back, so the signal does not regain its old
  // action while the low limit applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  // Limit and handler found at construction, for the destructor to put back.
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  write_file(installed(), golden("installed.json"));
  InstalledMap changed = golden_installed();
  changed.erase("a@local");
  {
    // The text is longer than 64 bytes, as one sha256 alone has that length, so the write breaks
    // off partway.
    const FileSizeLimit limit(64);
    EXPECT_EQ(error_of(plugins::write_map(installed(), changed)), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(installed()), golden("installed.json"));
  auto entries = plugins::read_map<InstalledEntry>(installed());
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, golden_installed());
  // Nothing lies beside the store: the temporary was removed after the failure.
  EXPECT_EQ(names_in(paths().root), std::vector<std::string>{"installed_plugins.json"});
}

TEST_F(StoreTest, AFileInTheFoldersPlaceFailsTheWrite) {
  write_file(paths().root, "not a folder");
  EXPECT_EQ(error_of(plugins::write_map(installed(), golden_installed())), "File exists (os error 17)");
  EXPECT_EQ(read_file(paths().root), "not a folder");

  // A folder where the file should be: the rename fails, and the temporary goes with it.
  fs::create_directories(approvals());
  EXPECT_EQ(error_of(plugins::write_map(approvals(), golden_approvals())), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(paths().app_data), std::vector<std::string>{"plugin-approvals.json"});
}

TEST_F(StoreTest, TheWrittenFileIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 takes no bits away, so 0600 has to come from the writer. The old file's 0666 must
  // not carry over either.
  const mode_t before = ::umask(0);
  write_file(installed(), "{}");
  fs::permissions(installed(), fs::perms(0666));
  // EXPECT and not ASSERT: a return here would skip putting the umask back for the tests that
  // follow.
  EXPECT_TRUE(plugins::write_map(installed(), golden_installed()));
  EXPECT_EQ(mode_of(installed()), 0600U);
  // New folders get 0777 before the umask.
  ::umask(022);
  EXPECT_TRUE(plugins::write_map(approvals(), golden_approvals()));
  EXPECT_EQ(mode_of(approvals()), 0600U);
  ::umask(before);
}

TEST_F(StoreTest, FoldersAreMadeForTheUserAloneWhateverTheUmask) {
  const mode_t before = ::umask(022);
  // Two levels are missing, x and y. With umask 022 an ordinary 0777 request would give 0755, so
  // 0700 on both shows that the narrower mode was asked for.
  const fs::path deep = home_.root() / "x" / "y" / "installed_plugins.json";
  EXPECT_TRUE(plugins::write_map(deep, InstalledMap{}));
  ::umask(before);
  EXPECT_EQ(mode_of(deep.parent_path()), 0700U);
  EXPECT_EQ(mode_of(deep.parent_path().parent_path()), 0700U);
  EXPECT_EQ(mode_of(deep), 0600U);
}

TEST_F(StoreTest, AFixedTemporaryNameIsNotInTheWay) {
  // Another writer's leftover (or anything else) under the name "<stem>.tmp" is left alone.
  fs::create_directories(paths().root / "installed_plugins.tmp");
  // A writer that opened a temporary of that fixed name would fail on the folder.
  EXPECT_TRUE(plugins::write_map(installed(), golden_installed()));
  EXPECT_EQ(read_file(installed()), golden("installed.json"));
  EXPECT_TRUE(fs::is_directory(paths().root / "installed_plugins.tmp"));
}

TEST(StoreClock, SecondsSince1970WithTheFractionDropped) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  base::FakeClock clock;
  // Replaces the clock for the whole program. `clock` is a local, so it has to be taken out again
  // before the test returns; the loop uses EXPECT to get there.
  base::set_clock_for_testing(&clock);
  const std::chrono::system_clock::time_point epoch{};
  // Times before 1970 give 0 instead of wrapping to a huge unsigned number, and 1001 ms gives 1.
  const std::vector<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> cases = {
      {epoch - seconds(86400), 0},    {epoch - milliseconds(1), 0},    {epoch, 0},
      {epoch + milliseconds(999), 0}, {epoch + milliseconds(1001), 1}, {epoch + seconds(1700000000), 1700000000},
  };
  for (const auto& [now, want] : cases) {
    clock.set_system(now);
    EXPECT_EQ(plugins::now_secs(), want) << now.time_since_epoch().count();
  }
  base::set_clock_for_testing(nullptr);
}

TEST_F(StoreTest, PathsComeFromTheHomeAndTheApplicationData) {
  auto found = plugins::Paths::of(app_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->root, home_.home() / ".ambrel" / "plugins");
  EXPECT_EQ(found->app_data, app_.paths().data_dir);
  // Working out the paths creates nothing on disk.
  EXPECT_FALSE(fs::exists(found->root));
  EXPECT_EQ(found->installed_file(), found->root / "installed_plugins.json");
  EXPECT_EQ(found->approvals_file(), found->app_data / "plugin-approvals.json");
  EXPECT_EQ(found->plugin_cache("web-tools"), found->root / "cache" / "local" / "web-tools");
  EXPECT_EQ(found->install_dir("web-tools", "1.2.0"), found->root / "cache" / "local" / "web-tools" / "1.2.0");
  EXPECT_EQ(found->data_dir("web-tools"), found->app_data / "plugin-data" / "web-tools");
  EXPECT_EQ(plugins::entry_key("web-tools"), "web-tools@local");

  framework::AppPaths no_data = app_.paths();
  // Without a data folder the answer is an error, not a Paths with an empty part.
  no_data.data_dir.clear();
  const framework::App bare(no_data, nullptr);
  EXPECT_EQ(error_of(plugins::Paths::of(bare)), "unknown path");
}

}  // namespace
