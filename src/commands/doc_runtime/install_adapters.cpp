// Adapters of the install, cancel-install and remove commands: the body runs on the blocking pool,
// and a failure rejects the call with the error record.
#include "doc_runtime/blocking.h"
#include "doc_runtime/install/flow.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/removal.h"
#include "doc_runtime/doc_runtime_state.h"
#include "framework/managed_state.h"
#include "ipc/doc_runtime.h"

namespace ipc {

namespace {

using doc_runtime::DocResult;
namespace install = doc_runtime::install;

install::Component component_of(std::string_view word) {
  return word == "vm" ? install::Component::Vm : install::Component::Local;
}

}  // namespace

framework::Task doc_runtime_install(framework::IpcInvocation inv, args::DocRuntimeInstall args) {
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  const install::Channel channel = args.channel == "staging" ? install::Channel::Staging : install::Channel::Stable;
  std::function<DocResult<std::string>()> body = [app = inv.app, c = component_of(args.component),
                                                  ch = channel]() -> DocResult<std::string> {
    if (auto done = install::install(*app, c, ch); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_cancel_install(framework::IpcInvocation inv, args::DocRuntimeCancelInstall args) {
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  std::function<DocResult<std::string>()> body = [app = inv.app,
                                                  c = component_of(args.component)]() -> DocResult<std::string> {
    install::cancel(*app, c);
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_remove(framework::IpcInvocation inv, args::DocRuntimeRemove args) {
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  std::function<DocResult<std::string>()> body = [app = inv.app,
                                                  c = component_of(args.component)]() -> DocResult<std::string> {
    if (auto done = install::remove(*app, c); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
