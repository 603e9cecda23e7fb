// Side by side on one warm tree of 20,000 project folders beside dependency folders (node_modules,
// __pycache__, a .venv) and a repository's folder of 5,000 more: placing our recursive watches with
// the program's skip rule against `inotifywait -mr -e modify` told the same folders to leave out
// (an "@" line of its --fromfile for each folder the rule skips), until it prints "Watches
// established." (target ratio <= 1.0), the sides in turn, medians of five; then 10,000 writes
// inside a node_modules folder, which must cause 0 events.
// Usage: bench_watcher [TREE]; without TREE a tree is generated in a temp folder.
// Build with optimisation (RelWithDebInfo) for numbers that mean something.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_home.h"
#include "platform/file_events/recursive_watcher.h"
#include "workspace_access/internal/change_filter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 20 × 100 × 10 project folders; 5,000 more that the skip rule leaves out.
void make_tree(const fs::path& root) {
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 100; ++b)
      for (int c = 0; c < 10; ++c)
        fs::create_directories(root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                               ("c" + std::to_string(c)));
  for (int p = 0; p < 2000; ++p) fs::create_directories(root / "node_modules" / ("p" + std::to_string(p)) / "lib");
  for (int a = 0; a < 200; ++a) fs::create_directories(root / ("a" + std::to_string(a % 20)) / "__pycache__");
  for (int p = 0; p < 300; ++p) fs::create_directories(root / ".venv/lib" / ("m" + std::to_string(p)));
  for (int o = 0; o < 256; ++o) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", o);
    fs::create_directories(root / ".git/objects" / name);
  }
  fs::create_directories(root / ".git/refs/heads");
  fs::create_directories(root / ".git/refs/zorv/checkpoints");
}

bool skipped(const fs::path& root, const fs::path& folder) { return workspace_access::skip_watch(root, folder); }

double ours(const fs::path& tree) {
  auto w = platform::file_events::RecursiveWatcher::create([](const platform::file_events::Change&) {},
                                                           {.skip = skipped, .add_watch = {}});
  if (!w) return -1;
  auto start = Clock::now();
  (void)(*w)->watch(tree);
  return ms_since(start);
}

// inotifywait's list of what to watch: the tree, and "@" before each folder the rule skips.
fs::path watch_list(const fs::path& tree, const fs::path& list) {
  std::ofstream out(list);
  out << tree.string() << "\n";
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink() || !skipped(tree, it->path())) continue;
    out << "@" << it->path().string() << "\n";
    it.disable_recursion_pending();
  }
  return list;
}

double inotifywait(const fs::path& list) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("inotifywait", "inotifywait", "-mr", "-e", "modify", "--fromfile", list.c_str(), nullptr);
    _exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[256];
  double took = -1;
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("Watches established.") != std::string::npos) {
      took = ms_since(start);
      break;
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  base::TempDir temp;
  fs::path tree = argc > 1 ? fs::path(argv[1]) : temp.path() / "tree";
  if (argc <= 1) make_tree(tree);
  tree = fs::canonical(tree);
  const fs::path list = watch_list(tree, temp.path() / "inotifywait.list");
  (void)ours(tree);  // warm the dentry cache
  std::vector<double> ours_ms, theirs_ms;
  for (int i = 0; i < 5; ++i) {
    ours_ms.push_back(ours(tree));
    theirs_ms.push_back(inotifywait(list));
  }
  std::sort(ours_ms.begin(), ours_ms.end());
  std::sort(theirs_ms.begin(), theirs_ms.end());
  const double o = ours_ms[2], t = theirs_ms[2];
  std::printf(
      "placing watches, dependency folders left out on both sides: ours %.1f ms, inotifywait %.1f ms, ratio "
      "%.2f\n",
      o, t, t > 0 ? o / t : 0.0);

  const fs::path deps = tree / "node_modules/pkg";
  fs::create_directories(deps);
  std::atomic<int> events{0};
  auto w = platform::file_events::RecursiveWatcher::create(
      [&](const platform::file_events::Change& c) {
        for (const auto& p : c.paths)
          if (workspace_access::reports_change(workspace_core::Scope::Code, tree, p,
                                               workspace_access::ProtectedLocations{}))
            ++events;
      },
      {.skip = [](const fs::path& r, const fs::path& f) { return workspace_access::skip_watch(r, f); },
       .add_watch = {}});
  if (!w) return 1;
  (void)(*w)->watch(tree);
  for (int i = 0; i < 10000; ++i) std::ofstream(deps / ("f" + std::to_string(i % 100))) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("10000 writes inside node_modules: %d events reported\n", events.load());
  return 0;
}
