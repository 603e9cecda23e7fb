// Adapters of the bridge commands: authenticated_fetch, api_stream_fetch, authenticated_fetch_cancel.
#include "framework/app.h"
#include "framework/args.h"
#include "ipc/model_access.h"
#include "model_access/backend_fetch.h"

namespace ipc {
namespace {

// The `request` member as a record, or nullopt once the call was answered with the argument error.
template <class T, class Read>
std::optional<T> read_request(const framework::IpcInvocation& inv, const framework::ArgReader& args, Read read) {
  auto raw = args.raw("request", false);
  if (!raw) {
    inv.resolver.reject(raw.error());
    return std::nullopt;
  }
  auto request = read(**raw);
  if (!request) {
    inv.resolver.reject(args.wrap("request", request.error()));
    return std::nullopt;
  }
  return std::move(*request);
}

}  // namespace

framework::Task authenticated_fetch(framework::IpcInvocation inv) {
  std::optional<model_access::AuthenticatedRequest> request;
  {
    framework::ArgReader args(inv);
    request = read_request<model_access::AuthenticatedRequest>(inv, args, &model_access::read_authenticated_request);
  }
  if (!request) co_return;
  inv.payload = {};  // a large body is held once, in the request
  auto answer = co_await model_access::authenticated_fetch(*inv.app, inv.caller.webview_label, std::move(*request));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(std::move(*answer));
}

framework::Task api_stream_fetch(framework::IpcInvocation inv) {
  std::optional<model_access::StreamRequest> request;
  framework::Channel channel;
  {
    framework::ArgReader args(inv);
    request = read_request<model_access::StreamRequest>(inv, args, &model_access::read_stream_request);
    if (!request) co_return;
    auto on_body = args.channel("onBody");
    if (!on_body) co_return inv.resolver.reject(on_body.error());
    channel = std::move(*on_body);
  }
  inv.payload = {};
  auto ended = co_await model_access::api_stream_fetch(*inv.app, inv.caller.webview_label, std::move(*request),
                                                       std::move(channel));
  if (!ended) co_return inv.resolver.reject(ended.error());
  inv.resolver.resolve_null();
}

void authenticated_fetch_cancel(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto id = args.string("requestId");
  if (!id) return inv.resolver.reject(id.error());
  auto* requests = inv.app->state<model_access::ApiProxyRequests>();
  if (!requests) return inv.resolver.reject("state not managed: ApiProxyRequests");
  auto done = model_access::authenticated_fetch_cancel(*requests, inv.caller.webview_label, *id);
  if (!done) return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
