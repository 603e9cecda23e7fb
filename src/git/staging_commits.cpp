/*
 * Changes the index and the current commit of a work tree: staging, unstaging, committing and
 * resetting. Staging and unstaging share index_change, which differs only in the git command it is
 * given. Input is checked before the folder is resolved, so bad input never starts git. Only the
 * commit itself runs through git_checked_hooked and depends on trust.
 */
#include <fmt/format.h>

#include "git/call_helpers.h"
#include "git/write_commands.h"

namespace git {
namespace {

// ":(literal)" keeps git from reading "w[1].txt" as a glob (it would stage "w1.txt" too) and
// ":/" as the whole tree; the path stays relative to the folder.
std::vector<std::string> literal_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  for (const auto& p : paths) args.push_back(":(literal)" + p);
  return args;
}

base::Status index_change(const State& state, std::string_view cwd, std::vector<std::string> head,
                          const std::vector<std::string>& paths) {
  // Without this check an empty list would turn unstaging into "reset --quiet --", which resets
  // the whole index.
  if (paths.empty()) return base::fail("Es wurden keine Pfade angegeben.");
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_limited(dir, GitPosture::Commit, literal_paths(std::move(head), paths), kLocalSecs, kReadCap));
  return {};
}

}  // namespace

base::Status stage_inner(const State& state, std::string_view cwd, const std::vector<std::string>& paths) {
  // With --ignore-errors git goes on to the remaining files when one cannot be added, though it
  // still reports failure.
  return index_change(state, cwd, {"add", "--ignore-errors", "--"}, paths);
}

base::Status unstage_inner(const State& state, std::string_view cwd, const std::vector<std::string>& paths) {
  return index_change(state, cwd, {"reset", "--quiet", "--"}, paths);
}

base::Status commit_inner(const State& state, std::string_view cwd, const std::string& message, StageAll stage_all,
                          Trust trust) {
  if (is_blank(message)) return base::fail("Die Commit-Nachricht darf nicht leer sein.");
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  // A separate run before the commit; if it fails, no commit is attempted.
  if (stage_all == StageAll::Yes)
    TRY(git_checked_limited(dir, GitPosture::Commit, {"add", "-A"}, kLocalSecs, kReadCap));
  const std::uint64_t secs = trust == Trust::Trusted ? kTrustedLongSecs : kLocalSecs;
  TRY(git_checked_hooked(dir, GitPosture::Commit, {"commit", "-m", message}, secs, trust));
  return {};
}

base::Status reset_inner(const State& state, std::string_view cwd, const std::string& hash, const std::string& mode) {
  TRY(validate_hash(hash));
  // The mode is glued into an option, "hard" becoming "--hard", so only these three words may
  // pass.
  if (mode != "soft" && mode != "mixed" && mode != "hard")
    return base::fail("Der Reset-Modus ist ungültig (erwartet wird 'soft', 'mixed' oder 'hard').");
  ASSIGN_OR_RETURN(auto dir, scoped_dir(state, cwd));
  TRY(git_checked_limited(dir, GitPosture::Checkout, {"reset", "--" + mode, hash}, kLocalSecs, kReadCap));
  return {};
}

}  // namespace git
