// Side by side on one warm tree of about 200,000 entries:
//   blocks_access + hides over every path   against   find TREE          (target ratio <= 0.5)
//   resolve_path over 100,000 existing paths against   xargs realpath -e  (target ratio <= 1.5)
// Usage: bench_protected_locations [TREE]; without TREE a tree is generated in a temp folder.
// Build with optimisation (RelWithDebInfo) for numbers that mean something.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/timing.h"
#include "base/log.h"
#include "base/temp_home.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace fs = std::filesystem;

namespace {

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// 20 x 20 folders of 500 files, a few of them named like protected places.
void generate(const fs::path& root) {
  const char* odd[] = {".ssh", ".config", "Library", "Documents"};
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 20; ++b) {
      fs::path dir = root / ("p" + std::to_string(a)) / (b < 4 ? odd[b] : "d" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 500; ++f) std::ofstream(dir / ("file-" + std::to_string(f) + ".txt"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::set_log_sink_for_testing([](std::string_view) {});  // the refusals of protected entries
  base::TempDir scratch;
  fs::path tree = argc > 1 ? fs::path(argv[1]) : scratch.path() / "tree";
  if (argc <= 1) generate(tree);
  tree = fs::canonical(tree);

  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(tree)) paths.push_back(e.path());
  std::printf("tree %s: %zu entries\n", tree.c_str(), paths.size());

  workspace_access::ZorivuState state;
  const char* home = std::getenv("HOME");
  state.init_protected_locations(home ? std::optional<fs::path>(home) : std::nullopt, scratch.path() / "data",
                                 workspace_access::linux_protected_places(scratch.path() / "cache"));
  state.insert_root(workspace_core::Scope::Didazo, tree);
  const workspace_access::ScopedRoots view = state.scoped(workspace_core::Scope::Didazo);

  shell("find '" + tree.native() + "' > /dev/null");  // warm the cache
  const double find_ms = bench::best_ms(5, [&] { shell("find '" + tree.native() + "' > /dev/null"); });
  std::size_t blocked = 0;
  const double tests_ms = bench::best_ms(5, [&] {
    blocked = 0;
    auto prot = state.protected_locations();
    for (const auto& p : paths) blocked += prot->blocks_access(p) + view.hides(p);
  });
  std::printf("blocks_access+hides: %.1f ms (%zu hits), find: %.1f ms, ratio %.2f (target <= 0.5)\n", tests_ms, blocked,
              find_ms, tests_ms / find_ms);

  const std::size_t n = std::min<std::size_t>(100000, paths.size());
  fs::path list = scratch.path() / "list.txt";
  {
    std::ofstream out(list);
    for (std::size_t i = 0; i < n; ++i) out << paths[i].native() << '\n';
  }
  const double realpath_ms =
      bench::best_ms(5, [&] { shell("xargs -d '\\n' -a '" + list.native() + "' realpath -e > /dev/null"); });
  std::size_t resolved = 0;
  const double resolve_ms = bench::best_ms(5, [&] {
    resolved = 0;
    for (std::size_t i = 0; i < n; ++i)
      resolved += bool(workspace_access::resolve_path(view, paths[i].native(), workspace_access::Reach::Extended));
  });
  std::printf("resolve_path: %.1f ms (%zu of %zu resolved), xargs realpath -e: %.1f ms, ratio %.2f (target <= 1.5)\n",
              resolve_ms, resolved, n, realpath_ms, resolve_ms / realpath_ms);
  return 0;
}
