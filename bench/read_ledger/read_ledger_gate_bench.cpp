// The write gate on a fully read file whose time moved but whose content did not: it reads and
// hashes the whole file, then restamps. Timed against `openssl dgst -sha256` of the same warm
// file (the SHA-256 code the gate calls), the sides alternating, medians of eleven runs each.
// Usage: bench_read_ledger_gate [MEGABYTES]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "file_history/read_ledger.h"

extern char** environ;

namespace {

// `openssl dgst -sha256 FILE` with its output discarded; false when it did not exit with 0.
bool openssl_digest(const std::string& file) {
  std::vector<std::string> args = {"openssl", "dgst", "-sha256", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_of(const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t size = megabytes << 20;

  base::TempDir dir;
  const auto file = dir.path() / "big.txt";
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  file_history::ReadLedger ledger;
  const file_history::LedgerScope scope{"bench", ledger};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::fprintf(stderr, "stat failed\n"), 1;
  scope.record_write(file, file_history::FileMeta::from_stat(st), bytes);
  bytes = {};

  if (!openssl_digest(file)) return std::fprintf(stderr, "openssl dgst failed\n"), 1;  // warms the cache
  bool ok = true;
  std::int64_t second = st.st_mtim.tv_sec;
  std::vector<double> gate, tool;
  for (int i = 0; i < 11; ++i) {
    gate.push_back(ms_of([&] {
      // A new time each run, so the gate cannot pass on size and time alone.
      const timespec times[2] = {{++second, 0}, {second, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      struct stat now {};
      ::stat(file.c_str(), &now);
      ok = ok && scope.check(file, file_history::FileMeta::from_stat(now), file_history::AcceptSeen::No).has_value();
    }));
    tool.push_back(ms_of([&] { ok = openssl_digest(file) && ok; }));
  }
  if (!ok) return std::fprintf(stderr, "the gate refused the unchanged file, or openssl failed\n"), 1;
  const double gate_ms = median(gate), tool_ms = median(tool);
  std::printf("read_ledger_gate %zu MiB: gate %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.2f (target <= 1.2)\n",
              megabytes, gate_ms, tool_ms, gate_ms / tool_ms);
  return 0;
}
