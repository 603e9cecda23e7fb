// Side by side on one warm tree of about 100,000 entries: the guard's glob walker (no limits)
// listing **/*.md case-insensitively against `fdfind -j1 -H -I -i -g '*.md'` (target ratio <= 1.5),
// with the match counts, which must agree.
// Usage: bench_guard_glob [TREE]; without TREE a tree is generated in a temp folder.
// Build with optimisation (RelWithDebInfo) for numbers that mean something.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/common/timing.h"
#include "base/glob.h"
#include "base/temp_home.h"
#include "workspace_access/protected_command.h"

namespace fs = std::filesystem;

namespace {

// 100 folders of 10 subfolders of 98 files: one in seven a Markdown file, some in upper case.
void make_tree(const fs::path& root) {
  for (int a = 0; a < 100; ++a) {
    for (int b = 0; b < 10; ++b) {
      const fs::path dir = root / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 98; ++f) {
        const char* ext = f % 7 == 0 ? (f % 2 ? ".MD" : ".md") : ".txt";
        std::ofstream(dir / ("f" + std::to_string(f) + ext));
      }
    }
  }
}

std::size_t walk_count(const fs::path& root) {
  auto glob = base::PathGlob::compile((root / "**/*.md").native(), workspace_access::guard_glob_options());
  std::size_t n = 0;
  base::GlobWalkHooks hooks;
  hooks.on_match = [&](const fs::path&) {
    ++n;
    return base::GlobWalkStep::Continue;
  };
  if (glob) glob->walk(hooks);
  return n;
}

std::size_t fd_count(const fs::path& root) {
  const std::string cmd = "fdfind -j1 -H -I -i -g '*.md' '" + root.native() + "' | wc -l";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return 0;
  std::size_t n = 0;
  if (std::fscanf(pipe, "%zu", &n) != 1) n = 0;
  ::pclose(pipe);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::system("command -v fdfind >/dev/null") != 0) {
    std::fprintf(stderr, "fdfind is missing (tools/install-deps installs fd-find)\n");
    return 1;
  }
  base::TempDir tmp;
  const fs::path root = argc > 1 ? fs::path(argv[1]) : tmp.path() / "tree";
  if (argc <= 1) make_tree(root);
  walk_count(root);  // warm the caches
  std::size_t ours = 0, theirs = 0;
  const double ours_ms = bench::best_ms(5, [&] { ours = walk_count(root); });
  const double fd_ms = bench::best_ms(5, [&] { theirs = fd_count(root); });
  std::printf("glob walker **/*.md: %8.2f ms  %zu matches\n", ours_ms, ours);
  std::printf("fdfind -j1 -g *.md:  %8.2f ms  %zu matches\n", fd_ms, theirs);
  std::printf("ratio walker/fdfind: %.2f (target <= 1.5)%s\n", ours_ms / fd_ms,
              ours == theirs ? "" : "  MATCH COUNTS DIFFER");
  return ours == theirs ? 0 : 1;
}
