/*
 * Exercises the macros that unwrap a Result or hand its error to the caller early, in plain
 * functions, lambdas and coroutines. Helpers built on parse_digit supply either a value or a known
 * error text, and the tests compare the whole Result or that text. A counter passed by pointer
 * tells whether the code after a macro was reached.
 */
#include "base/result.h"

#include <coroutine>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

namespace {

using base::Result;
using base::Status;

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return base::fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> add_digits(char a, char b, int* reached_end) {
  ASSIGN_OR_RETURN(int x, parse_digit(a));
  ASSIGN_OR_RETURN(auto y, parse_digit(b));  // a second use in the same scope
  ++*reached_end;
  return x + y;
}

Status check_digit(char c, int* reached_end) {
  TRY(parse_digit(c));
  ++*reached_end;
  return {};
}

TEST(ResultTest, TryAndAssignStopAtTheFirstError) {
  struct Case {
    char a, b;
    Result<int> want;
  };
  const Case cases[] = {
      {'2', '3', 5},
      {'x', '3', base::fail("not a digit: x")},
      {'2', 'y', base::fail("not a digit: y")},
  };
  for (const auto& c : cases) {
    int reached = 0;
    EXPECT_EQ(add_digits(c.a, c.b, &reached), c.want) << c.a << c.b;
    EXPECT_EQ(reached, c.want.has_value() ? 1 : 0);
  }
  int reached = 0;
  EXPECT_EQ(check_digit('7', &reached), Status{});
  EXPECT_EQ(check_digit('q', &reached), Status(base::fail("not a digit: q")));
  // Both calls share this counter: '7' raises it to 1, and 'q' has to return before the increment,
  // so it stays at 1.
  EXPECT_EQ(reached, 1);
}

TEST(ResultTest, TryLeavesAnLvalueOperandIntact) {
  Result<std::string> stored = base::fail("kept");
  auto f = [&]() -> Status {
    // The operand is a named object that is read again after f returns, so its error has to be
    // copied out, not moved.
    TRY(stored);
    return {};
  };
  EXPECT_EQ(f().error(), "kept");
  EXPECT_EQ(stored.error(), "kept");
}

TEST(ResultTest, AssignMovesOnlyTypes) {
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(4); };
  auto f = [&]() -> Result<int> {
    // A unique_ptr can't be copied, so this compiles only if the macro moves the value out of the
    // Result.
    ASSIGN_OR_RETURN(std::unique_ptr<int> p, make());
    return *p;
  };
  EXPECT_EQ(f(), 4);
}

// A minimal eager coroutine whose result is a Result, enough to run the CO_ forms.
template <class T>
struct Eager {
  struct promise_type {
    Result<T> value = base::fail("never finished");
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body runs within the call itself, so co_add has already finished when its Eager reaches
    // the caller.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Stopping here keeps the frame, and the value in its promise, alive until ~Eager destroys it.
    // Without the stop the frame would free itself, and get would read freed memory.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Result<T> v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Eager(std::coroutine_handle<promise_type> h) : handle(h) {}
  // The handle has a single owner, as a copy would destroy the same frame twice.
  Eager(const Eager&) = delete;
  ~Eager() { handle.destroy(); }
  Result<T> get() const { return handle.promise().value; }
  std::coroutine_handle<promise_type> handle;
};

Eager<int> co_add(char a, char b) {
  CO_TRY(parse_digit(a));
  CO_ASSIGN_OR_RETURN(int x, parse_digit(a));
  CO_ASSIGN_OR_RETURN(int y, parse_digit(b));
  co_return x + y;
}

TEST(ResultTest, CoroutineFormsReturnThroughCoReturn) {
  EXPECT_EQ(co_add('4', '5').get(), 9);
  EXPECT_EQ(co_add('a', '5').get(), Result<int>(base::fail("not a digit: a")));
  EXPECT_EQ(co_add('4', 'b').get(), Result<int>(base::fail("not a digit: b")));
}

}  // namespace
