// The document runtime's commands refuse their arguments before any work, key by key in the order
// they are read, with the argument reader's texts; a list of edits or QA entries is read from its
// text as it came, so a member given twice is refused rather than lost.
#include <string>

#include <gtest/gtest.h>

#include "ipc/doc_runtime.h"
#include "support/command_cases.h"

namespace {

using DocRuntimeArguments = test_support::CommandCases;

// Sends the document runtime's commands arguments with one or more faults and compares the
// complete error text. Where a call has several faults, the key named in the answer shows which
// one is read first, so the tables fix the reading order as well as the wording. Each table goes
// to the fixture's `expect` together with one command. No runtime state is managed, so arguments
// that pass end at the state lookup and nothing is run or installed.
TEST_F(DocRuntimeArguments, ARunIsRefusedAtItsFirstBadKey) {
  // Most cases hold a second fault that must stay unmentioned. In the second, `perl` is not a
  // known program, yet the missing `callId` is reported because it is read earlier; once `callId`
  // is there, `program` is named ahead of the wrong `args`. That case also shows that a variant
  // may be written as an object with a null value, `{"vm":null}`, as well as a plain string.
  expect(
      &ipc::doc_runtime_run, "doc_runtime_run",
      {
          // The runtime is read before the call id.
          {R"({"conversationId":"c","runtime":"cloud"})",
           R"(err "invalid args `runtime` for command `doc_runtime_run`: unknown variant `cloud`, expected `local` or `vm`")"},
          {R"({"conversationId":"c","runtime":{"vm":null},"program":"perl"})",
           R"(err "invalid args `callId` for command `doc_runtime_run`: command doc_runtime_run missing required key callId")"},
          {R"({"conversationId":"c","runtime":"vm","callId":"1","program":"perl","args":5})",
           R"(err "invalid args `program` for command `doc_runtime_run`: unknown variant `perl`, expected one of `python`, `soffice`, `bash`")"},
          // The purpose is read last, after the optional keys.
          {R"({"conversationId":"c","runtime":"vm","callId":"1","program":"bash","args":[],"timeoutMs":-1,"purpose":"x"})",
           R"(err "invalid args `timeoutMs` for command `doc_runtime_run`: invalid value: integer `-1`, expected u64")"},
          {R"({"conversationId":"c","runtime":"vm","callId":"1","program":"bash","args":[],"purpose":"x"})",
           R"(err "invalid args `purpose` for command `doc_runtime_run`: unknown variant `x`, expected `model` or `qa`")"},
      });
}

// The lists are read last, so a fault in any other key wins over one in the list.
TEST_F(DocRuntimeArguments, EditsAndEntriesAreReadFromTheirTextAfterTheOtherKeys) {
  // The first case needs the list's original text: a parsed object would keep just one of the two
  // `oldStr` members and the repeat would go unnoticed. In the last case `edits` is wrong too, but
  // the missing `path` is reported.
  expect(
      &ipc::doc_runtime_str_replace, "doc_runtime_str_replace",
      {
          {R"({"conversationId":"c","runtime":"local","path":"a","edits":[{"oldStr":"a","oldStr":"b","newStr":"c"}]})",
           R"(err "invalid args `edits` for command `doc_runtime_str_replace`: duplicate field `oldStr`")"},
          {R"({"conversationId":"c","runtime":"local","path":"a","edits":{"oldStr":"a"}})",
           R"(err "invalid args `edits` for command `doc_runtime_str_replace`: invalid type: map, expected a sequence")"},
          {R"({"conversationId":"c","runtime":"local","edits":5})",
           R"(err "invalid args `path` for command `doc_runtime_str_replace`: command doc_runtime_str_replace missing required key path")"},
      });
  // An empty list is a valid value for `entries`, so the second case fails only for its missing
  // `conversationId`.
  expect(
      &ipc::doc_runtime_record_qa, "doc_runtime_record_qa",
      {
          {R"({"conversationId":"c","entries":7})",
           R"(err "invalid args `entries` for command `doc_runtime_record_qa`: invalid type: integer `7`, expected a sequence")"},
          {R"({"entries":[]})",
           R"(err "invalid args `conversationId` for command `doc_runtime_record_qa`: command doc_runtime_record_qa missing required key conversationId")"},
      });
  // A file may be given as an array of its two members in order, which is why `["a"]` fails for
  // its length and not for its type. The next two cases fix the order: a missing `name` comes
  // before the bad `files`, and an unknown `skillScope` is refused although `version` and `files`
  // are missing as well.
  expect(
      &ipc::doc_runtime_skills_store, "doc_runtime_skills_store",
      {
          {R"({"skillScope":{"custom":null},"name":"n","version":"1","files":[["a"]]})",
           R"(err "invalid args `files` for command `doc_runtime_skills_store`: invalid length 1, expected struct SkillCacheFile with 2 elements")"},
          {R"({"skillScope":"custom","version":"1","files":5})",
           R"(err "invalid args `name` for command `doc_runtime_skills_store`: command doc_runtime_skills_store missing required key name")"},
          {R"({"skillScope":"shared","name":"n"})",
           R"(err "invalid args `skillScope` for command `doc_runtime_skills_store`: unknown variant `shared`, expected `system` or `custom`")"},
      });
}

// A null `channel` counts as left out, so that call passes its arguments and gets the state's
// error; an unknown channel or component never gets that far.
TEST_F(DocRuntimeArguments, TheArgumentsComeBeforeTheRuntimesState) {
  // No runtime state is managed here: an argument's refusal is still the answer.
  expect(
      &ipc::doc_runtime_install, "doc_runtime_install",
      {
          {R"({"component":"vm","channel":"beta"})",
           R"(err "invalid args `channel` for command `doc_runtime_install`: unknown variant `beta`, expected `stable` or `staging`")"},
          {R"({"component":"cloud"})",
           R"(err "invalid args `component` for command `doc_runtime_install`: unknown variant `cloud`, expected `local` or `vm`")"},
          {R"({"component":"vm","channel":null})",
           R"(err "state not managed for field `state` on command `doc_runtime_install`. You must call `.manage()` before using this command")"},
      });
  // The range ends are signed numbers, as the expected `i64` shows. `rangeStart` is valid, so the
  // answer names the second end.
  expect(
      &ipc::doc_runtime_view, "doc_runtime_view",
      {
          {R"({"conversationId":"c","runtime":"vm","path":"p","rangeStart":1,"rangeEnd":"x"})",
           R"(err "invalid args `rangeEnd` for command `doc_runtime_view`: invalid type: string \"x\", expected i64")"},
      });
}

}  // namespace
