// Local runs against bwrap alone, best of several rounds of 50 each, rounds taken in turn.
// Usage: bench_doc_local_run
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "doc_runtime/doc_runtime_state.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/local/internal/selftest.h"
#include "doc_runtime/local/internal/spec.h"
#include "doc_runtime/run/internal/run.h"
#include "doc_runtime/sessions/session.h"
#include "platform/process/spawn.h"
#include "platform/sandbox/sandbox.h"

namespace fs = std::filesystem;
namespace local = doc_runtime::local;
using namespace std::chrono_literals;

int main() {
  // The 77 keeps a missing tool apart from the 1 that a failed run or spec gives.
  if (!local::sandbox_available() || !fs::exists("/usr/bin/python3")) {
    std::fprintf(stderr, "bubblewrap or python3 is missing (tools/install-deps)\n");
    return 77;
  }
  base::TempDir tmp;
  // Only the temporary folder is resolved, since canonical needs a path that exists and
  // "doc-runtime" is not there yet. Every path built on root below is then free of links in its
  // leading part.
  const fs::path root = fs::canonical(tmp.path()) / "doc-runtime";
  doc_runtime::install::InstalledLocal installed{"bench", root / "local/bench", root / "local/bench/bin/python3", 0};
  fs::create_directories(installed.dir / "bin");
  // The component is nothing but a link to the system's python3, so no real install is needed. Its
  // bin folder has to exist before the link can be made.
  fs::create_symlink("/usr/bin/python3", installed.entry);
  doc_runtime::session::Session session;
  session.root = root / "sessions/c";
  session.uploads = session.root / "uploads";
  session.outputs = session.root / "outputs";
  session.tmp = session.root / "tmp";
  session.skills = session.skills_copy = session.root / "skills";
  for (const auto& p : {session.uploads, session.outputs, session.tmp, session.skills}) fs::create_directories(p);
  doc_runtime::DocRuntimeState state;

  int call = 0;
  const auto ours = [&] {
    for (int i = 0; i < 50; ++i) {
      doc_runtime::run::RunRequest r;
      // The counter lives outside the lambda, so ids never repeat across rounds: the first uses b0
      // to b49, the second starts at b50.
      r.call_id = "b" + std::to_string(call++);
      r.conversation_id = "c";
      r.program = doc_runtime::run::Program::Python;
      r.args = {"-c", "pass"};
      r.host_cwd = session.root;
      r.timeout = 60s;
      auto out = local::run_in(root, state, installed, session, std::move(r), AMBREL_DOC_SANDBOX_HELPER);
      // The comma puts both the message and the exit under the if. Ending here keeps a run that
      // failed early from being taken for a fast one.
      if (!out || out->exit_code != 0) std::fprintf(stderr, "run failed\n"), std::exit(1);
    }
  };

  // The same binds: the arguments the backend gives bwrap, with python3 in place of the helper.
  auto spec =
      local::build_spec(local::component_of(installed), local::session_paths_of(session),
                        doc_runtime::run::Program::Python, {"-c", "pass"}, session.root, std::nullopt, std::nullopt);
  if (!spec) return 1;
  platform::sandbox::Launch launch{spec->program,
                                   spec->args,
                                   spec->cwd,
                                   spec->env,
                                   spec->read_only_paths,
                                   spec->read_write_paths,
                                   spec->exec_paths,
                                   {},
                                   AMBREL_DOC_SANDBOX_HELPER};
  auto args = platform::sandbox::bwrap_args(launch, platform::sandbox::places(launch, {}), launch.helper);
  // Everything from "--" on is the command bwrap would start, here the helper's, and is cut off.
  // What stays is options only, so the --setenv triples can be appended as options before a new
  // "--" closes the list.
  args.erase(std::find(args.begin(), args.end(), "--"), args.end());
  for (const auto& [name, value] : spec->env) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--", spec->program.string(), "-E", "-s", "-c", "pass"});
  const auto plain = [&] {
    for (int i = 0; i < 50; ++i) {
      platform::process::SpawnOptions o;
      o.program = platform::sandbox::kBwrap;
      o.args = args;
      // Nobody reads these pipes, which is fine only because "pass" prints nothing that could fill
      // them.
      o.stdout_mode = platform::process::Stdio::pipe();
      o.stderr_mode = platform::process::Stdio::pipe();
      auto child = platform::process::spawn(std::move(o));
      if (!child) std::exit(1);
      // Waiting here makes the runs strictly sequential and counts each child's exit in the time.
      auto st = child->reap();
      if (!st || st->code != 0) std::fprintf(stderr, "bwrap failed\n"), std::exit(1);
    }
  };

  double best_ours = 1e300;
  double best_plain = 1e300;
  for (int round = 0; round < 3; ++round) {
    // Each round times one batch of 50 per side and keeps the smaller figure, so a disturbance in
    // one round does not decide the ratio.
    best_ours = std::min(best_ours, bench::best_ms(1, ours));
    best_plain = std::min(best_plain, bench::best_ms(1, plain));
  }
  // The target is only printed: a ratio of 1.80 still exits with 0.
  std::printf(
      "50 local runs of python3 -c pass: %.0f ms, 50 bwrap runs with the same binds %.0f ms: ratio %.2f "
      "(target <= 1.5)\n",
      best_ours, best_plain, best_ours / best_plain);
  return 0;
}
