/*
 * Sends a body through answer_from_pool for each way it can end, and checks both the answer and
 * what on_done saw. A value or error the body returns passes through unchanged, while an exception
 * becomes the pool's failure text, which failure_text may rewrite. The work is spawned on the
 * shared runtime, and the test thread blocks on the recorder until the answer is in.
 */
#include "framework/pool_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/runtime.h"
#include "support/answer_recorder.h"

namespace framework {
namespace {

enum class Outcome { Value, Error, Throws };

struct Case {
  Outcome outcome;
  // When set, the case installs a failure_text that puts "renamed: " before the pool's message.
  bool own_failure_text;
  std::string answer;  // what the call was answered
  std::string done;    // what on_done saw, "" when it was not called
};

TEST(PoolAnswerTest, AnswersWhatTheBodyReturnedAndRenamesOnlyThePoolsFailure) {
  const Case cases[] = {
      {Outcome::Value, false, "ok {\"a\":1}", "value {\"a\":1}"},
      {Outcome::Error, false, "err \"nein\"", "error nein"},
      {Outcome::Error, true, "err \"nein\"", "error nein"},  // the body's own error is kept
      {Outcome::Throws, false, "err \"Der Vorgang konnte nicht ausgeführt werden: task panicked: boom\"", ""},
      {Outcome::Throws, true, "err \"renamed: Der Vorgang konnte nicht ausgeführt werden: task panicked: boom\"", ""},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<test_support::AnswerRecorder>();
    // Shared, because on_done is moved into the spawned task, which may let go of it later than
    // this loop turn ends.
    auto seen = std::make_shared<std::vector<std::string>>();
    IpcInvocation inv;
    inv.resolver = IpcResolver(recorder);
    PoolBody body = [outcome = c.outcome]() -> base::Result<std::string> {
      if (outcome == Outcome::Throws) throw std::runtime_error("boom");
      if (outcome == Outcome::Error) return base::fail("nein");
      return std::string("{\"a\":1}");
    };
    PoolAnswer how;
    how.on_done = [seen](const base::Result<std::string>& r) {
      seen->push_back(r ? "value " + *r : "error " + r.error());
    };
    if (c.own_failure_text) how.failure_text = [](std::string_view pool) { return "renamed: " + std::string(pool); };
    runtime().spawn(answer_from_pool(std::move(inv), std::move(body), std::move(how)));
    const auto answer = recorder->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text(), c.answer);
    // on_done ran before the answer, so what it saw is here by now.
    EXPECT_EQ(seen->empty() ? "" : seen->front(), c.done) << c.answer;
    EXPECT_LE(seen->size(), 1u);
  }
}

}  // namespace
}  // namespace framework
