// File history against the tools that do the same job, best of several runs each: appends against
// one jq run over the same index, the re-hash against openssl, trashing against cp and rm.
// Usage: bench_file_history
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "file_history/captures.h"
#include "file_history/file_history.h"
#include "file_history/leases.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

file_history::FileHistoryEntry entry(std::uint64_t n) {
  file_history::FileHistoryEntry e;
  e.id = "1-1-" + std::to_string(n);
  e.path = "/home/someone/project/src/file-" + std::to_string(n) + ".txt";
  e.name = "file-" + std::to_string(n) + ".txt";
  e.operation = "editFile";
  e.at_ms = file_history::now_ms() - 100'000 + n;
  e.attribution = file_history::EntryAttribution{"conversation-1", "turn-1"};
  e.size = 1234;
  e.existed_before = true;
  return e;
}

void make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i))) << "content " << i << "\n";
  }
}

}  // namespace

int main() {
  base::TempDir dir;
  test_support::FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  const fs::path root = dir.path() / "store";
  file_history::Store history(&app, root);

  // 1,000 appends to an index held at 5,000 entries, each on disk before it returns and each
  // followed by the collection that bounds the index again; then the fold into index.json. The
  // yardstick is one jq run doing the same to the same index.json: the 1,000 entries added, the
  // newest 5,000 kept, the file replaced (its start-up paid once, not per entry).
  constexpr std::uint64_t kAppends = 1000;
  std::vector<file_history::FileHistoryEntry> seed;
  for (std::uint64_t i = 0; i < 5000; ++i) seed.push_back(entry(i));
  const fs::path ours_folder = root / "code";
  const fs::path jq_folder = dir.path() / "jq";
  fs::create_directories(jq_folder);
  std::string added;
  for (std::uint64_t i = 0; i < kAppends; ++i) added += file_history::entry_json(entry(5000 + i)) + "\n";
  std::ofstream(jq_folder / "added.json") << added;
  auto reseed = [&] {
    fs::remove(ours_folder / "index.journal");
    file_history::IndexLock lock(history);
    (void)file_history::write_index(history, ours_folder, seed);
  };
  reseed();
  const std::string seeded = file_history::entries_json(seed);
  const double append_ms =
      bench::best_ms(5,
                     [&] {
                       reseed();
                       for (std::uint64_t i = 0; i < kAppends; ++i)
                         (void)file_history::append_entry(history, workspace_core::Scope::Code, entry(5000 + i));
                       file_history::fold_journals(history);
                     }) /
      double(kAppends);
  const std::string jq = "cd '" + jq_folder.string() +
                         "' && jq -c --slurpfile added added.json '(. + $added) | .[-5000:]' index.json > t && "
                         "mv t index.json";
  const double jq_ms = bench::best_ms(5,
                                      [&] {
                                        std::ofstream(jq_folder / "index.json") << seeded;
                                        (void)run(jq);
                                      }) /
                       double(kAppends);
  auto ours_index = file_history::parse_index(test_support::read_file(ours_folder / "index.json"));
  auto jq_index = file_history::parse_index(test_support::read_file(jq_folder / "index.json"));
  if (!ours_index || !jq_index || ours_index->size() != 5000 || jq_index->size() != 5000 ||
      ours_index->front().id != jq_index->front().id || ours_index->back().id != jq_index->back().id) {
    return std::fprintf(stderr, "the appends and jq did not leave the same index\n"), 1;
  }
  std::printf("append at 5000 entries: %.3f ms, jq %.3f ms (each over one run of %d), ratio %.2f (target <= 2)\n",
              append_ms, jq_ms, int(kAppends), append_ms / jq_ms);

  // The cost of an append from the first to the 10,000th into an empty scope: the first and the
  // last thousand, each on disk before it returns; the cap of 5,000 is passed half-way.
  {
    const fs::path flat_root = dir.path() / "flat";
    file_history::Store fresh(&app, flat_root);
    std::vector<double> per_thousand;
    for (std::uint64_t k = 0; k < 10; ++k) {
      const auto start = std::chrono::steady_clock::now();
      for (std::uint64_t i = 0; i < 1000; ++i)
        (void)file_history::append_entry(fresh, workspace_core::Scope::Code, entry(20'000 + k * 1000 + i));
      per_thousand.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf(
        "appends 1-1000: %.3f ms each, 4001-5000: %.3f ms, 9001-10000: %.3f ms, ratio last/first %.2f "
        "(target flat)\n",
        per_thousand[0] / 1000, per_thousand[4] / 1000, per_thousand[9] / 1000, per_thousand[9] / per_thousand[0]);
  }

  // The re-hash of a 64 MiB file.
  const fs::path big = dir.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int m = 0; m < 64; ++m) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  const std::string sha = "openssl dgst -sha256 '" + big.string() + "' >/dev/null";
  (void)run(sha);  // warms the cache
  const double state_ms = bench::best_ms(5, [&] { (void)file_history::path_state(big); });
  const double sha_ms = bench::best_ms(5, [&] { (void)run(sha); });
  std::printf("path_state of 64 MiB: %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.2f (target <= 1.2)\n", state_ms,
              sha_ms, state_ms / sha_ms);

  // Trashing a 10,000-file tree from another file system.
  char pattern[] = "/dev/shm/fhist-bench-XXXXXX";
  struct stat shm {
  }, store{};
  if (::mkdtemp(pattern) == nullptr || ::stat(pattern, &shm) != 0 || ::stat(dir.path().c_str(), &store) != 0 ||
      shm.st_dev == store.st_dev) {
    std::printf("trash across file systems: skipped, /dev/shm is missing or on the store's file system\n");
    return 0;
  }
  const fs::path other = pattern;
  // Each run gets a fresh tree; only the move itself is timed.
  const fs::path copy_target = dir.path() / "copied";
  auto best_with_fresh_tree = [&](const auto& body) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(copy_target);
      make_tree(other / "tree", 10'000);
      best = std::min(best, bench::best_ms(1, body));
    }
    return best;
  };
  bool ok = true;
  const double trash_ms = best_with_fresh_tree([&] {
    ok = ok && file_history::move_to_trash(history, workspace_core::Scope::Code, {other / "tree", other}, "deleteFile")
                   .has_value();
  });
  const double tool_ms = best_with_fresh_tree([&] {
    (void)run("cp -a '" + (other / "tree").string() + "' '" + copy_target.string() + "' && rm -rf '" +
              (other / "tree").string() + "'");
  });
  fs::remove_all(other);
  if (!ok) return std::fprintf(stderr, "move_to_trash failed\n"), 1;
  std::printf("trash 10000 files across file systems: %.1f ms, cp -a + rm -rf %.1f ms, ratio %.2f (target <= 1.5)\n",
              trash_ms, tool_ms, trash_ms / tool_ms);
  return 0;
}
