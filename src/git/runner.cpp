/*
 * Runs git for the rest of the program so that a repository's own configuration cannot freely
 * choose what gets executed. run_git_with_env checks the posture, decides from subcommand, posture
 * and trust which settings matter, reads them through read_config, and turns them into a refusal
 * or into overrides. hardened_argv then places those overrides behind the fixed settings, and
 * spawn_git builds the environment, pins the folder where possible and captures the output.
 * read_config calls spawn_git directly, which keeps the inspection from triggering another
 * inspection. The only state shared between calls is the test observer, kept behind a lock.
 */
#include "git/runner.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/component_path.h"
#include "base/guarded.h"
#include "base/utf8.h"
#include "git/captured_run.h"
#include "git/internal/folder_pin.h"
#include "processes/command_resolver.h"

namespace git {
namespace {

constexpr std::uint64_t kInspectSecs = 120;
// Bounds the output of the inspection runs. A configuration reading cut off here makes
// run_git_with_env refuse the command, because the entries that were lost could be the ones that
// matter.
constexpr std::size_t kInspectCap = 262'144;

// Passed as "-c" pairs on every run, trusted or not, and placed before the overrides. For a
// setting with a single value git keeps the last one given, so an override wins over an entry
// here.
constexpr std::array<std::string_view, 7> kFixedConfig = {
    "protocol.ext.allow=never",     "protocol.fd.allow=never", "core.fsmonitor=",        "core.pager=cat",
    "safe.bareRepository=explicit", "submodule.recurse=false", "log.showSignature=false"};

// For an untrusted run each name yields one hook.<name>.enabled=false setting, in addition to
// pointing core.hooksPath away from the repository's hook folder.
constexpr std::array<std::string_view, 28> kHooks = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change"};

// Subcommands whose runs never apply a filter, so the filter inspection is skipped. write-tree
// is not among them: it runs the clean filter on a freshly written index.
constexpr std::array<std::string_view, 18> kNoFilterSubcommands = {
    "fetch",        "init",     "push",      "show",        "log",          "tag",
    "branch",       "config",   "remote",    "commit-tree", "check-ignore", "for-each-ref",
    "symbolic-ref", "ls-files", "read-tree", "rev-parse",   "merge-base",   "update-ref"};

// No program is expected at this path, so a request for a password fails instead of opening a
// dialog that nobody answers.
constexpr std::string_view kAskpass = "/nonexistent-askpass";
// BatchMode makes ssh fail rather than ask for a passphrase or a host key confirmation, which
// would otherwise hold the run until its time limit.
constexpr std::string_view kDefaultSsh = "ssh -o BatchMode=yes";

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Judges by subcommand, because hardened_argv does not know the posture; run_git_with_env derives
// its own "network" flag from the posture instead.
bool is_network(std::string_view sub) { return one_of(sub, {"pull", "push", "fetch"}); }

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Arguments without a subcommand give an empty string. It matches none of the lists, so
// run_git_with_env still inspects the filters for such a call.
std::string subcommand_of(std::span<const std::string> args) {
  const auto at = subcommand_index(args);
  return at ? args[*at] : std::string();
}

std::string worktree_refusal(const std::filesystem::path& top) {
  return fmt::format(
      "Das Repository setzt in seiner lokalen Git-Konfiguration core.worktree auf einen Ordner außerhalb des "
      "Arbeitsverzeichnisses ({}). Der Befehl wird nicht ausgeführt.",
      top.string());
}

base::Guarded<std::function<void(const internal::RunSeen&)>>& run_observer() {
  static base::Guarded<std::function<void(const internal::RunSeen&)>> observer;  // the test's observer, if any
  return observer;
}

}  // namespace

void internal::observe_runs_for_testing(std::function<void(const RunSeen&)> observer) {
  run_observer().with_lock([&](auto& o) { o = std::move(observer); });
}

// The order is global options, "-c" pairs, then the caller's arguments with extra flags right
// behind the subcommand. For a trusted {"log", "-1"} without overrides the result is
// --no-optional-locks, seven "-c" pairs, log, --no-ext-diff, --no-textconv, -1.
std::vector<std::string> hardened_argv(std::span<const std::string> args, const RepoOverrides& overrides, Trust trust) {
  std::vector<std::string> config(kFixedConfig.begin(), kFixedConfig.end());
  const auto sub_at = subcommand_index(args);
  const std::string sub = sub_at ? args[*sub_at] : std::string();
  bool no_recurse = false;
  if (trust == Trust::Untrusted) {
    config.push_back("core.hooksPath=/dev/null");
    for (auto hook : kHooks) config.push_back(fmt::format("hook.{}.enabled=false", hook));
    if (is_network(sub)) {
      config.push_back("protocol.file.allow=never");
      no_recurse = true;
    }
  }
  config.insert(config.end(), overrides.config.begin(), overrides.config.end());
  std::vector<std::string> out{"--no-optional-locks"};
  for (auto& c : config) {
    out.push_back("-c");
    out.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    // The extra flags belong to the subcommand and git would reject them earlier. In {"-c",
    // "core.quotepath=false", "diff", "--numstat"} they go between "diff" and "--numstat"; without
    // a subcommand none are added.
    if (!sub_at || i != *sub_at) continue;
    if (one_of(sub, {"log", "diff", "show"})) {
      out.push_back("--no-ext-diff");
      out.push_back("--no-textconv");
    }
    if (no_recurse) out.push_back("--no-recurse-submodules");
    out.insert(out.end(), overrides.flags.begin(), overrides.flags.end());
  }
  return out;
}

base::Result<GitRun> spawn_git(const std::filesystem::path& cwd, std::vector<std::string> argv,
                               const std::optional<std::string>& ssh_command, bool clear_git_proxy,
                               std::uint64_t time_limit_secs, std::size_t stdout_cap, const EnvPairs& env,
                               std::optional<std::string> stdin_bytes, Pinning pinning) {
  platform::process::SpawnOptions command;
  auto found = processes::find_executable("git");
  command.program = found ? found->string() : std::string("git");
  command.argv0 = "git";
  command.args = std::move(argv);
  command.cwd = cwd;
  // The descriptor stays open until the function returns, so it is still valid while plan_pin and
  // the run itself use the folder.
  ASSIGN_OR_RETURN(base::UniqueFd folder, open_start_folder(command));
  command.env = platform::process::Environment::inherit();
  command.env.set("GIT_PAGER", "cat");
  command.env.unset("GIT_EXTERNAL_DIFF");
  command.env.set("GIT_TERMINAL_PROMPT", "0");
  command.env.set("GIT_ASKPASS", kAskpass);
  command.env.set("SSH_ASKPASS", kAskpass);
  // Without a value here, a GIT_SSH_COMMAND inherited from this program's environment stays in
  // force.
  if (ssh_command) command.env.set("GIT_SSH_COMMAND", *ssh_command);
  if (clear_git_proxy) command.env.set("GIT_PROXY_COMMAND", "");
  // Parsers match git's English texts; a caller's pair may still choose otherwise.
  command.env.set("LC_ALL", "C");
  // Applied last so that the caller's pairs win over everything set above, and before the pinning
  // decision, which must see a GIT_DIR or GIT_WORK_TREE given by the caller.
  for (const auto& [name, value] : env) command.env.set(name, value);
  // git turns the folder into absolute paths and opens those again by name: a pinned run sees the
  // repository where no rename outside reaches. Where the environment names the repository, git
  // goes by those names anyway.
  std::optional<PinnedFolder> pin;
  if (pinning == Pinning::Folder && folder && !command.env.get("GIT_DIR") && !command.env.get("GIT_WORK_TREE"))
    pin = plan_pin(folder.get(), cwd, command.env);
  if (pin) apply_pin(*pin, command);
  auto run = run_captured_limited(std::move(command), time_limit_secs, "Git", stdout_cap, std::move(stdin_bytes));
  if (!pin) return run;
  // A failure text may also name the pinned location, so it is translated back just like the
  // output.
  if (!run) return base::fail(unpinned_text(*pin, std::move(run).error()));
  // The run took place without the pin, so its output already carries real paths and must not be
  // rewritten.
  if (run->unpinned) {
    note_unpinned(*run->unpinned);
    return run;
  }
  run->stdout_text = unpinned_text(*pin, std::move(run->stdout_text));
  run->stderr_text = unpinned_text(*pin, std::move(run->stderr_text));
  return run;
}

// Calls spawn_git itself instead of run_git_with_env, which would inspect the configuration again
// and recurse without end. Callers have to judge the exit code themselves.
base::Result<GitRun> read_config(const std::filesystem::path& cwd, std::vector<std::string> args) {
  if (args.size() != 5) return base::fail(check_posture(fmt::format("{}", fmt::join(args, " ")), GitPosture::Read));
  TRY(ensure_posture(GitPosture::Read, args));
  return spawn_git(cwd, hardened_argv(args, {}, Trust::Untrusted), std::nullopt, false, kInspectSecs, kInspectCap, {},
                   std::nullopt);
}

namespace {

// Whether a remote of the repository is a path relative to the work tree's top, which a pinned run
// would look for beside the mount point. Only trusted runs may use local remotes at all.
bool has_relative_remote(const std::filesystem::path& cwd) {
  auto read = read_config(cwd, {"config", "-z", "--show-scope", "--get-regexp", R"(^remote\..+\.(url|pushurl)$)"});
  // A failed reading or no match counts as no relative remote, which leaves the run pinned.
  if (!read || read->code != 0) return false;
  const auto entries = parse_config_entries(read->stdout_text);
  return std::any_of(entries.begin(), entries.end(),
                     [](const ConfigEntry& e) { return names_local_path(e.value) && !e.value.starts_with('/'); });
}

}  // namespace

// run_git_with_env calls this in the middle of its own inspection. That ends after one level,
// because "rev-parse" in posture Read needs no filter, network, signing, driver or rewrite check
// and therefore reads no configuration.
base::Result<std::filesystem::path> show_toplevel(const std::filesystem::path& cwd) {
  ASSIGN_OR_RETURN(GitRun run, run_git_with_env(cwd, GitPosture::Read, {"rev-parse", "--show-toplevel"}, kInspectSecs,
                                                kInspectCap, Trust::Untrusted));
  if (run.code != 0) return base::fail(git_error_message(run));
  const std::string_view top = base::trim_unicode_white_space(run.stdout_text);
  if (top.empty()) return base::fail(git_error_message(run));
  return std::filesystem::path(top);
}

base::Result<GitRun> run_git_with_env(const std::filesystem::path& cwd, GitPosture posture,
                                      std::vector<std::string> args, std::uint64_t time_limit_secs,
                                      std::size_t stdout_cap, Trust trust, const EnvPairs& env,
                                      std::optional<std::string> stdin_bytes, FilterCheck* filters) {
  // Comes before the posture check, so refused calls are observed as well. The arguments are
  // copied because they are still needed below.
  run_observer().with_lock([&](auto& o) {
    if (o) o(internal::RunSeen{posture, args, time_limit_secs, trust});
  });
  // Must precede the inspection, so that a call not permitted in its posture starts no git process
  // at all.
  TRY(ensure_posture(posture, args));
  const std::string sub = subcommand_of(args);
  const bool trusted = trust == Trust::Trusted;
  const bool inspect_filters =
      std::find(kNoFilterSubcommands.begin(), kNoFilterSubcommands.end(), sub) == kNoFilterSubcommands.end();
  // These flags choose what is read. An untrusted "pull" in posture Fetch sets all five, "status"
  // in posture Read sets only inspect_filters, and "log" in posture Read sets none and goes
  // straight to its run.
  const bool network = posture == GitPosture::Fetch || posture == GitPosture::Push;
  const bool signing =
      (posture == GitPosture::Fetch || posture == GitPosture::Commit || posture == GitPosture::Merge) &&
      one_of(sub, {"commit", "tag", "pull", "merge", "rebase", "revert", "cherry-pick"});
  const bool drivers = !trusted && (posture == GitPosture::Fetch || posture == GitPosture::Merge) &&
                       one_of(sub, {"pull", "merge", "rebase", "revert", "cherry-pick"});
  const bool rewrites = !trusted && network;

  RepoOverrides overrides;
  // A FilterCheck holds filter overrides only, so a run that needs further settings neither takes
  // from it nor fills it. Reuse also skips the core.worktree check, which the filling run has
  // already passed; one FilterCheck must therefore stay with one folder.
  const bool only_filters = inspect_filters && !network && !signing && !drivers && !rewrites;
  const bool reused = only_filters && filters && filters->found_;
  if (reused) overrides.config = *filters->found_;
  if (!reused && (inspect_filters || network || signing || drivers || rewrites)) {
    std::vector<std::string_view> patterns;
    // core.worktree rides with the filters: git reads it before any "-c", so it cannot be
    // overridden, only refused.
    if (inspect_filters) patterns.push_back(R"(^filter\.|^core\.worktree$)");
    if (network) {
      patterns.push_back(R"(^remote\..+\.(uploadpack|receivepack)$)");
      patterns.push_back(R"(^credential\.(.+\.)?helper$)");
      patterns.push_back(R"(^core\.(gitproxy|alternaterefscommand)$)");
    }
    if (signing) {
      patterns.push_back(R"(^gpg\.((openpgp|x509|ssh)\.)?program$)");
      patterns.push_back(R"(^gpg\.ssh\.defaultkeycommand$)");
    }
    if (drivers) patterns.push_back(R"(^merge\..+\.driver$)");
    if (rewrites) {
      patterns.push_back(R"(^url\..*\.(insteadof|pushinsteadof)$)");
      patterns.push_back(
          R"(^http\.(.+\.)?(proxy|curloptresolve|sslverify|sslcainfo|sslcapath|cookiefile|extraheader)$)");
      patterns.push_back(R"(^remote\..+\.proxy$)");
    }
    // Joining the patterns into one expression keeps this to a single git run, and to the five
    // arguments read_config insists on.
    ASSIGN_OR_RETURN(GitRun read, read_config(cwd, {"config", "-z", "--show-scope", "--get-regexp",
                                                    fmt::format("{}", fmt::join(patterns, "|"))}));
    // Exit code 1 is git's answer when no key matches, so the list stays empty and the run goes
    // on. Other nonzero codes refuse the command, since nothing is then known about the
    // configuration.
    std::vector<ConfigEntry> entries;
    if (read.code == 0) {
      if (read.truncated)
        return base::fail(
            "Die Git-Konfiguration des Repositorys ist zu umfangreich, um sie sicher zu prüfen. Der Befehl wird nicht "
            "ausgeführt.");
      entries = parse_config_entries(read.stdout_text);
    } else if (read.code != 1) {
      return base::fail(fmt::format("Die Git-Konfiguration des Repositorys konnte nicht geprüft werden. {}",
                                    git_error_message(read)));
    }
    // The refusals come before the overrides of their group are built: what cannot be neutralised
    // by a "-c" pair has to stop the command here.
    if (drivers) TRY(reject_repo_merge_drivers(entries));
    if (rewrites) {
      TRY(reject_local_url_rewrites(entries));
      TRY(reject_repo_http_settings(entries));
      ASSIGN_OR_RETURN(auto routes, route_overrides(entries));
      overrides.config.insert(overrides.config.end(), routes.begin(), routes.end());
    }
    if (inspect_filters) {
      if (repo_sets_worktree(entries)) {
        ASSIGN_OR_RETURN(std::filesystem::path top, show_toplevel(cwd));
        // Compares whole path components: a run in /w/repo/src with top /w/repo passes, while the
        // same run with top /w/other or /w/rep is refused.
        if (!base::has_component_prefix(cwd, top)) return base::fail(worktree_refusal(top));
      }
      ASSIGN_OR_RETURN(auto assignments, filter_overrides(entries));
      overrides.config.insert(overrides.config.end(), assignments.begin(), assignments.end());
    }
    if (network) {
      // The flag is an option of the subcommand and not a setting, so it travels in
      // overrides.flags and hardened_argv inserts it behind "fetch", "pull" or "push".
      if (auto flag = pack_program_flag(entries, sub, first_positional(args))) overrides.flags.push_back(*flag);
      ASSIGN_OR_RETURN(auto credentials, credential_overrides(entries));
      overrides.config.insert(overrides.config.end(), credentials.begin(), credentials.end());
      auto alternate = alternate_refs_override(entries);
      overrides.config.insert(overrides.config.end(), alternate.begin(), alternate.end());
      ASSIGN_OR_RETURN(overrides.clear_git_proxy, git_proxy_needs_clearing(entries, env_set("GIT_PROXY_COMMAND")));
    }
    if (signing) {
      ASSIGN_OR_RETURN(auto signing_config, signing_overrides(entries, trusted));
      overrides.config.insert(overrides.config.end(), signing_config.begin(), signing_config.end());
    }
    // Reached only after every check above has passed. A run that fails earlier leaves found_
    // empty, and the next run of the operation reads the settings again.
    if (only_filters && filters) filters->found_ = overrides.config;
  }

  std::optional<std::string> ssh;
  // git prefers GIT_SSH_COMMAND to core.sshCommand, so setting it keeps a repository's own
  // core.sshCommand out of use. A value already in the environment is left alone. Otherwise the
  // user's global setting is honoured for network subcommands, and if that reading fails or is
  // blank the batch-mode default remains.
  if (!env_set("GIT_SSH_COMMAND")) {
    ssh = std::string(kDefaultSsh);
    if (is_network(sub)) {
      auto user = read_config(cwd, {"config", "--global", "--includes", "--get", "core.sshCommand"});
      if (user && user->code == 0) {
        const std::string_view value = base::trim_unicode_white_space(user->stdout_text);
        if (!value.empty()) ssh = std::string(value);
      }
    }
  }
  // git records and compares the work trees' absolute paths.
  Pinning pinning = sub == "worktree" ? Pinning::None : Pinning::Folder;
  // The flags are tested first, so the additional configuration read is paid only by trusted
  // network runs.
  if (network && trusted && has_relative_remote(cwd)) pinning = Pinning::None;
  return spawn_git(cwd, hardened_argv(args, overrides, trust), ssh, overrides.clear_git_proxy, time_limit_secs,
                   stdout_cap, env, std::move(stdin_bytes), pinning);
}

}  // namespace git
