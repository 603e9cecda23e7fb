// The computer-use commands' arguments: each key is read as what the page sends, in the order
// the commands always read them, before the state is looked up.
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "ipc/computer_use.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace {

using Call = std::string (*)(framework::App&, std::string name, std::string args);

template <auto Adapter>
std::string call(framework::App& app, std::string name, std::string args) {
  return test_support::call(app, Adapter, std::move(name), std::move(args));
}

std::string refused(const std::string& name, const std::string& key, const std::string& why) {
  return "err \"invalid args `" + key + "` for command `" + name + "`: " + why + "\"";
}

struct Case {
  const char* name;
  Call command;
  const char* args;
  const char* key;  // nullptr: the arguments pass
  const char* why;
};

// The app here manages no computer-use state: an argument's refusal comes first, and arguments
// that pass reach the state's lookup.
TEST(ComputerUseArguments, EachKeyIsReadAsItsKindInOrderBeforeTheState) {
  test_support::FakeBackend backend;
  framework::App app(framework::AppPaths{}, &backend);
  const Case cases[] = {
      {"cu_set_allowed", call<ipc::cu_set_allowed>, R"({"allowed":1})", "allowed",
       "invalid type: integer `1`, expected a boolean"},
      {"cu_set_allowed", call<ipc::cu_set_allowed>, R"({"allowed":true})", nullptr, nullptr},
      {"cu_set_user_enabled", call<ipc::cu_set_user_enabled>, R"({"enabled":"yes"})", "enabled",
       R"(invalid type: string \"yes\", expected a boolean)"},
      {"cu_set_paused", call<ipc::cu_set_paused>, "{}", "paused", "command cu_set_paused missing required key paused"},
      {"cu_grant_conversation", call<ipc::cu_grant_conversation>, R"({"conversationId":7})", "conversationId",
       "invalid type: integer `7`, expected a string"},
      {"cu_revoke", call<ipc::cu_revoke>, R"({"conversationId":null})", "conversationId",
       "invalid type: null, expected a string"},
      {"cu_end_session", call<ipc::cu_end_session>, R"({"conversationId":"c"})", nullptr, nullptr},
      {"cu_remove_user_denied", call<ipc::cu_remove_user_denied>, R"({"bundleId":[]})", "bundleId",
       "invalid type: sequence, expected a string"},
      {"cu_add_user_denied", call<ipc::cu_add_user_denied>, R"({"bundleId":"b","name":5})", "name",
       "invalid type: integer `5`, expected a string"},
      {"cu_add_user_denied", call<ipc::cu_add_user_denied>, R"({"bundleId":"b","name":null})", nullptr, nullptr},
      {"cu_grant", call<ipc::cu_grant>, R"({"conversationId":"c","apps":"a"})", "apps",
       R"(invalid type: string \"a\", expected a sequence)"},
      {"cu_activity", call<ipc::cu_activity>, R"({"limit":-1})", "limit",
       "invalid value: integer `-1`, expected u64"},
      {"cu_open_permission_settings", call<ipc::cu_open_permission_settings>, R"({"kind":false})", "kind",
       "invalid type: boolean `false`, expected a string"},
      {"cu_request_permission", call<ipc::cu_request_permission>, "{}", "kind",
       "command cu_request_permission missing required key kind"},
      {"cu_run", call<ipc::cu_run>, R"({"conversationId":"c","product":1,"tool":2})", "product",
       "invalid type: integer `1`, expected a string"},
      {"cu_run", call<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","confirmed":true})", "input",
       "command cu_run missing required key input"},
      {"cu_run", call<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","input":{},"confirmed":1})",
       "confirmed", "invalid type: integer `1`, expected a boolean"},
      {"cu_run", call<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","input":null})", nullptr,
       nullptr},
      {"cu_preflight", call<ipc::cu_preflight>, R"({"conversationId":"c","tool":{}})", "tool",
       "invalid type: map, expected a string"},
      {"cu_test_indicator", call<ipc::cu_test_indicator>, R"({"tour":"x"})", "tour",
       R"(invalid type: string \"x\", expected a boolean)"},
      {"cu_test_indicator", call<ipc::cu_test_indicator>, R"({"tour":null})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const std::string unmanaged = "err \"state not managed for field `state` on command `" + std::string(c.name) +
                                  "`. You must call `.manage()` before using this command\"";
    EXPECT_EQ(c.command(app, c.name, c.args), c.key ? refused(c.name, c.key, c.why) : unmanaged);
  }
}

}  // namespace
