// Decompressing verified downloads: zstd to one file, or a tar archive into a folder by the
// confined rules, every byte counted and hashed against the manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "base/wake_fd.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "doc_runtime/install/internal/extract.h"
#include "support/doc_runtime/install/store.h"

namespace {

namespace fs = std::filesystem;
namespace ex = doc_runtime::install::extract;
using doc_runtime::DocErrorCode;
using doc_runtime::protocol::manifest::FileEntry;
using install_test::run;
using install_test::slurp;
using install_test::spit;
using nlohmann::json;

class Extract : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  // `data` zstd-compressed with the given options (read from a pipe: no content size in the frame).
  fs::path compress(const std::string& data, const std::string& options = "") {
    const fs::path plain = dir() / ("plain-" + base::random_hex(4));
    const fs::path out = dir() / ("c-" + base::random_hex(4) + ".zst");
    spit(plain, data);
    EXPECT_TRUE(run("cat '" + plain.string() + "' | zstd -q " + options + " -c > '" + out.string() + "'"));
    return out;
  }
  FileEntry entry_for(const std::string& data, const std::string& kind = "raw") const {
    FileEntry e;
    e.name = "thing.zst";
    e.raw_size = data.size();
    e.raw_sha256 = base::sha256_hex(data);
    e.kind =
        kind == "raw" ? doc_runtime::protocol::manifest::FileKind::Raw : doc_runtime::protocol::manifest::FileKind::Tar;
    return e;
  }
  // A tar archive of `entries` (see make_tar.py), as bytes.
  std::string tar(const json& entries) {
    const fs::path out = dir() / ("t-" + base::random_hex(4) + ".tar");
    EXPECT_TRUE(run("/usr/bin/python3 '" + std::string(AMBREL_INSTALL_TEST_DIR) + "/make_tar.py' '" + out.string() +
                    "' '" + entries.dump() + "'"));
    return slurp(out);
  }
  std::string mismatch() const { return "Der entpackte Inhalt von thing.zst stimmt nicht mit dem Manifest überein."; }

  base::TempDir tmp_;
  base::CancelFlag cancel_{false};
  std::vector<std::uint64_t> progress_;
  ex::Progress record_ = [this](std::uint64_t n) { progress_.push_back(n); };
};

TEST_F(Extract, ARawStreamOfExactlyItsSize) {
  const std::string data = base::random_hex(400000) + std::string(300000, 'z');
  // Two frames one after another read as one stream.
  const std::string first = slurp(compress(data.substr(0, 500000)));
  const std::string second = slurp(compress(data.substr(500000)));
  const fs::path file = dir() / "two-frames.zst";
  spit(file, first + second);
  ASSERT_TRUE(ex::decompress_raw(file, dir() / "out", entry_for(data), cancel_, record_));
  EXPECT_EQ(slurp(dir() / "out"), data);
  ASSERT_GE(progress_.size(), 4u) << "one call per chunk of at most 256 KiB";
  EXPECT_EQ(progress_.back(), data.size());
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i] - progress_[i - 1], 256u * 1024);
}

TEST_F(Extract, RawStreamsThatDoNotMatch) {
  const std::string data = base::random_hex(300000);
  const fs::path file = compress(data);
  {
    // One byte more than announced: refused before that chunk is written.
    auto e = entry_for(data);
    e.raw_size = data.size() - 1;
    auto got = ex::decompress_raw(file, dir() / "longer", e, cancel_, record_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, DocErrorCode::ChecksumMismatch);
    EXPECT_EQ(got.error().message, mismatch());
    EXPECT_LT(fs::file_size(dir() / "longer"), data.size() - 1);
    EXPECT_EQ(fs::file_size(dir() / "longer"), progress_.empty() ? 0 : progress_.back());
  }
  {
    auto e = entry_for(data);
    e.raw_size = data.size() + 1;
    auto got = ex::decompress_raw(file, dir() / "shorter", e, cancel_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, mismatch());
  }
  {
    std::string flipped = data;
    flipped[1000] ^= 1;
    auto got = ex::decompress_raw(compress(flipped), dir() / "flipped", entry_for(data), cancel_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, DocErrorCode::ChecksumMismatch);
  }
  {
    // The digest in upper case matches.
    auto e = entry_for(data);
    e.raw_sha256 = base::ascii_upper(e.raw_sha256);
    EXPECT_TRUE(ex::decompress_raw(file, dir() / "upper", e, cancel_, {}));
  }
}

TEST_F(Extract, CorruptCutAndWideWindowStreamsAreUnpackErrors) {
  const std::string data = base::random_hex(200000);
  const std::string whole = slurp(compress(data));
  spit(dir() / "cut.zst", whole.substr(0, whole.size() / 2));
  spit(dir() / "junk.zst", "not zstd at all");
  // A window of 2^28 bytes is announced by a streamed frame of this option.
  const fs::path wide = compress(data, "--long=28");
  for (const fs::path& file : {dir() / "cut.zst", dir() / "junk.zst", wide, dir() / "missing.zst"}) {
    auto got = ex::decompress_raw(file, dir() / "out", entry_for(data), cancel_, {});
    ASSERT_FALSE(got) << file;
    EXPECT_EQ(got.error().code, DocErrorCode::IoError) << file;
    EXPECT_TRUE(got.error().message.starts_with("Die Laufzeit konnte nicht entpackt werden: ")) << got.error().message;
  }
  // The same data with the default window decodes.
  EXPECT_TRUE(ex::decompress_raw(compress(data), dir() / "out", entry_for(data), cancel_, {}));
}

TEST_F(Extract, CancelBetweenChunks) {
  const std::string data = base::random_hex(2 << 20);
  cancel_.store(true);
  auto got = ex::decompress_raw(compress(data), dir() / "out", entry_for(data), cancel_, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::Cancelled);
}

TEST(HashingReader, CountsEveryByteAndFailsPastTheLimit) {
  struct Pieces : ex::Reader {
    std::vector<std::string> left;
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
      if (left.empty()) return 0;
      const std::string piece = left.front();
      left.erase(left.begin());
      std::copy(piece.begin(), piece.end(), out.begin());
      return piece.size();
    }
  };
  auto inner = std::make_unique<Pieces>();
  inner->left = {"abc", "def", "g"};
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  ex::HashingReader reader(std::move(inner), counter, 6);
  std::uint8_t buffer[16];
  EXPECT_EQ(reader.read(buffer), 3u);
  EXPECT_EQ(reader.read(buffer), 3u);
  EXPECT_EQ(counter->load(), 6u);
  auto past = reader.read(buffer);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "rawSize exceeded");
  EXPECT_EQ(counter->load(), 7u);
  EXPECT_EQ(base::hex_lower(reader.hash().finish()), base::sha256_hex("abcdef")) << "the surplus is not hashed";
}

TEST_F(Extract, TarEntriesByTheConfinedRules) {
  fs::create_directories(dir() / "target");
  const std::string archive = tar(json::array({
      {{"name", "./bin/"}, {"type", "dir"}},
      {{"name", "bin/tool"}, {"data", "#!/bin/sh\n"}, {"mode", 04755}, {"mtime", 1000000000}},
      {{"name", "../x"}, {"data", "escaped"}},
      {{"name", "a/../../y"}, {"data", "escaped"}},
      {{"name", "/abs/f"}, {"data", "absolute"}},
      {{"name", "lib/inside"}, {"type", "symlink"}, {"target", "../bin/tool"}},
      {{"name", "lib/hard"}, {"type", "hardlink"}, {"target", "bin/tool"}},
      {{"name", "bin/tool2"}, {"data", "second"}},
  }));
  const fs::path file = compress(archive);
  ASSERT_TRUE(ex::extract_tar(file, dir() / "target", entry_for(archive, "tar"), cancel_, record_));
  const fs::path t = dir() / "target";
  EXPECT_EQ(slurp(t / "bin/tool"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "executable, no set-user-id";
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_FALSE(fs::exists(dir() / "x"));
  EXPECT_FALSE(fs::exists(t / "x"));
  EXPECT_FALSE(fs::exists(dir() / "y"));
  EXPECT_EQ(slurp(t / "abs/f"), "absolute");
  EXPECT_EQ(fs::read_symlink(t / "lib/inside"), "../bin/tool");
  EXPECT_EQ(fs::hard_link_count(t / "bin/tool"), 2u);
  EXPECT_EQ(slurp(t / "bin/tool2"), "second");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.size(), 8u) << "one call per entry";
}

TEST_F(Extract, TarWritesThroughALinkOrHardLinksOutAreRefused) {
  fs::create_directories(dir() / "outside");
  const std::vector<json> archives = {
      json::array({{{"name", "out"}, {"type", "symlink"}, {"target", (dir() / "outside").string()}},
                   {{"name", "out/evil"}, {"data", "through the link"}}}),
      json::array({{{"name", "up"}, {"type", "symlink"}, {"target", ".."}},
                   {{"name", "up/outside/evil"}, {"data", "through the link"}}}),
      json::array({{{"name", "hard"}, {"type", "hardlink"}, {"target", "../outside/secret"}}}),
      json::array({{{"name", "out"}, {"type", "symlink"}, {"target", (dir() / "outside").string()}},
                   {{"name", "hard"}, {"type", "hardlink"}, {"target", "out/secret"}}}),
      json::array({{{"name", "d/"}, {"type", "dir"}},
                   {{"name", "d/a"}, {"data", "a"}},
                   {{"name", "d/b"}, {"data", "b"}},
                   {{"name", "e"}, {"type", "symlink"}, {"target", (dir() / "outside").string()}},
                   {{"name", "d/c"}, {"data", "c"}},
                   {{"name", "e/evil"}, {"data", "through the link"}}}),
  };
  spit(dir() / "outside/secret", "s");
  for (const auto& entries : archives) {
    const fs::path target = dir() / ("target-" + base::random_hex(4));
    fs::create_directories(target);
    const std::string archive = tar(entries);
    auto got = ex::extract_tar(compress(archive), target, entry_for(archive, "tar"), cancel_, {});
    ASSERT_FALSE(got) << entries.dump();
    EXPECT_EQ(got.error().code, DocErrorCode::IoError) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("Die Laufzeit konnte nicht entpackt werden: ")) << got.error().message;
    EXPECT_FALSE(fs::exists(dir() / "outside/evil"));
    EXPECT_EQ(fs::hard_link_count(dir() / "outside/secret"), 1u);
  }
}

TEST_F(Extract, ATarEntryReplacesALinkWhereItGoes) {
  fs::create_directories(dir() / "outside");
  spit(dir() / "outside/secret", "s");
  fs::create_directories(dir() / "target");
  const std::string archive =
      tar(json::array({{{"name", "f"}, {"type", "symlink"}, {"target", (dir() / "outside/secret").string()}},
                       {{"name", "f"}, {"data", "mine"}},
                       {{"name", "g"}, {"type", "symlink"}, {"target", (dir() / "outside").string()}},
                       {{"name", "g/"}, {"type", "dir"}},
                       {{"name", "g/evil"}, {"data", "inside now"}}}));
  ASSERT_TRUE(ex::extract_tar(compress(archive), dir() / "target", entry_for(archive, "tar"), cancel_, {}));
  EXPECT_FALSE(fs::is_symlink(dir() / "target/f"));
  EXPECT_EQ(slurp(dir() / "target/f"), "mine");
  EXPECT_EQ(slurp(dir() / "outside/secret"), "s");
  EXPECT_FALSE(fs::is_symlink(dir() / "target/g"));
  EXPECT_EQ(slurp(dir() / "target/g/evil"), "inside now");
  EXPECT_FALSE(fs::exists(dir() / "outside/evil"));
}

TEST_F(Extract, TarStreamsAreCountedToTheirEnd) {
  const std::string archive = tar(json::array({{{"name", "a"}, {"data", "aaaa"}}, {{"name", "b"}, {"data", "bb"}}}));
  struct Case {
    std::string what;
    std::string stream;
    FileEntry entry;
    DocErrorCode code;
  };
  auto entry = [&](std::string_view announced) {
    auto e = entry_for(std::string(announced), "tar");
    return e;
  };
  const std::vector<Case> cases = {
      // More than the tar reader takes ahead of the end blocks: only reading on finds it.
      {"zeros after the end blocks", archive + std::string(1 << 20, '\0'), entry(archive),
       DocErrorCode::ChecksumMismatch},
      {"announced longer", archive,
       [&] {
         auto e = entry(archive);
         e.raw_size += 1;
         return e;
       }(),
       DocErrorCode::ChecksumMismatch},
      {"not a tar", std::string(4096, 'x'), entry(std::string(4096, 'x')), DocErrorCode::IoError},
      {"a tar far past rawSize", archive,
       [&] {
         auto e = entry(archive);
         e.raw_size = 100;
         return e;
       }(),
       DocErrorCode::ChecksumMismatch},
  };
  for (const auto& c : cases) {
    const fs::path target = dir() / ("target-" + base::random_hex(4));
    fs::create_directories(target);
    auto got = ex::extract_tar(compress(c.stream), target, c.entry, cancel_, {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().message;
  }
  // With the surplus announced, the same streams pass: what follows the end blocks is read and
  // counted too, whatever it holds.
  for (char fill : {'\0', 'x'}) {
    const std::string padded = archive + std::string(1 << 20, fill);
    const fs::path target = dir() / ("ok-" + base::random_hex(4));
    fs::create_directories(target);
    auto got = ex::extract_tar(compress(padded), target, entry(padded), cancel_, {});
    EXPECT_TRUE(got) << int(fill) << ": " << (got ? "" : got.error().message);
    EXPECT_EQ(slurp(target / "a"), "aaaa");
  }
}

TEST_F(Extract, CancellingBetweenTarEntries) {
  const std::string archive =
      tar(json::array({{{"name", "first"}, {"data", "1"}}, {{"name", "second"}, {"data", "2"}}}));
  fs::create_directories(dir() / "target");
  auto got = ex::extract_tar(compress(archive), dir() / "target", entry_for(archive, "tar"), cancel_,
                             [&](std::uint64_t) { cancel_.store(true); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, DocErrorCode::Cancelled);
  EXPECT_TRUE(fs::exists(dir() / "target/first"));
  EXPECT_FALSE(fs::exists(dir() / "target/second"));
}

}  // namespace
