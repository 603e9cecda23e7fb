#pragma once
// IPC calls as POST requests on the "ipc" scheme. Each call carries the web view that sent it
// and its Origin: only our origin in a web view of ours calls as local. The paths under
// "__channel" serve binary channel messages and the page's reports of what it has taken. A
// call's answer finishes its request on the main thread; a large raw answer for our page goes
// over the loopback endpoint (raw_answers.h) instead.
//
// Thread-safety: requests arrive and are finished on the main thread; answers may be given
// from any thread.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/gtk/internal/channels.h"
#include "framework/gtk/internal/main_thread.h"
#include "framework/gtk/internal/scheme_response.h"
#include "framework/gtk/internal/raw_answers.h"
#include "framework/invoke.h"

namespace framework::gtk::internal {

struct IpcCaller {
  std::string window_label;
  std::string webview_label;
};
// Who a web view of ours is; nullopt for any other. Main thread.
using CallerOf = std::function<std::optional<IpcCaller>(WebKitWebView*)>;

class IpcScheme {
 public:
  IpcScheme(MainThread& main, Channels& channels, CallerOf caller_of)
      : main_(main), channels_(channels), caller_of_(std::move(caller_of)) {}

  // Takes the requests of the context's "ipc" scheme for `app`; the scheme outlives none of it.
  // Starts the loopback endpoint, before any page loads.
  void register_on(WebKitWebContext* context, App& app);
  // "http://127.0.0.1:<port>" of the loopback endpoint; nothing when it cannot listen.
  std::optional<std::string> raw_answer_origin() const;
  // Calls go to `handler` from now on.
  void set_handler(IpcHandler handler) { handler_ = std::move(handler); }
  void loop_ended() { app_ = nullptr; }

  MainThread& main() { return main_; }
  // Where a large raw answer waits for the page, whole or in `parts` pieces; nothing when the
  // endpoint cannot listen, and the answer goes in the scheme response instead.
  std::optional<std::string> offer_raw_answer(std::vector<std::uint8_t>& bytes, std::size_t parts);

 private:
  void handle(WebKitURISchemeRequest* request);

  MainThread& main_;
  Channels& channels_;
  CallerOf caller_of_;
  App* app_ = nullptr;  // main thread only
  IpcHandler handler_;  // main thread only
  // Set in register_on, before any request can arrive; read from any thread after.
  std::unique_ptr<RawAnswers> raw_answers_;
};

// The CORS headers of every ipc answer to `origin` (none: any).
Headers cors_headers(const std::string& origin);

}  // namespace framework::gtk::internal
