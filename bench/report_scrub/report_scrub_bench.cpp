// Side by side, printed as a ratio: update_and_reporting::redact_paths over every line of a 10 MB report
// (messages, frames and breadcrumbs naming files under the homes, shares, drives and temporary
// folders, one line in four without a path) against `LC_ALL=C sed -E` with the same rules: a
// path with a known extension becomes "[path].<ext>", any other path "[path]" (target <= 1.0x).
// Usage: report_scrub_bench [MB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/timing.h"
#include "update_and_reporting/internal/report_scrub.h"

namespace {

const char* const kExtensions =
    "pdf|doc|docx|dot|dotx|odt|rtf|txt|md|pages|xls|xlsx|xlsm|ods|csv|tsv|numbers|ppt|pptx|odp|key|eml|msg|ics|vcf|"
    "png|jpg|jpeg|gif|webp|heic|tif|tiff|bmp|svg|eps|mp3|m4a|wav|ogg|webm|mp4|mov|zip|rar|7z|tar|gz|json|xml|html|"
    "htm|log|yaml|yml|toml|js|mjs|cjs|ts|tsx|jsx|rs|py|go|java|rb|php|sh|dmg|exe|msi|app|deb|appimage";

std::string report(std::size_t bytes) {
  const char* lines[] = {
      "open /Users/someone/Documents/Quarterly Report 7.docx: permission denied",
      "at render (/home/ann/project/src/components/Table.tsx:120:14)",
      "failed to read C:\\Users\\bob\\Desktop\\notes.txt while syncing",
      "Cannot read properties of undefined (reading 'length')",
      "panic at /root/build/src/extract/pdf_text.cpp:88:3",
      "copy ~/Downloads/archive.tar.gz to /tmp/ambrel-1234/unpack/ failed",
      "\\\\fileserver\\share\\team\\budget.xlsx is locked",
      "ResizeObserver loop completed with undelivered notifications.",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += lines[i % std::size(lines)];
    out += '\n';
  }
  return out;
}

double run_timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const std::string text = report(mb << 20);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / "report_scrub_bench";
  std::filesystem::create_directories(dir);
  const auto input = dir / "report.txt";
  std::ofstream(input, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  const auto script = dir / "scrub.sed";
  const std::string start =
      "(^|[^A-Za-z0-9_./\\\\~-])(file://(/?[A-Za-z]:)?|\\\\{2,}[^\\\\/ \t\"'`<>|:]+[\\\\/]|[A-Za-z]:[\\\\/]|~[\\\\/]|"
      "/(Users|home|root|var/home|Volumes|private|tmp|mnt|media|run/media|var/folders)/)";
  // The extension counts only in the last component; the path ends before a stop character.
  std::ofstream(script) << "s#" << start << "[^\t\"'`<>|:]*\\.(" << kExtensions
                        << ")([^A-Za-z0-9_/\\\\\t\"'`<>|:][^/\\\\\t\"'`<>|:]*)?([\t\"'`<>|:]|$)#\\1[path].\\5\\7#g\n"
                        << "s#" << start << "[^\t\"'`<>|:]*#\\1[path]#g\n";
  std::size_t kept = 0;
  const double ours = bench::best_ms(3, [&] {
    kept = 0;
    for (auto line : lines) kept += update_and_reporting::redact_paths(line).size();
  });
  const double sed = bench::best_ms(
      3, [&] { run_timed("LC_ALL=C sed -E -f " + script.string() + " " + input.string() + " > /dev/null"); });
  // Both sides give the same text for the sample lines, or the comparison says how many differ.
  const auto sample = dir / "sample.txt";
  std::string sample_text, ours_text;
  for (std::size_t i = 0; i < 8 && i < lines.size(); ++i) {
    sample_text += std::string(lines[i]) + "\n";
    ours_text += update_and_reporting::redact_paths(lines[i]) + "\n";
  }
  std::ofstream(sample, std::ios::binary) << sample_text;
  std::string sed_text;
  if (FILE* p = ::popen(("LC_ALL=C sed -E -f " + script.string() + " " + sample.string()).c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) sed_text.append(buf, n);
    ::pclose(p);
  }
  std::printf("sample lines: %s\n", sed_text == ours_text ? "both sides agree" : "the sides differ");
  if (sed_text != ours_text) std::printf("ours:\n%ssed:\n%s", ours_text.c_str(), sed_text.c_str());
  std::printf(
      "scrub  ours %9.1f ms   sed -E %9.1f ms   ratio %5.2f  (%zu MB, %zu lines, %zu bytes kept; target <= 1.0)\n",
      ours, sed, ours / sed, mb, lines.size(), kept);
  std::filesystem::remove_all(dir);
  return 0;
}
