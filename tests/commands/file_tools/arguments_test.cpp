// The file tools refuse their arguments before any work, key by key in the order they are read,
// with the argument reader's texts; a batch of edits is read from its text as it came, so that a
// member given twice is refused rather than lost.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "ipc/file_tools.h"
#include "support/command_cases.h"

namespace {

using FileToolArguments = test_support::CommandCases;

// Feeds the file-tool commands pairs of argument text and expected answer, and compares the whole
// answer. Most pairs hold a bad key, and several hold a second bad one further on, so the key
// named in the answer shows which is read first. In the batch, a missing path is told before a
// wrong edits value.
TEST_F(FileToolArguments, ABatchOfEditsIsReadFromItsText) {
  // The byte in the first answer counts from 0 at the opening bracket of the edits value, not of
  // the whole arguments: the first newStr begins at 15, its value ends at 26, the comma is 27, and
  // the second newStr begins at 28.
  expect(
      &ipc::zorivu_edit_file_batch, "zorivu_edit_file_batch",
      {
          {R"({"scope":"code","path":"/a","edits":[{"oldStr":"a","newStr":"b","newStr":"c"}]})",
           R"(err "invalid args `edits` for command `zorivu_edit_file_batch`: duplicate key \"newStr\" at byte 28")"},
          {R"({"scope":"code","path":"/a","edits":"x"})",
           R"(err "invalid args `edits` for command `zorivu_edit_file_batch`: invalid type: string \"x\", expected a sequence")"},
          {R"({"scope":"code","edits":"x"})",
           R"(err "invalid args `path` for command `zorivu_edit_file_batch`: command zorivu_edit_file_batch missing required key path")"},
      });
}

TEST_F(FileToolArguments, RefusalsInTheirOrder) {
  // The first case has a bad overwrite and a bad operation, and overwrite is named. The second
  // drops overwrite and gets as far as operation. In the third the operation is written as an
  // object with a null value, which is accepted, so the refusal moves on to isolatedWorktree.
  expect(
      &ipc::zorivu_write_image_bytes, "zorivu_write_image_bytes",
      {
          {R"({"scope":"code","path":"/a.png","contentBase64":"eA==","overwrite":"yes","operation":"x"})",
           R"(err "invalid args `overwrite` for command `zorivu_write_image_bytes`: invalid type: string \"yes\", expected a boolean")"},
          {R"({"scope":"code","path":"/a.png","contentBase64":"eA==","operation":"x"})",
           R"(err "invalid args `operation` for command `zorivu_write_image_bytes`: unknown variant `x`, expected `saveGeneratedImage` or `saveDiagram`")"},
          {R"({"scope":"code","path":"/a.png","contentBase64":"eA==","operation":{"saveDiagram":null},"isolatedWorktree":1})",
           R"(err "invalid args `isolatedWorktree` for command `zorivu_write_image_bytes`: invalid type: integer `1`, expected a string")"},
      });
  // Both cases carry a second key of the wrong type, fileType or ledgerKey, which the answer must
  // not mention.
  expect(
      &ipc::zorivu_grep, "zorivu_grep",
      {
          {R"({"scope":"code","query":"q","maxResults":"x","fileType":1})",
           R"(err "invalid args `maxResults` for command `zorivu_grep`: invalid type: string \"x\", expected u64")"},
          {R"({"scope":"code","query":"q","multiline":1,"ledgerKey":2})",
           R"(err "invalid args `multiline` for command `zorivu_grep`: invalid type: integer `1`, expected a boolean")"},
      });
  // A negative offset has the right type but is out of range for an unsigned number, so the text
  // says invalid value rather than invalid type.
  expect(
      &ipc::zorivu_read_file, "zorivu_read_file",
      {
          {R"({"scope":"code","path":"/a","offset":-1})",
           R"(err "invalid args `offset` for command `zorivu_read_file`: invalid value: integer `-1`, expected u64")"},
          // Valid arguments: the missing workspace state answers.
          {R"({"scope":"code","path":"/a","ledgerKey":""})",
           R"(err "state not managed for field `state` on command `zorivu_read_file`. You must call `.manage()` before using this command")"},
      });
}

}  // namespace
