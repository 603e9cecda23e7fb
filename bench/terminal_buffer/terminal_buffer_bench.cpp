// Side-by-side timings, printed as ratios:
//   feed     TerminalBuffer::feed in 8 KiB chunks vs a detached 2000-column tmux pane that cats
//            the same file (target ≤ 0.2×);
//   scrub    scrub_secrets over the ANSI-stripped lines, one in 50 with a planted secret, vs
//            perl -pe with the same five substitutions (target ≤ 0.5×);
//   read     a full 2000-line transcript read vs memcpy of the same bytes (the ceiling).
// Input: `ls -R --color=always /usr` repeated to 50 MB. Usage: terminal_buffer_bench [MB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminals/devserver.h"
#include "terminals/internal/redaction.h"
#include "terminals/internal/terminal_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns whatever the command wrote to stdout, read in blocks of up to 64 KiB. A failed popen
// gives an empty string and the exit status is dropped, so callers can only test for emptiness.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Wall time in seconds, including the start of the shell and the tool. A non-zero status gives -1,
// which makes the printed ratio negative.
double run_timed(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return seconds_since(start);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a later command opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void print(const char* what, double ours, double theirs, const char* other, double target) {
  std::printf("%-6s ours %8.3f s   %-8s %8.3f s   ratio %6.3f  (target <= %.1f)\n", what, ours, other, theirs,
              ours / theirs, target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/terminal-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::filesystem::path dir = dir_template;

  const std::string listing = capture("ls -R --color=always /usr 2>/dev/null");
  if (listing.empty()) return 1;
  std::string input;
  input.reserve(megabytes << 20);
  while (input.size() < (megabytes << 20)) input += listing;
  // The last copy of the listing overshoots; cutting it gives the exact size, 52,428,800 bytes for
  // 50, and may end the input in the middle of a line.
  input.resize(megabytes << 20);
  const auto input_file = dir / "input";
  write_file(input_file, input);

  // feed
  auto start = Clock::now();
  terminals::TerminalBuffer buffer;
  // Chunks end at fixed offsets, so a line or an escape sequence can be split between two feeds.
  // At 50 MB this makes 6400 calls; substr shortens a last partial chunk.
  for (std::size_t at = 0; at < input.size(); at += 8192) buffer.feed(std::string_view(input).substr(at, 8192));
  const double feed = seconds_since(start);
  const std::string sock = (dir / "tmux.sock").string();
  // new-session -d returns at once, so the outer wait-for holds the clock until the pane's cat is
  // done and signals "fed". The sleep keeps the pane, and with it the server, alive meanwhile. The
  // private socket keeps this apart from any tmux already running.
  const double tmux =
      run_timed("tmux -S " + sock + " new-session -d -x 2000 -y 50 'cat " + input_file.string() + "; tmux -S " + sock +
                " wait-for -S fed; sleep 60' && tmux -S " + sock + " wait-for fed");
  (void)std::system(("tmux -S " + sock + " kill-server 2>/dev/null").c_str());
  print("feed", feed, tmux, "tmux", 0.2);

  // scrub
  std::vector<std::string> lines;
  std::string stripped_text;
  {
    std::istringstream in(input);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      line = terminals::strip_ansi(line);
      if (++n % 50 == 0) line += " API_KEY=abcdefghij0123";
      stripped_text += line + "\n";
      lines.push_back(std::move(line));
    }
  }
  const auto lines_file = dir / "lines";
  write_file(lines_file, stripped_text);
  start = Clock::now();
  std::size_t changed = 0;
  for (const auto& line : lines) changed += terminals::scrub_secrets(line).second ? 1 : 0;
  const double scrub = seconds_since(start);
  const auto perl_file = dir / "scrub.pl";
  // The bracket after $1 is escaped because Perl would otherwise read $1[...] as an array element.
  write_file(perl_file,
             "s{(://[^/\\s:@]+:)[^@\\s/]+@}{$1\\[redacted]@}g;\n"
             "s{(?i)\\b(bearer|basic|token)\\s+[A-Za-z0-9._~+/=\\-]{16,}}{$1 \\[redacted]}g;\n"
             "s{(?i)\\b([A-Z0-9_.\\-]*(?:secret|token|passwd|password|api[_\\-]?key|access[_\\-]?key|private[_\\-]?key|"
             "credential)[A-Z0-9_.\\-]*[\"']?\\s*[=:]\\s*[\"']?)[^\\s\"',;]{8,}}{$1\\[redacted]}g;\n"
             "s{\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\\-]{20,}|"
             "sk-[A-Za-z0-9_\\-]{20,}|xox[abposr]-[A-Za-z0-9\\-]{10,}|AKIA[A-Z0-9]{16}|AIza[A-Za-z0-9_\\-]{35}|"
             "npm_[A-Za-z0-9]{36})\\b}{\\[redacted]}g;\n"
             "s{\\beyJ[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}}{\\[redacted]}g;\n");
  const double perl = run_timed("perl -CSD -p " + perl_file.string() + " " + lines_file.string() + " > /dev/null");
  print("scrub", scrub, perl, "perl", 0.5);
  std::printf("       %zu of %zu lines changed\n", changed, lines.size());

  // read: the transcript holds its 2000 newest lines now
  auto snapshot_bytes = [&] {
    std::size_t total = 0;
    // The extra byte per line stands for its newline; the total sets the size of the memcpy below.
    for (const auto& l : buffer.lines()) total += l.size() + 1;
    return total;
  }();
  const int rounds = 200;
  start = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    // Each round pays for a fresh snapshot, the read and the JSON encoding of the lines, not the
    // read alone.
    auto excerpt = buffer.snapshot().read(2000, std::nullopt);
    sink += nlohmann::json(excerpt.lines).dump().size();
  }
  const double read = seconds_since(start) / rounds;
  std::string from(snapshot_bytes, 'x'), to(snapshot_bytes, '\0');
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(to.data(), from.data(), from.size());
    // Reading a byte back makes the copy's result count, so the optimiser has no ground to drop
    // the memcpy.
    sink += std::size_t(to[std::size_t(i) % to.size()]);
  }
  const double copy = seconds_since(start) / rounds;
  std::printf("read   ours %8.6f s   memcpy   %8.6f s   ratio %8.1f  (%zu lines, %zu bytes; ceiling)\n", read, copy,
              read / copy, buffer.lines().size(), snapshot_bytes);
  std::filesystem::remove_all(dir);
  // Even an empty list dumps as two characters, so a finished run returns 0; using sink here keeps
  // the timed work observable.
  return sink == 0 ? 1 : 0;
}
