// The uncached digest check of resolve_cli on a program file of the pinned size (240 MB by
// default) against `openssl dgst -sha256` of the same warm file, the sides in turn, medians of
// seven. (Debian's sha256sum uses no SHA instructions: against it any digest looks fast.)
// Usage: bench_agent_cli_digest [MEGABYTES]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent_cli/vizari_cli_install.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "framework/app.h"
#include "support/fake_backend.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 240;
  const std::size_t size = megabytes * 1000 * 1000;

  base::TempDir dir;
  framework::AppPaths paths{.home = dir.path(), .data_dir = dir.path() / "data"};
  test_support::FakeBackend backend;
  framework::App app(paths, &backend);

  // Pseudo-random bytes, hashed on the way to disk.
  const fs::path scratch = dir.path() / "vizari";
  base::Sha256 digest;
  {
    std::ofstream out(scratch, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t done = 0; done < size;) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      const std::size_t n = std::min(block.size(), size - done);
      out.write(block.data(), static_cast<std::streamsize>(n));
      digest.update(std::string_view(block.data(), n));
      done += n;
    }
  }
  const std::string sha = base::hex_lower(digest.finish());
  const std::string version = "2.1.292";
  ::setenv("ZORV_VIZARI_CLI_PIN",
           ("{\"version\":\"" + version + "\",\"protocolCheckedWith\":\"" + version + "\",\"platforms\":{\"" +
            std::string(agent_cli::platform_name()) + "\":{\"sha256\":\"" + sha +
            "\",\"size\":" + std::to_string(size) + "}}}")
               .c_str(),
           1);
  ::unsetenv("ZORV_VIZARI_CLI_PATH");
  const fs::path install = paths.data_dir / "vizari-code" / version / sha.substr(0, 12);
  fs::create_directories(install);
  fs::rename(scratch, install / "vizari");
  std::ofstream(install / ".verified") << sha << "\n" << size << "\n";
  const std::string program = (install / "vizari").string();

  const std::string tool = "openssl dgst -sha256 '" + program + "' >/dev/null";
  if (std::system(tool.c_str()) != 0) return std::fprintf(stderr, "openssl dgst failed\n"), 1;  // warms the cache
  bool ok = true;
  const auto [resolve_ms, tool_ms] = bench::alternating_medians(
      7,
      [&] {
        ::chmod(program.c_str(), 0755);  // a new ctime: the cache does not count the file as verified
        ok = ok && agent_cli::resolve_cli(app).has_value();
      },
      [&] { (void)std::system(tool.c_str()); });
  if (!ok) return std::fprintf(stderr, "resolve_cli failed\n"), 1;
  std::printf(
      "agent_cli_digest %zu MB: resolve_cli %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.2f (target <= 1.0)\n",
      megabytes, resolve_ms, tool_ms, resolve_ms / tool_ms);
  return 0;
}
