/*
 * Runs run_typed with a plain function and with a coroutine as the adapter, and compares the
 * recorded answers. The Text struct is read from the invocation first, and the adapter runs only
 * if that succeeds; otherwise the read error is the answer. The plain call has answered by the
 * time it returns, while the coroutine is spawned on the runtime and its answer is awaited.
 */
#include "framework/typed_args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/args.h"
#include "framework/runtime.h"
#include "support/command_call.h"

namespace framework {
namespace {

struct Text {
  std::string text;
  static base::Result<Text> read(const IpcInvocation& inv) {
    auto text = ArgReader(inv).string("text");
    if (!text) return std::unexpected(text.error());
    return Text{*std::move(text)};
  }
};

// What the adapter holds: its argument, and the argument text left in the invocation.
std::string seen(const IpcInvocation& inv, const Text& args) {
  return std::string(inv.payload.json_text()) + " | " + args.text;
}

void sync_adapter(IpcInvocation&& inv, Text args) { inv.resolver.resolve_json(json_string(seen(inv, args))); }

// Both parameters are taken by value, so they live in the coroutine frame and not in the caller's.
Task async_adapter(IpcInvocation inv, Text args) {
  inv.resolver.resolve_json(json_string(seen(inv, args)));
  co_return;
}

// A task may wait long while its struct holds a large argument: the text it was read from is
// not kept beside it.
TEST(TypedArgsTest, TheAdapterHasItsStructAndNoLongerTheArgumentText) {
  const std::string args = R"({"text":")" + std::string(4096, 'x') + R"("})";
  // The {} before the bar is the payload after the read: an empty object has taken the place of
  // the 4096-character argument.
  const std::string want = "ok " + json_string("{} | " + std::string(4096, 'x'));
  {
    auto sink = std::make_shared<test_support::AnswerRecorder>();
    run_typed(test_support::invocation(nullptr, "cmd_x", args, sink), &sync_adapter);
    EXPECT_EQ(test_support::only_answer(*sink), want);
  }
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  runtime().spawn(run_typed(test_support::invocation(nullptr, "cmd_x", args, sink), &async_adapter));
  EXPECT_EQ(test_support::awaited_answer(*sink), want);
}

TEST(TypedArgsTest, AnArgumentErrorAnswersInTheAdaptersPlace) {
  const std::string want = "err " + json_string(
                                        "invalid args `text` for command `cmd_x`: command cmd_x missing "
                                        "required key text");
  auto sink = std::make_shared<test_support::AnswerRecorder>();
  run_typed(test_support::invocation(nullptr, "cmd_x", "{}", sink), &sync_adapter);
  EXPECT_EQ(test_support::only_answer(*sink), want);
  // A fresh recorder, so the first run's answer cannot satisfy the second wait.
  sink = std::make_shared<test_support::AnswerRecorder>();
  runtime().spawn(run_typed(test_support::invocation(nullptr, "cmd_x", "{}", sink), &async_adapter));
  EXPECT_EQ(test_support::awaited_answer(*sink), want);
}

}  // namespace
}  // namespace framework
