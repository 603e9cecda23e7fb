// Adapters of the file tools: arguments are decoded by key first (a failure answers the
// framework's argument error, runs no body and emits no event), then the body runs in the tool
// frame.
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
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/file_tools.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace ipc {
namespace {

using file_tools::PreparedTool;
using fs_records::ToolEvent;

// What every file tool reads first; nullopt once the call was answered with the error.
struct Common {
  workspace_access::ZorivuState state;
  workspace_core::Scope scope;
  std::string path;
};

std::optional<Common> read_common(framework::IpcInvocation& inv, const framework::ArgReader& args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) {
    inv.resolver.reject(scope.error());
    return std::nullopt;
  }
  auto path = args.string("path");
  if (!path) {
    inv.resolver.reject(path.error());
    return std::nullopt;
  }
  return Common{*state, *scope, std::move(*path)};
}

// The ledger scope of a non-empty `ledgerKey`; false once the call was answered with the error.
bool read_ledger_scope(framework::IpcInvocation& inv, const framework::ArgReader& args,
                       std::optional<file_history::LedgerScope>& out, std::optional<std::string>& key) {
  auto read = args.opt_string("ledgerKey");
  if (!read) {
    inv.resolver.reject(read.error());
    return false;
  }
  key = std::move(*read);
  if (key && key->empty()) key.reset();
  if (!key) return true;
  auto* ledger = framework::managed_state<file_history::ReadLedger>(inv, "ledger");
  if (!ledger) return false;
  out = file_history::LedgerScope{*key, *ledger};
  return true;
}

using file_tools::take;

ToolEvent event_of(const Common& c, std::string_view tool, bool mutating) {
  return ToolEvent{c.scope, tool, mutating, c.path, std::nullopt};
}

std::optional<PreparedTool> prepare_stat(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  ToolEvent event = event_of(*common, "getFileInfo", false);
  auto body = [c = *common]() -> base::Result<std::string> {
    if (c.path.find_first_not_of('/') == std::string::npos)
      return fs_records::file_info_json({"/", "/", true, 0, std::nullopt});
    ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path(c.state.scoped(c.scope), c.path,
                                                                   workspace_access::Reach::Extended));
    ASSIGN_OR_RETURN(auto info, fs_records::file_info(resolved));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_read(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  file_tools::ReadRequest request{common->path, {}, {}, false};
  std::optional<bool> whole;
  if (!take(inv, args.opt_u64("offset"), request.offset) || !take(inv, args.opt_u64("limit"), request.limit) ||
      !take(inv, args.opt_bool("whole"), whole))
    return std::nullopt;
  request.whole = whole.value_or(false);
  std::optional<file_history::LedgerScope> ledger;
  std::optional<std::string> key;
  if (!read_ledger_scope(inv, args, ledger, key)) return std::nullopt;
  ToolEvent event = event_of(*common, "readFile", false);
  framework::App* app = inv.app;
  auto body = [c = *common, request = std::move(request), ledger = std::move(ledger), key = std::move(key),
               app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, c.scope, key));
    return file_tools::read_file_inner(roots, request, ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_write(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  std::string content;
  if (!take(inv, args.string("content"), content)) return std::nullopt;
  std::optional<file_history::LedgerScope> ledger;
  std::optional<std::string> key;
  if (!read_ledger_scope(inv, args, ledger, key)) return std::nullopt;
  std::optional<std::string> worktree;
  if (!take(inv, args.opt_string("isolatedWorktree"), worktree)) return std::nullopt;
  ToolEvent event = event_of(*common, "writeFile", true);
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto body = [c = *common, locks = *locks, history, content = std::move(content), ledger = std::move(ledger),
               worktree = std::move(worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return file_tools::write_file_inner(roots, locks, *history, c.path, content, ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_edit(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  std::string old_str, new_str;
  if (!take(inv, args.string("oldStr"), old_str) || !take(inv, args.string("newStr"), new_str)) return std::nullopt;
  std::optional<file_history::LedgerScope> ledger;
  std::optional<std::string> key;
  if (!read_ledger_scope(inv, args, ledger, key)) return std::nullopt;
  std::optional<std::string> worktree;
  if (!take(inv, args.opt_string("isolatedWorktree"), worktree)) return std::nullopt;
  ToolEvent event = event_of(*common, "editFile", true);
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto body = [c = *common, locks = *locks, history, old_str = std::move(old_str), new_str = std::move(new_str),
               ledger = std::move(ledger), worktree = std::move(worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return file_tools::edit_file_inner(roots, locks, *history, c.path, old_str, new_str, ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_edit_batch(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  auto raw = args.raw("edits", false);
  if (!raw) {
    inv.resolver.reject(raw.error());
    return std::nullopt;
  }
  auto edits = file_tools::decode_edits(**raw);
  if (!edits) {
    inv.resolver.reject(args.wrap("edits", edits.error()));
    return std::nullopt;
  }
  std::optional<file_history::LedgerScope> ledger;
  std::optional<std::string> key;
  if (!read_ledger_scope(inv, args, ledger, key)) return std::nullopt;
  std::optional<std::string> worktree;
  if (!take(inv, args.opt_string("isolatedWorktree"), worktree)) return std::nullopt;
  ToolEvent event = event_of(*common, "editFile", true);
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto body = [c = *common, locks = *locks, history, edits = std::move(*edits), ledger = std::move(ledger),
               worktree = std::move(worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return file_tools::edit_file_batch_inner(roots, locks, *history, c.path, edits, ledger);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// scope first, then the command's own keys; nullopt once the call was answered.
std::optional<workspace_access::ZorivuState> read_state_and_scope(framework::IpcInvocation& inv,
                                                                  const framework::ArgReader& args,
                                                                  workspace_core::Scope& scope) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  if (!take(inv, workspace_core::read_scope_argument(args), scope)) return std::nullopt;
  return *state;
}

// The finding tools read "*" as their event path when no path was given.
ToolEvent find_event(workspace_core::Scope scope, std::string_view tool, const std::optional<std::string>& path) {
  return ToolEvent{scope, tool, false, path.value_or("*"), std::nullopt};
}

constexpr file_tools::WalkLimits kFindLimits{100'000, std::chrono::seconds(20)};

std::optional<PreparedTool> prepare_glob(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  workspace_core::Scope scope{};
  auto state = read_state_and_scope(inv, args, scope);
  if (!state) return std::nullopt;
  std::string pattern;
  std::optional<std::string> path;
  std::optional<bool> include_ignored;
  if (!take(inv, args.string("pattern"), pattern) || !take(inv, args.opt_string("path"), path) ||
      !take(inv, args.opt_bool("includeIgnored"), include_ignored))
    return std::nullopt;
  std::optional<std::string> key;
  if (!take(inv, args.opt_string("ledgerKey"), key)) return std::nullopt;
  if (key && key->empty()) key.reset();
  ToolEvent event = find_event(scope, "globFiles", path);
  framework::App* app = inv.app;
  auto body = [state = *state, scope, pattern = std::move(pattern), path = std::move(path),
               ignored = include_ignored.value_or(false), key = std::move(key), app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, scope, key));
    ASSIGN_OR_RETURN(auto result,
                     file_tools::glob_inner(roots, pattern, path,
                                            ignored ? file_tools::IncludeIgnored::Yes : file_tools::IncludeIgnored::No,
                                            kFindLimits));
    return file_tools::glob_result_json(result);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_grep(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  workspace_core::Scope scope{};
  auto state = read_state_and_scope(inv, args, scope);
  if (!state) return std::nullopt;
  file_tools::GrepRequest r;
  std::optional<std::string> key;
  if (!take(inv, args.string("query"), r.query) || !take(inv, args.opt_string("path"), r.path) ||
      !take(inv, args.opt_bool("regex"), r.regex) || !take(inv, args.opt_string("glob"), r.glob) ||
      !take(inv, args.opt_u64("maxResults"), r.max_results) ||
      !take(inv, args.opt_u64("contextLines"), r.context_lines) ||
      !take(inv, args.opt_bool("fixedStrings"), r.fixed_strings) ||
      !take(inv, args.opt_bool("caseSensitive"), r.case_sensitive) ||
      !take(inv, args.opt_bool("multiline"), r.multiline) || !take(inv, args.opt_string("outputMode"), r.output_mode) ||
      !take(inv, args.opt_string("fileType"), r.file_type) ||
      !take(inv, args.opt_bool("includeIgnored"), r.include_ignored) || !take(inv, args.opt_string("ledgerKey"), key))
    return std::nullopt;
  if (key && key->empty()) key.reset();
  ToolEvent event = find_event(scope, "searchFiles", r.path);
  framework::App* app = inv.app;
  auto body = [state = *state, scope, r = std::move(r), key = std::move(key), app]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    if (key && app) roots.with_tool_output_root(workspace_access::tool_output_root(*app, scope, key));
    return file_tools::grep_inner(roots, r, kFindLimits);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// copy and move: both paths, the second as the event's target.
std::optional<PreparedTool> prepare_two_paths(framework::IpcInvocation& inv, std::string_view tool,
                                              decltype(&file_tools::copy_inner) inner) {
  const framework::ArgReader args(inv);
  workspace_core::Scope scope{};
  auto state = read_state_and_scope(inv, args, scope);
  if (!state) return std::nullopt;
  std::string from, to;
  std::optional<std::string> worktree;
  if (!take(inv, args.string("from"), from) || !take(inv, args.string("to"), to) ||
      !take(inv, args.opt_string("isolatedWorktree"), worktree))
    return std::nullopt;
  ToolEvent event{scope, tool, true, from, to};
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto body = [state = *state, history, scope, from = std::move(from), to = std::move(to),
               worktree = std::move(worktree), inner]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    ASSIGN_OR_RETURN(auto info, inner(roots, *history, from, to));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

// delete and create folder: one path and the worktree.
template <class Inner>
std::optional<PreparedTool> prepare_one_path(framework::IpcInvocation& inv, std::string_view tool, Inner inner) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  std::optional<std::string> worktree;
  if (!take(inv, args.opt_string("isolatedWorktree"), worktree)) return std::nullopt;
  ToolEvent event = event_of(*common, tool, true);
  auto body = [c = *common, worktree = std::move(worktree), inner]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    return inner(roots, c.path);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_list(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  ToolEvent event = event_of(*common, "listDirectory", false);
  auto body = [c = *common]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto listing, file_tools::list_dir_inner(c.state.scoped(c.scope), c.path));
    return file_tools::dir_listing_json(listing);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

std::optional<PreparedTool> prepare_read_image(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  std::optional<std::uint32_t> max_edge;
  if (!take(inv, args.opt_u32("maxEdge"), max_edge)) return std::nullopt;
  ToolEvent event = event_of(*common, "readImage", false);
  auto body = [c = *common, max_edge]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, file_tools::read_image_inner(c.state.scoped(c.scope), c.path, max_edge));
    return file_tools::zorivu_image_json(image);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

constexpr std::string_view kImageOperations[] = {"saveGeneratedImage", "saveDiagram"};

std::optional<PreparedTool> prepare_write_image(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto common = read_common(inv, args);
  if (!common) return std::nullopt;
  std::string content;
  std::optional<bool> overwrite;
  std::string operation;
  std::optional<std::string> worktree;
  if (!take(inv, args.string("contentBase64"), content) || !take(inv, args.opt_bool("overwrite"), overwrite) ||
      !take(inv, args.variant("operation", kImageOperations), operation) ||
      !take(inv, args.opt_string("isolatedWorktree"), worktree))
    return std::nullopt;
  // The event's tool label is the operation's value; keep it alive beside the event.
  const std::string_view label = operation == kImageOperations[0] ? kImageOperations[0] : kImageOperations[1];
  ToolEvent event = event_of(*common, label, true);
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  auto body = [c = *common, locks = *locks, history, content = std::move(content),
               overwrite = overwrite.value_or(false), label,
               worktree = std::move(worktree)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = c.state.scoped(c.scope);
    roots.with_isolated_worktree(worktree);
    ASSIGN_OR_RETURN(auto info,
                     file_tools::write_image_base64(roots, locks, *history, c.path, content, overwrite, label));
    return fs_records::file_info_json(info);
  };
  return PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_read_image(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_read_image);
}

framework::Task zorivu_write_image_bytes(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_write_image);
}

framework::Task zorivu_copy(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), [](framework::IpcInvocation& i) {
    return prepare_two_paths(i, "copyFile", &file_tools::copy_inner);
  });
}

framework::Task zorivu_move(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), [](framework::IpcInvocation& i) {
    return prepare_two_paths(i, "moveFile", &file_tools::move_inner);
  });
}

framework::Task zorivu_delete(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), [](framework::IpcInvocation& i) -> std::optional<PreparedTool> {
    const auto* history = framework::managed_state<file_history::Store>(i, "history");
    if (!history) return std::nullopt;
    return prepare_one_path(
        i, "deleteFile",
        [history](const workspace_access::ScopedRoots& roots, const std::string& path) -> base::Result<std::string> {
          TRY(file_tools::delete_inner(roots, *history, path));
          return std::string("null");
        });
  });
}

framework::Task zorivu_create_dir(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), [](framework::IpcInvocation& i) {
    return prepare_one_path(
        i, "createDir",
        [](const workspace_access::ScopedRoots& roots, const std::string& path) -> base::Result<std::string> {
          ASSIGN_OR_RETURN(auto info, file_tools::create_dir_inner(roots, path));
          return fs_records::file_info_json(info);
        });
  });
}

framework::Task zorivu_list_dir(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_list);
}

framework::Task zorivu_grep(framework::IpcInvocation inv) { return file_tools::run_tool(std::move(inv), prepare_grep); }

framework::Task zorivu_glob_files(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_glob);
}

framework::Task zorivu_stat(framework::IpcInvocation inv) { return file_tools::run_tool(std::move(inv), prepare_stat); }

framework::Task zorivu_read_file(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_read);
}

framework::Task zorivu_write_file(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_write);
}

framework::Task zorivu_edit_file(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_edit);
}

framework::Task zorivu_edit_file_batch(framework::IpcInvocation inv) {
  return file_tools::run_tool(std::move(inv), prepare_edit_batch);
}

}  // namespace ipc
