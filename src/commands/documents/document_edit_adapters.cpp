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
#include "framework/managed_state.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

using documents::DocumentKind;

constexpr std::string_view kMissingFile =
    "Es gibt dort keine Datei. editDocument ändert eine vorhandene Datei — für eine neue createDocument verwenden.";

// A list argument counts as present when given as a list, an empty one too.
struct EditRequest {
  std::string path;
  DocumentKind kind = DocumentKind::docx;
  std::optional<std::string> sheet;
  std::optional<std::vector<documents::DocumentCellEdit>> cells;
  std::optional<std::vector<documents::DocumentTextEdit>> edits;
  std::optional<std::vector<documents::DocumentFieldEdit>> fields;
};

// The one operation the kind and the present change fields choose, tested in this order.
base::Result<documents::DocumentEditOutcome> run_chosen_edit(const EditRequest& r, std::string_view bytes) {
  const std::string_view name = documents::kind_name(r.kind);
  if (r.kind == DocumentKind::xlsx) {
    if (r.edits)
      return base::fail("Für kind: \"xlsx\" ist cells das Änderungsfeld (edits gilt nur für docx, pptx und pdf).");
    if (!r.cells) return base::fail("Für kind: \"xlsx\" ist cells erforderlich.");
    return documents::edit_xlsx_cells(bytes, r.sheet, *r.cells);
  }
  if (r.cells)
    return base::fail(fmt::format("Für kind: \"{}\" ist edits das Änderungsfeld (cells gilt nur für xlsx).", name));
  if (r.fields) {
    if (r.kind != DocumentKind::pdf) return base::fail("Formularfelder gibt es nur im PDF.");
    if (r.edits)
      return base::fail("Gib entweder fields (Formular ausfüllen) oder edits (Text ersetzen) an, nicht beides.");
    return documents::fill_pdf_form(bytes, *r.fields);
  }
  if (!r.edits) return base::fail(fmt::format("Für kind: \"{}\" ist edits erforderlich.", name));
  return documents::edit_document_blocks(r.kind, bytes, *r.edits);
}

// The resolved target as a regular file opened without following a link, after the folder and
// missing-file refusals and the name check.
base::Result<file_tools::OpenedFile> open_target(const workspace_access::ResolvedPath& resolved, DocumentKind kind) {
  struct stat st {};
  const bool seen = ::stat(resolved.path.c_str(), &st) == 0;
  if (seen && S_ISDIR(st.st_mode)) return base::fail(std::string(file_tools::kFolderNotFile));
  if (!seen || !S_ISREG(st.st_mode)) return base::fail(std::string(kMissingFile));
  TRY(documents::check_document_extension(resolved.path, kind));
  auto fd = workspace_access::open_confined_io(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0,
                                               workspace_access::MissingFolders::Refuse);
  if (!fd) return base::fail(fd.error().text());
  file_tools::OpenedFile file;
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
base::Result<std::string> edit_document_inner(const workspace_access::ScopedRoots& roots,
                                              const workspace_access::FileWriteLocks& locks,
                                              const file_history::Store& history, const EditRequest& request,
                                              const std::optional<file_history::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_for_write_in_root(roots, request.path));
  TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(request.path)));
  const workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  ASSIGN_OR_RETURN(const file_tools::OpenedFile file, open_target(resolved, request.kind));
  if (ledger)
    TRY(ledger->check(resolved.path, file_history::FileMeta::from_stat(file.st), file_history::AcceptSeen::Yes));
  TRY(file_tools::ensure_within_read_limit(static_cast<std::uint64_t>(file.st.st_size)));
  ASSIGN_OR_RETURN(const std::string bytes, file_tools::read_bytes(file, file_tools::kReadLimit));
  ASSIGN_OR_RETURN(const documents::DocumentEditOutcome outcome, run_chosen_edit(request, bytes));
  ASSIGN_OR_RETURN(const struct stat after,
                   file_tools::back_up_and_replace(roots, history, resolved, outcome.bytes, "editDocument"));
  if (ledger) ledger->record_write(resolved.path, file_history::FileMeta::from_stat(after), outcome.bytes);
  return documents::edit_result_json({fs_records::path_text(resolved.path), workspace_access::leaf_name(resolved.path),
                                      std::string(documents::kind_name(request.kind)),
                                      static_cast<std::uint64_t>(after.st_size), outcome.changes, outcome.applied});
}

}  // namespace ipc

namespace ipc {
namespace {

using documents::list_if_given;

// The change lists are read from their JSON after the struct, in the order of their keys.
base::Result<ipc::EditRequest> edit_request(std::string_view command, args::ZorivuEditDocument& args) {
  ipc::EditRequest request;
  request.path = std::move(args.path);
  request.kind = *documents::kind_from_name(args.kind);
  request.sheet = std::move(args.sheet);
  ASSIGN_OR_RETURN(request.cells, list_if_given(command, "cells", args.cells, &documents::read_document_cell_edit));
  ASSIGN_OR_RETURN(request.edits, list_if_given(command, "edits", args.edits, &documents::read_document_text_edit));
  ASSIGN_OR_RETURN(request.fields, list_if_given(command, "fields", args.fields, &documents::read_document_field_edit));
  return request;
}

std::optional<file_tools::PreparedTool> prepare_edit(framework::IpcInvocation& inv, args::ZorivuEditDocument args) {
  auto request = edit_request(inv.name, args);
  if (!request) {
    inv.resolver.reject(request.error());
    return std::nullopt;
  }
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const auto* ledger_state = framework::managed_state<file_history::ReadLedger>(inv, "ledger");
  if (!ledger_state) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  // An empty key is no key: the write is neither gated nor recorded.
  std::optional<file_history::LedgerScope> ledger;
  if (args.ledger_key && !args.ledger_key->empty()) ledger = file_history::LedgerScope{*args.ledger_key, *ledger_state};
  const workspace_core::Scope scope = args.scope;
  fs_records::ToolEvent event{scope, "editDocument", true, request->path, std::nullopt};
  auto body = [state = *state, scope, worktree = std::move(args.isolated_worktree), locks = *locks, history,
               ledger = std::move(ledger), request = std::move(*request)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    return ipc::edit_document_inner(roots, locks, *history, request, ledger);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_edit_document(framework::IpcInvocation inv, args::ZorivuEditDocument args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_edit);
}

}  // namespace ipc
