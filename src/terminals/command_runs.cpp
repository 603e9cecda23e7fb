/*
 * Runs commands and scripts in a chosen folder and answers with their output, or with a process id
 * when they take too long. The three run_..._inner functions check the input, resolve and open the
 * folder and build the spawn options, then go through run_with_grace. There a GraceRun spawns the
 * child and waits, and ends in one of two ways: finished collects the whole answer, or hand_over
 * gives the running child to the registry. When starting or waiting fails, the spill is closed and
 * the directory file removed.
 */
#include "terminals/command_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/private_temp_dir.h"
#include "processes/command_resolver.h"
#include "terminals/internal/default_shell.h"
#include "terminals/working_folder.h"
#include "tool_output/tool_output.h"
#include "workspace_access/access_state.h"
#include "workspace_access/command_words.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/protected_command.h"

namespace terminals {
namespace fs = std::filesystem;
using platform::process::SpawnOptions;
using platform::process::Stdio;

// A missing exit code or process id is written as null, while cwdAfter, outputId and outputBytes
// are left out. A run handed over has processId set, running true and exitCode null. The texts
// must be valid UTF-8, since dump() throws on anything else.
std::string to_json(const CodeCommandResult& r) {
  nlohmann::ordered_json j;
  j["stdout"] = r.stdout_text;
  j["stderr"] = r.stderr_text;
  j["exitCode"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json(nullptr);
  j["truncated"] = r.truncated;
  j["timedOut"] = false;
  j["processId"] = r.process_id ? nlohmann::ordered_json(*r.process_id) : nlohmann::ordered_json(nullptr);
  j["running"] = r.running;
  if (r.cwd_after) j["cwdAfter"] = *r.cwd_after;
  if (r.output_id) j["outputId"] = *r.output_id;
  if (r.output_bytes) j["outputBytes"] = *r.output_bytes;
  return j.dump();
}

namespace {

// Reads the directory that the wrapper's exit trap wrote, and removes the file whether or not it
// could be read. A missing or empty file gives nothing: the shell may have been killed before its
// trap ran.
std::optional<std::string> read_cwd_file(const fs::path& path) {
  auto text = base::read_file(path);
  ::unlink(path.c_str());
  if (!text) return std::nullopt;
  std::string lossy = base::utf8_lossy(*text);
  std::string_view t = base::trim_ascii_space(lossy);
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t = base::trim_ascii_space(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// How long the pipes are read after the run's session has ended, for a process that left the
// session and keeps a pipe open.
constexpr auto kReaderWait = std::chrono::seconds(2);

// One run from its start to its answer, in the foreground or handed to the registry.
class GraceRun {
 public:
  // Members are initialised in the order of their declaration, so request_ has to be declared
  // before model_ and spill_, which read from it.
  GraceRun(framework::App& app, processes::CodeProcState& registry, RunRequest request)
      : app_(app),
        registry_(registry),
        request_(std::move(request)),
        model_(request_.messages == Messages::Model),
        spill_(request_.spill_capture == SpillCapture::On ? request_.extras.spill : nullptr) {}

  base::Result<CodeCommandResult> run() {
    TRY(start());
    auto exited = wait_for_exit();
    if (!exited) return fail_run(exited.error());
    if (*exited) return finished(**exited);
    return hand_over();
  }

 private:
  // The common end of failures before the hand-over. The spill is closed with its keep flag off,
  // since no answer will carry an id for it.
  base::Result<CodeCommandResult> fail_run(std::string text) {
    (void)processes::finish_spill(request_.extras.spill, false);
    if (request_.extras.cwd_file) ::unlink(request_.extras.cwd_file->c_str());
    return base::fail(std::move(text));
  }

  // Spawns the child with its two pipes and the captures they fill.
  base::Status start() {
    auto& command = request_.command;
    // These replace inherited values, in the user's own runs as well. They ask tools to leave
    // colour codes out of the captured text and make Python write without buffering.
    command.env.set("NO_COLOR", "1");
    command.env.set("FORCE_COLOR", "0");
    command.env.set("PYTHONUNBUFFERED", "1");
    // A command that asks for input finds the end of it at once instead of waiting out its grace.
    command.stdin_mode = Stdio::null();
    command.stdout_mode = Stdio::pipe();
    command.stderr_mode = Stdio::pipe();
    auto started = platform::process::spawn(std::move(command));
    if (!started) {
      if (model_)
        return fail_status(
            fmt::format("The shell {} could not be started: {}", request_.display_name, started.error().text()));
      return fail_status("Befehl konnte nicht gestartet werden: " +
                         processes::spawn_error_message(request_.display_name, started.error()));
    }
    child_ = std::make_shared<processes::SharedChild>(*std::move(started));
    // Both ends are taken under one lock, and a child missing either is killed there, so none is
    // left running without a reader.
    auto [out_fd, err_fd] = child_->with_lock([](platform::process::Child& c) {
      auto out = c.take_stdout();
      auto err = c.take_stderr();
      if (!out || !err) c.kill_and_reap();
      return std::pair(std::move(out), std::move(err));
    });
    if (!out_fd || !err_fd) {
      return fail_status(model_ ? "The command's output could not be captured."
                                : "stdout/stderr konnten nicht erfasst werden.");
    }
    // With a spill, both streams go into the one entry, and the captures take the head and tail
    // sizes meant for that case.
    const bool spilling = spill_ != nullptr;
    out_ = std::make_shared<processes::DrainedOutput>(spilling ? kSpillHead : kPlainHead,
                                                      spilling ? kSpillTail : kPlainTail, spill_);
    err_ = std::make_shared<processes::DrainedOutput>(spilling ? kSpillHead : kPlainHead,
                                                      spilling ? kSpillTail : kPlainTail, spill_);
    pipes_ = std::make_shared<processes::RunOutput>(std::move(out_fd), std::move(err_fd), out_, err_);
    return {};
  }

  base::Status fail_status(std::string text) {
    auto failed = fail_run(std::move(text));
    return base::fail(failed.error());
  }

  // Waits on the child's pidfd and its pipes until it ends or the grace is over; nothing then.
  base::Result<std::optional<platform::process::ExitStatus>> wait_for_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request_.grace_secs);
    const int pidfd = child_->with_lock([](platform::process::Child& c) { return c.pidfd(); });
    for (;;) {
      // The first question comes before the deadline test: grace 0 still sees a finished run.
      auto polled = child_->with_lock([](platform::process::Child& c) {
        auto exit = c.poll_exit();
        // A child whose state can no longer be read is killed at once, because nothing would watch
        // it after the error is returned.
        if (!exit) c.kill_and_reap();
        return exit;
      });
      if (!polled) return base::fail(polled.error().text());
      if (*polled) return *polled;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // Rounded up: 0.4 ms left becomes 1 ms, where cutting it to 0 would make the loop spin until
      // the deadline.
      pipes_->wait_once(pidfd, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
  }

  // The run ended within its grace: its answer, in full.
  CodeCommandResult finished(const platform::process::ExitStatus& status) {
    // What the run left running ends with it; then its pipes close and are read to their end.
    (void)child_->with_lock(
        [](platform::process::Child& c) { return c.end_session_and_reap(SIGTERM, processes::kStopGrace); });
    pipes_->drain(std::chrono::steady_clock::now() + kReaderWait);
    pipes_.reset();
    // The snapshots come after the drain, so text written while the session was ending is still in
    // them.
    processes::Snapshot so = out_->snapshot_and_release();
    processes::Snapshot se = err_->snapshot_and_release();
    CodeCommandResult r;
    r.truncated = so.truncated || se.truncated;
    // The entry is kept only when a capture dropped something; otherwise the two texts already
    // hold everything and the answer names no output id.
    if (auto kept = processes::finish_spill(request_.extras.spill, r.truncated && spill_ != nullptr)) {
      r.output_id = kept->id;
      r.output_bytes = kept->bytes;
    }
    r.stdout_text = std::move(so.text);
    r.stderr_text = std::move(se.text);
    r.exit_code = status.code;
    // Read only now, after the shell has ended, because its exit trap writes the file last.
    if (request_.extras.cwd_file) r.cwd_after = read_cwd_file(*request_.extras.cwd_file);
    return r;
  }

  // Hand-over: the registry owns the child, the captures, the spill and the cwd file now.
  base::Result<CodeCommandResult> hand_over() {
    // The captures are not released, unlike in finished, because they go on filling under the
    // registry.
    processes::Snapshot so = out_->snapshot();
    processes::Snapshot se = err_->snapshot();
    std::optional<std::string> spill_id;
    if (spill_) {
      std::lock_guard lock(spill_->mutex());
      spill_id = spill_->id();
    }
    auto& extras = request_.extras;
    // An entry this run never wrote to is closed here, so the registry does not take it over.
    if (!spill_ && extras.spill) {
      (void)processes::finish_spill(extras.spill, false);
      extras.spill = nullptr;
    }
    // This call empties most of request_, so the answer below is built from the snapshots and the
    // id saved above.
    auto id =
        registry_.register_and_monitor(app_, child_, out_, err_, std::move(pipes_), std::move(request_.command_line),
                                       std::move(request_.cwd), request_.scope, std::move(extras));
    if (!id) return base::fail(id.error());
    CodeCommandResult r;
    r.stdout_text = std::move(so.text);
    r.stderr_text = std::move(se.text);
    r.truncated = so.truncated || se.truncated;
    r.process_id = *id;
    r.running = true;
    r.output_id = spill_id;
    return r;
  }

  framework::App& app_;
  processes::CodeProcState& registry_;
  RunRequest request_;
  const bool model_;
  const std::shared_ptr<tool_output::EntryWriter> spill_;  // the entry this run's output streams into
  std::shared_ptr<processes::SharedChild> child_;
  std::shared_ptr<processes::DrainedOutput> out_, err_;
  std::shared_ptr<processes::RunOutput> pipes_;
};

}  // namespace

base::Result<CodeCommandResult> run_with_grace(framework::App& app, processes::CodeProcState& registry,
                                               RunRequest request) {
  return GraceRun(app, registry, std::move(request)).run();
}

// Uses the user's own shell when it is zsh or bash. Otherwise the run falls back to /bin/bash or,
// where that is no regular file, to /bin/sh. Both fallbacks are marked as not the user's, so
// run_script_inner loads no snapshot for them.
AgentShell agent_shell() {
  std::string shell = terminals::default_shell();
  auto kind = agent_hooks::shell_kind(shell);
  if (kind == agent_hooks::ShellKind::Zsh || kind == agent_hooks::ShellKind::Bash) return {shell, true, kind};
  struct stat st;
  if (::stat("/bin/bash", &st) == 0 && S_ISREG(st.st_mode)) return {"/bin/bash", false, agent_hooks::ShellKind::Bash};
  return {"/bin/sh", false, agent_hooks::ShellKind::PosixSh};
}

// Adds -f so that zsh skips the user's startup files. "-c ls" becomes "-f -c ls", and "--emulate
// sh -c ls" becomes "--emulate sh -f -c ls", because zsh wants --emulate before its other options.
// Other programs get their arguments unchanged.
std::vector<std::string> argv_lane_args(std::string_view program, std::vector<std::string> args) {
  if (agent_hooks::shell_kind(program) != agent_hooks::ShellKind::Zsh) return args;
  if (!args.empty() && (args[0] == "--version" || args[0] == "--help" || args[0] == "-f")) return args;
  std::size_t at = 0;
  if (!args.empty() && args[0] == "--emulate") at = std::min<std::size_t>(2, args.size());
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), "-f");
  return args;
}

// Arguments are joined without quoting, so one argument "a b" reads like two and the line cannot
// be split back. The child gets the vector instead.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += a;
  }
  return line;
}

std::vector<std::string> user_shell_args(std::string_view shell, std::string script) {
  // "/usr/bin/zsh" gives "zsh" and "PowerShell.exe" gives "powershell": the directory, the part
  // from the first dot on and the case are removed.
  auto cut = shell.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? shell : shell.substr(cut + 1));
  name = base::ascii_lower(name.substr(0, name.find('.')));
  if (name == "cmd") return {"/C", std::move(script)};
  if (name == "powershell" || name == "pwsh") return {"-NoLogo", "-NoProfile", "-Command", std::move(script)};
  return {"-l", "-c", std::move(script)};
}

// Puts a directory with its links resolved back into the caller's spelling. If /link points to
// /data, a given /link/proj/src and a result of /data/proj/docs lead to /link/proj/docs:
// /data/proj/src is no prefix of the result, but its parent /data/proj is. When nothing matches,
// the resolved path is returned as it came.
std::string relative_to_given(std::string_view given_cwd, const std::string& cwd_after) {
  fs::path after(cwd_after);
  for (fs::path candidate(given_cwd); !candidate.empty(); candidate = candidate.parent_path()) {
    // A candidate with "." or ".." is skipped, because parent_path only cuts text: the parent of
    // "/a/.." would be "/a".
    bool dotted = false;
    for (const auto& part : candidate) dotted = dotted || part == "." || part == "..";
    if (!dotted) {
      if (auto canonical = base::canonicalize(candidate)) {
        if (base::has_component_prefix(after, *canonical)) {
          fs::path result = candidate;
          auto it = after.begin();
          for (auto c = canonical->begin(); c != canonical->end(); ++c) ++it;
          for (; it != after.end(); ++it) result /= *it;
          return base::utf8_lossy(result.native());
        }
      }
    }
    // The root is its own parent, so the loop would not end without this test.
    if (candidate == candidate.parent_path()) break;
  }
  return cwd_after;
}

namespace {

// The working folder of an agent run, with the resolver's refusals in English.
base::Result<workspace_access::ResolvedPath> agent_working_folder(const workspace_access::ScopedRoots& roots,
                                                                  const std::string& cwd) {
  auto resolved = workspace_access::resolve_path_in_root(roots, cwd, workspace_access::Reach::Extended);
  base::Status confined;
  if (resolved) confined = roots.confine_to_isolated_worktree(resolved->path);
  if (resolved && confined) return *resolved;
  const std::string& e = resolved ? confined.error() : resolved.error();
  // From here the resolver's German messages are recognised by fragments of their text, so
  // rewording one there sends its case to the general message at the end. Texts with either of
  // these two prefixes pass through unchanged.
  if (e.starts_with("ZORV_FS_ERROR") || e.starts_with("This run works in the isolated worktree")) return base::fail(e);
  if (e.find("absolut") != std::string::npos)
    return base::fail("The working directory must be an absolute path: " + cwd);
  if (e.find("kein Ordner freigegeben") != std::string::npos)
    return base::fail("No folder is shared with this conversation.");
  if (e.find("außerhalb der freigegebenen Ordner") != std::string::npos) {
    return base::fail(fmt::format("The working directory {} is outside the shared folders.", cwd));
  }
  return base::fail(fmt::format("The working directory {} could not be resolved.", cwd));
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Only the zorivu workspace's commands are checked for protected locations.
base::Status guard_zorivu(const workspace_access::ScopedRoots& roots, const fs::path& folder,
                          const std::vector<std::string>& words, const platform::process::Environment& env) {
  if (roots.scope() != workspace_core::Scope::Didazo) return {};
  auto locations = roots.state().protected_locations();
  if (!locations) return {};
  return workspace_access::check_command(*locations, folder, words,
                                         [&env](std::string_view name) { return env.get(name); });
}

// Serves run_script_inner and run_command_inner. The environment is inherited first, since both
// removals work on what c.env already holds.
SpawnOptions scrubbed_command(framework::App& app, std::string program, std::vector<std::string> args,
                              const fs::path& folder) {
  SpawnOptions c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.cwd = folder;
  c.env = platform::process::Environment::inherit();
  processes::remove_sensitive_env(c);
  processes::remove_startup_file_env(c, agent_hooks::empty_zdotdir(app));
  return c;
}

}  // namespace

// The checks run in order: text, folder, then protected locations. Only after them is the output
// entry created, so a refused script leaves none behind.
base::Result<CodeCommandResult> run_script_inner(framework::App& app, const workspace_access::ScopedRoots& roots,
                                                 processes::CodeProcState& registry, workspace_core::Scope scope,
                                                 std::string conversation_id, std::string cwd, std::string script,
                                                 std::uint64_t grace_secs) {
  std::string body(base::trim_ascii_space(script));
  if (body.empty()) return base::fail("No command given: script is empty.");
  if (body.size() > 65'536) return base::fail("The script is too long (at most 64 KB).");
  // Program arguments are C strings, so a NUL would end the script early.
  if (body.find('\0') != std::string::npos) return base::fail("The script contains an invalid character (NUL).");
  ASSIGN_OR_RETURN(auto resolved, agent_working_folder(roots, cwd));
  const fs::path& folder = resolved.path;
  const std::string not_folder = fmt::format("The working directory {} does not exist or is not a folder.", cwd);
  if (!is_folder(folder)) return base::fail(not_folder);
  // The descriptor stays open until this function returns, which covers the spawn inside
  // run_with_grace.
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd, open_working_folder(resolved, not_folder));

  AgentShell shell = agent_shell();
  std::optional<fs::path> snapshot;
  if (shell.user_shell) snapshot = agent_hooks::snapshot_for(app, shell.path);
  fs::path cwd_file = framework::private_temp_dir(app.paths()) / ("zorv-cwd-" + tool_output::new_entry_id());

  std::string wrapper;
  // A non-interactive bash expands no aliases unless told to. This needs a line of its own before
  // the snapshot and the body, because aliases are replaced while a line is being read.
  if (shell.kind == agent_hooks::ShellKind::Bash) wrapper += "shopt -s expand_aliases 2>/dev/null\n";
  if (snapshot) {
    // zsh's built-in aliases (run-help=man) would turn the snapshot's "run-help () {" into a
    // parse error that skips the rest of it, PATH included; the snapshot brings the user's own.
    if (shell.kind == agent_hooks::ShellKind::Zsh) wrapper += "unalias -m '*' 2>/dev/null\n";
    wrapper += ". " + sh_quote(snapshot->native()) + " 2>/dev/null\n";
  }
  // Set before the body, so a script that calls exit still records its directory. pwd -P resolves
  // links, which relative_to_given undoes.
  wrapper += "trap 'pwd -P >\"$ZORV_CWD_FILE\" 2>/dev/null' EXIT\n";
  // Both streams share the stdout pipe, which keeps them in the order they were written. The
  // braces run the body in the same shell, so the trap sees its cd; a subshell would hide it. The
  // line break before the closing brace keeps a comment at the body's end from swallowing it.
  wrapper += "exec 2>&1\n{\n" + body + "\n}\n";
  std::vector<std::string> args;
  if (shell.kind == agent_hooks::ShellKind::Zsh) args.push_back("-f");
  args.push_back("-c");
  args.push_back(std::move(wrapper));

  SpawnOptions command = scrubbed_command(app, shell.path, std::move(args), folder);
  command.cwd_fd = folder_fd.get();
  command.env.set("ZORV_CWD_FILE", cwd_file.native());
  if (roots.scope() == workspace_core::Scope::Didazo) {
    // The words come from the body, not the wrapper, so the lines added above are not part of the
    // check.
    TRY(guard_zorivu(roots, folder, workspace_access::script_words(body, workspace_access::Dialect::Posix),
                     command.env));
  }

  processes::BackgroundExtras extras;
  extras.cwd_file = cwd_file;
  extras.runtime_limit = kScriptRuntimeLimit;
  if (auto base = tool_output::base_dir(app)) {
    // Failing to create an entry does not stop the run: the spill stays empty and the plain
    // capture sizes apply.
    if (auto writer = tool_output::EntryWriter::create(*base, scope, conversation_id)) extras.spill = *writer;
  }
  ASSIGN_OR_RETURN(auto result, run_with_grace(app, registry,
                                               {scope, std::move(command), shell.path, body, cwd, grace_secs,
                                                std::move(extras), SpillCapture::On, Messages::Model}));
  if (result.cwd_after) result.cwd_after = relative_to_given(cwd, *result.cwd_after);
  return result;
}

base::Result<CodeCommandResult> run_command_inner(framework::App& app, const workspace_access::ScopedRoots& roots,
                                                  processes::CodeProcState& registry, workspace_core::Scope scope,
                                                  std::string cwd, std::string command,
                                                  std::optional<std::vector<std::string>> args,
                                                  std::uint64_t grace_secs) {
  if (command.empty()) return base::fail("Kein Befehl angegeben.");
  if (command.find_first_of("/\\") != std::string::npos) {
    return base::fail("Der Befehl darf kein Pfad sein — nur ein Befehlsname.");
  }
  std::vector<std::string> arguments = args.value_or(std::vector<std::string>{});
  for (const auto& a : arguments) {
    if (a.find('\0') != std::string::npos) return base::fail("Ein Argument enthält ein ungültiges Zeichen (NUL).");
  }
  ASSIGN_OR_RETURN(auto resolved,
                   workspace_access::resolve_path_in_root(roots, cwd, workspace_access::Reach::Extended));
  const fs::path& folder = resolved.path;
  TRY(roots.confine_to_isolated_worktree(folder));
  if (!is_folder(folder)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd, open_working_folder(resolved, "Das Arbeitsverzeichnis ist kein Ordner."));

  // The line and the word list are built from the arguments as given, before argv_lane_args
  // consumes them and perhaps adds -f.
  std::string line = command_line(command, arguments);
  std::string program = processes::resolve_command(command);
  std::vector<std::string> words{command};
  words.insert(words.end(), arguments.begin(), arguments.end());
  SpawnOptions child = scrubbed_command(app, program, argv_lane_args(program, std::move(arguments)), folder);
  // The child sees the name the caller gave as its argv[0], not the resolved path.
  child.argv0 = command;
  child.cwd_fd = folder_fd.get();
  TRY(guard_zorivu(roots, folder, words, child.env));
  return run_with_grace(app, registry,
                        {scope,
                         std::move(child),
                         command,
                         std::move(line),
                         std::move(cwd),
                         grace_secs,
                         {},
                         SpillCapture::Off,
                         Messages::German});
}

// Runs the script through the default shell, as a login shell unless user_shell_args knows it as a
// Windows one. The folder is resolved with Reach::Strict, where the other two runs use Extended.
// After 30 seconds the run goes to the registry.
base::Result<CodeCommandResult> run_user_script_inner(framework::App& app, const workspace_access::ZorivuState& state,
                                                      processes::CodeProcState& registry, std::string cwd,
                                                      std::string script) {
  std::string body(base::trim_ascii_space(script));
  if (body.empty()) return base::fail("Kein Befehl angegeben.");
  if (body.size() > 16'384) return base::fail("Der Befehl ist zu lang.");
  if (body.find('\0') != std::string::npos) return base::fail("Der Befehl enthält ein ungültiges Zeichen (NUL).");
  ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path_in_root(state.scoped(workspace_core::Scope::Code), cwd,
                                                                         workspace_access::Reach::Strict));
  const fs::path& folder = resolved.path;
  if (!is_folder(folder)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  ASSIGN_OR_RETURN(base::UniqueFd folder_fd, open_working_folder(resolved, "Das Arbeitsverzeichnis ist kein Ordner."));
  std::string shell = terminals::default_shell();
  SpawnOptions child;
  child.program = shell;
  child.args = user_shell_args(shell, body);
  child.cwd = folder;
  child.cwd_fd = folder_fd.get();
  // The user's own command: their environment as it is.
  child.env = platform::process::Environment::inherit();
  return run_with_grace(app, registry,
                        {workspace_core::Scope::Code,
                         std::move(child),
                         shell,
                         body,
                         std::move(cwd),
                         30,
                         {},
                         SpillCapture::Off,
                         Messages::German});
}

// The seconds a run may take before it is handed over. No timeout gives 10, 0 is raised to 1, and
// 120 becomes 30, or stays 120 with block_until_done, where the limit is 600. A background run
// still gets one second, so a command that fails at once is answered in full.
std::uint64_t script_grace(std::optional<std::uint64_t> timeout_secs, bool run_in_background, bool block_until_done) {
  if (run_in_background) return 1;
  std::uint64_t t = std::max<std::uint64_t>(timeout_secs.value_or(10), 1);
  return std::min<std::uint64_t>(t, block_until_done ? 600 : 30);
}

std::uint64_t command_grace(std::optional<std::uint64_t> timeout_secs, bool run_in_background) {
  return script_grace(timeout_secs, run_in_background, false);
}

}  // namespace terminals
