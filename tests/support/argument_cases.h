#pragma once
// Tables of argument cases for commands whose adapters take their arguments typed: a row calls
// its adapter as the command table does and names the refusal it expects.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace test_support {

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

// Each case called on one app, without windows, that manages no state.
inline void expect_answers(std::span<const ArgumentsCase> cases) {
  FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(c.command(app, c.name, c.args), c.key.empty() ? c.why : refused_argument(c.name, c.key, c.why));
  }
}

}  // namespace test_support
