#include "framework/gtk/internal/ipc_scheme.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/url.h"
#include "framework/gtk/gtk_backend.h"

namespace framework::gtk::internal {
namespace {

// From this size a raw answer goes over the loopback endpoint, below it the scheme response is
// as fast (bench/ipc measures where they cross).
constexpr std::size_t kLoopbackAnswerFrom = std::size_t(2) << 20;
// A large answer travels in pieces of at least 8 MiB fetched side by side, up to four: the page
// has them sooner than as one stream (bench/ipc).
constexpr std::size_t kLoopbackPiece = std::size_t(8) << 20;

std::size_t pieces_for(std::size_t size) {
  return std::clamp<std::size_t>(size / kLoopbackPiece, 1, RawAnswers::kMaxParts);
}

// A reference to `request` that is dropped on the main thread, as WebKit wants, whichever
// thread lets go of it last. Dropped with the process when the loop has ended.
std::shared_ptr<WebKitURISchemeRequest> held_on_main(MainThread& main, WebKitURISchemeRequest* request) {
  g_object_ref(request);
  return {request, [&main](WebKitURISchemeRequest* r) {
            if (main.here()) {
              g_object_unref(r);
            } else {
              (void)main.post([r] { g_object_unref(r); });
            }
          }};
}

// Answers one IPC request; the request is finished on the main thread.
class RequestAnswer final : public AnswerSink {
 public:
  RequestAnswer(IpcScheme& scheme, WebKitURISchemeRequest* request, std::string origin)
      : scheme_(scheme), request_(held_on_main(scheme.main(), request)), origin_(std::move(origin)) {}
  void ok_json(std::string json_text) override { send(true, "application/json", body_of(std::move(json_text))); }
  void ok_bytes(std::vector<std::uint8_t> bytes) override {
    // The endpoint serves our origin only; a caller of another origin gets its answer here.
    if (bytes.size() >= kLoopbackAnswerFrom && origin_ == kOrigin) {
      const std::string length = std::to_string(bytes.size());
      const std::size_t parts = pieces_for(bytes.size());
      if (auto url = scheme_.offer_raw_answer(bytes, parts)) {
        return send(true, "application/octet-stream", body_of(std::string()),
                    {{"X-Ambrel-Raw", std::move(*url)},
                     {"X-Ambrel-Raw-Length", length},
                     {"X-Ambrel-Raw-Parts", std::to_string(parts)}});
      }
    }
    send(true, "application/octet-stream", body_of(std::move(bytes)));
  }
  void err_json(std::string json_text) override { send(false, "application/json", body_of(std::move(json_text))); }

 private:
  void send(bool ok, std::string content_type, Body body, Headers extra_headers = {}) {
    auto headers = cors_headers(origin_);
    headers.emplace_back("X-Ambrel-Answer", ok ? "ok" : "err");
    for (auto& h : extra_headers) headers.push_back(std::move(h));
    scheme_.main().run([request = request_, content_type = std::move(content_type), headers = std::move(headers),
                        body = std::move(body)] { finish(request.get(), 200, content_type, headers, body); });
  }

  IpcScheme& scheme_;
  std::shared_ptr<WebKitURISchemeRequest> request_;
  std::string origin_;
};

void finish_empty(WebKitURISchemeRequest* request, int status, const std::string& origin) {
  finish(request, status, "text/plain", cors_headers(origin), body_of(std::string()));
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  if (g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    gssize n;
    while ((n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr)) > 0) body.append(buf, std::size_t(n));
  }
  return body;
}

}  // namespace

Headers cors_headers(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Access-Control-Expose-Headers",
           "X-Ambrel-Answer, X-Ambrel-Raw, X-Ambrel-Raw-Length, X-Ambrel-Raw-Parts, Content-Type"}};
}

void IpcScheme::register_on(WebKitWebContext* context, App& app) {
  app_ = &app;
  // Listening before any page loads: the pages' policy admits exactly this port.
  if (auto started = RawAnswers::start({std::string(kOrigin)})) {
    raw_answers_ = std::move(*started);
  } else {
    base::log("ipc", "large raw answers go through the ipc scheme: " + started.error());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  auto on_request = [](WebKitURISchemeRequest* request, gpointer self) {
    base::guard_os_callback("ipc-protocol", [&] { static_cast<IpcScheme*>(self)->handle(request); });
  };
  webkit_web_context_register_uri_scheme(context, "ipc", on_request, this, nullptr);
}

std::optional<std::string> IpcScheme::raw_answer_origin() const {
  if (!raw_answers_) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(raw_answers_->port());
}

std::optional<std::string> IpcScheme::offer_raw_answer(std::vector<std::uint8_t>& bytes, std::size_t parts) {
  if (!raw_answers_) return std::nullopt;
  return raw_answers_->offer(std::move(bytes), parts);
}

void IpcScheme::handle(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    // A preflight runs nothing.
    return finish_empty(request, 204, origin);
  }
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view prefix = "ipc://localhost/";
  std::string path = uri.starts_with(prefix) ? base::percent_decode(uri.substr(prefix.size())) : std::string();
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  const std::optional<IpcCaller> caller = caller_of_(web_view);

  if (path.starts_with("__channel/")) {
    // Binary channel data: only for the web view it was sent to.
    std::uint64_t seq = std::strtoull(path.c_str() + 10, nullptr, 10);
    auto bytes = channels_.take_bytes(web_view, seq);
    if (!bytes) return finish_empty(request, 404, origin);
    return finish(request, 200, "application/octet-stream", cors_headers(origin), body_of(std::move(*bytes)));
  }
  if (path.starts_with("__channel_taken/")) {
    // Our page has taken a channel's messages up to a mark: its producer may go on.
    unsigned channel = 0;
    std::uint64_t mark = 0;
    bool ours = origin == kOrigin && caller;
    if (ours && std::sscanf(path.c_str() + 16, "%u/%" SCNu64, &channel, &mark) == 2) {
      channels_.taken(caller->webview_label, channel, mark);
    }
    return finish_empty(request, ours ? 204 : 403, origin);
  }

  IpcInvocation inv;
  inv.name = path;
  inv.app = app_;
  if (caller) {
    inv.caller.window_label = caller->window_label;
    inv.caller.webview_label = caller->webview_label;
  } else {
    inv.caller.window_label.clear();
    inv.caller.webview_label.clear();
  }
  // Judged per call from the request itself: framed pages of other origins share our views.
  inv.caller.origin = (origin == kOrigin && caller) ? Origin::Local : Origin::Remote;
  // The channels this call may pass end with the page that made it.
  if (inv.caller.origin == Origin::Local) channels_.watch_page(web_view, caller->webview_label);
  std::string body = read_body(request);
  const char* type = in ? soup_message_headers_get_content_type(in, nullptr) : nullptr;
  if (type && std::string_view(type) == "application/octet-stream") {
    inv.payload = IpcPayload::bytes(std::vector<std::uint8_t>(body.begin(), body.end()));
  } else {
    inv.payload = IpcPayload::json(body.empty() ? std::string("{}") : std::move(body));
  }
  inv.resolver = IpcResolver(std::make_shared<RequestAnswer>(*this, request, origin));
  route_invocation(std::move(inv), handler_);
}

}  // namespace framework::gtk::internal
