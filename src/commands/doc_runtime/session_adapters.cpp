// Adapters of the session and skills-store commands: the body runs on the blocking pool, and a
// failure rejects the call with the error record.
#include "base/json_string.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/session.h"
#include "doc_runtime/sessions/skills.h"
#include "framework/typed_args.h"
#include "ipc/doc_runtime.h"

namespace ipc {

namespace {

using doc_runtime::DocResult;
namespace session = doc_runtime::session;
namespace skills = doc_runtime::skills;

}  // namespace

framework::Task doc_runtime_session_ensure(framework::IpcInvocation inv, args::DocRuntimeSessionEnsure args) {
  // The id and the runtime kind are fixed while the closure is built, so the pool thread does not
  // touch args.
  std::function<DocResult<std::string>()> body = [app = inv.app, id = std::move(args.conversation_id),
                                                  runtime =
                                                      session::runtime_kind(args.runtime)]() -> DocResult<std::string> {
    auto opened = session::open(*app, id, runtime);
    if (!opened) return std::unexpected(opened.error());
    // Opens the session just as the file commands do, but the answer is the session's own info and
    // no operation follows.
    return opened->info().json();
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_session_adopt(framework::IpcInvocation inv, args::DocRuntimeSessionAdopt args) {
  std::function<DocResult<std::string>()> body = [app = inv.app, a = std::move(args)]() -> DocResult<std::string> {
    // The direction matters: the first id is the conversation given up, the second the one that
    // takes over. Success has no value to report, hence the JSON null.
    if (auto done = session::adopt(*app, a.from, a.to); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_session_delete(framework::IpcInvocation inv, args::DocRuntimeSessionDelete args) {
  std::function<DocResult<std::string>()> body = [app = inv.app,
                                                  id = std::move(args.conversation_id)]() -> DocResult<std::string> {
    // Works from the id alone, without opening the session first; an error is passed on unchanged.
    if (auto done = session::delete_session(*app, id); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_skills_store(framework::IpcInvocation inv, args::DocRuntimeSkillsStore args) {
  // The files are the last key read, so their refusal still follows every other key's.
  auto files = skills::to_skill_files(args.files.value);
  if (!files) co_return inv.resolver.reject(framework::invalid_args(inv.name, "files", files.error()));
  // The scope word is converted here and the parsed files are moved in, so files is empty of use
  // to the coroutine from now on.
  std::function<DocResult<std::string>()> body = [app = inv.app, scope = skills::skill_scope(args.skill_scope),
                                                  name = std::move(args.name), version = std::move(args.version),
                                                  files = std::move(*files)]() -> DocResult<std::string> {
    // The store folder is resolved first, and a failure there ends the body before any skill file
    // is written.
    auto store_dir = doc_runtime::paths::skills_dir(*app);
    if (!store_dir) return std::unexpected(store_dir.error());
    auto stored = skills::store(*store_dir, scope, name, version, files);
    if (!stored) return std::unexpected(stored.error());
    std::string out;
    // The answer is a JSON string and not an object: the stored path, in the form model_path gives
    // it, with quotes and escapes added. A path /a/b would be sent as "/a/b".
    base::append_json_string_lossy(out, doc_runtime::paths::model_path(*stored));
    return out;
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
