/*
 * Finds out which version of the command-line program a path leads to and turns down one below the
 * minimum. check_cli_at resolves the path and consults a process-wide cache with a single entry;
 * on a miss run_version starts the program and collects its output under one deadline. The text,
 * cached or fresh, then passes through parse_version_output and the comparison with
 * kMinimumVersion. Failures come back as German messages that name the file concerned.
 */
#include "agent_cli/internal/vizari_cli_version.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

#include "base/debug_quoted.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "processes/command_resolver.h"
#include "platform/process/spawn.h"

namespace agent_cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// One budget for the whole run: reading the output and waiting for the exit share it, so a program
// that closes its output after 7 s has 3 s left to exit.
constexpr auto kRunLimit = std::chrono::seconds(10);
constexpr std::size_t kQuotedLineLimit = 80;

struct CacheEntry {
  fs::path path;
  timespec modified{};
  std::uint64_t length = 0;
  std::string output;
};

// Size and modification time, down to the nanosecond, must both match, so a file rewritten under
// the same path with either one changed misses the cache.
bool same_file(const CacheEntry& e, const fs::path& path, const struct stat& st) {
  return e.path == path && e.length == static_cast<std::uint64_t>(st.st_size) &&
         e.modified.tv_sec == st.st_mtim.tv_sec && e.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The one slot of the last successful run. Process-wide: a fact about a file, checked against
// its size and time, is the same for every application.
base::Guarded<std::optional<CacheEntry>>& version_cache() {
  static base::Guarded<std::optional<CacheEntry>> cache;
  return cache;
}

std::string first_scalars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
    const auto step = base::decode_utf8_step(text, at);
    // A step of length 0 would leave `at` where it is; taking the rest of the text instead moves
    // it to the end and stops the loop.
    at += step.length ? step.length : text.size() - at;
  }
  return std::string(text.substr(0, at));
}

// Quotes the first line alone; without a line feed, find gives npos and the whole text counts as
// that line.
std::string unexpected_output(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return fmt::format("unerwartete Ausgabe „{}“", first_scalars(line, kQuotedLineLimit));
}

std::string timeout_detail() { return fmt::format("keine Antwort nach {} s", kRunLimit.count()); }

// Runs the program once; its trimmed standard output, or the detail of the failure.
base::Result<std::string> run_version(const fs::path& path) {
  const auto deadline = steady_clock::now() + kRunLimit;
  platform::process::SpawnOptions options;
  options.program = path.string();
  options.argv0 = path.string();
  options.args = {"--version"};
  options.env = platform::process::Environment::inherit();
  options.stdout_mode = platform::process::Stdio::pipe();
  auto child = platform::process::spawn(std::move(options));
  if (!child) return base::fail(processes::spawn_error_message("vizari", child.error()));
  base::UniqueFd out = child->take_stdout();

  // Read to the end on this thread, polling against the deadline.
  std::string bytes;
  char buffer[4096];
  auto unreadable = [&] {
    // Taken before kill_and_reap, whose own system calls could overwrite errno.
    const auto error = base::IoError::last();
    child->kill_and_reap();
    return base::fail(fmt::format("Ausgabe nicht lesbar: {}", error.text()));
  };
  // The pipe is drained before the exit is awaited: a program with more output than the pipe holds
  // would otherwise block while writing and not reach its exit.
  for (;;) {
    // Rounded down, so with less than 1 ms left the count is 0 and the run is treated as timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      child->kill_and_reap();
      return base::fail(timeout_detail());
    }
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return unreadable();
    // An expired poll is not judged here; the top of the loop decides by the clock.
    if (ready == 0) continue;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    // End of file means that the output is closed, not that the program has ended, hence the
    // second loop.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }

  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      child->kill_and_reap();
      return base::fail(timeout_detail());
    }
    // Blocks on the pidfd until the exit or the deadline.
    auto exited = child->wait_exit(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (!exited) {
      child->kill_and_reap();
      return base::fail(timeout_detail());
    }
    if (!*exited) continue;
    // Reaping ends whatever the program left behind in its session as well.
    child->kill_and_reap();
    const auto& status = **exited;
    // `code` is empty after death by a signal, and an empty optional compares unequal to 0, so
    // that case lands here too and is reported by its signal number.
    if (status.code != 0) {
      const std::string how = status.code ? std::to_string(*status.code) : fmt::format("Signal {}", *status.signal);
      return base::fail(fmt::format("„vizari --version“ endete mit {}", how));
    }
    return std::string(base::trim_ascii_space(base::utf8_lossy(bytes)));
  }
}

}  // namespace

std::string CliVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Takes the first word, drops one leading "v" and whatever follows "-" or "+", then needs exactly
// three decimal numbers: " v2.1.34-beta (x)" becomes "2.1.34" and yields {2, 1, 34}, while "2.1"
// gives nullopt.
std::optional<CliVersion> parse_version_output(std::string_view output) {
  const std::string_view ws = " \t\n\v\f\r";
  const auto begin = output.find_first_not_of(ws);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view word = output.substr(begin);
  word = word.substr(0, word.find_first_of(ws));
  if (word.starts_with('v')) word.remove_prefix(1);
  word = word.substr(0, word.find_first_of("-+"));
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = word.find('.');
    const std::string_view part = i < 2 ? word.substr(0, dot) : word;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Digits alone can still overflow: 4294967296 does not fit 32 bits and is refused through
    // `ec`.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) word.remove_prefix(dot + 1);
  }
  return CliVersion{parts[0], parts[1], parts[2]};
}

base::Result<CheckedCli> check_cli_at(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return base::fail(
        fmt::format("Die Vizari-CLI unter {} ist nicht lesbar: {}", canonical.string(), base::IoError::last().text()));
  }
  auto framed = [&](const std::string& detail) {
    return base::fail(
        fmt::format("Die Version der Vizari-CLI ließ sich nicht feststellen ({}), deshalb startet keine Sitzung. "
                    "Verwendete Datei: {}",
                    detail, canonical.string()));
  };

  // Hands out a copy, so the lock is not held while the program runs; two callers that both miss
  // each run it, and the later one fills the slot.
  auto output = version_cache().with_lock([&](std::optional<CacheEntry>& slot) -> std::optional<std::string> {
    if (slot && same_file(*slot, canonical, st)) return slot->output;
    return std::nullopt;
  });
  if (!output) {
    auto ran = run_version(path);
    if (!ran) return framed(ran.error());
    base::log("vizari_cli",
              fmt::format("{} ({}) meldet Version {}", path.string(), canonical.string(), base::debug_quoted(*ran)));
    version_cache().with_lock([&](std::optional<CacheEntry>& slot) {
      // `st` dates from before the run, so a file replaced in the meantime differs at the next
      // check and is run again.
      slot = CacheEntry{canonical, st.st_mtim, static_cast<std::uint64_t>(st.st_size), *ran};
    });
    output = std::move(*ran);
  }

  const auto version = parse_version_output(*output);
  if (!version) return framed(unexpected_output(*output));
  if (*version < kMinimumVersion) {
    return base::fail(fmt::format(
        "Die Vizari-CLI ist zu alt: gefunden {}, nötig ist mindestens {}. Aktualisiere sie mit „vizari update“ und "
        "sende die Nachricht erneut. Verwendete Datei: {}",
        version->text(), kMinimumVersion.text(), canonical.string()));
  }
  return CheckedCli{path, *version};
}

}  // namespace agent_cli
