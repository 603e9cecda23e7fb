// Adapters of the code_git_ commands: the body runs on the blocking pool over a copy of the
// workspace state's handles.
#include <optional>

#include <nlohmann/json.hpp>

#include "git/branch_diff.h"
#include "git/branches.h"
#include "git/diff_record.h"
#include "git/file_diff.h"
#include "git/history.h"
#include "git/probe.h"
#include "git/status.h"
#include "git/write_commands.h"
#include "ipc/git.h"
#include "workspace_access/state_commands.h"

namespace ipc {
namespace {

using Json = nlohmann::ordered_json;

// For commands that have no value to return: success becomes the JSON text null, because the
// answer has to be JSON text even when there is nothing to report. A failed Status keeps its error
// and never turns into an answer.
base::Result<std::string> null_or_error(base::Status s) {
  if (!s) return base::fail(s.error());
  return std::string("null");
}

// One changed file as an object. Json is the ordered variant, so keys come out in the order they
// are assigned here; the plain nlohmann::json would sort them by name. The status, commit details
// and file lists all share this shape, so a key changed here changes in each of those answers.
Json file_json(const git::GitFile& f) {
  Json j;
  j["path"] = f.path;
  j["status"] = f.status;
  j["additions"] = f.additions;
  j["deletions"] = f.deletions;
  j["binary"] = f.binary;
  return j;
}

Json files_json(const std::vector<git::GitFile>& files) {
  // Starting from an explicit array matters for an empty list: a default-constructed Json is null,
  // so without this no files would be sent as null instead of [].
  Json a = Json::array();
  for (const auto& f : files) a.push_back(file_json(f));
  return a;
}

// Git output is lossy UTF-8 already; replacing keeps a stray byte from failing the answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the status answer with the three file groups kept apart. A branch main that is 2 ahead
// with nothing changed gives
// {"branch":"main","ahead":2,"behind":0,"staged":[],"unstaged":[],"untracked":[]}. The groups are
// not merged or deduplicated, so a path present in two of them is sent twice.
std::string status_json(const git::GitStatus& s) {
  Json j;
  j["branch"] = s.branch;
  j["ahead"] = s.ahead;
  j["behind"] = s.behind;
  j["staged"] = files_json(s.staged);
  j["unstaged"] = files_json(s.unstaged);
  j["untracked"] = files_json(s.untracked);
  return dump(j);
}

// Encodes the log as an array in the order the commits were given; no sorting happens here, and an
// empty log yields [].
std::string commits_json(const std::vector<git::GitCommit>& commits) {
  Json a = Json::array();
  for (const auto& c : commits) {
    Json j;
    j["hash"] = c.hash;
    // The keys are camelCase while the struct members are snake_case. The mapping is written out
    // by hand, so renaming a member leaves the answer's format alone, and a new member stays out
    // of it until a line is added.
    j["shortHash"] = c.short_hash;
    j["parents"] = c.parents;
    j["subject"] = c.subject;
    j["author"] = c.author;
    j["authorEmail"] = c.author_email;
    j["timestampUnix"] = c.timestamp_unix;
    // Begun as an array so that a commit without refs carries [] rather than null.
    Json refs = Json::array();
    // A braced list of pairs that each start with a string is read by nlohmann as an object, so
    // this appends {"name":...,"kind":...} and not an array of arrays.
    for (const auto& r : c.refs) refs.push_back(Json{{"name", r.name}, {"kind", r.kind}});
    // Moving hands over the finished subtree instead of copying it; refs is rebuilt on each pass
    // and not read again after this.
    j["refs"] = std::move(refs);
    a.push_back(std::move(j));
  }
  return dump(a);
}

// The answer for a single commit. Compared with a log entry it adds the message body and the
// changed files, and it has no refs key.
std::string details_json(const git::GitCommitDetails& d) {
  Json j;
  j["hash"] = d.hash;
  j["shortHash"] = d.short_hash;
  j["parents"] = d.parents;
  j["subject"] = d.subject;
  j["body"] = d.body;
  j["author"] = d.author;
  j["authorEmail"] = d.author_email;
  j["timestampUnix"] = d.timestamp_unix;
  j["files"] = files_json(d.files);
  return dump(j);
}

// Pairs the current branch with an array of all branches, each carrying the time and author of its
// last commit. The order of the input is kept.
std::string branches_json(const git::GitBranches& b) {
  Json j;
  j["current"] = b.current;
  // Keeps "all" an array even when there are no branches to list.
  Json all = Json::array();
  for (const auto& br : b.all) {
    Json e;
    e["name"] = br.name;
    e["lastCommitUnix"] = br.last_commit_unix;
    e["lastAuthor"] = br.last_author;
    all.push_back(std::move(e));
  }
  j["all"] = std::move(all);
  return dump(j);
}

// Bridges a typed git result to the text answer. On failure the error is passed on and encode is
// not called, so encoders may assume they have a value. encode must return complete JSON text,
// since nothing quotes or escapes it afterwards. The named encoders are passed as plain functions,
// so giving one of them an overload would stop Encode from being deduced.
template <class T, class Encode>
base::Result<std::string> encoded(base::Result<T> r, Encode encode) {
  if (!r) return base::fail(r.error());
  return encode(*r);
}

// Trust has to be stated outright: an absent flag and an explicit false both give Untrusted, and
// only true gives Trusted. A caller that leaves the field out therefore gets the stricter value.
git::Trust trust_of(const std::optional<bool>& trusted) {
  return trusted.value_or(false) ? git::Trust::Trusted : git::Trust::Untrusted;
}

// Bare JSON literals, without quotes, so the receiver gets a boolean and not a string.
std::string bool_json(bool b) { return b ? "true" : "false"; }
// Going through Json adds the quotes and escapes, so a two-line diff travels as one string with \n
// inside. Using dump also applies the replacement of invalid UTF-8. An empty text becomes "" and
// stays distinct from null.
std::string string_json(const std::string& s) { return dump(Json(s)); }

}  // namespace

// The pattern shared by the commands below. This function is not a coroutine, so its parameters
// end when it returns; args is moved into the closure, which owns it for as long as the body needs
// it. Capturing by reference would dangle. The lambda is not mutable, so the body sees the
// arguments as const.
framework::Task code_git_is_repo(framework::IpcInvocation inv, args::CodeGitIsRepo args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // "Not a repository" as a false result is an answer,
                                              // while a failed Result is reported as an error; the
                                              // two stay separate.
                                              return encoded(git::is_repo_inner(s, a.cwd), bool_json);
                                            });
}

framework::Task code_git_init(framework::IpcInvocation inv, args::CodeGitInit args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return null_or_error(git::init_inner(s, a.cwd));
                                            });
}

framework::Task code_git_has_hooks(framework::IpcInvocation inv, args::CodeGitHasHooks args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // Only reports the finding. The Trust value used by
                                              // other commands comes from their own trusted
                                              // argument, not from this answer.
                                              return encoded(git::has_hooks_inner(s, a.cwd), bool_json);
                                            });
}

framework::Task code_git_status(framework::IpcInvocation inv, args::CodeGitStatus args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return encoded(git::status_inner(s, a.cwd), status_json);
                                            });
}

framework::Task code_git_diff(framework::IpcInvocation inv, args::CodeGitDiff args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // The mode is handed on as received, and the diff
                                              // comes back as one JSON string, not as parsed
                                              // hunks.
                                              return encoded(git::diff_inner(s, a.cwd, a.path, a.mode), string_json);
                                            });
}

framework::Task code_git_show_head(framework::IpcInvocation inv, args::CodeGitShowHead args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // The content is sent as text: bytes that are not
                                              // valid UTF-8 arrive as replacement characters, so
                                              // the answer is not a byte-exact copy of such a
                                              // file.
                                              return encoded(git::show_head_inner(s, a.cwd, a.path), string_json);
                                            });
}

framework::Task code_git_log_graph(framework::IpcInvocation inv, args::CodeGitLogGraph args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // The limit is forwarded without a default or a
                                              // clamp at this level.
                                              return encoded(git::log_graph_inner(s, a.cwd, a.limit), commits_json);
                                            });
}

framework::Task code_git_commit_details(framework::IpcInvocation inv, args::CodeGitCommitDetails args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return encoded(git::commit_details_inner(s, a.cwd, a.hash), details_json);
                                            });
}

framework::Task code_git_commit_diff(framework::IpcInvocation inv, args::CodeGitCommitDiff args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Covers one path within one commit; the list of paths comes from the commit details
        // answer.
        return encoded(git::commit_diff_inner(s, a.cwd, a.hash, a.path), string_json);
      });
}

framework::Task code_git_branches(framework::IpcInvocation inv, args::CodeGitBranches args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return encoded(git::branches_inner(s, a.cwd), branches_json);
                                            });
}

framework::Task code_git_create_branch(framework::IpcInvocation inv, args::CodeGitCreateBranch args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::create_branch_inner(s, a.cwd, a.name, a.start_point));
      });
}

framework::Task code_git_rename_branch(framework::IpcInvocation inv, args::CodeGitRenameBranch args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // The existing name goes first and the new name second.
        return null_or_error(git::rename_branch_inner(s, a.cwd, a.name, a.new_name));
      });
}

framework::Task code_git_delete_branch(framework::IpcInvocation inv, args::CodeGitDeleteBranch args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // The flag becomes a named mode at the call: Force when it tests true, Merged otherwise.
        return null_or_error(
            git::delete_branch_inner(s, a.cwd, a.name, a.force ? git::DeleteMode::Force : git::DeleteMode::Merged));
      });
}

framework::Task code_git_branch_diff(framework::IpcInvocation inv, args::CodeGitBranchDiff args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // diff_record_json builds the tree; this lambda only turns it into text, so the same UTF-8
        // replacement applies as in the other answers.
        return encoded(git::branch_diff_inner(s, a.cwd),
                       [](const git::GitBranchDiff& d) { return dump(git::diff_record_json(d)); });
      });
}

framework::Task code_git_branch_file_diff(framework::IpcInvocation inv, args::CodeGitBranchFileDiff args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Unlike the whole-branch diff, this returns plain diff text for one file. old_path and
        // untracked are passed along for branch_file_diff_inner to interpret.
        return encoded(git::branch_file_diff_inner(s, a.cwd, a.target, a.path, a.old_path, a.untracked), string_json);
      });
}

framework::Task code_git_stage(framework::IpcInvocation inv, args::CodeGitStage args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return null_or_error(git::stage_inner(s, a.cwd, a.paths));
                                            });
}

framework::Task code_git_unstage(framework::IpcInvocation inv, args::CodeGitUnstage args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return null_or_error(git::unstage_inner(s, a.cwd, a.paths));
                                            });
}

framework::Task code_git_commit(framework::IpcInvocation inv, args::CodeGitCommit args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Two separate choices travel as enums, so they cannot be swapped by accident the way two
        // bools could. Without a trusted argument the commit runs as Untrusted.
        return null_or_error(git::commit_inner(
            s, a.cwd, a.message, a.stage_all ? git::StageAll::Yes : git::StageAll::No, trust_of(a.trusted)));
      });
}

framework::Task code_git_reset(framework::IpcInvocation inv, args::CodeGitReset args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              // Takes no Trust value, unlike the checkout commands
                                              // below; hash and mode are forwarded as they came.
                                              return null_or_error(git::reset_inner(s, a.cwd, a.hash, a.mode));
                                            });
}

framework::Task code_git_checkout_branch(framework::IpcInvocation inv, args::CodeGitCheckoutBranch args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::checkout_branch_inner(s, a.cwd, a.name, trust_of(a.trusted)));
      });
}

framework::Task code_git_checkout_commit(framework::IpcInvocation inv, args::CodeGitCheckoutCommit args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::checkout_commit_inner(s, a.cwd, a.hash, trust_of(a.trusted)));
      });
}

framework::Task code_git_create_tag(framework::IpcInvocation inv, args::CodeGitCreateTag args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::create_tag_inner(s, a.cwd, a.name, a.commit, a.message));
      });
}

framework::Task code_git_delete_tag(framework::IpcInvocation inv, args::CodeGitDeleteTag args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return null_or_error(git::delete_tag_inner(s, a.cwd, a.name));
                                            });
}

framework::Task code_git_push_tag(framework::IpcInvocation inv, args::CodeGitPushTag args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // The remote comes before the tag name, and the call carries a Trust value, which creating
        // and deleting a tag do not.
        return null_or_error(git::push_tag_inner(s, a.cwd, a.remote, a.name, trust_of(a.trusted)));
      });
}

framework::Task code_git_remotes(framework::IpcInvocation inv, args::CodeGitRemotes args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Json(names) with parentheses converts the vector to an array of strings, and no remotes
        // gives []. Braces could instead be taken as a list holding one element, nesting the
        // array.
        return encoded(git::remotes_inner(s, a.cwd),
                       [](const std::vector<std::string>& names) { return dump(Json(names)); });
      });
}

framework::Task code_git_remote_url(framework::IpcInvocation inv, args::CodeGitRemoteUrl args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Three outcomes stay apart: a failure is an error, a missing URL is the literal null, and
        // a present URL is a quoted string.
        return encoded(git::remote_url_inner(s, a.cwd, a.remote), [](const std::optional<std::string>& url) {
          return url ? string_json(*url) : std::string("null");
        });
      });
}

framework::Task code_git_add_remote(framework::IpcInvocation inv, args::CodeGitAddRemote args) {
  return workspace_access::serve_with_state(std::move(inv),
                                            [a = std::move(args)](const workspace_access::ZorivuState& s) {
                                              return null_or_error(git::add_remote_inner(s, a.cwd, a.name, a.url));
                                            });
}

framework::Task code_git_fetch(framework::IpcInvocation inv, args::CodeGitFetch args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::fetch_inner(s, a.cwd, a.remote, trust_of(a.trusted)));
      });
}

framework::Task code_git_pull(framework::IpcInvocation inv, args::CodeGitPull args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Remote and branch are passed in that order, as in push.
        return null_or_error(git::pull_inner(s, a.cwd, a.remote, a.branch, trust_of(a.trusted)));
      });
}

framework::Task code_git_push(framework::IpcInvocation inv, args::CodeGitPush args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // set_upstream and trusted are independent: one selects SetUpstream, the other goes
        // through trust_of, where a missing value means Untrusted.
        return null_or_error(git::push_inner(s, a.cwd, a.remote, a.branch,
                                             a.set_upstream ? git::SetUpstream::Yes : git::SetUpstream::No,
                                             trust_of(a.trusted)));
      });
}

framework::Task code_git_merge(framework::IpcInvocation inv, args::CodeGitMerge args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Merge and rebase read their target from the commit argument, while cherry-pick and
        // revert read theirs from hash.
        return null_or_error(git::merge_inner(s, a.cwd, a.commit, trust_of(a.trusted)));
      });
}

framework::Task code_git_rebase(framework::IpcInvocation inv, args::CodeGitRebase args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::rebase_inner(s, a.cwd, a.commit, trust_of(a.trusted)));
      });
}

framework::Task code_git_cherry_pick(framework::IpcInvocation inv, args::CodeGitCherryPick args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return null_or_error(git::cherry_pick_inner(s, a.cwd, a.hash, trust_of(a.trusted)));
      });
}

framework::Task code_git_revert(framework::IpcInvocation inv, args::CodeGitRevert args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        // Success is only null, with no details of the resulting state; a caller that needs those
        // has to ask through a command such as status or log.
        return null_or_error(git::revert_inner(s, a.cwd, a.hash, trust_of(a.trusted)));
      });
}
}  // namespace ipc
