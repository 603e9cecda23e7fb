/*
 * Checks out branches and commits, and creates, deletes and pushes tags by running git. Each
 * function validates its arguments first, then resolves the working folder, then runs one git
 * command whose posture and time limit fit the operation; the first step that fails ends the call
 * with its error.
 */
#include "git/call_helpers.h"
#include "git/write_commands.h"

namespace git {

base::Status checkout_branch_inner(const State& state, std::string_view cwd, const std::string& name, Trust trust) {
  TRY(validate_token(name, "Der Branch-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // The name stands where git would also accept an option, so it must have passed validate_token
  // before it gets here.
  TRY(git_checked_hooked(dir, GitPosture::Checkout, {"checkout", name}, kLocalSecs, trust));
  return {};
}

base::Status checkout_commit_inner(const State& state, std::string_view cwd, const std::string& hash, Trust trust) {
  TRY(validate_hash(hash));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_hooked(dir, GitPosture::Checkout, {"checkout", hash}, kLocalSecs, trust));
  return {};
}

base::Status create_tag_inner(const State& state, std::string_view cwd, const std::string& name,
                              const std::optional<std::string>& commit, const std::optional<std::string>& message) {
  TRY(validate_token(name, "Der Tag-Name"));
  if (commit) TRY(validate_token(*commit, "Der Commit"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  std::vector<std::string> args{"tag"};
  if (message) {
    // Program arguments end at the first NUL, so a message with one inside would reach git cut
    // short.
    if (message->find('\0') != std::string::npos)
      return base::fail("Die Tag-Nachricht enthält ein ungültiges Zeichen (NUL).");
    // -a makes an annotated tag, and -m supplies its text so that git need not open an editor.
    args.insert(args.end(), {"-a", name, "-m", *message});
  } else {
    args.push_back(name);
  }
  // The commit has to follow the tag name; without it git tags HEAD.
  if (commit) args.push_back(*commit);
  TRY(git_checked_limited(dir, GitPosture::Commit, std::move(args), kLocalSecs, kReadCap));
  return {};
}

base::Status delete_tag_inner(const State& state, std::string_view cwd, const std::string& name) {
  TRY(validate_token(name, "Der Tag-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_limited(dir, GitPosture::Admin, {"tag", "-d", name}, kLocalSecs, kReadCap));
  return {};
}

base::Status push_tag_inner(const State& state, std::string_view cwd, const std::optional<std::string>& remote,
                            const std::string& name, Trust trust) {
  TRY(validate_ref_name(name, "Der Tag-Name"));
  const std::string target = remote.value_or("origin");
  TRY(validate_token(target, "Der Remote-Name"));
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  const std::uint64_t secs = trust == Trust::Trusted ? kTrustedLongSecs : kNetworkSecs;
  // The full ref path keeps a branch of the same name from being pushed in the tag's place.
  TRY(git_checked_hooked(dir, GitPosture::Push, {"push", target, "refs/tags/" + name}, secs, trust));
  return {};
}

}  // namespace git
