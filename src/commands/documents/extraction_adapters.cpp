// Adapters of the file-extraction commands: a file in a granted folder (in the file tools' frame,
// with its event and the ledger record) and a file the user handed over (no event, no ledger).
#include <utility>

#include "base/component_path.h"
#include "documents/file_extraction.h"
#include "file_history/read_ledger.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/hand_over.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

// One descriptor from the resolved path on: the ledger's metadata, the size and the bytes all
// come from it, so a file swapped after the check is never what is read.
base::Result<documents::ZorivuExtractedDocument> extract_file_inner(
    const workspace_access::ScopedRoots& roots, std::string_view path, const documents::ExtractRequest& request,
    const std::optional<file_history::LedgerScope>& ledger) {
  // Each step returns its error at once, so a path that does not resolve or a file that does not
  // open ends the call before any extraction and before any ledger record.
  ASSIGN_OR_RETURN(auto resolved,
                   workspace_access::resolve_path_in_root(roots, path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(auto file, file_tools::open_regular(resolved));
  // Taken from the stat of the open descriptor before the extraction starts, so the ledger later
  // holds the file as it was when opened, not as it may look once a long extraction is done.
  const auto meta = file_history::FileMeta::from_stat(file.st);
  const struct stat st = file.st;
  ASSIGN_OR_RETURN(auto document, documents::extract_opened_file(resolved.path, std::move(file.fd), st, request));
  // Reached only after a successful extraction: a failed one has already returned above and does
  // not mark the file as seen. Without a ledger scope the document is returned all the same.
  if (ledger) ledger->record_seen(resolved.path, meta);
  return document;
}

// Runs before the tool body and only gathers what the body needs. nullopt means there is nothing
// left to run, because the missing state was already answered.
std::optional<file_tools::PreparedTool> prepare_extract(framework::IpcInvocation& inv, args::ZorivuExtractFile args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  auto* ledger_state = framework::managed_state<file_history::ReadLedger>(inv, "ledger");
  if (!ledger_state) return std::nullopt;
  documents::ExtractRequest request;
  request.notebook_folder = true;
  request.mode = std::move(args.mode);
  request.entry = std::move(args.entry);
  request.page = std::move(args.page);
  request.sheet = std::move(args.sheet);
  request.max_chars = args.max_chars;
  std::optional<file_history::LedgerScope> ledger;
  // A missing key and an empty one are treated alike: the extraction runs but leaves no ledger
  // record. The ledger itself must still be managed, since its absence ended the call above.
  if (args.ledger_key && !args.ledger_key->empty()) ledger = file_history::LedgerScope{*args.ledger_key, *ledger_state};
  const workspace_core::Scope scope = args.scope;
  // Built before the body, whose capture moves args.path away; the other order would give the
  // event an emptied path.
  fs_records::ToolEvent event{scope, "extractFile", false, args.path, std::nullopt};
  // The body runs after this function has returned, so it owns all it uses: a copy of the access
  // state, the path, the request and the ledger scope. Nothing in it may refer to args or to
  // locals.
  auto body = [state = *state, scope, path = std::move(args.path), request = std::move(request),
               ledger = std::move(ledger)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto document, extract_file_inner(state.scoped(scope), path, request, ledger));
    return documents::extracted_document_json(document);
  };
  return file_tools::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_extract_file(framework::IpcInvocation inv, args::ZorivuExtractFile args) {
  return file_tools::run_tool(std::move(inv), std::move(args), prepare_extract);
}

framework::Task extract_handed_over_file(framework::IpcInvocation inv, args::ExtractHandedOverFile args) {
  std::string path = std::move(args.path);
  const std::optional<std::uint64_t> max_chars = args.max_chars;
  // Without an app both pointers stay null and are passed on like that; handed_over gets the two
  // lists and decides.
  const auto* dropped = inv.app ? inv.app->state<DroppedPaths>() : nullptr;
  const auto* pasted = inv.app ? inv.app->state<PastedPaths>() : nullptr;
  // First check, on the path text as the call gave it. It runs before the file system is touched,
  // so a path that was not handed over is refused without revealing whether it exists.
  if (!workspace_core::handed_over(dropped, pasted, path))
    co_return inv.resolver.reject(workspace_core::kNotHandedOver);
  auto body = [path = std::move(path), max_chars, dropped, pasted]() -> base::Result<std::string> {
    auto canonical = base::canonicalize(path);
    if (!canonical) return base::fail(canonical.error().text());
    documents::ExtractRequest request;
    request.max_chars = max_chars;
    request.notebook_folder = false;
    // The second check asks the same question about the path the extraction reports as real. A
    // handed-over name that leads elsewhere, for example through a symbolic link, is thus judged
    // by its target too.
    ASSIGN_OR_RETURN(auto document,
                     documents::extract_resolved_file(*canonical, request, [&](const std::filesystem::path& real) {
                       return workspace_core::handed_over(dropped, pasted, real);
                     }));
    return documents::extracted_document_json(document);
  };
  // The invocation was taken by value and lives in the coroutine frame, so its resolver is still
  // there when the blocking work comes back.
  auto answer = co_await framework::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(std::move(*answer));
}

}  // namespace ipc
