/*
 * Runs merge, rebase, cherry-pick and revert in a caller's folder. Each entry point checks the
 * commit or hash, builds a fixed argument list and passes it to merge_run, which resolves the
 * folder and starts git under the Merge posture.
 */
#include "git/call_helpers.h"
#include "git/write_commands.h"

namespace git {
namespace {

// One history-changing run; a stop half-way (a conflict) is reported and left as git left it.
base::Status merge_run(const State& state, std::string_view cwd, std::vector<std::string> args, std::uint64_t secs,
                       Trust trust) {
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_hooked(dir, GitPosture::Merge, std::move(args), secs, trust));
  return {};
}

}  // namespace

base::Status merge_inner(const State& state, std::string_view cwd, const std::string& commit, Trust trust) {
  // Comes before the run because the commit is passed without a "--" in front, and the Merge rules
  // list "--abort" as a flag of merge.
  TRY(validate_token(commit, "Der Commit"));
  // The trust also picks the time limit here; the other three calls use kLocalSecs either way.
  return merge_run(state, cwd, {"merge", "--no-edit", commit}, trust == Trust::Trusted ? kTrustedLongSecs : kLocalSecs,
                   trust);
}

base::Status rebase_inner(const State& state, std::string_view cwd, const std::string& commit, Trust trust) {
  TRY(validate_token(commit, "Der Commit"));
  return merge_run(state, cwd, {"rebase", commit}, kLocalSecs, trust);
}

base::Status cherry_pick_inner(const State& state, std::string_view cwd, const std::string& hash, Trust trust) {
  TRY(validate_hash(hash));
  return merge_run(state, cwd, {"cherry-pick", hash}, kLocalSecs, trust);
}

base::Status revert_inner(const State& state, std::string_view cwd, const std::string& hash, Trust trust) {
  TRY(validate_hash(hash));
  return merge_run(state, cwd, {"revert", "--no-edit", hash}, kLocalSecs, trust);
}

}  // namespace git
