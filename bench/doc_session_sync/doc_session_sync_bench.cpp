// Local skill copies against rsync, the sides in turn, medians.
//
// The unchanged open does less than `rsync -a`: it stats no file of the copy. It compares each
// skill's version note in the store with the one the session's note kept and looks that the copy's
// folder is there. That is safe: the store's folder of a skill changes only through the store
// command, which writes the skill's new version note with it, and the session's copy is made read
// only when it is made (its texts are rewritten for the session's paths, so rsync's size and time
// check would not even hold for them). A copy edited by hand after its modes were undone is not put
// back; rsync would not notice that either when size and time were kept.
// Usage: bench_doc_session_sync
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "doc_runtime/sessions/session.h"
#include "doc_runtime/sessions/skills.h"

namespace fs = std::filesystem;
namespace session = doc_runtime::session;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// 1,000 files in 20 folders: three of four texts naming guest paths, every fourth binary.
void make_skill(const fs::path& dir) {
  for (int i = 0; i < 1000; ++i) {
    fs::path folder = dir / ("part" + std::to_string(i / 50));
    if (i % 50 == 0) fs::create_directories(folder);
    std::ofstream out(folder / ("f" + std::to_string(i) + (i % 4 == 0 ? ".png" : ".md")), std::ios::binary);
    if (i % 4 == 0) {
      std::string bytes(4096, '\0');
      for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i) & 0xff);
      out << "\x89PNG" << bytes;
    } else {
      for (int line = 0; line < 40; ++line)
        out << "Write the result to /mnt/user-data/outputs/report-" << line << ".docx and read /mnt/skills/x.\n";
    }
  }
}

}  // namespace

int main() {
  if (run("command -v rsync >/dev/null") != 0) {
    std::fprintf(stderr, "rsync is missing (tools/install-deps)\n");
    return 77;
  }
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "doc-runtime";
  const fs::path store = root / "skills";
  fs::create_directories(store);
  const fs::path source = tmp.path() / "source";
  make_skill(source);
  // The store holds the skill as the store command leaves it: a version note beside its folder.
  fs::create_directories(store / "custom");
  run("cp -a '" + source.string() + "' '" + (store / "custom" / "big").string() + "'");
  std::ofstream(store / "custom__big.version") << "1";

  int n = 0, m = 0;
  const auto [first, rsync_fresh] = bench::alternating_medians(
      5,
      [&] {
        auto s = session::open_under(root, "first" + std::to_string(n++), session::RuntimeKind::Local);
        if (!s) std::fprintf(stderr, "open failed: %s\n", s.error().message.c_str()), std::exit(1);
      },
      [&] {
        run("rsync -a '" + source.string() + "/' '" + (tmp.path() / ("fresh" + std::to_string(m++))).string() + "/'");
      });
  const auto [second, rsync_again] = bench::alternating_medians(
      7,
      [&] {
        if (!session::open_under(root, "first0", session::RuntimeKind::Local)) std::exit(1);
      },
      [&] { run("rsync -a '" + source.string() + "/' '" + (tmp.path() / "fresh0").string() + "/'"); });

  // The quota over 20,000 files spread over the three writable folders, against du -sb of them.
  auto big = session::open_under(root, "quota", session::RuntimeKind::Vm);
  if (!big) return 1;
  for (int i = 0; i < 20'000; ++i) {
    const fs::path& area = i % 3 == 0 ? big->uploads : i % 3 == 1 ? big->outputs : big->tmp;
    fs::path folder = area / ("d" + std::to_string(i / 300));
    if (i % 300 < 3) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i))) << "content " << i;
  }
  const auto [quota, du] = bench::alternating_medians(
      5,
      [&] {
        if (!big->check_quota(0)) std::exit(1);
      },
      [&] {
        run("du -sb '" + big->uploads.string() + "' '" + big->outputs.string() + "' '" + big->tmp.string() +
            "' >/dev/null");
      });

  std::printf(
      "first local open (1,000-file skill): %.1f ms, rsync -a into a fresh folder %.1f ms: ratio %.2f (target <= "
      "1.0)\n",
      first, rsync_fresh, first / rsync_fresh);
  std::printf(
      "unchanged second open (version notes compared, no file stat'ed): %.2f ms, rsync -a onto the unchanged copy "
      "(every file stat'ed) %.1f ms: ratio %.2f (target <= 0.5)\n",
      second, rsync_again, second / rsync_again);
  std::printf(
      "check_quota over 20,000 files: %.1f ms, du -sb of the three folders %.1f ms: ratio %.2f (target <= 1.5)\n",
      quota, du, quota / du);
  // The read-only copies are opened up so the temporary tree can go.
  doc_runtime::skills::set_writable(root);
  return 0;
}
