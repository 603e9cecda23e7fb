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
#include "framework/args.h"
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

struct SessionKey {
  std::string conversation_id;
  session::RuntimeKind runtime = session::RuntimeKind::Local;
};

base::Result<SessionKey> read_key(const framework::ArgReader& args) {
  SessionKey k;
  ASSIGN_OR_RETURN(k.conversation_id, args.string("conversationId"));
  ASSIGN_OR_RETURN(k.runtime, session::read_runtime(args));
  return k;
}

// A member read by a raw-text reader, wrapped as the framework's invalid-argument text.
template <class T, class F>
base::Result<T> read_raw(const framework::ArgReader& args, std::string_view key, F&& read) {
  ASSIGN_OR_RETURN(auto raw, args.raw(key, false));
  auto v = read(raw.value_or(std::string_view("null")));
  if (!v) return base::fail(args.wrap(key, v.error()));
  return std::move(*v);
}

struct UrlArgs {
  SessionKey key;
  std::string url, file_name;
};
base::Result<UrlArgs> read_url(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  UrlArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.url, args.string("url"));
  ASSIGN_OR_RETURN(a.file_name, args.string("fileName"));
  return a;
}

struct BytesArgs {
  SessionKey key;
  std::string file_name;
  std::vector<std::uint8_t> data;
};
base::Result<BytesArgs> read_bytes(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  BytesArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.file_name, args.string("fileName"));
  ASSIGN_OR_RETURN(a.data, args.bytes("data"));
  return a;
}

struct FilesArgs {
  workspace_core::Scope scope;
  SessionKey key;
  std::vector<std::string> paths;
};
base::Result<FilesArgs> read_files(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  FilesArgs a;
  ASSIGN_OR_RETURN(a.scope, workspace_core::read_scope_argument(args));
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.paths, args.strings("paths"));
  return a;
}

struct PathsArgs {
  SessionKey key;
  std::vector<std::string> paths;
};
base::Result<PathsArgs> read_paths(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  PathsArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.paths, args.strings("paths"));
  return a;
}

struct WriteArgs {
  SessionKey key;
  std::string path, content;
};
base::Result<WriteArgs> read_write(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  WriteArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.path, args.string("path"));
  ASSIGN_OR_RETURN(a.content, args.string("content"));
  return a;
}

struct EditArgs {
  SessionKey key;
  std::string path;
  std::vector<files::Edit> edits;
};
base::Result<EditArgs> read_edit(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  EditArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.path, args.string("path"));
  ASSIGN_OR_RETURN(a.edits, read_raw<std::vector<files::Edit>>(args, "edits", files::read_edits));
  return a;
}

struct ViewArgs {
  SessionKey key;
  std::string path;
  std::optional<std::int64_t> start, end;
};
base::Result<ViewArgs> read_view(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  ViewArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.path, args.string("path"));
  ASSIGN_OR_RETURN(a.start, args.opt_i64("rangeStart"));
  ASSIGN_OR_RETURN(a.end, args.opt_i64("rangeEnd"));
  return a;
}

struct SaveArgs {
  workspace_core::Scope scope;
  SessionKey key;
  std::string source, path;
  bool overwrite = false;
};
base::Result<SaveArgs> read_save(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  SaveArgs a;
  ASSIGN_OR_RETURN(a.scope, workspace_core::read_scope_argument(args));
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.source, args.string("source"));
  ASSIGN_OR_RETURN(a.path, args.string("path"));
  ASSIGN_OR_RETURN(auto overwrite, args.opt_bool("overwrite"));
  a.overwrite = overwrite.value_or(false);
  return a;
}

struct ExportArgs {
  SessionKey key;
  std::string source, file_name;
};
base::Result<ExportArgs> read_export(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  ExportArgs a;
  ASSIGN_OR_RETURN(a.key, read_key(args));
  ASSIGN_OR_RETURN(a.source, args.string("source"));
  ASSIGN_OR_RETURN(a.file_name, args.string("fileName"));
  return a;
}

struct QaArgs {
  std::string conversation_id;
  std::vector<qa::QaEntry> entries;
};
base::Result<QaArgs> read_qa(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  QaArgs a;
  ASSIGN_OR_RETURN(a.conversation_id, args.string("conversationId"));
  ASSIGN_OR_RETURN(a.entries, read_raw<std::vector<qa::QaEntry>>(args, "entries", qa::read_entries));
  return a;
}

// Runs `op` on the conversation's freshly opened session and answers its JSON.
template <class Op>
Body with_session(framework::App* app, SessionKey key, Op op) {
  return [app, key = std::move(key), op = std::move(op)]() mutable -> DocResult<std::string> {
    auto s = session::open(*app, key.conversation_id, key.runtime);
    if (!s) return std::unexpected(s.error());
    auto done = op(*s);
    if (!done) return std::unexpected(done.error());
    return done->json();
  };
}

}  // namespace

framework::Task doc_runtime_import_url(framework::IpcInvocation inv) {
  auto a = read_url(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  Body body = with_session(inv.app, a->key, [url = a->url, name = a->file_name](const session::Session& s) {
    return files::import_url(s, url, name);
  });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_import_bytes(framework::IpcInvocation inv) {
  auto a = read_bytes(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  Body body =
      with_session(inv.app, a->key, [data = std::move(a->data), name = a->file_name](const session::Session& s) {
        return files::import_bytes(s, data, name);
      });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_import_files(framework::IpcInvocation inv) {
  auto a = read_files(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  Body body = with_session(inv.app, a->key,
                           [app = inv.app, st = *state, scope = a->scope, paths = a->paths](const session::Session& s) {
                             return files::import_files(*app, st, scope, s, paths);
                           });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_list_outputs(framework::IpcInvocation inv) {
  auto a = read_paths(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  struct Listed {
    std::vector<files::OutputFile> files;
    std::string json() const { return files::output_files_json(files); }
  };
  Body body = with_session(inv.app, a->key, [paths = a->paths](const session::Session& s) -> DocResult<Listed> {
    auto listed = files::list_outputs(s, paths);
    if (!listed) return std::unexpected(listed.error());
    return Listed{std::move(*listed)};
  });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_write_file(framework::IpcInvocation inv) {
  auto a = read_write(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) co_return;
  Body body = with_session(
      inv.app, a->key, [locks = *locks, path = a->path, content = std::move(a->content)](const session::Session& s) {
        return files::write_file(s, locks, path, content);
      });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_str_replace(framework::IpcInvocation inv) {
  auto a = read_edit(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) co_return;
  Body body = with_session(inv.app, a->key,
                           [locks = *locks, path = a->path, edits = std::move(a->edits)](const session::Session& s) {
                             return files::str_replace(s, locks, path, edits);
                           });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_view(framework::IpcInvocation inv) {
  auto a = read_view(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  Body body =
      with_session(inv.app, a->key, [path = a->path, start = a->start, end = a->end](const session::Session& s) {
        return files::view(s, path, start, end);
      });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_save_output(framework::IpcInvocation inv) {
  auto a = read_save(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  Body body = with_session(
      inv.app, a->key,
      [app = inv.app, st = *state, scope = a->scope, source = a->source, target = a->path, overwrite = a->overwrite](
          const session::Session& s) { return files::save_output(*app, st, scope, s, source, target, overwrite); });
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_export_output(framework::IpcInvocation inv) {
  auto a = read_export(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  Body read = [app = inv.app, key = a->key, source = a->source]() -> DocResult<std::string> {
    auto s = session::open(*app, key.conversation_id, key.runtime);
    if (!s) return std::unexpected(s.error());
    return files::presented_output_bytes(*s, source);
  };
  auto bytes = co_await doc_runtime::blocking<std::string>(std::move(read));
  if (!bytes) co_return doc_runtime::doc_error_into_ipc(inv.resolver, bytes.error());
  auto chosen = co_await os_services::pick_save_path(*inv.app, files::upload_name(a->file_name));
  if (!chosen)
    co_return doc_runtime::doc_error_into_ipc(inv.resolver,
                                              DocRuntimeError{doc_runtime::DocErrorCode::IoError, chosen.error()});
  if (!*chosen) co_return inv.resolver.resolve_json("{\"saved\":false,\"bytes\":0}");
  Body body = [app = inv.app, target = **chosen, data = std::move(*bytes)]() -> DocResult<std::string> {
    if (auto w = os_services::write_chosen_file(*app, target, data); !w)
      return std::unexpected(DocRuntimeError{doc_runtime::DocErrorCode::IoError, w.error()});
    std::string out = "{\"saved\":true,\"path\":";
    base::append_json_string_lossy(out, target.string());
    return out + ",\"bytes\":" + std::to_string(data.size()) + "}";
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_record_qa(framework::IpcInvocation inv) {
  auto a = read_qa(inv);
  if (!a) co_return inv.resolver.reject(a.error());
  Body body = [app = inv.app, a = std::move(*a)]() -> DocResult<std::string> {
    auto p = doc_runtime::paths::session_paths(*app, a.conversation_id);
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // Never creates a session nor refreshes its marker.
    if (!std::filesystem::is_directory(p->dir, ec))
      return std::unexpected(DocRuntimeError{doc_runtime::DocErrorCode::SessionInvalid,
                                             "Für diesen Dialog gibt es keine Dokumentumgebung."});
    if (auto done = qa::record(p->dir, a.entries); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
