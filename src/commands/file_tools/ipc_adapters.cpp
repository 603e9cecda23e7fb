// Adapters of the file tools: the arguments came read (a failure answered the framework's
// argument error, ran no body and emitted no event); the body runs in the tool frame.
#include <nlohmann/json.hpp>

#include "file_history/file_history.h"
#include "file_tools/arrange.h"
#include "file_tools/content_search.h"
#include "file_tools/edit_file.h"
#include "file_tools/file_info.h"
#include "file_tools/find_files.h"
#include "file_tools/image_read.h"
#include "file_tools/images.h"
#include "file_tools/read_file.h"
#include "file_tools/tool_frame.h"
#include "file_tools/write_file.h"
#include "framework/typed_args.h"
#include "framework/managed_state.h"
#include "ipc/file_tools.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace ipc {
namespace {

using file_tools::PreparedTool;
using fs_records::ToolEvent;

// What every file tool works in and on.
struct Common {
  // A copy of the managed state, so a body that captures Common can ask for its roots later
  // without going back to the app.
  workspace_access::ZorivuState state;
  workspace_core::Scope scope;
  std::string path;
};

// nullopt once the call was answered for the missing state.
template <class Args>
std::optional<Common> common_of(framework::IpcInvocation& inv, Args& args) {
  // Moves only the path out of args. Afterwards callers must take the path from Common, while the
  // other members of args are still intact for them to use.
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  return Common{*state, args.scope, std::move(args.path)};
}

// An empty `ledgerKey` is no key.
std::optional<std::string> ledger_key(std::optional<std::string> key) {
  // Turning "" into nullopt here lets the later code test a single condition: without a key there
  // is neither a ledger scope nor a tool output root.
  if (key && key->empty()) key.reset();
  return key;
}

// The ledger scope of a key; false once the call was answered for the missing ledger.
bool ledger_scope(framework::IpcInvocation& inv, const std::optional<std::string>& key,
                  std::optional<file_history::LedgerScope>& out) {
  // No key is a success that leaves `out` empty, and the ledger is not even looked up. A call
  // without a key thus works where no ledger is managed; with a key the missing ledger ends the
  // call.
  if (!key) return true;
  auto* ledger = framework::managed_state<file_history::ReadLedger>(inv, "ledger");
  if (!ledger) return false;
  out = file_history::LedgerScope{*key, *ledger};
  return true;
}

// For tools with a single path, so the event's target stays empty. The tool label is passed as a
// view: give it a literal or a constant that outlives the event.
ToolEvent event_of(const Common& c, std::string_view tool, bool mutating) {
  return ToolEvent{c.scope, tool, mutating, c.path, std::nullopt};
}

// The event is labelled "getFileInfo", which differs from the command's name; whoever matches
// events has to use the label.
std::optional<PreparedTool> prepare_stat(framework::IpcInvocation& inv, args::ZorivuStat args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  ToolEvent event = event_of(*common, "getFileInfo", false);
  auto body = [c = *common]() -> base::Result<std::string> {
    // True for a path of slashes only and also for an empty one, where nothing is found either.
    // "", "/" and "//" are answered with a fixed entry for the root, since the virtual root is not
    // resolved to one folder on disk.
    if (c.path.find_first_not_of('/') == std::string::npos)
      return fs_records::file_info_json({"/", "/", true, 0, std::nullopt});
    // Reached only for a path with at least one character other than a slash.
    ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path(c.state.scoped(c.scope), c.path,
                                                                   workspace_access::Reach::Extended));
    ASSIGN_OR_RETURN(auto info, fs_records::file_info(resolved));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_read(framework::IpcInvocation& inv, args::ZorivuReadFile args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  // Copies the path, because the event and the captured Common need it as well. A missing `whole`
  // means false.
  file_tools::ReadRequest request{common->path, args.offset, args.limit, args.whole.value_or(false)};
  std::optional<std::string> key = ledger_key(std::move(args.ledger_key));
  std::optional<file_history::LedgerScope> ledger;
  // Must come before the body is built: the lookup may answer the call, which is only possible
  // while the invocation is still here.
  if (!ledger_scope(inv, key, ledger)) return std::nullopt;
  ToolEvent event = event_of(*common, "readFile", false);
  framework::App* app = inv.app;
  // The key travels beside the ledger scope, since the body needs it once more to find the tool
  // output root.
  auto body = [c = *common, request = std::move(request), ledger = std::move(ledger), key = std::move(key),
               app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    // Widens only this local set of roots, for this one call, by the output root that belongs to
    // the scope and the key. Without a key the call sees the roots of its scope alone.
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, c.scope, key));
    return file_tools::read_file_inner(roots, request, ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// What every writing tool takes beside its own arguments; nullopt once the call was answered.
struct Writing {
  // The locks are copied into the body, while the history is a pointer to managed state and must
  // outlive the body.
  workspace_access::FileWriteLocks locks;
  const file_history::Store* history;
  std::optional<file_history::LedgerScope> ledger;
};
// Looks up the ledger, the locks and the history in this order; the first one missing answers the
// call, and the rest are not asked for, so there is one answer at most.
std::optional<Writing> writing_of(framework::IpcInvocation& inv, const std::optional<std::string>& key) {
  std::optional<file_history::LedgerScope> ledger;
  if (!ledger_scope(inv, key, ledger)) return std::nullopt;
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  return Writing{*locks, history, std::move(ledger)};
}

// Only gathers and moves. The file is touched later, when the frame runs the body, so no write can
// happen if any of the states is missing.
std::optional<PreparedTool> prepare_write(framework::IpcInvocation& inv, args::ZorivuWriteFile args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  auto w = writing_of(inv, ledger_key(std::move(args.ledger_key)));
  if (!w) return std::nullopt;
  ToolEvent event = event_of(*common, "writeFile", true);
  auto body = [c = *common, w = std::move(*w), content = std::move(args.content),
               worktree = std::move(args.isolated_worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    // Must be set before the write, because write_file_inner works with the roots as it receives
    // them.
    roots.with_isolated_worktree(worktree);
    return file_tools::write_file_inner(roots, w.locks, *w.history, c.path, content, w.ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// Follows the same steps as prepare_write. The old and the new text are moved into the body as
// they came, and whether the old text occurs in the file is left to edit_file_inner.
std::optional<PreparedTool> prepare_edit(framework::IpcInvocation& inv, args::ZorivuEditFile args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  auto w = writing_of(inv, ledger_key(std::move(args.ledger_key)));
  if (!w) return std::nullopt;
  ToolEvent event = event_of(*common, "editFile", true);
  auto body = [c = *common, w = std::move(*w), old_str = std::move(args.old_str), new_str = std::move(args.new_str),
               worktree = std::move(args.isolated_worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return file_tools::edit_file_inner(roots, w.locks, *w.history, c.path, old_str, new_str, w.ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_edit_batch(framework::IpcInvocation& inv, args::ZorivuEditFileBatch args) {
  // Read from their text as it came, so that a member given twice is refused.
  auto edits = file_tools::decode_edits(args.edits);
  // Decoded ahead of the state lookups, so malformed edits answer an argument error that names
  // "edits". As no prepared tool comes back, no event is emitted.
  if (!edits) {
    inv.resolver.reject(framework::invalid_args(inv.name, "edits", edits.error()));
    return std::nullopt;
  }
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  auto w = writing_of(inv, ledger_key(std::move(args.ledger_key)));
  if (!w) return std::nullopt;
  // The same label as for a single edit: a batch is one event for one path, however many edits it
  // holds.
  ToolEvent event = event_of(*common, "editFile", true);
  // All edits go to the inner function in one call with the same locks, history and ledger, not as
  // a row of single edits.
  auto body = [c = *common, w = std::move(*w), edits = std::move(*edits),
               worktree = std::move(args.isolated_worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return file_tools::edit_file_batch_inner(roots, w.locks, *w.history, c.path, edits, w.ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// The finding tools read "*" as their event path when no path was given.
ToolEvent find_event(workspace_core::Scope scope, std::string_view tool, const std::optional<std::string>& path) {
  return ToolEvent{scope, tool, false, path.value_or("*"), std::nullopt};
}

// Shared by globbing and grepping, so both walks end at the same bounds; the second one is a time
// limit of 20 seconds.
constexpr file_tools::WalkLimits kFindLimits{100'000, std::chrono::seconds(20)};

std::optional<PreparedTool> prepare_glob(framework::IpcInvocation& inv, args::ZorivuGlobFiles args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const workspace_core::Scope scope = args.scope;
  // Copies the path into the event before the body's capture moves it away.
  ToolEvent event = find_event(scope, "globFiles", args.path);
  framework::App* app = inv.app;
  // The defaults are settled in the capture: ignored files are left out unless asked for, and an
  // empty key becomes none.
  auto body = [state = *state, scope, pattern = std::move(args.pattern), path = std::move(args.path),
               ignored = args.include_ignored.value_or(false), key = ledger_key(std::move(args.ledger_key)),
               app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, scope, key));
    // The bool is turned into the enum only here, at the call. A missing flag and an explicit
    // false both give IncludeIgnored::No.
    ASSIGN_OR_RETURN(auto result,
                     file_tools::glob_inner(roots, pattern, path,
                                            ignored ? file_tools::IncludeIgnored::Yes : file_tools::IncludeIgnored::No,
                                            kFindLimits));
    return file_tools::glob_result_json(result);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_grep(framework::IpcInvocation& inv, args::ZorivuGrep args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  // The options are passed on as they came, an absent one included, so their defaults are settled
  // behind grep_inner. The glob tool differs in that it settles include_ignored itself.
  file_tools::GrepRequest r;
  r.query = std::move(args.query);
  r.path = std::move(args.path);
  r.regex = args.regex;
  r.glob = std::move(args.glob);
  r.max_results = args.max_results;
  r.context_lines = args.context_lines;
  r.fixed_strings = args.fixed_strings;
  r.case_sensitive = args.case_sensitive;
  r.multiline = args.multiline;
  r.output_mode = std::move(args.output_mode);
  r.file_type = std::move(args.file_type);
  r.include_ignored = args.include_ignored;
  const workspace_core::Scope scope = args.scope;
  // Reads r.path, so it has to stand before the capture that moves r into the body. The label is
  // "searchFiles", not the command's name.
  ToolEvent event = find_event(scope, "searchFiles", r.path);
  framework::App* app = inv.app;
  auto body = [state = *state, scope, r = std::move(r), key = ledger_key(std::move(args.ledger_key)),
               app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    // As for reading and globbing, a key opens the output root of its own scope, so a search can
    // also cover stored tool output.
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, scope, key));
    return file_tools::grep_inner(roots, r, kFindLimits);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// copy and move: both paths, the second as the event's target.
template <class Args>
std::optional<PreparedTool> prepare_two_paths(framework::IpcInvocation& inv, Args args, std::string_view tool,
                                              decltype(&file_tools::copy_inner) inner) {
  // Neither the write locks nor the ledger is looked up for these two tools, so they work without
  // them. `inner` has the type of a pointer to copy_inner, so move_inner must keep the very same
  // signature to fit.
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const workspace_core::Scope scope = args.scope;
  // Both paths are copied here, because the capture below moves them out of args.
  ToolEvent event{scope, tool, true, args.from, args.to};
  auto body = [state = *state, history, scope, from = std::move(args.from), to = std::move(args.to),
               worktree = std::move(args.isolated_worktree), inner]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    // The only step in which copying and moving differ. Its file info becomes the answer, and an
    // error returns before any JSON is made.
    ASSIGN_OR_RETURN(auto info, inner(roots, *history, from, to));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_copy(framework::IpcInvocation& inv, args::ZorivuCopy args) {
  return prepare_two_paths(inv, std::move(args), "copyFile", &file_tools::copy_inner);
}

std::optional<PreparedTool> prepare_move(framework::IpcInvocation& inv, args::ZorivuMove args) {
  return prepare_two_paths(inv, std::move(args), "moveFile", &file_tools::move_inner);
}

// delete and create folder: one path and the worktree.
template <class Args, class Inner>
std::optional<PreparedTool> prepare_one_path(framework::IpcInvocation& inv, Args& args, std::string_view tool,
                                             Inner inner) {
  // Takes args by reference and empties its path and worktree, so a caller must not read these two
  // afterwards. `inner` returns the finished JSON text, which lets tools with different results
  // share this function.
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  ToolEvent event = event_of(*common, tool, true);
  // `inner` is copied into the body and runs after the prepare function has returned, so it may
  // capture pointers to managed state but no references to locals.
  auto body = [c = *common, worktree = std::move(args.isolated_worktree), inner]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return inner(roots, c.path);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_delete(framework::IpcInvocation& inv, args::ZorivuDelete args) {
  // Looked up before the access state, so when both are missing the call is answered for the
  // history.
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  return prepare_one_path(
      inv, args, "deleteFile",
      [history](const workspace_access::ScopedRoots& roots, const std::string& path) -> base::Result<std::string> {
        // A deletion has nothing to report, so success is the JSON literal null, while TRY passes
        // a failure on.
        TRY(file_tools::delete_inner(roots, *history, path));
        return std::string("null");
      });
}

std::optional<PreparedTool> prepare_create_dir(framework::IpcInvocation& inv, args::ZorivuCreateDir args) {
  // Needs no history: create_dir_inner takes only the roots and the path. The inner function
  // captures nothing.
  return prepare_one_path(
      inv, args, "createDir",
      [](const workspace_access::ScopedRoots& roots, const std::string& path) -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto info, file_tools::create_dir_inner(roots, path));
        return fs_records::file_info_json(info);
      });
}

std::optional<PreparedTool> prepare_list(framework::IpcInvocation& inv, args::ZorivuListDir args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  // Marked as not mutating, and the body takes its roots without a worktree or a tool output root.
  ToolEvent event = event_of(*common, "listDirectory", false);
  auto body = [c = *common]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto listing, file_tools::list_dir_inner(c.state.scoped(c.scope), c.path));
    return file_tools::dir_listing_json(listing);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// max_edge is handed on unchecked, so its range and the meaning of a missing value are settled in
// read_image_inner.
std::optional<PreparedTool> prepare_read_image(framework::IpcInvocation& inv, args::ZorivuReadImage args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  ToolEvent event = event_of(*common, "readImage", false);
  auto body = [c = *common, max_edge = args.max_edge]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, file_tools::read_image_inner(c.state.scoped(c.scope), c.path, max_edge));
    return file_tools::zorivu_image_json(image);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// Constants with static storage, so a view of them stays valid for as long as an event or a body
// holds it. The order counts: the first is matched by name, the second stands for each other value
// of `operation`.
constexpr std::string_view kImageOperations[] = {"saveGeneratedImage", "saveDiagram"};

std::optional<PreparedTool> prepare_write_image(framework::IpcInvocation& inv, args::ZorivuWriteImageBytes args) {
  auto common = common_of(inv, args);
  if (!common) return std::nullopt;
  // The event's tool label is the operation's value; keep it alive beside the event.
  const std::string_view label = args.operation == kImageOperations[0] ? kImageOperations[0] : kImageOperations[1];
  // Takes the label from the constants and not from args.operation, whose text goes away with
  // args.
  ToolEvent event = event_of(*common, label, true);
  // Looked up one by one and not through writing_of, because this tool takes no ledger key and so
  // has no ledger scope.
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  // The content stays base64 text until write_image_base64 gets it, so broken base64 fails inside
  // the body and not as an argument error. Without `overwrite` the value is false.
  auto body = [c = *common, locks = *locks, history, content = std::move(args.content_base64),
               overwrite = args.overwrite.value_or(false), label,
               worktree = std::move(args.isolated_worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    ASSIGN_OR_RETURN(auto info,
                     file_tools::write_image_base64(roots, locks, *history, c.path, content, overwrite, label));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

// Like the commands below, this one hands its invocation and arguments to run_tool with the
// matching prepare function. A new tool needs both: a prepare function that returns nullopt once
// it has answered, and a command of this form.
framework::Task zorivu_read_image(framework::IpcInvocation inv, args::ZorivuReadImage args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_read_image);
}

framework::Task zorivu_write_image_bytes(framework::IpcInvocation inv, args::ZorivuWriteImageBytes args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_write_image);
}

// Copying and moving end in prepare_two_paths; only the label and the inner function set them
// apart.
framework::Task zorivu_copy(framework::IpcInvocation inv, args::ZorivuCopy args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_copy);
}

framework::Task zorivu_move(framework::IpcInvocation inv, args::ZorivuMove args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_move);
}

// Deleting and creating a folder share prepare_one_path in the same way, but only deleting depends
// on the history.
framework::Task zorivu_delete(framework::IpcInvocation inv, args::ZorivuDelete args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_delete);
}

framework::Task zorivu_create_dir(framework::IpcInvocation inv, args::ZorivuCreateDir args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_create_dir);
}

// Its events carry the label "listDirectory".
framework::Task zorivu_list_dir(framework::IpcInvocation inv, args::ZorivuListDir args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_list);
}

framework::Task zorivu_grep(framework::IpcInvocation inv, args::ZorivuGrep args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_grep);
}

framework::Task zorivu_glob_files(framework::IpcInvocation inv, args::ZorivuGlobFiles args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_glob);
}

framework::Task zorivu_stat(framework::IpcInvocation inv, args::ZorivuStat args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_stat);
}

framework::Task zorivu_read_file(framework::IpcInvocation inv, args::ZorivuReadFile args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_read);
}

framework::Task zorivu_write_file(framework::IpcInvocation inv, args::ZorivuWriteFile args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_write);
}

framework::Task zorivu_edit_file(framework::IpcInvocation inv, args::ZorivuEditFile args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_edit);
}

// Its events cannot be told from those of zorivu_edit_file by their label, as both use "editFile".
framework::Task zorivu_edit_file_batch(framework::IpcInvocation inv, args::ZorivuEditFileBatch args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_edit_batch);
}

}  // namespace ipc
