#pragma once
// Calling a synchronous shell command directly, as the dispatcher would.

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/ipc.h"
#include "support/answer_recorder.h"

namespace shell_test {

// "ok <json>" or "err <json>".
inline std::string call(framework::App& app, void (*command)(framework::IpcInvocation&&), std::string name,
                        std::string args) {
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  framework::IpcInvocation inv;
  inv.name = std::move(name);
  inv.payload = framework::IpcPayload::json(std::move(args));
  inv.caller.window_label = inv.caller.webview_label = "main";
  inv.app = &app;
  inv.resolver = framework::IpcResolver(sink);
  command(std::move(inv));
  auto answer = sink->wait(std::chrono::milliseconds(0));
  return answer ? answer->text() : "<no answer>";
}

}  // namespace shell_test
