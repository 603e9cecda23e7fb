// The model-access commands' arguments: each key is read as what the page sends, in the order
// the commands always read them; a request or credentials record is read from its text as sent,
// so that a key given twice is refused.
#include <string>

#include <gtest/gtest.h>

#include "ipc/model_access.h"
#include "support/command_cases.h"

namespace {

using test_support::call_with;
using ModelAccessArguments = test_support::CommandCases;

TEST_F(ModelAccessArguments, EachKeyIsReadAsItsKindInOrder) {
  const test_support::ArgumentsCase cases[] = {
      {"authenticated_fetch", call_with<ipc::authenticated_fetch>, "{}", "request",
       "command authenticated_fetch missing required key request"},
      {"authenticated_fetch", call_with<ipc::authenticated_fetch>, R"({"request":{"url":"u","method":"GET"}})",
       "request", "missing field `headers`"},
      {"authenticated_fetch", call_with<ipc::authenticated_fetch>,
       R"({"request":{"url":"u","url":"v","method":"GET","headers":[]}})", "request", "duplicate field `url`"},
      {"api_stream_fetch", call_with<ipc::api_stream_fetch>, R"({"request":5,"onBody":{"$channel":1}})", "request",
       "invalid type: integer `5`, expected struct StreamRequest"},
      {"api_stream_fetch", call_with<ipc::api_stream_fetch>,
       R"({"request":{"url":"u","method":"GET","headers":[],"requestId":"r"},"onBody":1})", "onBody",
       "invalid type: integer `1`, expected a channel"},
      // The request's own fields are read after the channel.
      {"api_stream_fetch", call_with<ipc::api_stream_fetch>, R"({"request":{"url":"u"},"onBody":"x"})", "onBody",
       R"(invalid type: string \"x\", expected a channel)"},
      {"api_stream_fetch", call_with<ipc::api_stream_fetch>, R"({"request":{"url":"u"},"onBody":{"$channel":1}})",
       "request", "missing field `method`"},
      {"authenticated_fetch_cancel", call_with<ipc::authenticated_fetch_cancel>, R"({"requestId":1})", "requestId",
       "invalid type: integer `1`, expected a string"},
      {"codex_auth_refresh", call_with<ipc::codex_auth_refresh>, R"({"refreshToken":[]})", "refreshToken",
       "invalid type: sequence, expected a string"},
      {"vizari_subscription_usage", call_with<ipc::vizari_subscription_usage>, R"({"token":null})", "token",
       "invalid type: null, expected a string"},
      {"vizari_cli_access_clear", call_with<ipc::vizari_cli_access_clear>, "{}", "kind",
       "command vizari_cli_access_clear missing required key kind"},
      {"vizari_cli_access_clear", call_with<ipc::vizari_cli_access_clear>, R"({"kind":"other"})", "kind",
       "unknown variant `other`, expected one of `subscription`, `org_api_key`, `org_cloud`"},
      {"vizari_cli_access_save", call_with<ipc::vizari_cli_access_save>, R"({"credentials":{"kind":5}})", "credentials",
       "invalid type: integer `5`, expected string or map"},
      {"vizari_cli_access_save", call_with<ipc::vizari_cli_access_save>,
       R"({"credentials":{"kind":"org_api_key","apiKey":"a","apiKey":"b"}})", "credentials",
       "duplicate field `apiKey`"},
      // Arguments that pass reach the lookup of the requests' state, which this app does not manage.
      {"authenticated_fetch_cancel", call_with<ipc::authenticated_fetch_cancel>, R"({"requestId":"r"})", "",
       R"(err "state not managed: ApiProxyRequests")"},
  };
  expect(cases);
}

}  // namespace
