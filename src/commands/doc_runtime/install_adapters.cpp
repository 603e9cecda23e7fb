// Adapters of the install, cancel-install and remove commands: the component (and channel) are
// read before any work, the body runs on the blocking pool, and a failure rejects the call with
// the error record.
#include "doc_runtime/blocking.h"
#include "doc_runtime/install/flow.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/removal.h"
#include "doc_runtime/doc_runtime_state.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "ipc/doc_runtime.h"

namespace ipc {

namespace {

using doc_runtime::DocResult;
namespace install = doc_runtime::install;

base::Result<install::Component> read_component(const framework::IpcInvocation& inv) {
  static constexpr std::string_view kComponents[] = {"local", "vm"};
  ASSIGN_OR_RETURN(auto word, framework::ArgReader(inv).variant("component", kComponents));
  return word == "vm" ? install::Component::Vm : install::Component::Local;
}

base::Result<install::Channel> read_channel(const framework::IpcInvocation& inv) {
  static constexpr std::string_view kChannels[] = {"stable", "staging"};
  ASSIGN_OR_RETURN(auto word, framework::ArgReader(inv).opt_variant("channel", kChannels));
  return word == "staging" ? install::Channel::Staging : install::Channel::Stable;
}

}  // namespace

framework::Task doc_runtime_install(framework::IpcInvocation inv) {
  auto component = read_component(inv);
  if (!component) co_return inv.resolver.reject(component.error());
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  auto channel = read_channel(inv);
  if (!channel) co_return inv.resolver.reject(channel.error());
  std::function<DocResult<std::string>()> body = [app = inv.app, c = *component,
                                                  ch = *channel]() -> DocResult<std::string> {
    if (auto done = install::install(*app, c, ch); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_cancel_install(framework::IpcInvocation inv) {
  auto component = read_component(inv);
  if (!component) co_return inv.resolver.reject(component.error());
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  std::function<DocResult<std::string>()> body = [app = inv.app, c = *component]() -> DocResult<std::string> {
    install::cancel(*app, c);
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

framework::Task doc_runtime_remove(framework::IpcInvocation inv) {
  auto component = read_component(inv);
  if (!component) co_return inv.resolver.reject(component.error());
  // Missing only before start-up ends; the framework's own message answers then.
  if (!framework::managed_state<doc_runtime::DocRuntimeState>(inv)) co_return;
  std::function<DocResult<std::string>()> body = [app = inv.app, c = *component]() -> DocResult<std::string> {
    if (auto done = install::remove(*app, c); !done) return std::unexpected(done.error());
    return std::string("null");
  };
  co_await doc_runtime::answer_blocking(std::move(inv), std::move(body));
}

}  // namespace ipc
