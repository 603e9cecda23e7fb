// The voice commands' arguments: each key is read as what the page sends, in the order the
// commands always read them, and a refusal names the first key that is wrong.
#include <string>

#include <gtest/gtest.h>

#include "ipc/voice.h"
#include "support/command_cases.h"

namespace {

using test_support::call_with;
using VoiceArguments = test_support::CommandCases;

TEST_F(VoiceArguments, EachKeyIsReadAsItsKindInOrder) {
  const test_support::ArgumentsCase cases[] = {
      {"dictation_paste_text", call_with<ipc::dictation_paste_text>, R"({"text":1})", "text",
       "invalid type: integer `1`, expected a string"},
      {"dictation_paste_text", call_with<ipc::dictation_paste_text>, R"({"text":"a","restoreClipboard":"no"})",
       "restoreClipboard", R"(invalid type: string \"no\", expected a boolean)"},
      {"dictation_spool_append", call_with<ipc::dictation_spool_append>, R"({"data":[1]})", "sessionId",
       "command dictation_spool_append missing required key sessionId"},
      {"dictation_spool_append", call_with<ipc::dictation_spool_append>, R"({"sessionId":"a","data":[256]})", "data",
       "invalid value: integer `256`, expected u8"},
      {"dictation_spool_read", call_with<ipc::dictation_spool_read>, R"({"sessionId":true})", "sessionId",
       "invalid type: boolean `true`, expected a string"},
      {"dictation_spool_read_meta", call_with<ipc::dictation_spool_read_meta>, R"({"sessionId":null})", "sessionId",
       "invalid type: null, expected a string"},
      {"dictation_spool_write_meta", call_with<ipc::dictation_spool_write_meta>, R"({"sessionId":"a","meta":{}})",
       "meta", "invalid type: map, expected a string"},
      {"dictation_spool_delete", call_with<ipc::dictation_spool_delete>, "{}", "sessionId",
       "command dictation_spool_delete missing required key sessionId"},
      {"meeting_chunk_write", call_with<ipc::meeting_chunk_write>,
       R"({"sessionId":"a","channel":"mic","chunkIndex":-1})", "chunkIndex",
       "invalid value: integer `-1`, expected u32"},
      {"meeting_chunk_write", call_with<ipc::meeting_chunk_write>,
       R"({"sessionId":"a","channel":"mic","chunkIndex":0,"data":"x"})", "data",
       R"(invalid type: string \"x\", expected a sequence)"},
      {"meeting_chunk_read", call_with<ipc::meeting_chunk_read>, R"({"sessionId":"a","channel":2,"chunkIndex":"x"})",
       "channel", "invalid type: integer `2`, expected a string"},
      {"meeting_chunk_delete", call_with<ipc::meeting_chunk_delete>,
       R"({"sessionId":"a","channel":"mic","chunkIndex":4294967296})", "chunkIndex",
       "invalid value: integer `4294967296`, expected u32"},
      {"meeting_session_delete", call_with<ipc::meeting_session_delete>, R"({"sessionId":[]})", "sessionId",
       "invalid type: sequence, expected a string"},
      {"modifier_hotkey_webview_input", call_with<ipc::modifier_hotkey_webview_input>,
       R"({"ctrl":false,"alt":false,"shift":1,"meta":0,"keyDown":0})", "shift",
       "invalid type: integer `1`, expected a boolean"},
      {"modifier_hotkey_webview_input", call_with<ipc::modifier_hotkey_webview_input>,
       R"({"ctrl":false,"alt":false,"shift":false,"meta":false})", "keyDown",
       "command modifier_hotkey_webview_input missing required key keyDown"},
      {"set_dictation_overlay_height", call_with<ipc::set_dictation_overlay_height>, R"({"height":"1"})", "height",
       R"(invalid type: string \"1\", expected f64)"},
      {"start_mic_capture", call_with<ipc::start_mic_capture>, R"({"deviceName":3,"onPcm":1})", "deviceName",
       "invalid type: integer `3`, expected a string"},
      {"start_mic_capture", call_with<ipc::start_mic_capture>, R"({"onPcm":{"$channel":-1}})", "onPcm",
       "invalid value: map, expected a channel"},
      {"start_system_audio_capture", call_with<ipc::start_system_audio_capture>, R"({"onPcm":"x"})", "onPcm",
       R"(invalid type: string \"x\", expected a channel)"},
  };
  expect(cases);
}

}  // namespace
