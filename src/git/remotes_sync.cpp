/*
 * Lists, looks up and adds the remotes of a git work tree, and runs fetch, pull and push against
 * them. The public functions resolve the caller's folder with scoped_dir and hand git an argument
 * list in which names and URLs are checked first, because a value starting with a dash could
 * otherwise be read as an option. Local commands run under kLocalSecs, while network commands go
 * through git_checked_hooked with the caller's trust. The functions share no state; fetch_inner
 * reuses list_remotes when no remote is named.
 */
#include "git/call_helpers.h"
#include "git/write_commands.h"

namespace git {

base::Result<std::vector<std::string>> list_remotes(const std::filesystem::path& dir) {
  ASSIGN_OR_RETURN(std::string out, git_checked_limited(dir, GitPosture::Read, {"remote"}, kLocalSecs, kReadCap));
  std::vector<std::string> names;
  for (std::string_view line : text_lines(out)) {
    line = trim_ws(line);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

base::Result<std::vector<std::string>> remotes_inner(const State& state, std::string_view cwd) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  return list_remotes(dir);
}

base::Result<std::optional<std::string>> remote_url_inner(const State& state, std::string_view cwd,
                                                          const std::optional<std::string>& remote) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  const std::string name = remote.value_or("origin");
  TRY(validate_token(name, "Der Remote-Name"));
  ASSIGN_OR_RETURN(GitRun run, run_git_with_env(dir, GitPosture::Read, {"remote", "get-url", name}, kLocalSecs,
                                                kReadCap, Trust::Untrusted));
  // A nonzero exit, such as for a remote that is not configured, becomes an empty optional rather
  // than an error; only a run that could not be carried out at all fails the call.
  if (run.code != 0) return std::optional<std::string>();
  const std::string_view url = trim_ws(run.stdout_text);
  if (url.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(url));
}

base::Status add_remote_inner(const State& state, std::string_view cwd, const std::string& name,
                              const std::string& url) {
  TRY(validate_token(name, "Der Remote-Name"));
  TRY(validate_token(url, "Die Remote-URL"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_limited(dir, GitPosture::Admin, {"remote", "add", name, url}, kLocalSecs, kReadCap));
  return {};
}

base::Status fetch_inner(const State& state, std::string_view cwd, const std::optional<std::string>& remote,
                         Trust trust) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  const auto fetch = [&](const std::string& name) -> base::Status {
    TRY(validate_token(name, "Der Remote-Name"));
    TRY(git_checked_hooked(dir, GitPosture::Fetch, {"fetch", name}, kNetworkSecs, trust));
    return {};
  };
  if (remote) return fetch(*remote);
  // A repository may name a remote "--upload-pack=…": every listed name passes the token check
  // before it reaches git's command line.
  ASSIGN_OR_RETURN(std::vector<std::string> names, list_remotes(dir));
  // Starts out as success, so a repository without remotes fetches nothing and succeeds. One
  // failing remote does not stop the loop: with three remotes where the second fails, the third is
  // still fetched and the second's error is returned.
  base::Status first;
  for (const auto& name : names) {
    base::Status one = fetch(name);
    if (!one && first) first = std::move(one);  // the first failure only
  }
  return first;
}

base::Status pull_inner(const State& state, std::string_view cwd, const std::optional<std::string>& remote,
                        const std::optional<std::string>& branch, Trust trust) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  std::vector<std::string> args{"pull"};
  if (remote) {
    TRY(validate_token(*remote, "Der Remote-Name"));
    args.push_back(*remote);
    // A branch counts only together with a remote, since git takes the first positional argument
    // of pull as the remote. Without a remote, plain "pull" follows the configured upstream.
    if (branch) {
      TRY(validate_token(*branch, "Der Branch-Name"));
      args.push_back(*branch);
    }
  }
  TRY(git_checked_hooked(dir, GitPosture::Fetch, std::move(args), kNetworkSecs, trust));
  return {};
}

base::Status push_inner(const State& state, std::string_view cwd, const std::optional<std::string>& remote,
                        const std::optional<std::string>& branch, SetUpstream upstream, Trust trust) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  std::vector<std::string> args{"push"};
  // With upstream Yes, remote "origin" and branch "main" the arguments become push -u origin main.
  if (upstream == SetUpstream::Yes) args.emplace_back("-u");
  if (remote) {
    TRY(validate_token(*remote, "Der Remote-Name"));
    args.push_back(*remote);
    if (branch) {
      TRY(validate_ref_name(*branch, "Der Branch-Name"));
      args.push_back(*branch);
    }
  }
  // A trusted push may run the repository's pre-push hook, hence its own time limit.
  const std::uint64_t secs = trust == Trust::Trusted ? kTrustedLongSecs : kNetworkSecs;
  TRY(git_checked_hooked(dir, GitPosture::Push, std::move(args), secs, trust));
  return {};
}

}  // namespace git
