// Runs the configuration overlay once from a repository into a fresh folder and prints the
// seconds it took and the number of files copied, for bench/worktrees/run.py.
#include <chrono>
#include <cstdio>

#include "checkpoints/worktree.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <repository> <empty folder>\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto report = checkpoints::overlay_config(argv[1], argv[2]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %zu %s\n", took.count(), report.copied.size(), report.incomplete ? "incomplete" : "complete");
  return 0;
}
