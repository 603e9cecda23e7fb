#pragma once
// Tables of command calls and the answer each must get, checked through test_support::call on one
// app with a fake backend and no managed state: every mismatch names the command and the
// arguments. A table either lists calls of one command, or rows that each name their adapter and
// the argument refusal they expect.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace test_support {

struct CommandCase {
  const char* args;
  const char* answer;
};

// One adapter called with its command's name and the JSON text of its arguments.
using ArgumentsCall = std::string (*)(framework::App&, std::string name, std::string args);

template <auto Adapter>
std::string call_with(framework::App& app, std::string name, std::string args) {
  return call(app, Adapter, std::move(name), std::move(args));
}

// The answer to a call whose argument `key` the reader refused for `why`.
inline std::string refused_argument(std::string_view name, std::string_view key, std::string_view why) {
  return "err \"invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(why) +
         "\"";
}

struct ArgumentsCase {
  std::string name;
  ArgumentsCall command;
  std::string args;
  std::string key;  // empty: the arguments pass, and `why` is the whole answer
  std::string why;
};

class CommandCases : public ::testing::Test {
 protected:
  template <class Command>
  void expect(Command command, const std::string& name, std::initializer_list<CommandCase> cases) {
    for (const CommandCase& c : cases) EXPECT_EQ(call(app_, command, name, c.args), c.answer) << name << " " << c.args;
  }

  void expect(std::span<const ArgumentsCase> cases) {
    for (const ArgumentsCase& c : cases)
      EXPECT_EQ(c.command(app_, c.name, c.args), c.key.empty() ? c.why : refused_argument(c.name, c.key, c.why))
          << c.name << " " << c.args;
  }

  FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
};

}  // namespace test_support
