// A 30,000-entry local component unpacked by the installer against zstd and tar, the sides in
// turn, medians of five rounds. Usage: bench_doc_runtime_install_tar
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/wake_fd.h"
#include "base/io_error.h"
#include "base/remove_tree.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/reporter.h"
#include "doc_runtime/install/internal/versions.h"

namespace fs = std::filesystem;
namespace install = doc_runtime::install;

namespace {

constexpr int kFolders = 300;
constexpr int kFilesPerFolder = 99;  // with the folders: 30,000 entries

// Gives the raw status, so callers compare with 0 for success.
int sh(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main() {
  if (sh("command -v zstd >/dev/null && command -v tar >/dev/null") != 0) {
    std::fprintf(stderr, "zstd or tar is missing (tools/install-deps)\n");
    return 77;
  }
  base::TempDir tmp;
  const fs::path tree = tmp.path() / "tree";
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = tree / ("pkg" + std::to_string(d));
    fs::create_directories(folder);
    // The values are distinct because f stays below 1,000: file 12 of folder 7 holds 7012.
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("m" + std::to_string(f) + ".py"))
          << "# module " << d << "." << f << "\nVALUE = " << d * 1000 + f << "\n";
  }
  const fs::path tar = tmp.path() / "local.tar";
  const fs::path archive = tmp.path() / "local.tar.zst";
  // Packing "." from inside the tree keeps the names relative, so pkg0 lands directly in whichever
  // folder a side unpacks into.
  if (sh("tar -C " + quoted(tree) + " -cf " + quoted(tar) + " . && zstd -q -f -o " + quoted(archive) + " " +
         quoted(tar)) != 0)
    return 1;
  // The whole tar is held in memory, but only for its size and digest; both sides work from the
  // compressed archive on disk.
  auto raw = base::read_file(tar);
  if (!raw) return 1;

  doc_runtime::protocol::manifest::PlatformEntry platform;
  // Names a file the loop above really wrote, the first one of the first folder.
  platform.entry = "pkg0/m0.py";
  platform.installed_size = raw->size();
  doc_runtime::protocol::manifest::FileEntry file;
  file.name = "local.tar.zst";
  file.kind = doc_runtime::protocol::manifest::FileKind::Tar;
  file.raw_size = raw->size();
  // The digest is of the uncompressed tar. The compressed size and digest stay unset, as nothing
  // is downloaded here and the archive is handed over as already fetched.
  file.raw_sha256 = base::sha256_hex(*raw);
  platform.files = {file};
  const std::vector<fs::path> downloads{archive};

  install::InstallState state;
  // Both callbacks do nothing, so no listener's work enters the measured time.
  install::Reporter reporter(state, install::Component::Local, {[](std::string) {}, [] {}});
  base::CancelFlag cancel;
  // Each round unpacks into a fresh folder; clearing the last one is not timed.
  int round_number = 0;
  // Reads round_number by reference, so the loop's counter names the folders: ours0 and plain0,
  // then ours1 and plain1. The folder is made before the clock starts.
  const auto fresh = [&](const char* side) {
    const fs::path dir = tmp.path() / (std::string(side) + std::to_string(round_number));
    fs::create_directories(dir);
    return dir;
  };
  const auto ours = [&](const fs::path& staging) {
    auto done = install::unpack_all(staging, downloads, platform, false, "1.0.0", cancel, reporter);
    // A failed unpacking ends the program, so its time never reaches the median.
    if (!done) std::fprintf(stderr, "unpacking failed: %s\n", done.error().message.c_str()), std::exit(1);
  };
  const auto plain = [&](const fs::path& dir) {
    // tar reads straight from the pipe, so the reference writes no uncompressed tar to disk.
    if (sh("zstd -dc " + quoted(archive) + " | tar -x -C " + quoted(dir)) != 0) std::exit(1);
  };

  std::vector<double> ours_ms, plain_ms;
  // Both sides run within each round, so a machine that slows down over time weighs on both.
  for (; round_number < 5; ++round_number) {
    const fs::path a = fresh("ours"), b = fresh("plain");
    ours_ms.push_back(bench::elapsed_ms([&] { ours(a); }));
    plain_ms.push_back(bench::elapsed_ms([&] { plain(b); }));
    (void)base::remove_tree(a);
    (void)base::remove_tree(b);
  }
  // With five samples the median is the third in order: 900, 910, 920, 930 and 2,000 ms give 920,
  // and the one slow round does not count.
  const double o = bench::median_of(ours_ms), p = bench::median_of(plain_ms);
  std::printf("30,000-entry local tar: unpacked %.0f ms, zstd -dc | tar -x %.0f ms: ratio %.2f (target <= 1.3)\n", o, p,
              o / p);
  return 0;
}
