// The write gate on a fully read file whose time moved but whose content did not: it reads and
// hashes the whole file, then restamps. Timed against `sha256sum` of the same warm file, best of
// five each, run side by side.
// Usage: bench_read_ledger_gate [MEGABYTES]
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "file_history/read_ledger.h"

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

  read_ledger::ReadLedger ledger;
  const read_ledger::LedgerScope scope{"bench", ledger};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::fprintf(stderr, "stat failed\n"), 1;
  scope.record_write(file, read_ledger::FileMeta::from_stat(st), bytes);
  bytes = {};

  const std::string sha256sum = "sha256sum '" + file.string() + "' >/dev/null";
  if (std::system(sha256sum.c_str()) != 0) return std::fprintf(stderr, "sha256sum failed\n"), 1;  // warms the cache
  bool ok = true;
  std::int64_t second = st.st_mtim.tv_sec;
  const double gate_ms = bench::best_ms(5, [&] {
    // A new time each run, so the gate cannot pass on size and time alone.
    const timespec times[2] = {{++second, 0}, {second, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    struct stat now {};
    ::stat(file.c_str(), &now);
    ok = ok && scope.check(file, read_ledger::FileMeta::from_stat(now), read_ledger::AcceptSeen::No).has_value();
  });
  const double tool_ms = bench::best_ms(5, [&] { (void)std::system(sha256sum.c_str()); });
  if (!ok) return std::fprintf(stderr, "the gate refused the unchanged file\n"), 1;
  std::printf("read_ledger_gate %zu MiB: gate %.1f ms, sha256sum %.1f ms, ratio %.2f (target <= 1.2)\n", megabytes,
              gate_ms, tool_ms, gate_ms / tool_ms);
  return 0;
}
