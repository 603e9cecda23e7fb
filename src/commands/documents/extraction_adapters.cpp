// Adapters of the file-extraction commands: a file in a granted folder (in the file tools' frame,
// with its event and the ledger record) and a file the user handed over (no event, no ledger).
#include <utility>

#include "base/component_path.h"
#include "documents/file_extraction.h"
#include "file_history/read_ledger.h"
#include "file_tools/file_info.h"
#include "file_tools/tool_frame.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/documents.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/hand_over.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

using zorivu::take;

// One descriptor from the resolved path on: the ledger's metadata, the size and the bytes all
// come from it, so a file swapped after the check is never what is read.
base::Result<zorivu::ZorivuExtractedDocument> extract_file_inner(
    const zorivu::ScopedRoots& roots, std::string_view path, const zorivu::ExtractRequest& request,
    const std::optional<read_ledger::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(auto resolved, zorivu::resolve_path_in_root(roots, path, zorivu::Reach::Extended));
  ASSIGN_OR_RETURN(auto file, zorivu::open_regular(resolved));
  const auto meta = read_ledger::FileMeta::from_stat(file.st);
  const struct stat st = file.st;
  ASSIGN_OR_RETURN(auto document, zorivu::extract_opened_file(resolved.path, std::move(file.fd), st, request));
  if (ledger) ledger->record_seen(resolved.path, meta);
  return document;
}

std::optional<zorivu::PreparedTool> prepare_extract(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  auto* state = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  zorivu::Scope scope{};
  std::string path;
  zorivu::ExtractRequest request;
  request.notebook_folder = true;
  if (!take(inv, zorivu::read_scope_argument(args), scope) || !take(inv, args.string("path"), path) ||
      !take(inv, args.opt_string("mode"), request.mode) || !take(inv, args.opt_string("entry"), request.entry) ||
      !take(inv, args.opt_string("page"), request.page) || !take(inv, args.opt_string("sheet"), request.sheet) ||
      !take(inv, args.opt_u64("maxChars"), request.max_chars))
    return std::nullopt;
  auto* ledger_state = framework::managed_state<read_ledger::ReadLedger>(inv, "ledger");
  if (!ledger_state) return std::nullopt;
  std::optional<std::string> key;
  if (!take(inv, args.opt_string("ledgerKey"), key)) return std::nullopt;
  std::optional<read_ledger::LedgerScope> ledger;
  if (key && !key->empty()) ledger = read_ledger::LedgerScope{*key, *ledger_state};
  zorivu::ToolEvent event{scope, "extractFile", false, path, std::nullopt};
  auto body = [state = *state, scope, path = std::move(path), request = std::move(request),
               ledger = std::move(ledger)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto document, extract_file_inner(state.scoped(scope), path, request, ledger));
    return zorivu::extracted_document_json(document);
  };
  return zorivu::PreparedTool{std::move(event), std::move(body)};
}

}  // namespace

framework::Task zorivu_extract_file(framework::IpcInvocation inv) {
  return zorivu::run_tool(std::move(inv), prepare_extract);
}

framework::Task extract_handed_over_file(framework::IpcInvocation inv) {
  std::string path;
  std::optional<std::uint64_t> max_chars;
  {
    const framework::ArgReader args(inv);
    auto p = args.string("path");
    if (!p) co_return inv.resolver.reject(p.error());
    path = std::move(*p);
    auto m = args.opt_u64("maxChars");
    if (!m) co_return inv.resolver.reject(m.error());
    max_chars = *m;
  }
  const auto* dropped = inv.app ? inv.app->state<DroppedPaths>() : nullptr;
  const auto* pasted = inv.app ? inv.app->state<PastedPaths>() : nullptr;
  if (!hand_over::handed_over(dropped, pasted, path)) co_return inv.resolver.reject(hand_over::kNotHandedOver);
  auto body = [path = std::move(path), max_chars, dropped, pasted]() -> base::Result<std::string> {
    auto canonical = base::canonicalize(path);
    if (!canonical) return base::fail(canonical.error().text());
    zorivu::ExtractRequest request;
    request.max_chars = max_chars;
    request.notebook_folder = false;
    ASSIGN_OR_RETURN(auto document,
                     zorivu::extract_resolved_file(*canonical, request, [&](const std::filesystem::path& real) {
                       return hand_over::handed_over(dropped, pasted, real);
                     }));
    return zorivu::extracted_document_json(document);
  };
  auto answer = co_await code_process::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(std::move(*answer));
}

}  // namespace ipc
