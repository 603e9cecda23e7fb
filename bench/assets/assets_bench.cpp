// bench/assets: AssetSource::get of every entry of a generated ~20 MB export, side by side with
// the brotli tool over the same compressed files (written out once), and the ratio of the
// wall-clock times. The target is a ratio of at most 1.25.
//
//   build/bench/assets_bench [--benchmark_repetitions=N ...]
//
// Baselines: one brotli process decoding every file (`brotli -t`: brotli 1.0.9 refuses -c with more
// than one input), and `brotli -d -c FILE >/dev/null` once per file. The ratio line compares get
// with the single process, the stricter of the two.

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "app_config/internal/assets.h"

extern "C" const std::uint8_t bench_assets[];
extern "C" const std::uint8_t bench_assets_end[];
extern char** environ;

namespace {

const app_config::AssetSource& assets() {
  static const app_config::AssetSource source = [] {
    auto s =
        app_config::AssetSource::from_blob({bench_assets, static_cast<std::size_t>(bench_assets_end - bench_assets)});
    if (!s) {
      std::fprintf(stderr, "bench blob: %s\n", s.error().c_str());
      std::exit(1);
    }
    return *s;
  }();
  return source;
}

struct Totals {
  std::size_t raw = 0, compressed = 0;
};

Totals totals() {
  Totals t;
  const auto& a = assets();
  for (std::size_t i = 0; i < a.size(); ++i) {
    t.compressed += a.entry(i).compressed.size();
    t.raw += a.get(a.entry(i).key)->size();
  }
  return t;
}

// The compressed values written out once, as files for the brotli tool.
struct Streams {
  std::filesystem::path dir;
  std::vector<std::string> files;
  Streams() {
    char tmpl[] = "/tmp/ambrel_assets_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::exit(1);
    dir = tmpl;
    const auto& a = assets();
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto path = dir / (std::to_string(i) + ".br");
      std::ofstream out(path, std::ios::binary);
      auto c = a.entry(i).compressed;
      out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
      files.push_back(path.string());
    }
  }
  ~Streams() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Streams& streams() {
  static Streams s;
  return s;
}

void BM_GetEveryEntry(benchmark::State& state) {
  const auto& a = assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto value = a.get(a.entry(i).key);
      if (!value) state.SkipWithError("an entry did not decode");
      bytes += value->size();
      benchmark::DoNotOptimize(value->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Runs `argv` with standard output on /dev/null; false when it cannot start or fails.
bool run_quiet(std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One brotli process decodes every file (brotli 1.0.9 takes -c with one input only, so the
// single-process run over all files is -t: decode and discard).
void BM_BrotliToolOneProcess(benchmark::State& state) {
  auto& s = streams();
  std::vector<char*> argv{const_cast<char*>("brotli"), const_cast<char*>("-t")};
  for (auto& f : s.files) argv.push_back(f.data());
  argv.push_back(nullptr);
  for (auto _ : state)
    if (!run_quiet(argv)) state.SkipWithError("brotli -t failed");
}

// `brotli -d -c FILE` to /dev/null, one process per file.
void BM_BrotliToolPerFile(benchmark::State& state) {
  auto& s = streams();
  for (auto _ : state) {
    for (auto& f : s.files) {
      std::vector<char*> argv{const_cast<char*>("brotli"), const_cast<char*>("-d"), const_cast<char*>("-c"), f.data(),
                              nullptr};
      if (!run_quiet(argv)) state.SkipWithError("brotli -d -c failed");
    }
  }
}

BENCHMARK(BM_GetEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrotliToolOneProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BrotliToolPerFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the best (lowest) wall time per benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OutputOptions(OO_Tabular | OO_Color) : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      double ms = run.GetAdjustedRealTime();
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      auto it = best.find(name);
      if (it == best.end() || ms < it->second) best[name] = ms;
    }
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Totals t = totals();
  streams();
  std::printf("export: %zu entries, %.1f MB raw, %.1f MB compressed\n", assets().size(), t.raw / 1e6,
              t.compressed / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto best = [&](const char* name) {
    auto it = reporter.best.find(name);
    return it == reporter.best.end() ? -1.0 : it->second;
  };
  double get = best("BM_GetEveryEntry"), one = best("BM_BrotliToolOneProcess"), per = best("BM_BrotliToolPerFile");
  if (get > 0 && one > 0) {
    std::printf(
        "get of every entry %.2f ms | one brotli process over the same files %.2f ms: ratio %.3f "
        "(target <= 1.25: %s)\n",
        get, one, get / one, get / one <= 1.25 ? "met" : "NOT met");
  }
  if (get > 0 && per > 0)
    std::printf("get of every entry %.2f ms | brotli -d -c per file %.2f ms: ratio %.3f\n", get, per, get / per);
  benchmark::Shutdown();
  return 0;
}
