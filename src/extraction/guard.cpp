#include "extraction/guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/io_error.h"
#include "base/log.h"
#include "platform/process/spawn.h"

namespace extract {
namespace {

// The answer's first byte: the job's value or its own message follows.
constexpr char kValue = 'V';
constexpr char kMessage = 'M';

std::string read_all(int fd, bool& failed) {
  std::string out;
  char buf[65'536];
  failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string guard_crash_message(std::string_view label) {
  return std::string(label) + " konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).";
}

base::Result<std::string> guard_parse(std::string_view label, std::string_view job, std::string_view input) {
  return guard_parse_with("/proc/self/exe", {"--headless"}, label, job, input);
}

base::Result<std::string> guard_parse_with(const std::filesystem::path& program, std::vector<std::string> leading_args,
                                           std::string_view label, std::string_view job, std::string_view input) {
  // The input goes in a memory file: the helper reads it at its pace while we read its answer,
  // so neither side can block on a full pipe.
  base::UniqueFd in(::memfd_create("guard-input", MFD_CLOEXEC));
  if (!in) return base::fail(base::IoError::last().text());
  if (int e = base::write_all(in.get(), input); e != 0) return base::fail(base::os_error_text(e));
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return base::fail(base::IoError::last().text());

  platform::process::SpawnOptions options;
  options.program = program.string();
  options.args = std::move(leading_args);
  options.args.emplace_back(kGuardChildArgument);
  options.args.emplace_back(job);
  options.argv0 = "ambrel-desktop-guard";
  options.stdin_mode = platform::process::Stdio::from_fd(in.get());
  options.stdout_mode = platform::process::Stdio::pipe();
  options.stderr_mode = platform::process::Stdio::inherit();
  auto child = platform::process::spawn(std::move(options));
  if (!child) return base::fail(child.error().text());
  in.reset();
  base::UniqueFd out = child->take_stdout();
  bool read_failed = false;
  std::string answer = read_all(out.get(), read_failed);
  out.reset();
  auto status = child->reap();
  const bool clean = status && status->code && *status->code == 0 && !read_failed && !answer.empty() &&
                     (answer[0] == kValue || answer[0] == kMessage);
  if (!clean) {
    std::string how = !status          ? "unknown end"
                      : status->signal ? "signal " + std::to_string(*status->signal)
                      : status->code   ? "exit code " + std::to_string(*status->code)
                                       : "unknown end";
    if (status && status->code && *status->code == 0) how = "no answer";
    base::log_line("guard_parse: caught a panic in " + std::string(label) + " at unknown location: helper ended by " +
                   how);
    return base::fail(guard_crash_message(label));
  }
  const bool value = answer[0] == kValue;
  answer.erase(0, 1);
  if (value) return answer;
  return base::fail(std::move(answer));
}

int guard_child_main(std::span<const GuardJobEntry> jobs, std::string_view job) {
  const GuardJobEntry* entry = nullptr;
  for (const auto& j : jobs)
    if (j.name == job) entry = &j;
  if (!entry) {
    std::fprintf(stderr, "guard_parse: unknown job %.*s\n", int(job.size()), job.data());
    return 2;
  }
  bool failed = false;
  const std::string input = read_all(STDIN_FILENO, failed);
  if (failed) return 3;
  auto result = entry->run(input);
  std::string answer(1, result ? kValue : kMessage);
  answer += result ? *result : result.error();
  return base::write_all(STDOUT_FILENO, answer) == 0 ? 0 : 4;
}

}  // namespace extract
