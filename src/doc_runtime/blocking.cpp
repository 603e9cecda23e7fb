#include "doc_runtime/blocking.h"

namespace doc_runtime {

void doc_error_into_ipc(const framework::IpcResolver& resolver, const DocRuntimeError& error) {
  resolver.reject_json(error.json());
}

framework::Task answer_blocking(framework::IpcInvocation inv, std::function<DocResult<std::string>()> body) {
  auto outcome = co_await blocking<std::string>(std::move(body));
  if (!outcome) co_return doc_error_into_ipc(inv.resolver, outcome.error());
  inv.resolver.resolve_json(std::move(*outcome));
}

}  // namespace doc_runtime
