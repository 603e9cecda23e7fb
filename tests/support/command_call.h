#pragma once
// Calls one IPC command on an app inside the test process, as a page would, and gives back its
// answer as "ok <json>", "err <json>" or "bytes".

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/ipc.h"
#include "framework/runtime.h"
#include "framework/task.h"
#include "framework/typed_args.h"
#include "support/answer_recorder.h"

namespace test_support {

// The call of `name` with the JSON text `args` from the page in `window`; its answer goes to `sink`.
inline framework::IpcInvocation invocation(framework::App* app, std::string name, std::string args,
                                           std::shared_ptr<framework::AnswerSink> sink, std::string window = "main",
                                           framework::Origin origin = framework::Origin::Local) {
  framework::IpcInvocation inv;
  inv.name = std::move(name);
  inv.payload = framework::IpcPayload::json(std::move(args));
  inv.caller = {window, window, origin};
  inv.app = app;
  inv.resolver = framework::IpcResolver(std::move(sink));
  return inv;
}

using AsyncCommand = framework::Task (*)(framework::IpcInvocation);
using SyncCommand = void (*)(framework::IpcInvocation&&);

// The answer a task gave, once it came; "<no answer>" when none came.
inline std::string awaited_answer(AnswerRecorder& sink) {
  auto answer = sink.wait();
  return answer ? answer->text() : "<no answer>";
}

// The one answer given so far, or "<n answers>" when there was another number.
inline std::string only_answer(AnswerRecorder& sink) {
  auto answers = sink.answers();
  return answers.size() == 1 ? answers[0].text() : "<" + std::to_string(answers.size()) + " answers>";
}

// Runs the command's task on the runtime and waits for its answer; "<no answer>" when none came.
inline std::string call(framework::App& app, AsyncCommand command, std::string name, std::string args = "{}",
                        std::string window = "main") {
  auto sink = std::make_shared<AnswerRecorder>();
  framework::runtime().spawn(command(invocation(&app, std::move(name), std::move(args), sink, std::move(window))));
  return awaited_answer(*sink);
}

// A command that answers before it returns: its one answer, or "<n answers>" when it gave another number.
inline std::string call(framework::App& app, SyncCommand command, std::string name, std::string args = "{}",
                        std::string window = "main") {
  auto sink = std::make_shared<AnswerRecorder>();
  command(invocation(&app, std::move(name), std::move(args), sink, std::move(window)));
  return only_answer(*sink);
}

// A command whose adapter takes its arguments typed: they are read first, as the command table does.
template <class Args>
std::string call(framework::App& app, framework::Task (*command)(framework::IpcInvocation, Args), std::string name,
                 std::string args = "{}", std::string window = "main") {
  auto sink = std::make_shared<AnswerRecorder>();
  framework::runtime().spawn(
      framework::run_typed(invocation(&app, std::move(name), std::move(args), sink, std::move(window)), command));
  return awaited_answer(*sink);
}

template <class Args>
std::string call(framework::App& app, void (*command)(framework::IpcInvocation&&, Args), std::string name,
                 std::string args = "{}", std::string window = "main") {
  auto sink = std::make_shared<AnswerRecorder>();
  framework::run_typed(invocation(&app, std::move(name), std::move(args), sink, std::move(window)), command);
  return only_answer(*sink);
}

}  // namespace test_support
