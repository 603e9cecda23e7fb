// Submitting and hiding the quick input through their commands.
#include "shell_ui/quick_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "ipc/shell_ui.h"
#include "support/shell_ui/shell_test_support.h"
#include "support/fake_backend.h"

namespace {

TEST(QuickInput, SubmitSendsTheTextBringsMainAndHidesQuickInput) {
  test_support::FakeBackend backend{{"main", "quick-input"}, test_support::FakeBackend::Shown::kYes};
  framework::App app{framework::AppPaths{}, &backend};
  for (std::string text : {std::string("Hallo \"Welt\""), std::string(), std::string(kMaxQuickInputBytes, 'x')}) {
    backend.clear();
    EXPECT_EQ(
        shell_test::call(app, &ipc::submit_quick_input, "submit_quick_input", nlohmann::json{{"text", text}}.dump()),
        "ok null");
    EXPECT_EQ(backend.effects(), (std::vector<std::string>{"quick-submit " + nlohmann::json{{"text", text}}.dump(),
                                                           "show main", "focus main", "hide quick-input"}));
  }
}

TEST(QuickInput, ATooLongTextIsRefusedAndNothingHappens) {
  test_support::FakeBackend backend{{"main", "quick-input"}, test_support::FakeBackend::Shown::kYes};
  framework::App app{framework::AppPaths{}, &backend};
  EXPECT_EQ(shell_test::call(app, &ipc::submit_quick_input, "submit_quick_input",
                             nlohmann::json{{"text", std::string(kMaxQuickInputBytes + 1, 'x')}}.dump()),
            R"(err "Die Schnelleingabe ist zu lang: 65537 Bytes, höchstens 65536.")");
  EXPECT_EQ(
      shell_test::call(app, &ipc::submit_quick_input, "submit_quick_input", R"({"text":5})"),
      R"(err "invalid args `text` for command `submit_quick_input`: invalid type: integer `5`, expected a string")");
  EXPECT_TRUE(backend.effects().empty());
}

TEST(QuickInput, HideAnswersNullAlsoWithoutTheWindow) {
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};
  EXPECT_EQ(shell_test::call(app, &ipc::hide_quick_input, "hide_quick_input", "{}"), "ok null");
  EXPECT_TRUE(backend.effects().empty());
}
}  // namespace
