/*
 * Checks how clipboard file lists become local paths, without touching a real clipboard.
 */
#include "platform/clipboard/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::clipboard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Other schemes, foreign hosts and comments are skipped; "localhost" counts as local. The
// incomplete escape "%2" stays as written, but an encoded NUL drops the entry.
TEST(ClipboardTest, UriListKeepsLocalFilesDecoded) {
  EXPECT_THAT(paths_from_uri_list("# comment\r\nfile:///h/a%20b.txt\r\nhttps://x/y\r\n\r\n"
                                  "file://localhost/h/%C3%A4\nFILE:///up\nfile://host/remote\nfile:///bad%2\n"),
              ElementsAre("/h/a b.txt", "/h/\xC3\xA4", "/up", "/bad%2"));
  EXPECT_THAT(paths_from_uri_list("just text"), IsEmpty());
  EXPECT_THAT(paths_from_uri_list("file:///nul%00x"), IsEmpty());
}

// The first line is skipped whatever it holds, even a file URI.
TEST(ClipboardTest, CopiedFilesSkipTheirVerb) {
  EXPECT_THAT(paths_from_copied_files("copy\nfile:///a\nfile:///b%23c"), ElementsAre("/a", "/b#c"));
  EXPECT_THAT(paths_from_copied_files("file:///only-verb-line"), IsEmpty());
}

}  // namespace
}  // namespace platform::clipboard
