// Adapters of the content commands: a document in a granted folder read into its editable content,
// and edited blocks, cells or fields written back (stale check, backup, one rename, the event).
//
// The file is opened once (no link followed, non-blocking) and its size, time and bytes all come
// from that descriptor, so the 64 MiB check, the stale check and the read see the same file. A
// write holds the file's write lock from that open to the rename: of several writes made with one
// stamp, the first lands and the others find the stamp stale.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/io_error.h"
#include "documents/document.h"
#include "documents/document_content.h"
#include "documents/edit_result.h"
#include "file_history/file_history.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/app.h"
#include "documents/record_arguments.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

constexpr std::string_view kNoFile = "Es gibt dort keine Datei.";
constexpr std::string_view kStale =
    "Die Datei wurde inzwischen extern geändert. Bitte neu laden und die Änderung noch einmal vornehmen, sonst "
    "landet der Text an der falschen Stelle.";

struct OpenedDocument {
  documents::DocumentKind kind = documents::DocumentKind::docx;
  file_tools::OpenedFile file;
};

// The resolved path opened once: no file there (or not a regular one) and a name of no document
// kind are refused before anything is read.
base::Result<OpenedDocument> open_document(const workspace_access::ResolvedPath& resolved) {
  auto fd = workspace_access::open_confined_io(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0,
                                               workspace_access::MissingFolders::Refuse);
  if (!fd) {
    const int code = fd.error().os_code.value_or(0);
    if (code == ENOENT || code == ENOTDIR) return base::fail(std::string(kNoFile));
    return base::fail(fd.error().text());
  }
  OpenedDocument opened;
  opened.file.fd = std::move(*fd);
  if (::fstat(opened.file.fd.get(), &opened.file.st) != 0) return base::fail(base::IoError::last().text());
  if (!S_ISREG(opened.file.st.st_mode)) return base::fail(std::string(kNoFile));
  ASSIGN_OR_RETURN(opened.kind, documents::document_kind_of(resolved.path));
  return opened;
}

base::Result<std::string> read_document_content_inner(const workspace_access::ScopedRoots& roots,
                                                      std::string_view path) {
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_path_in_root(roots, path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(const OpenedDocument opened, open_document(resolved));
  const auto size = static_cast<std::uint64_t>(opened.file.st.st_size);
  TRY(file_tools::ensure_within_read_limit(size));
  ASSIGN_OR_RETURN(const std::string bytes, file_tools::read_bytes(opened.file, file_tools::kReadLimit));
  ASSIGN_OR_RETURN(documents::DocumentContent content, documents::read_document_content(opened.kind, bytes));
  content.source_modified_ms = fs_records::modified_ms(opened.file.st);
  content.source_size = size;
  return documents::content_json(content);
}

struct WriteRequest {
  std::string path;
  std::vector<documents::ContentBlockEdit> blocks;
  std::vector<documents::ContentCellEdit> cells;
  std::vector<documents::ContentFieldEdit> fields;
  std::optional<std::uint64_t> expected_modified_ms;
  std::optional<std::uint64_t> expected_size;
};

}  // namespace

// The write command's body: every file step of the write, in order; the first failure ends it
// with the file, its history and its folder as they were.
base::Result<std::string> write_document_content_inner(const workspace_access::ScopedRoots& roots,
                                                       const workspace_access::FileWriteLocks& locks,
                                                       const file_history::Store& history,
                                                       const WriteRequest& request) {
  ASSIGN_OR_RETURN(const workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_for_write_in_root(roots, request.path));
  TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(request.path)));
  const workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  ASSIGN_OR_RETURN(const OpenedDocument opened, open_document(resolved));
  const struct stat& st = opened.file.st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (request.expected_modified_ms) {
    const std::optional<std::uint64_t> now = fs_records::modified_ms(st);
    if (now && *now != *request.expected_modified_ms)
      return base::fail(workspace_core::fs_error_string("staleRevision", kStale));
  }
  if (request.expected_size && *request.expected_size != size)
    return base::fail(workspace_core::fs_error_string("staleRevision", kStale));
  TRY(file_tools::ensure_within_read_limit(size));
  ASSIGN_OR_RETURN(const std::string bytes, file_tools::read_bytes(opened.file, file_tools::kReadLimit));
  ASSIGN_OR_RETURN(
      const documents::DocumentEditOutcome outcome,
      documents::apply_document_content(opened.kind, bytes, request.blocks, request.cells, request.fields));
  ASSIGN_OR_RETURN(const struct stat after,
                   file_tools::back_up_and_replace(roots, history, resolved, outcome.bytes, "editDocument"));
  return documents::edit_result_json({fs_records::path_text(resolved.path), workspace_access::leaf_name(resolved.path),
                                      std::string(documents::kind_name(opened.kind)),
                                      static_cast<std::uint64_t>(after.st_size), outcome.changes, outcome.applied});
}

}  // namespace ipc

namespace ipc {
namespace {

// An absent list is an empty one here.
template <class T>
base::Result<std::vector<T>> optional_list(std::string_view command, std::string_view key,
                                           const std::optional<framework::JsonValue>& value,
                                           documents::RecordRead<T> read) {
  auto list = documents::list_if_given(command, key, value, read);
  if (!list) return std::unexpected(list.error());
  return list->value_or(std::vector<T>{});
}

// The edit lists are read from their JSON after the struct, in the order of their keys.
base::Result<ipc::WriteRequest> write_request(std::string_view command, args::ZorivuWriteDocumentContent& args) {
  ipc::WriteRequest request;
  request.path = std::move(args.path);
  ASSIGN_OR_RETURN(request.blocks, optional_list(command, "blocks", args.blocks, &documents::read_content_block_edit));
  ASSIGN_OR_RETURN(request.cells, optional_list(command, "cells", args.cells, &documents::read_content_cell_edit));
  ASSIGN_OR_RETURN(request.fields, optional_list(command, "fields", args.fields, &documents::read_content_field_edit));
  request.expected_modified_ms = args.expected_modified_ms;
  request.expected_size = args.expected_size;
  return request;
}

std::optional<file_tools::PreparedTool> prepare_write(framework::IpcInvocation& inv,
                                                      args::ZorivuWriteDocumentContent args) {
  auto request = write_request(inv.name, args);
  if (!request) {
    inv.resolver.reject(request.error());
    return std::nullopt;
  }
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  const workspace_core::Scope scope = args.scope;
  fs_records::ToolEvent event{scope, "editDocument", true, request->path, std::nullopt};
  auto body = [state = *state, scope, worktree = std::move(args.isolated_worktree), locks = *locks, history,
               request = std::move(*request)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    return ipc::write_document_content_inner(roots, locks, *history, request);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_read_document_content(framework::IpcInvocation inv, args::ZorivuReadDocumentContent args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  framework::PoolBody body = [state = *state, scope = args.scope,
                              path = std::move(args.path)]() -> base::Result<std::string> {
    return ipc::read_document_content_inner(state.scoped(scope), path);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task zorivu_write_document_content(framework::IpcInvocation inv, args::ZorivuWriteDocumentContent args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_write);
}

}  // namespace ipc
