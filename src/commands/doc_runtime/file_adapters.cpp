// Adapters of the session file commands: imports, writes, edits, views, output listing, the QA
// record, saving and exporting. Arguments are read before any work (a bad one is the framework's
// text); the body opens the conversation's session on the blocking pool and runs one operation;
// a failure rejects the call with the error record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_string.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/delivery.h"
#include "doc_runtime/sessions/file_ops.h"
#include "doc_runtime/sessions/file_text.h"
#include "doc_runtime/sessions/imports.h"
#include "doc_runtime/sessions/qa_ledger.h"
#include "doc_runtime/sessions/session.h"
#include "framework/typed_args.h"
#include "framework/managed_state.h"
#include "ipc/doc_runtime.h"
#include "os_services/blobs.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_core/scope.h"

namespace ipc {

namespace {

using doc_runtime::DocResult;
using doc_runtime::DocRuntimeError;
namespace session = doc_runtime::session;
namespace files = doc_runtime::files;
namespace qa = doc_runtime::qa_ledger;
using Body = std::function<DocResult<std::string>()>;

// Owns its conversation id, since the body that uses it runs later on a pool thread, when the
// command's arguments have been moved from.
struct SessionKey {
  std::string conversation_id;
  session::RuntimeKind runtime = session::RuntimeKind::Local;
};

SessionKey key_of(std::string conversation_id, std::string_view runtime) {
  // The runtime word is converted at once, so the string_view is not kept beyond this call.
  return SessionKey{std::move(conversation_id), session::runtime_kind(runtime)};
}

// Runs `op` on the conversation's freshly opened session and answers its JSON.
template <class Op>
Body with_session(framework::App* app, SessionKey key, Op op) {
  // Body is a std::function, which needs a copyable callable, so whatever op captures must be
  // copyable too. A move-only capture would not compile.
  return [app, key = std::move(key), op = std::move(op)]() mutable -> DocResult<std::string> {
    // The session is opened inside the body, on the pool thread, and lives until the body returns.
    // The operation therefore gets it by reference and must not keep that reference.
    auto s = session::open(*app, key.conversation_id, key.runtime);
    if (!s) return std::unexpected(s.error());
    auto done = op(*s);
    if (!done) return std::unexpected(done.error());
    // Each operation's result needs a json() member. An error from opening or from the operation
    // leaves earlier and keeps its own code and text.
    return done->json();
  };
}

}  // namespace

framework::Task doc_runtime_import_url(framework::IpcInvocation inv, args::DocRuntimeImportUrl args) {
  // The key and the lambda may be built in either order, which is harmless here because they move
  // from different members of args.
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [url = std::move(args.url), name = std::move(args.file_name)](const session::Session& s) {
                             return files::import_url(s, url, name);
                           });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_import_bytes(framework::IpcInvocation inv, args::DocRuntimeImportBytes args) {
  // The bytes are moved into the closure and stay in memory until the body is destroyed.
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [data = std::move(args.data), name = std::move(args.file_name)](const session::Session& s) {
                             return files::import_bytes(s, data, name);
                           });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_import_files(framework::IpcInvocation inv, args::DocRuntimeImportFiles args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  // The access state is copied into the body, which then works on its own copy and not through the
  // looked-up pointer. The lookup precedes the moves, so a missing state ends the call before any
  // session is opened.
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [app = inv.app, st = *state, scope = args.scope, paths = std::move(args.paths)](
                               const session::Session& s) { return files::import_files(*app, st, scope, s, paths); });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_list_outputs(framework::IpcInvocation inv, args::DocRuntimeListOutputs args) {
  // Gives the plain vector the json() member that with_session calls. Inside it, the name before
  // :: finds the namespace alias and the argument finds the member, because lookup before ::
  // ignores variables.
  struct Listed {
    std::vector<files::OutputFile> files;
    std::string json() const { return files::output_files_json(files); }
  };
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [paths = std::move(args.paths)](const session::Session& s) -> DocResult<Listed> {
                             auto listed = files::list_outputs(s, paths);
                             if (!listed) return std::unexpected(listed.error());
                             return Listed{std::move(*listed)};
                           });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_write_file(framework::IpcInvocation inv, args::DocRuntimeWriteFile args) {
  // Looked up by the coroutine and handed to the body as a copy, so the write goes through the
  // lock registry that the framework manages and not through a fresh one.
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) co_return;
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [locks = *locks, path = std::move(args.path), content = std::move(args.content)](
                               const session::Session& s) { return files::write_file(s, locks, path, content); });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_str_replace(framework::IpcInvocation inv, args::DocRuntimeStrReplace args) {
  // The edits are the last key read, so their refusal still follows every other key's.
  auto edits = files::read_edits(args.edits);
  // An unreadable list is refused under the key "edits" before the locks are looked up or a
  // session is opened, so the file is untouched.
  if (!edits) co_return inv.resolver.reject(framework::invalid_args(inv.name, "edits", edits.error()));
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) co_return;
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [locks = *locks, path = std::move(args.path), edits = std::move(*edits)](
                               const session::Session& s) { return files::str_replace(s, locks, path, edits); });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_view(framework::IpcInvocation inv, args::DocRuntimeView args) {
  // The range bounds go through as they came; nothing is checked or defaulted at this point.
  Body body = with_session(inv.app, key_of(std::move(args.conversation_id), args.runtime),
                           [path = std::move(args.path), start = args.range_start, end = args.range_end](
                               const session::Session& s) { return files::view(s, path, start, end); });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_save_output(framework::IpcInvocation inv, args::DocRuntimeSaveOutput args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  // A missing overwrite becomes false, so replacing a file has to be asked for explicitly. The
  // source belongs to the session, while the target is judged with the access state and scope.
  Body body = with_session(
      inv.app, key_of(std::move(args.conversation_id), args.runtime),
      [app = inv.app, st = *state, scope = args.scope, source = std::move(args.source), target = std::move(args.path),
       overwrite = args.overwrite.value_or(false)](const session::Session& s) {
        return files::save_output(*app, st, scope, s, source, target, overwrite);
      });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_export_output(framework::IpcInvocation inv, args::DocRuntimeExportOutput args) {
  // Written out instead of using with_session because the result is the raw bytes of the output,
  // which have no json() and must not be turned into an answer yet.
  Body read = [app = inv.app, key = key_of(std::move(args.conversation_id), args.runtime),
               source = std::move(args.source)]() -> DocResult<std::string> {
    auto s = session::open(*app, key.conversation_id, key.runtime);
    if (!s) return std::unexpected(s.error());
    return files::presented_output_bytes(*s, source);
  };
  // The bytes are read before the dialog opens, so a bad source fails without the user first
  // picking a path. They are held in memory while the dialog is up.
  auto bytes = co_await doc_runtime::blocking<std::string>(std::move(read));
  if (!bytes) co_return doc_runtime::doc_error_into_ipc(inv.resolver, bytes.error());
  auto chosen = co_await os_services::pick_save_path(*inv.app, files::upload_name(args.file_name));
  // Two layers are tested: the outer one is a dialog that failed, the inner one a dialog that
  // ended without a path. The first rejects the call; the second is a normal answer with saved
  // false.
  if (!chosen)
    co_return doc_runtime::doc_error_into_ipc(inv.resolver,
                                              DocRuntimeError{doc_runtime::DocErrorCode::IoError, chosen.error()});
  if (!*chosen) co_return inv.resolver.resolve_json("{\"saved\":false,\"bytes\":0}");
  // Moves the bytes out of the first result, so they are not usable in the coroutine after this
  // line.
  Body body = [app = inv.app, target = **chosen, data = std::move(*bytes)]() -> DocResult<std::string> {
    if (auto w = os_services::write_chosen_file(*app, target, data); !w)
      return std::unexpected(DocRuntimeError{doc_runtime::DocErrorCode::IoError, w.error()});
    std::string out = "{\"saved\":true,\"path\":";
    // Appends the path with its quotes and escapes. Writing 12 bytes to /tmp/a.pdf gives
    // {"saved":true,"path":"/tmp/a.pdf","bytes":12}.
    base::append_json_string_lossy(out, target.string());
    return out + ",\"bytes\":" + std::to_string(data.size()) + "}";
  };
  // inv is given away here and not sooner, since the dialog and the early answers above still need
  // it.
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_record_qa(framework::IpcInvocation inv, args::DocRuntimeRecordQa args) {
  // Entries are parsed before the body exists, so a malformed list is refused under its key
  // without looking for the session folder.
  auto entries = qa::read_entries(args.entries);
  if (!entries) co_return inv.resolver.reject(framework::invalid_args(inv.name, "entries", entries.error()));
  Body body = [app = inv.app, id = std::move(args.conversation_id),
               entries = std::move(*entries)]() -> DocResult<std::string> {
    // Works out the paths without session::open, which the other commands here use. The error_code
    // overload below does not throw: a missing folder and a failed lookup both count as no
    // session.
    auto p = doc_runtime::paths::session_paths(*app, id);
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // Never creates a session nor refreshes its marker.
    if (!std::filesystem::is_directory(p->dir, ec))
      return std::unexpected(DocRuntimeError{doc_runtime::DocErrorCode::SessionInvalid,
                                             "Für diesen Dialog gibt es keine Dokumentumgebung."});
    if (auto done = qa::record(p->dir, entries); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
