// The document commands refuse their arguments before any work, key by key in the order they are
// read, with the argument reader's texts; the content lists are read from their JSON once the
// other keys passed.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "ipc/documents.h"
#include "support/command_cases.h"

namespace {

using DocumentArguments = test_support::CommandCases;

// Checks how the document commands refuse bad arguments by comparing complete error texts, one
// table for each command. The scalar keys are read in a fixed order and the content lists after
// them, so a call with two faults shows which is found first. No workspace state is managed, so a
// call whose arguments pass stops at the state lookup and no document is read or written.
TEST_F(DocumentArguments, TheKindAndTheOperationAreReadInTheirPlace) {
  // Kinds are matched with their case, so `DOCX` is unknown, and it is reported before the missing
  // content. The third call has a wrong `overwrite` and a wrong `operation`; `overwrite` is read
  // first and is the one named.
  expect(
      &ipc::zorivu_write_document_bytes, "zorivu_write_document_bytes",
      {
          {R"({"scope":"code","path":"a.docx","kind":"DOCX"})",
           R"(err "invalid args `kind` for command `zorivu_write_document_bytes`: unknown variant `DOCX`, expected one of `xlsx`, `docx`, `pptx`, `pdf`")"},
          {R"({"scope":"code","path":"a.docx","kind":{"docx":null},"contentBase64":"eA==","operation":"save"})",
           R"(err "invalid args `operation` for command `zorivu_write_document_bytes`: unknown variant `save`, expected `createDocument` or `editDocument`")"},
          {R"({"scope":"code","path":"a.docx","kind":"docx","contentBase64":"eA==","overwrite":1,"operation":"save"})",
           R"(err "invalid args `overwrite` for command `zorivu_write_document_bytes`: invalid type: integer `1`, expected a boolean")"},
      });
  // `blocks` is wrong here too, but lists wait for the other keys, so the unknown kind is the
  // answer.
  expect(
      &ipc::zorivu_create_document, "zorivu_create_document",
      {
          {R"({"scope":"code","path":"a.docx","kind":"odt","blocks":5})",
           R"(err "invalid args `kind` for command `zorivu_create_document`: unknown variant `odt`, expected one of `xlsx`, `docx`, `pptx`, `pdf`")"},
      });
}

// With the other keys in order, the lists themselves are checked, first for being a list and then
// element by element.
TEST_F(DocumentArguments, TheListsAreReadOnceTheOtherKeysPassed) {
  // The same key fails in two ways: 5 is not a list at all, while `[7]` is a list whose element is
  // not a block. The empty `sheets` beside it is accepted.
  expect(
      &ipc::zorivu_create_document, "zorivu_create_document",
      {
          {R"({"scope":"code","path":"a.docx","kind":"docx","blocks":5})",
           R"(err "invalid args `blocks` for command `zorivu_create_document`: invalid type: integer `5`, expected a sequence")"},
          {R"({"scope":"code","path":"a.docx","kind":"docx","sheets":[],"blocks":[7]})",
           R"(err "invalid args `blocks` for command `zorivu_create_document`: invalid type: integer `7`, expected struct DocumentBlock")"},
      });
  // Cells must come as a list of entries; an object keyed by cell name such as `{"A1":1}` is
  // refused.
  expect(
      &ipc::zorivu_edit_document, "zorivu_edit_document",
      {
          {R"({"scope":"code","path":"a.xlsx","kind":"xlsx","cells":{"A1":1}})",
           R"(err "invalid args `cells` for command `zorivu_edit_document`: invalid type: map, expected a sequence")"},
      });
  expect(
      &ipc::zorivu_write_document_content, "zorivu_write_document_content",
      {
          {R"({"scope":"code","path":"a.docx","blocks":"x"})",
           R"(err "invalid args `blocks` for command `zorivu_write_document_content`: invalid type: string \"x\", expected a sequence")"},
          // A null list is no list: the call goes on to the missing workspace state.
          {R"({"scope":"code","path":"a.docx","blocks":null,"expectedSize":1})",
           R"(err "state not managed for field `state` on command `zorivu_write_document_content`. You must call `.manage()` before using this command")"},
      });
}

// Extraction takes its page as text but its character limit as an unsigned number.
TEST_F(DocumentArguments, ExtractionKeys) {
  // A plain 3 is refused because `page` has to be a string. In the second call both `maxChars` and
  // `ledgerKey` are wrong, and `maxChars` is named because it is read first.
  expect(
      &ipc::zorivu_extract_file, "zorivu_extract_file",
      {
          {R"({"scope":"code","path":"a.pdf","page":3})",
           R"(err "invalid args `page` for command `zorivu_extract_file`: invalid type: integer `3`, expected a string")"},
          {R"({"scope":"code","path":"a.pdf","maxChars":-1,"ledgerKey":5})",
           R"(err "invalid args `maxChars` for command `zorivu_extract_file`: invalid value: integer `-1`, expected u64")"},
      });
  // The limit is valid here, so the call fails only for its missing `path`, the one key it cannot
  // do without.
  expect(
      &ipc::extract_handed_over_file, "extract_handed_over_file",
      {
          {R"({"maxChars":1})",
           R"(err "invalid args `path` for command `extract_handed_over_file`: command extract_handed_over_file missing required key path")"},
      });
}

}  // namespace
