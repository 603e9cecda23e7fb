// Adapters of the session and skills-store commands: the arguments are read before any work (a
// bad one is the framework's text), the body runs on the blocking pool, and a failure rejects the
// call with the error record.
#include "base/json_string.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/session.h"
#include "doc_runtime/sessions/skills.h"
#include "framework/args.h"
#include "ipc/doc_runtime.h"

namespace ipc {

namespace {

using doc_runtime::DocResult;
namespace session = doc_runtime::session;
namespace skills = doc_runtime::skills;

struct EnsureArgs {
  std::string conversation_id;
  session::RuntimeKind runtime;
};

struct StoreArgs {
  skills::SkillScope scope;
  std::string name;
  std::string version;
  std::vector<skills::SkillCacheFile> files;
};

// Read outside the coroutines: g++ 12 reports a false mismatched new/delete for coroutine frames
// that hold a reader.
base::Result<EnsureArgs> read_ensure(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  EnsureArgs a;
  ASSIGN_OR_RETURN(a.conversation_id, args.string("conversationId"));
  ASSIGN_OR_RETURN(a.runtime, session::read_runtime(args));
  return a;
}

base::Result<std::pair<std::string, std::string>> read_adopt(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  ASSIGN_OR_RETURN(auto from, args.string("from"));
  ASSIGN_OR_RETURN(auto to, args.string("to"));
  return std::pair{std::move(from), std::move(to)};
}

base::Result<std::string> read_id(const framework::IpcInvocation& inv) {
  return framework::ArgReader(inv).string("conversationId");
}

base::Result<StoreArgs> read_store(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  StoreArgs a;
  ASSIGN_OR_RETURN(a.scope, skills::read_skill_scope(args));
  ASSIGN_OR_RETURN(a.name, args.string("name"));
  ASSIGN_OR_RETURN(a.version, args.string("version"));
  ASSIGN_OR_RETURN(a.files, skills::read_skill_files(args));
  return a;
}

}  // namespace

framework::Task doc_runtime_session_ensure(framework::IpcInvocation inv) {
  auto args = read_ensure(inv);
  if (!args) co_return inv.resolver.reject(args.error());
  std::function<DocResult<std::string>()> body = [app = inv.app, a = std::move(*args)]() -> DocResult<std::string> {
    auto opened = session::open(*app, a.conversation_id, a.runtime);
    if (!opened) return std::unexpected(opened.error());
    return opened->info().json();
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_session_adopt(framework::IpcInvocation inv) {
  auto args = read_adopt(inv);
  if (!args) co_return inv.resolver.reject(args.error());
  std::function<DocResult<std::string>()> body = [app = inv.app, a = std::move(*args)]() -> DocResult<std::string> {
    if (auto done = session::adopt(*app, a.first, a.second); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_session_delete(framework::IpcInvocation inv) {
  auto id = read_id(inv);
  if (!id) co_return inv.resolver.reject(id.error());
  std::function<DocResult<std::string>()> body = [app = inv.app, id = std::move(*id)]() -> DocResult<std::string> {
    if (auto done = session::delete_session(*app, id); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_skills_store(framework::IpcInvocation inv) {
  auto args = read_store(inv);
  if (!args) co_return inv.resolver.reject(args.error());
  std::function<DocResult<std::string>()> body = [app = inv.app, a = std::move(*args)]() -> DocResult<std::string> {
    auto store_dir = doc_runtime::paths::skills_dir(*app);
    if (!store_dir) return std::unexpected(store_dir.error());
    auto stored = skills::store(*store_dir, a.scope, a.name, a.version, a.files);
    if (!stored) return std::unexpected(stored.error());
    std::string out;
    base::append_json_string_lossy(out, doc_runtime::paths::model_path(*stored));
    return out;
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
