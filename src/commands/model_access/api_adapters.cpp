// Adapters of the bridge commands: authenticated_fetch, api_stream_fetch, authenticated_fetch_cancel.
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/typed_args.h"
#include "ipc/model_access.h"
#include "model_access/backend_fetch.h"

namespace ipc {
namespace {

// The `request` member's text as a record, or nullopt once the call was answered with the
// argument error. The text is let go here: a large body is held once, in the record.
template <class T, class Read>
std::optional<T> read_request(const framework::IpcInvocation& inv, std::string& text, Read read) {
  auto request = read(std::exchange(text, {}));
  if (!request) {
    inv.resolver.reject(framework::invalid_args(inv.name, "request", request.error()));
    return std::nullopt;
  }
  return std::move(*request);
}

}  // namespace

framework::Task authenticated_fetch(framework::IpcInvocation inv, args::AuthenticatedFetch args) {
  auto request =
      read_request<model_access::AuthenticatedRequest>(inv, args.request, &model_access::read_authenticated_request);
  if (!request) co_return;
  auto answer = co_await model_access::authenticated_fetch(*inv.app, inv.caller.webview_label, std::move(*request));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(std::move(*answer));
}

framework::Task api_stream_fetch(framework::IpcInvocation inv, args::ApiStreamFetch args) {
  auto request = read_request<model_access::StreamRequest>(inv, args.request, &model_access::read_stream_request);
  if (!request) co_return;
  auto ended = co_await model_access::api_stream_fetch(*inv.app, inv.caller.webview_label, std::move(*request),
                                                       std::move(args.on_body));
  if (!ended) co_return inv.resolver.reject(ended.error());
  inv.resolver.resolve_null();
}

void authenticated_fetch_cancel(framework::IpcInvocation&& inv, args::AuthenticatedFetchCancel args) {
  auto* requests = inv.app->state<model_access::ApiProxyRequests>();
  if (!requests) return inv.resolver.reject("state not managed: ApiProxyRequests");
  auto done = model_access::authenticated_fetch_cancel(*requests, inv.caller.webview_label, args.request_id);
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
