// The assistant's edit command: an existing document in a granted folder changed by one operation
// that the kind and the given change fields choose (find-and-replace, cells, form fields), gated by
// the session's read ledger when a key is given, backed up, replaced in one rename.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/io_error.h"
#include "documents/document.h"
#include "documents/record_arguments.h"
#include "documents/document_content.h"
#include "documents/xlsx_cells.h"
#include "documents/find_replace.h"
#include "documents/edit_result.h"
#include "file_history/file_history.h"
#include "file_history/read_ledger.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/scope.h"

namespace zorivu {
namespace {

using document::DocumentKind;

constexpr std::string_view kMissingFile =
    "Es gibt dort keine Datei. editDocument ändert eine vorhandene Datei — für eine neue createDocument verwenden.";

// A list argument counts as present when given as a list, an empty one too.
struct EditRequest {
  std::string path;
  DocumentKind kind = DocumentKind::docx;
  std::optional<std::string> sheet;
  std::optional<std::vector<document_edit::DocumentCellEdit>> cells;
  std::optional<std::vector<document_edit::DocumentTextEdit>> edits;
  std::optional<std::vector<document_content::DocumentFieldEdit>> fields;
};

// The one operation the kind and the present change fields choose, tested in this order.
base::Result<document_edit::DocumentEditOutcome> run_chosen_edit(const EditRequest& r, std::string_view bytes) {
  const std::string_view name = document::kind_name(r.kind);
  if (r.kind == DocumentKind::xlsx) {
    if (r.edits)
      return base::fail("Für kind: \"xlsx\" ist cells das Änderungsfeld (edits gilt nur für docx, pptx und pdf).");
    if (!r.cells) return base::fail("Für kind: \"xlsx\" ist cells erforderlich.");
    return document_edit::edit_xlsx_cells(bytes, r.sheet, *r.cells);
  }
  if (r.cells)
    return base::fail(fmt::format("Für kind: \"{}\" ist edits das Änderungsfeld (cells gilt nur für xlsx).", name));
  if (r.fields) {
    if (r.kind != DocumentKind::pdf) return base::fail("Formularfelder gibt es nur im PDF.");
    if (r.edits)
      return base::fail("Gib entweder fields (Formular ausfüllen) oder edits (Text ersetzen) an, nicht beides.");
    return document_content::fill_pdf_form(bytes, *r.fields);
  }
  if (!r.edits) return base::fail(fmt::format("Für kind: \"{}\" ist edits erforderlich.", name));
  return document_content::edit_document_blocks(r.kind, bytes, *r.edits);
}

// The resolved target as a regular file opened without following a link, after the folder and
// missing-file refusals and the name check.
base::Result<OpenedFile> open_target(const ResolvedPath& resolved, DocumentKind kind) {
  struct stat st {};
  const bool seen = ::stat(resolved.path.c_str(), &st) == 0;
  if (seen && S_ISDIR(st.st_mode)) return base::fail(std::string(kFolderNotFile));
  if (!seen || !S_ISREG(st.st_mode)) return base::fail(std::string(kMissingFile));
  TRY(check_document_extension(resolved.path, kind));
  auto fd = open_confined_io(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, MissingFolders::Refuse);
  if (!fd) return base::fail(fd.error().text());
  OpenedFile file;
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.st) != 0) return base::fail(base::IoError::last().text());
  // Swapped for something else since the look above.
  if (!S_ISREG(file.st.st_mode)) return base::fail(std::string(kMissingFile));
  return file;
}

}  // namespace

// Every file step of the edit, in order; the first failure ends it with the file and its history
// as they were. From the first look at the file to its replacement the call holds the file's write
// lock, so an edit always starts from what the one before it wrote.
base::Result<std::string> edit_document_inner(const ScopedRoots& roots, const FileWriteLocks& locks,
                                              const file_history::Store& history, const EditRequest& request,
                                              const std::optional<read_ledger::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(const ResolvedPath resolved, resolve_for_write_in_root(roots, request.path));
  TRY(reject_symlink_leaf(std::filesystem::path(request.path)));
  const internal::FileLock lock = locks.acquire(resolved.path);
  ASSIGN_OR_RETURN(const OpenedFile file, open_target(resolved, request.kind));
  if (ledger)
    TRY(ledger->check(resolved.path, read_ledger::FileMeta::from_stat(file.st), read_ledger::AcceptSeen::Yes));
  TRY(ensure_within_read_limit(static_cast<std::uint64_t>(file.st.st_size)));
  ASSIGN_OR_RETURN(const std::string bytes, read_bytes(file, kReadLimit));
  ASSIGN_OR_RETURN(const document_edit::DocumentEditOutcome outcome, run_chosen_edit(request, bytes));
  ASSIGN_OR_RETURN(const struct stat after,
                   back_up_and_replace(roots, history, resolved, outcome.bytes, "editDocument"));
  if (ledger) ledger->record_write(resolved.path, read_ledger::FileMeta::from_stat(after), outcome.bytes);
  return edit_result_json({path_text(resolved.path), leaf_name(resolved.path),
                           std::string(document::kind_name(request.kind)), static_cast<std::uint64_t>(after.st_size),
                           outcome.changes, outcome.applied});
}

}  // namespace zorivu

namespace ipc {
namespace {

using zorivu::take;

using document::list_if_given;

std::optional<zorivu::PreparedTool> prepare_edit(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto* state = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  zorivu::Scope scope{};
  zorivu::EditRequest request;
  std::optional<std::string> key;
  std::optional<std::string> worktree;
  if (!take(inv, zorivu::read_scope_argument(args), scope) || !take(inv, args.string("path"), request.path) ||
      !take(inv, args.with<document::DocumentKind>("kind", &document::read_document_kind), request.kind) ||
      !take(inv, args.opt_string("sheet"), request.sheet) ||
      !take(inv, list_if_given(args, "cells", &document_edit::read_document_cell_edit), request.cells) ||
      !take(inv, list_if_given(args, "edits", &document_edit::read_document_text_edit), request.edits) ||
      !take(inv, list_if_given(args, "fields", &document_content::read_document_field_edit), request.fields))
    return std::nullopt;
  const auto* ledger_state = framework::managed_state<read_ledger::ReadLedger>(inv, "ledger");
  if (!ledger_state || !take(inv, args.opt_string("ledgerKey"), key) ||
      !take(inv, args.opt_string("isolatedWorktree"), worktree))
    return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const auto* locks = framework::managed_state<zorivu::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  // An empty key is no key: the write is neither gated nor recorded.
  std::optional<read_ledger::LedgerScope> ledger;
  if (key && !key->empty()) ledger = read_ledger::LedgerScope{*key, *ledger_state};
  zorivu::ToolEvent event{scope, "editDocument", true, request.path, std::nullopt};
  auto body = [state = *state, scope, worktree = std::move(worktree), locks = *locks, history,
               ledger = std::move(ledger), request = std::move(request)]() -> base::Result<std::string> {
    zorivu::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    return zorivu::edit_document_inner(roots, locks, *history, request, ledger);
  };
  return zorivu::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_edit_document(framework::IpcInvocation inv) {
  return zorivu::run_tool(std::move(inv), prepare_edit);
}

}  // namespace ipc
