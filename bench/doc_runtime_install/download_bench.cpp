// The installer's download, verification and decompression against curl, `openssl dgst` and zstd
// on the same loopback release store, the sides run in turn (medians). Both sides put what they
// wrote on disk before they count as done, as the installer must.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/wake_fd.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "doc_runtime/install/internal/download.h"
#include "doc_runtime/install/internal/extract.h"
#include "support/line_child.h"

namespace {

namespace fs = std::filesystem;
namespace dl = doc_runtime::install::download;
namespace ex = doc_runtime::install::extract;
using doc_runtime::protocol::manifest::FileEntry;

// True only for exit status 0. For a pipeline the shell reports the status of its last command.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Reads in 1 MiB pieces. The last, short read fails but still leaves its count in gcount, which
// keeps the loop going once more: a 2.5 MiB file gives two full pieces, then 524,288 bytes, then 0
// and the end. An empty file gives the digest of no bytes.
std::string digest_of(const fs::path& file) {
  base::Sha256 hash;
  std::ifstream in(file, std::ios::binary);
  std::string buffer(1 << 20, '\0');
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return base::hex_lower(hash.finish());
}

void report(const char* what, double ours, double theirs, double target) {
  std::printf("%-34s ours %9.1f ms   reference %9.1f ms   ratio %.2f (target <= %.1f)\n", what, ours, theirs,
              ours / theirs, target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::stoull(argv[1]) : 200;
  base::TempDir tmp;
  const fs::path d = tmp.path();
  // The quotes are part of q, so q + "/f" becomes '/tmp/dir'/f, which the shell still reads as one
  // word.
  const std::string q = "'" + d.string() + "'";
  if (!sh("cd " + q +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"))
    return 1;
  const fs::path store = d / "root" / "doc-runtime" / "vm" / "1.0.0";
  fs::create_directories(store);
  { std::ofstream(d / "control.json") << "{}"; }
  test_support::LineChild server({"/usr/bin/python3", std::string(AMBREL_INSTALL_TEST_DIR) + "/release_store.py",
                                  (d / "root").string(), (d / "cert.pem").string(), (d / "key.pem").string(),
                                  "/dev/null", (d / "control.json").string()});
  if (!server.line().starts_with("PORT ")) return 1;
  const std::string base = "https://127.0.0.1:" + server.line().substr(5) + "/doc-runtime/";
  {
    std::ofstream(d / "switch.json")
        << nlohmann::json{{"baseUrl", base}, {"manifestKey", ""}, {"caFile", (d / "cert.pem").string()}}.dump();
  }
  ::chmod((d / "switch.json").c_str(), 0600);
  ::setenv("AMBREL_TEST_DOC_RUNTIME", (d / "switch.json").c_str(), 1);
  // curl obeys these variables, and a proxy would take the loopback requests elsewhere or add its
  // own time.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  auto client = dl::client();
  // Stops unless the client took the loopback store from the switch file, so nothing is measured
  // against another address.
  if (!client || client->base_url != base) return 1;

  // Content that compresses about as a disk image does: text and runs of zeros.
  std::printf("preparing %llu MB of content ...\n", static_cast<unsigned long long>(mb));
  {
    // The block closes the stream, so the whole image is written out before zstd reads it.
    std::ofstream raw(d / "rootfs.img", std::ios::binary);
    for (std::uint64_t i = 0; i < mb; ++i) raw << base::random_hex(256 * 1024) << std::string(512 * 1024, '\0');
  }
  if (!sh("zstd -q -T0 -c " + q + "/rootfs.img > '" + (store / "rootfs.img.zst").string() + "'")) return 1;
  FileEntry e;
  e.name = "rootfs.img.zst";
  // Relative to base, and matching the store folder made above: base + url is what both sides
  // fetch.
  e.url = "vm/1.0.0/rootfs.img.zst";
  e.size = fs::file_size(store / "rootfs.img.zst");
  e.sha256 = digest_of(store / "rootfs.img.zst");
  // The raw pair describes the image after decompression, the pair above it the compressed file as
  // sent.
  e.raw_size = fs::file_size(d / "rootfs.img");
  e.raw_sha256 = digest_of(d / "rootfs.img");
  const std::string url = base + e.url;
  const fs::path partial = d / "vm-rootfs.img.zst.partial";
  base::CancelFlag cancel;
  const std::string curl = "curl -s --cacert " + q + "/cert.pem ";

  const std::string digest = "openssl dgst -sha256 ";
  const auto [ours, theirs] = bench::alternating_medians(
      5,
      [&] {
        // Without this the second round would find the finished partial file of the first and have
        // little or nothing to fetch.
        dl::discard_partial(partial);
        if (!dl::download_file(*client, url, partial, e, cancel, {}) ||
            !ex::decompress_raw(partial, d / "out.img", e, cancel, {}))
          std::exit(2);
      },
      [&] {
        // tee writes the image while openssl digests the same stream, so the reference
        // decompresses once and need not read the image back.
        if (!sh(curl + "-o " + q + "/f '" + url + "' && sync -d " + q + "/f && " + digest + q +
                "/f >/dev/null && zstd -q -dc " + q + "/f | tee " + q + "/g.img | " + digest +
                ">/dev/null && sync -d " + q + "/g.img"))
          std::exit(3);
      });
  report("download + verify + decompress", ours, theirs, 1.2);

  // The resumed side checks the digest of the whole file, the part it had included: so does the
  // yardstick, which cuts its copy to the first half, appends the second and digests the result.
  const std::uint64_t half = e.size / 2;
  const std::string joined = q + "/g";
  if (!sh("cp " + q + "/f " + joined)) return 4;
  const auto [resume, curl_resume] = bench::alternating_medians(
      7,
      [&] {
        // Each round cuts the file completed by the one before back to its first half. The first
        // round uses what the full download left, so this comparison has to come second. The exit
        // codes 2 to 6 tell which step failed.
        if (::truncate(partial.c_str(), static_cast<off_t>(half)) != 0) std::exit(4);
        if (!dl::download_file(*client, url, partial, e, cancel, {})) std::exit(5);
      },
      [&] {
        if (!sh("truncate -s " + std::to_string(half) + " " + joined + " && curl -s --cacert " + q + "/cert.pem -r " +
                std::to_string(half) + "- '" + url + "' >> " + joined + " && sync -d " + joined + " && " + digest +
                joined + " >/dev/null"))
          std::exit(6);
      });
  report("resume the second half", resume, curl_resume, 1.2);

  return 0;
}
