#pragma once
// A table of calls of one command and the answer each must get, checked through
// test_support::call on an app with a fake backend and no managed state: every mismatch names the
// command and the arguments.

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace test_support {

struct CommandCase {
  const char* args;
  const char* answer;
};

class CommandCases : public ::testing::Test {
 protected:
  template <class Command>
  void expect(Command command, const std::string& name, std::initializer_list<CommandCase> cases) {
    for (const CommandCase& c : cases) EXPECT_EQ(call(app_, command, name, c.args), c.answer) << name << " " << c.args;
  }

  FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
};

}  // namespace test_support
