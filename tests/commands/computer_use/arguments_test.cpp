// The computer-use commands' arguments: each key is read as what the page sends, in the order
// the commands always read them, before the state is looked up.
#include <string>

#include <gtest/gtest.h>

#include "ipc/computer_use.h"
#include "support/command_cases.h"

namespace {

using test_support::call_with;
using ComputerUseArguments = test_support::CommandCases;

// The answer of a call whose arguments passed, in an app without the computer-use state.
std::string unmanaged(std::string_view name) {
  // Getting this answer proves that every argument was accepted, because the state is looked up
  // only afterwards. The quotes around the text are part of the answer, which carries the error as
  // a JSON string. The name is turned into a `std::string` so that it can be joined with `+`.
  return "err \"state not managed for field `state` on command `" + std::string(name) +
         "`. You must call `.manage()` before using this command\"";
}

// The app here manages no computer-use state: an argument's refusal comes first, and arguments
// that pass reach the state's lookup.
TEST_F(ComputerUseArguments, EachKeyIsReadAsItsKindInOrderBeforeTheState) {
  // Each case gives the command's name, its call, the arguments, the key at fault and the expected
  // text. With a key named, the text is only the reason; with an empty key, it is the whole
  // answer, here always the missing state. Two faults in one call pin the order: `cu_run` with
  // `product` 1 and `tool` 2 must name `product`. Null is accepted for `name`, `tour` and `input`
  // but refused for `conversationId`, while leaving out `input` altogether is an error. The
  // backslashes in the raw strings are meant literally, since quotes arrive escaped in the answer.
  const test_support::ArgumentsCase cases[] = {
      {"cu_set_allowed", call_with<ipc::cu_set_allowed>, R"({"allowed":1})", "allowed",
       "invalid type: integer `1`, expected a boolean"},
      {"cu_set_allowed", call_with<ipc::cu_set_allowed>, R"({"allowed":true})", "", unmanaged("cu_set_allowed")},
      {"cu_set_user_enabled", call_with<ipc::cu_set_user_enabled>, R"({"enabled":"yes"})", "enabled",
       R"(invalid type: string \"yes\", expected a boolean)"},
      {"cu_set_paused", call_with<ipc::cu_set_paused>, "{}", "paused",
       "command cu_set_paused missing required key paused"},
      {"cu_grant_conversation", call_with<ipc::cu_grant_conversation>, R"({"conversationId":7})", "conversationId",
       "invalid type: integer `7`, expected a string"},
      {"cu_revoke", call_with<ipc::cu_revoke>, R"({"conversationId":null})", "conversationId",
       "invalid type: null, expected a string"},
      {"cu_end_session", call_with<ipc::cu_end_session>, R"({"conversationId":"c"})", "", unmanaged("cu_end_session")},
      {"cu_remove_user_denied", call_with<ipc::cu_remove_user_denied>, R"({"bundleId":[]})", "bundleId",
       "invalid type: sequence, expected a string"},
      {"cu_add_user_denied", call_with<ipc::cu_add_user_denied>, R"({"bundleId":"b","name":5})", "name",
       "invalid type: integer `5`, expected a string"},
      {"cu_add_user_denied", call_with<ipc::cu_add_user_denied>, R"({"bundleId":"b","name":null})", "",
       unmanaged("cu_add_user_denied")},
      {"cu_grant", call_with<ipc::cu_grant>, R"({"conversationId":"c","apps":"a"})", "apps",
       R"(invalid type: string \"a\", expected a sequence)"},
      {"cu_activity", call_with<ipc::cu_activity>, R"({"limit":-1})", "limit",
       "invalid value: integer `-1`, expected u64"},
      {"cu_open_permission_settings", call_with<ipc::cu_open_permission_settings>, R"({"kind":false})", "kind",
       "invalid type: boolean `false`, expected a string"},
      {"cu_request_permission", call_with<ipc::cu_request_permission>, "{}", "kind",
       "command cu_request_permission missing required key kind"},
      {"cu_run", call_with<ipc::cu_run>, R"({"conversationId":"c","product":1,"tool":2})", "product",
       "invalid type: integer `1`, expected a string"},
      {"cu_run", call_with<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","confirmed":true})", "input",
       "command cu_run missing required key input"},
      {"cu_run", call_with<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","input":{},"confirmed":1})",
       "confirmed", "invalid type: integer `1`, expected a boolean"},
      {"cu_run", call_with<ipc::cu_run>, R"({"conversationId":"c","product":"p","tool":"t","input":null})", "",
       unmanaged("cu_run")},
      {"cu_preflight", call_with<ipc::cu_preflight>, R"({"conversationId":"c","tool":{}})", "tool",
       "invalid type: map, expected a string"},
      {"cu_test_indicator", call_with<ipc::cu_test_indicator>, R"({"tour":"x"})", "tour",
       R"(invalid type: string \"x\", expected a boolean)"},
      {"cu_test_indicator", call_with<ipc::cu_test_indicator>, R"({"tour":null})", "", unmanaged("cu_test_indicator")},
  };
  // Runs the whole table against the fixture's application. A state managed there would change
  // every case with an empty key, as those calls would go past the lookup and start real work.
  expect(cases);
}

}  // namespace
