/*
 * Checks the packed asset table against the folder it was made from, and how its reader answers
 * damaged input. The parameterised cases run for both the real export and the fixture: they walk
 * the slots from 0 to size() - 1 and compare keys, compressed bytes and get results with the files
 * on disk. The damage cases alter a copy of the blob and reopen it with from_blob, which leaves
 * the shared table as it was. The remaining cases call from_blob, the checksum and the Brotli
 * decoder directly. One case shells out, so the brotli command must be installed.
 */
#include "app_config/internal/assets.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "app_config/internal/asset_format.h"
#include "support/app_config/tables.h"

namespace {

namespace af = app_config::asset_format;
using app_config::AssetSource;
using app_config_test::as_text;
using app_config_test::read_file;
using app_config_test::run;
using app_config_test::ScratchDir;
using app_config_test::shell_quote;
using app_config_test::Table;

class TableTest : public ::testing::TestWithParam<Table> {};

// The damage tests copy the whole blob per case: over a large export they visit about 40 entries.
std::size_t damage_stride(const AssetSource& s) { return std::max<std::size_t>(1, s.size() / 40); }

// Every file of the folder is an entry under "/" + its relative path, and nothing else is.
TEST_P(TableTest, KeysAreTheFilesOfTheFolder) {
  const Table& t = GetParam();
  std::set<std::string> files, keys;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.dir))
    if (e.is_regular_file()) files.insert("/" + std::filesystem::relative(e.path(), t.dir).generic_string());
  for (std::size_t slot = 0; slot < t.source->size(); ++slot) keys.insert(std::string(t.source->entry(slot).key));
  EXPECT_EQ(keys, files);
  // The sets drop repeats, so a key stored twice would pass the comparison above; the raw entry
  // count catches it.
  EXPECT_EQ(t.source->size(), files.size());
}

// iterate, written out, decodes with `brotli -d` to the source file byte for byte; get agrees.
TEST_P(TableTest, EveryValueDecodesWithTheBrotliToolToItsSourceFile) {
  const Table& t = GetParam();
  ScratchDir scratch;
  // With an empty table the loop would run zero times and the case would pass without checking a
  // value.
  ASSERT_GT(t.source->size(), 0u);
  for (std::size_t slot = 0; slot < t.source->size(); ++slot) {
    auto entry = t.source->entry(slot);
    // The slot number names the file because a key such as "/js/app.js" contains slashes and would
    // need subfolders.
    auto packed = scratch.path() / ("entry" + std::to_string(slot) + ".br");
    app_config_test::write_file(
        packed, std::string_view(reinterpret_cast<const char*>(entry.compressed.data()), entry.compressed.size()));
    std::string decoded = run("brotli -d -c " + shell_quote(packed.string()));
    // The leading "/" must go: joining a path with an absolute one discards the left side, so
    // t.dir would be lost.
    std::string source = read_file(t.dir / std::string(entry.key.substr(1)));
    EXPECT_TRUE(decoded == source) << entry.key << ": brotli -d gives other bytes";
    auto got = t.source->get(entry.key);
    ASSERT_TRUE(got.has_value()) << entry.key;
    EXPECT_TRUE(as_text(*got) == source) << entry.key;
    // Without the leading "/" the same entry.
    auto bare = t.source->get(entry.key.substr(1));
    ASSERT_TRUE(bare.has_value()) << entry.key;
    EXPECT_EQ(bare->size(), source.size());
  }
}

TEST_P(TableTest, UnknownKeysAreMissing) {
  const Table& t = GetParam();
  // Lookup is exact apart from one optional leading "/": "index" gets no ".html" added, case
  // counts, and a trailing or doubled slash is not trimmed.
  for (const char* key : {"/no/such", "", "/", "index", "/INDEX.HTML", "/index.html/", "//index.html"}) {
    EXPECT_FALSE(t.source->get(key).has_value()) << key;
    EXPECT_FALSE(t.source->contains(key)) << key;
  }
  EXPECT_TRUE(t.source->contains("index.html"));
}

// A copy of the blob with one byte of a value flipped: that key is served as missing, the others
// still decode.
TEST_P(TableTest, FlippedByteMakesTheKeyMissing) {
  const Table& t = GetParam();
  std::span<const std::uint8_t> blob = t.source->blob();
  for (std::size_t slot = 0; slot < t.source->size(); slot += damage_stride(*t.source)) {
    auto entry = t.source->entry(slot);
    // entry.compressed is a view into the blob, so the pointer difference is the value's offset,
    // which holds for the copy too.
    std::size_t offset = static_cast<std::size_t>(entry.compressed.data() - blob.data());
    // First, middle and last byte: a 9-byte value is hit at 0, 4 and 8. The value needs at least
    // one byte or size() - 1 would wrap; a Brotli stream has that even for empty content.
    for (std::size_t at : {std::size_t{0}, entry.compressed.size() / 2, entry.compressed.size() - 1}) {
      std::vector<std::uint8_t> copy(blob.begin(), blob.end());
      copy[offset + at] ^= 0x01;
      auto damaged = AssetSource::from_blob(copy);
      // Opening succeeds despite the damaged value; the damage only shows when get decodes that
      // key.
      ASSERT_TRUE(damaged.has_value());
      EXPECT_FALSE(damaged->get(entry.key).has_value()) << entry.key << " byte " << at;
      // The neighbour wraps round, so with 5 entries slot 4 checks slot 0. With a single entry it
      // is the damaged slot itself and the check is skipped.
      std::size_t other = (slot + 1) % t.source->size();
      if (other != slot) {
        EXPECT_TRUE(damaged->get(damaged->entry(other).key).has_value());
      }
    }
  }
}

// A cut stream (the value's recorded length shortened) counts as missing.
TEST_P(TableTest, CutStreamMakesTheKeyMissing) {
  const Table& t = GetParam();
  std::span<const std::uint8_t> blob = t.source->blob();
  std::size_t entries = af::load32(blob.data() + af::kEntriesAt);
  for (std::size_t slot = 0; slot < t.source->size(); slot += damage_stride(*t.source)) {
    std::vector<std::uint8_t> copy(blob.begin(), blob.end());
    // Entry records have a fixed size and follow slot order, so slot 2 starts two record sizes
    // past the table's start.
    std::uint8_t* e = copy.data() + entries + slot * af::kEntrySize;
    std::uint32_t len = af::load32(e + af::kValueLengthAt);
    // Keeps the shortened length above zero and the subtraction below from wrapping.
    ASSERT_GT(len, 1u);
    std::uint32_t cut = len - 1;
    std::memcpy(e + af::kValueLengthAt, &cut, 4);
    auto damaged = AssetSource::from_blob(copy);
    ASSERT_TRUE(damaged.has_value());
    EXPECT_FALSE(damaged->get(damaged->entry(slot).key).has_value()) << damaged->entry(slot).key;
  }
}

TEST_P(TableTest, ScriptHashesOnePerScriptAsset) {
  const Table& t = GetParam();
  std::size_t scripts = 0;
  for (std::size_t slot = 0; slot < t.source->size(); ++slot) {
    std::string_view key = t.source->entry(slot).key;
    if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
    if (!key.ends_with(".html")) {
      EXPECT_TRUE(t.source->page_hashes(key).empty()) << key;
    }
  }
  EXPECT_EQ(t.source->script_hashes().size(), scripts);
  for (std::string_view h : t.source->script_hashes()) {
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    EXPECT_TRUE(h.ends_with("'")) << h;
    // 8 characters for "'sha256-", 44 for the Base64 of a 32-byte digest (11 groups of 4), and 1
    // for the closing quote: 53.
    EXPECT_EQ(h.size(), 8u + 44u + 1u) << h;
  }
}

// The table's name becomes the suffix of the test name, so GoogleTest needs it to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tables, TableTest,
                         ::testing::Values(app_config_test::real_table(), app_config_test::fixture_table()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AssetsTest, RealTableHoldsTheTenPagesAndTheSharedFiles) {
  if (!app_config_test::kBuiltinFrontend) GTEST_SKIP() << "-DAMBREL_FRONTEND_DIR names another export";
  const auto& assets = app_config::embedded_assets();
  for (const char* key : {"/index.html", "/404.html", "/_not-found.html", "/benchmark.html", "/computer-use-glow.html",
                          "/computer-use-pill.html", "/dictation.html", "/integrations.html", "/panel.html",
                          "/quick-input.html", "/js/app.js", "/css/app.css"}) {
    EXPECT_TRUE(assets.contains(key)) << key;
    if (std::string_view(key).ends_with(".html")) {
      EXPECT_EQ(assets.page_hashes(key).size(), 1u) << key << ": one inline script per page";
    }
  }
}

TEST(AssetsTest, BrokenBlobsAreRefused) {
  std::span<const std::uint8_t> blob = app_config_test::fixture_assets().blob();
  EXPECT_FALSE(AssetSource::from_blob(blob.first(10)));
  std::vector<std::uint8_t> copy(blob.begin(), blob.end());
  copy[0] = 'X';
  EXPECT_FALSE(AssetSource::from_blob(copy));
  // Starts again from intact bytes, so that each refusal has a single cause.
  copy = {blob.begin(), blob.end()};
  copy.push_back(0);  // size no longer matches the header
  EXPECT_FALSE(AssetSource::from_blob(copy));
  copy = {blob.begin(), blob.end()};
  std::size_t entries = af::load32(copy.data() + af::kEntriesAt);
  // This is 16 short of 2^32, so offset plus length computed in 32 bits would wrap to a small
  // number for any length of 16 or more. The range check must still refuse it, and the error text
  // shows that it was this check.
  std::uint32_t huge = 0xfffffff0u;
  std::memcpy(copy.data() + entries + af::kValueOffsetAt, &huge, 4);
  auto refused = AssetSource::from_blob(copy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("outside"), std::string::npos);
}

TEST(AssetsTest, Xxh64MatchesThePublishedVectors) {
  EXPECT_EQ(af::xxh64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(af::xxh64(a, 1, 0), 0xD24EC4F1A98C6E5Bull);
  std::string abc = "abc";
  EXPECT_EQ(af::xxh64(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size(), 0), 0x44BC2CF5AD770999ull);
}

TEST(AssetsTest, DecompressRefusesWrongLengthAndChecksum) {
  const auto& assets = app_config_test::fixture_assets();
  ASSERT_TRUE(assets.contains("/data/long.txt"));
  // The search has no bound of its own; it ends because the assertion above established that the
  // key exists.
  std::size_t slot = 0;
  while (assets.entry(slot).key != "/data/long.txt") ++slot;
  auto stream = assets.entry(slot).compressed;
  std::string source = read_file(std::filesystem::path(AMBREL_TEST_FIXTURE_DIR) / "data/long.txt");
  ASSERT_GT(source.size(), 8 * 4096u);
  auto sum = af::xxh64(reinterpret_cast<const std::uint8_t*>(source.data()), source.size(), 0);
  auto ok = app_config::decompress_brotli(stream, source.size(), sum);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(as_text(*ok) == source);
  // The length must match exactly: one byte too few and one too many are both refused, even with
  // the right checksum.
  EXPECT_FALSE(app_config::decompress_brotli(stream, source.size() - 1, sum).has_value());
  EXPECT_FALSE(app_config::decompress_brotli(stream, source.size() + 1, sum).has_value());
  EXPECT_FALSE(app_config::decompress_brotli(stream, source.size(), sum ^ 1).has_value());
  EXPECT_FALSE(app_config::decompress_brotli(stream.first(stream.size() / 2), source.size(), sum).has_value());
  std::vector<std::uint8_t> trailing(stream.begin(), stream.end());
  // A complete stream followed by one extra byte is refused as well; the input must end where the
  // stream ends.
  trailing.push_back(0);
  EXPECT_FALSE(app_config::decompress_brotli(trailing, source.size(), sum).has_value());
  // Length 0 and the checksum of nothing agree here, but zero input bytes are not a Brotli stream,
  // so the result is still a refusal.
  EXPECT_FALSE(app_config::decompress_brotli({}, 0, af::xxh64(nullptr, 0, 0)).has_value());
}

}  // namespace
