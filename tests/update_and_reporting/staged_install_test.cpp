// The staged package is verified and unpacked from its file in pieces, never held whole.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/temp_home.h"
#include "update_and_reporting/auto_update.h"
#include "update_and_reporting/internal/package_installer.h"

// The sanitizer runtime's allocation hooks; absent without it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// Largest single allocation seen so far, in bytes. It is global because the hooks are plain
// function pointers with no context argument, and atomic because they run on whichever thread
// allocates.
std::atomic<std::size_t> g_largest{0};

// Raises the maximum without a lock and without allocating, since an allocation here would call
// the hook again. A failed exchange reloads `seen`, so the loop ends once this size is stored or
// another thread has stored one at least as large.
void note_allocation(const volatile void*, std::size_t size) {
  for (auto seen = g_largest.load(); size > seen && !g_largest.compare_exchange_weak(seen, size);) {}
}
// Frees are ignored because the test measures the largest single request, not the memory in use at
// one time.
void note_free(const volatile void*) {}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A release whose one big file makes the package `big` bytes long, as a plain tar file.
void write_release(const fs::path& file, std::size_t big) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  auto add = [&](const char* name, const std::string& data, mode_t perm) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, perm);
    // The size goes into the tar header, so it must be set before the header is written and must
    // equal the bytes that follow.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("version", "0.17.0\n", 0644);
  add("bin/ambrel-desktop", "#!/bin/sh\n", 0755);
  std::string data(big, '\0');
  // The bytes depend on position alone (index 1 gives 7919 & 0xff = 239), so writing the release
  // again restores exactly the package that was signed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 4093) & 0xff);
  add("lib/big", data, 0644);
  archive_write_close(a);
  archive_write_free(a);
}

TEST(StagedInstall, TheStagedPackageIsReadInPieces) {
  // The hook is a weak symbol, so its address is null when the sanitizer runtime is not linked in.
  if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the sanitizer build's allocation hooks";
  constexpr std::size_t kBig = 48u << 20;
  base::TempDir dir;
  const fs::path d = dir.path();
  // -W makes a key without a password, so neither this command nor the signing below stops at a
  // prompt.
  ASSERT_EQ(sh("cd '" + d.string() + "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
  const auto key = read_text(d / "key.pub");
  nlohmann::json switch_file = {
      {"endpoint", "https://127.0.0.1:1/check"},
      {"pubkey", base::base64_encode({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})},
      {"caFile", (d / "ca.pem").string()}};
  std::ofstream(d / "switch.json") << switch_file.dump();
  ASSERT_EQ(::chmod((d / "switch.json").c_str(), 0600), 0);
  ::setenv("AMBREL_TEST_UPDATER", (d / "switch.json").c_str(), 1);

  // Opening the stage creates the folder that the package is written into, so it has to come
  // first.
  auto stage = update_and_reporting::open_stage(d / "data", update_and_reporting::CreateStage::Yes);
  ASSERT_TRUE(stage) << stage.error();
  const fs::path bin = d / "data" / "staged-update" / "update.bin";
  write_release(bin, kBig);
  ASSERT_EQ(
      sh("cd '" + d.string() + "' && minisign -S -s key.sec -m '" + bin.string() + "' -x pkg.sig >/dev/null 2>&1"), 0);
  const auto sig = read_text(d / "pkg.sig");
  const auto signature = base::base64_encode({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
  const auto size = fs::file_size(bin);
  ASSERT_GT(size, kBig);

  const fs::path tree = d / "lib" / "ambrel-desktop";
  // An installed tree as the installer expects it: a folder per version and a relative link
  // `current`, which the install must move from 0.16.5 to 0.17.0.
  fs::create_directories(tree / "0.16.5");
  fs::create_directory_symlink("0.16.5", tree / "current");

  // A byte changed or missing is caught while reading.
  {
    // The record claims one byte less than the file holds, and the mismatch is reported as
    // incomplete, not as a bad signature.
    auto shorter = update_and_reporting::open_verified_package(stage->get(), {"0.17.0", signature, size - 1, 0});
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "staged update is incomplete");
    std::fstream f(bin, std::ios::in | std::ios::out | std::ios::binary);
    // Overwriting a byte in the middle keeps the length right, so only the signature check can
    // notice. Closing the stream flushes the byte before the package is read.
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x5a');
    f.close();
    auto spoiled = update_and_reporting::open_verified_package(stage->get(), {"0.17.0", signature, size, 0});
    ASSERT_FALSE(spoiled);
    EXPECT_EQ(spoiled.error(), "staged update failed signature verification");
  }
  write_release(bin, kBig);

  g_largest = 0;
  // The hooks go in after the package is built, because write_release holds the 48 MiB file in one
  // string and would swamp the measurement.
  ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(note_allocation, note_free), 1);
  auto package = update_and_reporting::open_verified_package(stage->get(), {"0.17.0", signature, size, 0});
  ASSERT_TRUE(package) << package.error();
  // Installs from the handle that verification returned instead of opening the path again.
  auto st = update_and_reporting::package_installer::install_into(tree, "0.17.0", "0.16.5", package->get());
  // Taken before the checks below, so that their own allocations do not count.
  const std::size_t largest = g_largest.load();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(fs::read_symlink(tree / "current"), "0.17.0");
  EXPECT_EQ(fs::file_size(tree / "current" / "lib" / "big"), kBig);
  // A buffer for the whole package would show up as one request of over 48 MiB, twelve times this
  // 4 MiB limit.
  EXPECT_LT(largest, 4u << 20) << "the package was held whole";
}

}  // namespace
