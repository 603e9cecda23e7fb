// What a child costs: /bin/true started and waited for through the spawning helper (as a plain
// child, and as a git run is: both outputs piped and read to their end, then the handle dropped),
// side by side with a bare posix_spawn and waitpid of the same program; and ending a child that
// still runs and started nothing (what the program's exit does to each helper it keeps warm);
// then `git --version` the same two ways.
// Each figure is the mean of a batch of runs, the best of several batches.
// Usage: bench_process_spawn [RUNS]. Build with optimisation (RelWithDebInfo) for numbers that
// mean something.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/common/timing.h"
#include "platform/process/spawn.h"

extern char** environ;

namespace {

namespace pp = platform::process;

const char* g_program = "/bin/true";
const char* g_argument = nullptr;

pp::SpawnOptions true_options() {
  pp::SpawnOptions o;
  o.program = g_program;
  if (g_argument) o.args = {g_argument};
  o.env.set("PATH", "/usr/bin:/bin");
  return o;
}

bool helper_plain() {
  auto child = pp::spawn(true_options());
  if (!child) return false;
  auto status = child->reap();
  return status && status->code == 0;
}

bool helper_piped() {
  auto o = true_options();
  o.stdout_mode = pp::Stdio::pipe();
  o.stderr_mode = pp::Stdio::pipe();
  auto child = pp::spawn(std::move(o));
  if (!child) return false;
  pp::Fd outputs[] = {child->take_stdout(), child->take_stderr()};
  for (const pp::Fd& fd : outputs) {
    char buf[256];
    while (::read(fd.get(), buf, sizeof buf) > 0) {}
  }
  auto status = child->reap();
  return status && status->code == 0;
}

bool helper_killed() {
  pp::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = pp::spawn(std::move(o));
  if (!child) return false;
  child->kill_and_reap();
  return child->reaped();
}

bool bare() {
  char* argv[] = {const_cast<char*>(g_program), const_cast<char*>(g_argument), nullptr};
  posix_spawn_file_actions_t to_null;
  ::posix_spawn_file_actions_init(&to_null);
  ::posix_spawn_file_actions_addopen(&to_null, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, g_program, &to_null, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&to_null);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double per_run_us(int runs, bool (*body)(), bool& ok) {
  return bench::best_ms(5,
                        [&] {
                          for (int i = 0; i < runs; ++i) ok = body() && ok;
                        }) *
         1000.0 / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  bool ok = true;
  (void)per_run_us(20, helper_plain, ok);  // the starter thread and the page cache
  const double plain = per_run_us(runs, helper_plain, ok);
  const double piped = per_run_us(runs, helper_piped, ok);
  const double spawn = per_run_us(runs, bare, ok);
  const double killed = per_run_us(runs / 3 + 1, helper_killed, ok);
  std::printf("spawn + reap of /bin/true:        %8.1f us\n", plain);
  std::printf("  with both outputs piped:        %8.1f us\n", piped);
  std::printf("posix_spawn + waitpid:            %8.1f us\n", spawn);
  std::printf("ratio helper/posix_spawn:         %8.2f\n", plain / spawn);
  std::printf("spawn + kill_and_reap of sleep:   %8.1f us\n", killed);
  // A real git run, as every git command makes them.
  g_program = "/usr/bin/git";
  g_argument = "--version";
  const double git_piped = per_run_us(runs / 3 + 1, helper_piped, ok);
  const double git_bare = per_run_us(runs / 3 + 1, bare, ok);
  std::printf("git --version, outputs piped:     %8.1f us\n", git_piped);
  std::printf("posix_spawn git --version:        %8.1f us\n", git_bare);
  std::printf("ratio helper/posix_spawn (git):   %8.2f\n", git_piped / git_bare);
  if (!ok) std::fprintf(stderr, "a run did not end with status 0\n");
  return ok ? 0 : 1;
}
