// Adapters of the code_git_ commands: the workspace state is looked up first, then the
// arguments in the command list's order; the body runs on the blocking pool.
#include <functional>

#include <nlohmann/json.hpp>

#include "framework/args.h"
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
using Body = workspace_access::StateBody;

base::Result<std::string> null_or_error(base::Status s) {
  if (!s) return base::fail(s.error());
  return std::string("null");
}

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
  Json a = Json::array();
  for (const auto& f : files) a.push_back(file_json(f));
  return a;
}

// Git output is lossy UTF-8 already; replacing keeps a stray byte from failing the answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

std::string commits_json(const std::vector<git::GitCommit>& commits) {
  Json a = Json::array();
  for (const auto& c : commits) {
    Json j;
    j["hash"] = c.hash;
    j["shortHash"] = c.short_hash;
    j["parents"] = c.parents;
    j["subject"] = c.subject;
    j["author"] = c.author;
    j["authorEmail"] = c.author_email;
    j["timestampUnix"] = c.timestamp_unix;
    Json refs = Json::array();
    for (const auto& r : c.refs) refs.push_back(Json{{"name", r.name}, {"kind", r.kind}});
    j["refs"] = std::move(refs);
    a.push_back(std::move(j));
  }
  return dump(a);
}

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

std::string branches_json(const git::GitBranches& b) {
  Json j;
  j["current"] = b.current;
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

template <class T, class Encode>
base::Result<std::string> encoded(base::Result<T> r, Encode encode) {
  if (!r) return base::fail(r.error());
  return encode(*r);
}

base::Result<git::Trust> read_trust(const framework::ArgReader& args) {
  ASSIGN_OR_RETURN(auto trusted, args.opt_bool("trusted"));
  return trusted.value_or(false) ? git::Trust::Trusted : git::Trust::Untrusted;
}

std::string bool_json(bool b) { return b ? "true" : "false"; }
std::string string_json(const std::string& s) { return dump(Json(s)); }

}  // namespace

framework::Task code_git_is_repo(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body(
        [cwd](const workspace_access::ZorivuState& s) { return encoded(git::is_repo_inner(s, cwd), bool_json); });
  });
}

framework::Task code_git_init(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body([cwd](const workspace_access::ZorivuState& s) { return null_or_error(git::init_inner(s, cwd)); });
  });
}

framework::Task code_git_has_hooks(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body(
        [cwd](const workspace_access::ZorivuState& s) { return encoded(git::has_hooks_inner(s, cwd), bool_json); });
  });
}

framework::Task code_git_status(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body(
        [cwd](const workspace_access::ZorivuState& s) { return encoded(git::status_inner(s, cwd), status_json); });
  });
}

framework::Task code_git_diff(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    ASSIGN_OR_RETURN(auto mode, args.opt_string("mode"));
    return Body([cwd, path, mode](const workspace_access::ZorivuState& s) {
      return encoded(git::diff_inner(s, cwd, path, mode), string_json);
    });
  });
}

framework::Task code_git_show_head(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return Body([cwd, path](const workspace_access::ZorivuState& s) {
      return encoded(git::show_head_inner(s, cwd, path), string_json);
    });
  });
}

framework::Task code_git_log_graph(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto limit, args.opt_u32("limit"));
    return Body([cwd, limit](const workspace_access::ZorivuState& s) {
      return encoded(git::log_graph_inner(s, cwd, limit), commits_json);
    });
  });
}

framework::Task code_git_commit_details(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    return Body([cwd, hash](const workspace_access::ZorivuState& s) {
      return encoded(git::commit_details_inner(s, cwd, hash), details_json);
    });
  });
}

framework::Task code_git_commit_diff(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    return Body([cwd, hash, path](const workspace_access::ZorivuState& s) {
      return encoded(git::commit_diff_inner(s, cwd, hash, path), string_json);
    });
  });
}

framework::Task code_git_branches(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body(
        [cwd](const workspace_access::ZorivuState& s) { return encoded(git::branches_inner(s, cwd), branches_json); });
  });
}

framework::Task code_git_create_branch(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto start, args.opt_string("startPoint"));
    return Body([cwd, name, start](const workspace_access::ZorivuState& s) {
      return null_or_error(git::create_branch_inner(s, cwd, name, start));
    });
  });
}

framework::Task code_git_rename_branch(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto new_name, args.string("newName"));
    return Body([cwd, name, new_name](const workspace_access::ZorivuState& s) {
      return null_or_error(git::rename_branch_inner(s, cwd, name, new_name));
    });
  });
}

framework::Task code_git_delete_branch(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto force, args.boolean("force"));
    return Body([cwd, name, force](const workspace_access::ZorivuState& s) {
      return null_or_error(
          git::delete_branch_inner(s, cwd, name, force ? git::DeleteMode::Force : git::DeleteMode::Merged));
    });
  });
}

framework::Task code_git_branch_diff(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body([cwd](const workspace_access::ZorivuState& s) {
      return encoded(git::branch_diff_inner(s, cwd),
                     [](const git::GitBranchDiff& d) { return dump(git::diff_record_json(d)); });
    });
  });
}

framework::Task code_git_branch_file_diff(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto target, args.string("target"));
    ASSIGN_OR_RETURN(auto path, args.string("path"));
    ASSIGN_OR_RETURN(auto untracked, args.boolean("untracked"));
    ASSIGN_OR_RETURN(auto old_path, args.opt_string("oldPath"));
    return Body([cwd, target, path, old_path, untracked](const workspace_access::ZorivuState& s) {
      return encoded(git::branch_file_diff_inner(s, cwd, target, path, old_path, untracked), string_json);
    });
  });
}

framework::Task code_git_stage(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto paths, args.strings("paths"));
    return Body([cwd, paths](const workspace_access::ZorivuState& s) {
      return null_or_error(git::stage_inner(s, cwd, paths));
    });
  });
}

framework::Task code_git_unstage(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto paths, args.strings("paths"));
    return Body([cwd, paths](const workspace_access::ZorivuState& s) {
      return null_or_error(git::unstage_inner(s, cwd, paths));
    });
  });
}

framework::Task code_git_commit(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto message, args.string("message"));
    ASSIGN_OR_RETURN(auto stage_all, args.boolean("stageAll"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, message, stage_all, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(
          git::commit_inner(s, cwd, message, stage_all ? git::StageAll::Yes : git::StageAll::No, trust));
    });
  });
}

framework::Task code_git_reset(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    ASSIGN_OR_RETURN(auto mode, args.string("mode"));
    return Body([cwd, hash, mode](const workspace_access::ZorivuState& s) {
      return null_or_error(git::reset_inner(s, cwd, hash, mode));
    });
  });
}

framework::Task code_git_checkout_branch(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, name, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::checkout_branch_inner(s, cwd, name, trust));
    });
  });
}

framework::Task code_git_checkout_commit(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, hash, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::checkout_commit_inner(s, cwd, hash, trust));
    });
  });
}

framework::Task code_git_create_tag(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto commit, args.opt_string("commit"));
    ASSIGN_OR_RETURN(auto message, args.opt_string("message"));
    return Body([cwd, name, commit, message](const workspace_access::ZorivuState& s) {
      return null_or_error(git::create_tag_inner(s, cwd, name, commit, message));
    });
  });
}

framework::Task code_git_delete_tag(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    return Body([cwd, name](const workspace_access::ZorivuState& s) {
      return null_or_error(git::delete_tag_inner(s, cwd, name));
    });
  });
}

framework::Task code_git_push_tag(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto remote, args.opt_string("remote"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, name, remote, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::push_tag_inner(s, cwd, remote, name, trust));
    });
  });
}

framework::Task code_git_remotes(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    return Body([cwd](const workspace_access::ZorivuState& s) {
      return encoded(git::remotes_inner(s, cwd),
                     [](const std::vector<std::string>& names) { return dump(Json(names)); });
    });
  });
}

framework::Task code_git_remote_url(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto remote, args.opt_string("remote"));
    return Body([cwd, remote](const workspace_access::ZorivuState& s) {
      return encoded(git::remote_url_inner(s, cwd, remote), [](const std::optional<std::string>& url) {
        return url ? string_json(*url) : std::string("null");
      });
    });
  });
}

framework::Task code_git_add_remote(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto name, args.string("name"));
    ASSIGN_OR_RETURN(auto url, args.string("url"));
    return Body([cwd, name, url](const workspace_access::ZorivuState& s) {
      return null_or_error(git::add_remote_inner(s, cwd, name, url));
    });
  });
}

framework::Task code_git_fetch(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto remote, args.opt_string("remote"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, remote, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::fetch_inner(s, cwd, remote, trust));
    });
  });
}

framework::Task code_git_pull(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto remote, args.opt_string("remote"));
    ASSIGN_OR_RETURN(auto branch, args.opt_string("branch"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, remote, branch, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::pull_inner(s, cwd, remote, branch, trust));
    });
  });
}

framework::Task code_git_push(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto upstream, args.boolean("setUpstream"));
    ASSIGN_OR_RETURN(auto remote, args.opt_string("remote"));
    ASSIGN_OR_RETURN(auto branch, args.opt_string("branch"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, upstream, remote, branch, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(
          git::push_inner(s, cwd, remote, branch, upstream ? git::SetUpstream::Yes : git::SetUpstream::No, trust));
    });
  });
}

framework::Task code_git_merge(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto commit, args.string("commit"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, commit, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::merge_inner(s, cwd, commit, trust));
    });
  });
}

framework::Task code_git_rebase(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto commit, args.string("commit"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, commit, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::rebase_inner(s, cwd, commit, trust));
    });
  });
}

framework::Task code_git_cherry_pick(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, hash, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::cherry_pick_inner(s, cwd, hash, trust));
    });
  });
}

framework::Task code_git_revert(framework::IpcInvocation inv) {
  return workspace_access::serve_with_state(std::move(inv), [](const framework::ArgReader& args) -> base::Result<Body> {
    ASSIGN_OR_RETURN(auto cwd, args.string("cwd"));
    ASSIGN_OR_RETURN(auto hash, args.string("hash"));
    ASSIGN_OR_RETURN(auto trust, read_trust(args));
    return Body([cwd, hash, trust](const workspace_access::ZorivuState& s) {
      return null_or_error(git::revert_inner(s, cwd, hash, trust));
    });
  });
}
}  // namespace ipc
