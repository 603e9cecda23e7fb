// Side by side on one warm tree of 20,000 folders: placing our recursive watches against
// `inotifywait -mr -e modify TREE` until it prints "Watches established." (target ratio <= 1.0),
// then 10,000 writes inside a node_modules folder, which must cause 0 events.
// Usage: bench_watcher [TREE]; without TREE a tree is generated in a temp folder.
// Build with optimisation (RelWithDebInfo) for numbers that mean something.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/temp_home.h"
#include "platform/file_events/recursive_watcher.h"
#include "workspace_access/change_filter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 20 × 100 × 10 folders.
void make_tree(const fs::path& root) {
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 100; ++b)
      for (int c = 0; c < 10; ++c)
        fs::create_directories(root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) /
                               ("c" + std::to_string(c)));
}

double ours(const fs::path& tree) {
  auto w = platform::file_events::RecursiveWatcher::create([](const platform::file_events::Change&) {});
  if (!w) return -1;
  auto start = Clock::now();
  (void)(*w)->watch(tree);
  return ms_since(start);
}

double inotifywait(const fs::path& tree) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("inotifywait", "inotifywait", "-mr", "-e", "modify", tree.c_str(), nullptr);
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
  (void)ours(tree);  // warm the dentry cache
  double best_ours = 1e300, best_theirs = 1e300;
  for (int i = 0; i < 3; ++i) {
    best_ours = std::min(best_ours, ours(tree));
    best_theirs = std::min(best_theirs, inotifywait(tree));
  }
  std::printf("placing watches: ours %.1f ms, inotifywait %.1f ms, ratio %.2f\n", best_ours, best_theirs,
              best_theirs > 0 ? best_ours / best_theirs : 0.0);

  const fs::path deps = tree / "node_modules/pkg";
  fs::create_directories(deps);
  std::atomic<int> events{0};
  auto w = platform::file_events::RecursiveWatcher::create(
      [&](const platform::file_events::Change& c) {
        for (const auto& p : c.paths)
          if (zorivu::reports_change(zorivu::Scope::Code, tree, p, zorivu::ProtectedLocations{})) ++events;
      },
      {.skip = [](const fs::path& r, const fs::path& f) { return zorivu::skip_watch(r, f); }, .add_watch = {}});
  if (!w) return 1;
  (void)(*w)->watch(tree);
  for (int i = 0; i < 10000; ++i) std::ofstream(deps / ("f" + std::to_string(i % 100))) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("10000 writes inside node_modules: %d events reported\n", events.load());
  return 0;
}
