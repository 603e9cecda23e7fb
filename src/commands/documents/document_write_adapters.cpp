// The commands that write a whole document into a granted folder: one built from the document model
// (sheets, blocks or slides, whichever the kind needs) and one the front end sends as Base64. Both
// check the target, back up what is there, and put the new file in place with one rename that never
// replaces a file made meanwhile unless overwrite was asked for.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/base64.h"
#include "documents/document.h"
#include "documents/record_arguments.h"
#include "documents/document_build.h"
#include "documents/document_write.h"
#include "documents/edit_result.h"
#include "file_history/file_history.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/managed_state.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

using documents::DocumentKind;

// Counted in decoded bytes, 64 × 1,048,576. The test against it is a strict greater-than, so a
// document of exactly this size still passes.
constexpr std::uint64_t kDocumentLimit = 67'108'864;

// A content field counts as present when given as a list, an empty one too.
struct CreateRequest {
  std::string path;
  // The default only fills the field until create_request sets the kind from the arguments.
  DocumentKind kind = DocumentKind::docx;
  std::optional<std::vector<documents::DocumentSheet>> sheets;
  std::optional<std::vector<documents::DocumentBlock>> blocks;
  std::optional<std::vector<documents::DocumentSlide>> slides;
  bool overwrite = false;
};

// Carries the document still encoded. The decoded bytes travel beside it as a separate argument,
// so write_document_bytes_inner never reads content_base64.
struct BytesRequest {
  std::string path;
  DocumentKind kind = DocumentKind::docx;
  std::string content_base64;
  bool overwrite = false;
  // Chooses the word that both the tool event and the file write are given; it changes nothing
  // else about how the bytes are written.
  documents::DocumentWriteOperation operation = documents::DocumentWriteOperation::create_document;
};

// The writer the kind chooses, after exactly one content field (or none) was given.
base::Result<std::string> build_requested(const CreateRequest& r) {
  // Filled in this fixed order, whatever order the caller sent the fields in, so the refusal below
  // always lists the names the same way.
  std::vector<std::string_view> present;
  if (r.sheets) present.emplace_back("sheets");
  if (r.blocks) present.emplace_back("blocks");
  if (r.slides) present.emplace_back("slides");
  // Two fields are refused even when one of them fits the kind, and an empty list counts: sheets
  // [] beside blocks for a docx ends here with "sheets und blocks". Letting it through would
  // silently drop content the caller sent.
  if (present.size() >= 2) {
    std::string names(present.front());
    for (std::size_t i = 1; i < present.size(); ++i) names += " und " + std::string(present[i]);
    return base::fail(fmt::format("Gib genau ein Inhaltsfeld an — {} kamen zusammen an.", names));
  }
  // Also the answer for a single field of the wrong sort: a docx given only sheets is told that
  // blocks is required.
  auto needs = [&](std::string_view field) {
    return base::fail(fmt::format("Für kind: \"{}\" ist {} erforderlich.", documents::kind_name(r.kind), field));
  };
  // docx and pdf are built from the same blocks, so for those two the kind alone decides the
  // format. Each case tests its optional before dereferencing it; an empty list passes on to the
  // builder.
  switch (r.kind) {
    case DocumentKind::xlsx:
      if (!r.sheets) return needs("sheets");
      return documents::build_xlsx(*r.sheets);
    case DocumentKind::docx:
      if (!r.blocks) return needs("blocks");
      return documents::build_docx(*r.blocks);
    case DocumentKind::pptx:
      if (!r.slides) return needs("slides");
      return documents::build_pptx(*r.slides);
    case DocumentKind::pdf:
      if (!r.blocks) return needs("blocks");
      return documents::build_pdf(*r.blocks);
  }
  // Reached only by a kind value outside the four cases, and gives the function a result on that
  // path too.
  return base::fail(std::string("unknown kind"));
}

// The size comes from the status the write returned, not from the length of the bytes in memory.
std::string answer(const workspace_access::ResolvedPath& target, DocumentKind kind, const struct stat& after) {
  return documents::document_result_json({fs_records::path_text(target.path), workspace_access::leaf_name(target.path),
                                          std::string(documents::kind_name(kind)),
                                          static_cast<std::uint64_t>(after.st_size)});
}

}  // namespace

// The target is settled before anything is built, and `target` lives until the return, so whatever
// it holds spans the build, the write and the answer. A failing step returns at once, and the ones
// after it do not run.
base::Result<std::string> create_document_inner(const workspace_access::ScopedRoots& roots,
                                                const workspace_access::FileWriteLocks& locks,
                                                const file_history::Store& history, const CreateRequest& request) {
  ASSIGN_OR_RETURN(const documents::LockedDocumentTarget target,
                   documents::lock_document_target(roots, locks, request.path, request.overwrite));
  // Judged on the resolved path rather than the text the caller gave, and ahead of the build, so a
  // wrong extension costs no building work.
  TRY(documents::check_document_extension(target.resolved.path, request.kind));
  ASSIGN_OR_RETURN(const std::string bytes, build_requested(request));
  // overwrite is handed over a second time because the first check is old by now: a file can
  // appear at the target while the document is being built.
  ASSIGN_OR_RETURN(const struct stat after, documents::write_document_file(roots, &history, target.resolved, bytes,
                                                                           request.overwrite, "createDocument"));
  return answer(target.resolved, request.kind, after);
}

// Expects bytes that decode_document has already passed, since neither emptiness nor the size
// limit is tested again here.
base::Result<std::string> write_document_bytes_inner(const workspace_access::ScopedRoots& roots,
                                                     const workspace_access::FileWriteLocks& locks,
                                                     const file_history::Store& history, const BytesRequest& request,
                                                     std::string_view bytes) {
  ASSIGN_OR_RETURN(const documents::LockedDocumentTarget target,
                   documents::lock_document_target(roots, locks, request.path, request.overwrite));
  TRY(documents::check_document_extension(target.resolved.path, request.kind));
  ASSIGN_OR_RETURN(const struct stat after,
                   documents::write_document_file(roots, &history, target.resolved, bytes, request.overwrite,
                                                  documents::operation_word(request.operation)));
  return answer(target.resolved, request.kind, after);
}

// The decoding steps come first: nothing touches the disk for text that is no canonical Base64, or
// for bytes that are too many or none.
base::Result<std::string> decode_document(std::string_view text) {
  auto decoded = base::base64_decode_strict(text);
  if (!decoded) return base::fail(std::string("Die Dokumentdaten sind kein gültiges Base64."));
  // The limit applies to the decoded size, as the text is about a third longer: 67,108,864 bytes
  // arrive as 89,478,488 characters.
  if (decoded->size() > kDocumentLimit)
    return base::fail(fmt::format("Das erzeugte Dokument ist zu groß ({} Bytes); das Limit liegt bei {} Bytes (64 MB).",
                                  decoded->size(), kDocumentLimit));
  // Without this, an overwrite could replace a good document with a file of zero bytes.
  if (decoded->empty()) return base::fail(std::string("Das erzeugte Dokument ist leer."));
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace ipc

namespace ipc {
namespace {

using documents::list_if_given;

// The content lists are read from their JSON after the struct, in the order of their keys.
base::Result<ipc::CreateRequest> create_request(std::string_view command, args::ZorivuCreateDocument& args) {
  ipc::CreateRequest request;
  request.path = std::move(args.path);
  request.kind = *documents::kind_from_name(args.kind);
  // The first list that cannot be read ends the function, so with bad entries in both sheets and
  // slides only the sheets error is reported.
  ASSIGN_OR_RETURN(request.sheets, list_if_given(command, "sheets", args.sheets, &documents::read_document_sheet));
  ASSIGN_OR_RETURN(request.blocks, list_if_given(command, "blocks", args.blocks, &documents::read_document_block));
  ASSIGN_OR_RETURN(request.slides, list_if_given(command, "slides", args.slides, &documents::read_document_slide));
  request.overwrite = args.overwrite.value_or(false);
  return request;
}

std::optional<file_tools::PreparedTool> prepare_create(framework::IpcInvocation& inv, args::ZorivuCreateDocument args) {
  auto request = create_request(inv.name, args);
  if (!request) {
    // The empty optional returned next carries no reason, so the error has to be sent from here.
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
  // Must come before the lambda below, which moves the request away and would leave no path to
  // report.
  fs_records::ToolEvent event{scope, "createDocument", true, request->path, std::nullopt};
  // state and locks are copied into the body, while history is only a pointer, so the managed
  // store has to outlive the body.
  auto body = [state = *state, scope, worktree = std::move(args.isolated_worktree), locks = *locks, history,
               request = std::move(*request)]() -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = state.scoped(scope);
    // Has to happen before the inner call, which resolves the requested path against these roots.
    roots.with_isolated_worktree(worktree);
    return ipc::create_document_inner(roots, locks, *history, request);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

std::optional<file_tools::PreparedTool> prepare_write_bytes(framework::IpcInvocation& inv,
                                                            args::ZorivuWriteDocumentBytes args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  ipc::BytesRequest request;
  request.path = std::move(args.path);
  request.kind = *documents::kind_from_name(args.kind);
  // Any word other than the one for create_document is taken as edit_document.
  request.operation = args.operation == documents::operation_word(documents::DocumentWriteOperation::create_document)
                          ? documents::DocumentWriteOperation::create_document
                          : documents::DocumentWriteOperation::edit_document;
  const auto* history = framework::managed_state<file_history::Store>(inv, "history");
  if (!history) return std::nullopt;
  const auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) return std::nullopt;
  // Moved, not copied, as this text can run to tens of megabytes. Decoding waits for the body, so
  // bad Base64 surfaces as the body's error, not as a refusal here.
  request.content_base64 = std::move(args.content_base64);
  request.overwrite = args.overwrite.value_or(false);
  const workspace_core::Scope scope = args.scope;
  fs_records::ToolEvent event{scope, documents::operation_word(request.operation), true, request.path, std::nullopt};
  // mutable because the body empties its own request's text once it is decoded. That makes it a
  // body to run once: a second run would find no text left to decode.
  auto body = [state = *state, scope, worktree = std::move(args.isolated_worktree), locks = *locks, history,
               request = std::move(request)]() mutable -> base::Result<std::string> {
    ASSIGN_OR_RETURN(const std::string bytes, ipc::decode_document(request.content_base64));
    request.content_base64 = {};
    workspace_access::ScopedRoots roots = state.scoped(scope);
    roots.with_isolated_worktree(worktree);
    return ipc::write_document_bytes_inner(roots, locks, *history, request, bytes);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_create_document(framework::IpcInvocation inv, args::ZorivuCreateDocument args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_create);
}

framework::Task zorivu_write_document_bytes(framework::IpcInvocation inv, args::ZorivuWriteDocumentBytes args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_write_bytes);
}

}  // namespace ipc
