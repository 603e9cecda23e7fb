// Adapters of the code_git_checkpoint_ commands: the engine's answer is passed on unchanged,
// serialised as JSON.
#include <optional>

#include <nlohmann/json.hpp>

#include "checkpoints/git_checkpoint.h"
#include "framework/app.h"
#include "git/diff_record.h"
#include "ipc/checkpoints.h"
#include "workspace_access/state_commands.h"

namespace ipc {
namespace {

using Json = nlohmann::ordered_json;

// Paths and git output may hold stray bytes; replacing keeps them from failing the answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An absent text becomes JSON null, so the key stays in the record and the reader can tell it from
// an empty string.
Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Three outcomes are kept apart: an error is passed on as a failure, a success without a value is
// answered with `null`, and a value goes through `encode` and then `dump`. The encoder runs only
// when there is a value.
template <class T, class Encode>
base::Result<std::string> encoded(base::Result<std::optional<T>> r, Encode encode) {
  if (!r) return base::fail(r.error());
  if (!*r) return std::string("null");
  return dump(encode(**r));
}

// Keys appear in the order they are assigned, because `Json` is the insertion-ordered type;
// reordering these lines changes the output text.
Json info_json(const checkpoints::CheckpointInfo& i) {
  Json j;
  j["commit"] = i.commit;
  j["created"] = i.created;
  return j;
}

Json turn_diff_json(const checkpoints::TurnDiff& d) {
  Json j;
  j["root"] = d.root;
  j["files"] = d.files;
  j["additions"] = d.additions;
  j["deletions"] = d.deletions;
  // The nested diff has its own encoder, so its layout is decided there and not here.
  j["diff"] = git::diff_record_json(d.diff);
  return j;
}

Json rewind_json(const std::vector<checkpoints::CheckpointRewindFile>& files) {
  // Starting from an explicit array makes an empty list come out as `[]`; a default-constructed
  // value would be written as `null`.
  Json a = Json::array();
  for (const auto& f : files) {
    Json j;
    j["path"] = f.path;
    j["name"] = f.name;
    j["action"] = f.action;
    j["conflict"] = nullable(f.conflict);
    j["restored"] = f.restored;
    j["error"] = nullable(f.error);
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace

framework::Task code_git_checkpoint_create(framework::IpcInvocation inv, args::CodeGitCheckpointCreate args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return encoded(checkpoints::create_inner(s, a.cwd, a.session, a.turn, a.phase, a.alias), info_json);
      });
}

framework::Task code_git_checkpoint_diff(framework::IpcInvocation inv, args::CodeGitCheckpointDiff args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) {
        return encoded(checkpoints::diff_inner(s, a.cwd, a.sessions, a.turn, a.patches), turn_diff_json);
      });
}

framework::Task code_git_checkpoint_discard(framework::IpcInvocation inv, args::CodeGitCheckpointDiscard args) {
  return workspace_access::serve_with_state(
      std::move(inv), [a = std::move(args)](const workspace_access::ZorivuState& s) -> base::Result<std::string> {
        // `TRY` leaves the callback with the error, so `null` is answered only after the discard
        // succeeded.
        TRY(checkpoints::discard_inner(s, a.cwd, a.session, a.turn));
        return std::string("null");
      });
}

framework::Task code_git_checkpoint_rewind(framework::IpcInvocation inv, args::CodeGitCheckpointRewind args) {
  // The lock state is optional here: when the application has none, the rewind still runs and
  // receives a null pointer. It is copied before `inv` is moved away on the next statement.
  std::optional<workspace_access::FileWriteLocks> locks;
  if (const auto* held = inv.app->state<workspace_access::FileWriteLocks>()) locks = *held;
  return workspace_access::serve_with_state(
      std::move(inv),
      [a = std::move(args), locks](const workspace_access::ZorivuState& s) -> base::Result<std::string> {
        // The pointer refers to the callback's own captured copy of the locks, so it is valid only
        // for the duration of this call.
        ASSIGN_OR_RETURN(auto files, checkpoints::rewind_inner(s, a.cwd, a.sessions, a.turns, a.dry_run, a.force_paths,
                                                               locks ? &*locks : nullptr));
        return dump(rewind_json(files));
      });
}

}  // namespace ipc
