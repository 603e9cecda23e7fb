/*
 * Checks the text and path helpers behind the session's file operations: cleaning paths, numbering
 * lines, choosing upload names and measuring folders. The purely textual helpers run through
 * tables and never touch the disk. Path resolution and folder size work on real trees in a
 * temporary folder that is removed after each test. The expected values sit on the limits, so a
 * change by one byte, character or level shows up.
 */
#include "doc_runtime/sessions/file_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;
using doc_runtime::files::canonicalize_lenient;
using doc_runtime::files::dir_size;
using doc_runtime::files::normalize_lexically;
using doc_runtime::files::numbered;
using doc_runtime::files::numbered_name;
using doc_runtime::files::upload_name;
using doc_runtime::files::vm_segments;
using Segments = std::optional<std::vector<std::string>>;

TEST(VmSegments, Table) {
  struct Case {
    const char* text;
    Segments want;
  };
  // nullopt means refused, while an empty list is the root itself. In
  // "/mnt/user-data/outputs/../../../etc" three names are pushed and three removed, which leaves
  // {"etc"}. "/mnt/user-data/../../../etc" pushes two and removes three, so the third ".." finds
  // nothing and the path is refused. A caller must still compare the leading segments, since
  // {"etc"} is a valid result.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"mnt/user-data", std::nullopt},
      {"/", Segments{std::vector<std::string>{}}},
      {"/a//./b/", Segments{{"a", "b"}}},
      {"\\mnt\\user-data\\outputs\\x", Segments{{"mnt", "user-data", "outputs", "x"}}},
      {"/mnt/user-data/outputs/../uploads/a.txt", Segments{{"mnt", "user-data", "uploads", "a.txt"}}},
      {"/a/../../b", std::nullopt},
      {"/mnt/user-data/../../../etc", std::nullopt},
      {"/mnt/user-data/outputs/../../../etc", Segments{{"etc"}}},
      {"/a b/C", Segments{{"a b", "C"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_segments(c.text), c.want) << c.text;
}

TEST(NormalizeLexically, Table) {
  struct Case {
    const char* path;
    std::optional<fs::path> want;
  };
  // Works on the text alone. A ".." at the root is refused, although the file system would simply
  // stay at "/". "a/.." gives the empty path and not ".", and a slash at the end disappears.
  const std::vector<Case> cases = {
      {"/a/./b/../c", fs::path("/a/c")},
      {"/a/../..", std::nullopt},
      {"/..", std::nullopt},
      {"a/..", fs::path("")},
      {"..", std::nullopt},
      {"/a//b/", fs::path("/a/b")},
      {"/", fs::path("/")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.path), c.want) << c.path;
}

TEST(CanonicalizeLenient, ResolvesTheExistingPartAndAppendsTheRest) {
  base::TempDir tmp;
  // The temporary folder's own path may contain symlinks. Without resolving them first, the
  // expected paths would differ from the results.
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "existing");
  fs::create_directory_symlink(real / "existing", real / "link");

  auto got = canonicalize_lenient(real / "existing" / "missing1" / "missing2");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, real / "existing" / "missing1" / "missing2");

  // The link is resolved and the missing name is appended to its target, not to the link.
  got = canonicalize_lenient(real / "link" / "missing");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, real / "existing" / "missing");

  got = canonicalize_lenient(real / "existing");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, real / "existing");

  // A ".." after a missing name cannot be cut off, so the error of that attempt comes back.
  got = canonicalize_lenient(real / "existing" / "missing" / "..");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_code, ENOENT);
}

TEST(CanonicalizeLenient, StopsAtTheFirstPartThatCannotBeEntered) {
  base::TempDir tmp;
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "d");
  std::ofstream(real / "d" / "file") << "x";
  // The link exists but its target does not, so it cannot be resolved, and the table below expects
  // its own name back unchanged.
  fs::create_symlink(real / "nowhere", real / "dangling");
  // The target is relative and counts from the folder that holds the link, not from the working
  // directory.
  fs::create_directory_symlink("d", real / "relative");

  struct Case {
    fs::path given, want;
  };
  // "file/below" fails because a file cannot be entered, not because a name is absent, and is
  // still returned as written. In the last row ".." follows a folder that exists, so it resolves,
  // unlike the ".." after a missing name in the test above.
  const std::vector<Case> cases = {
      {real / "d" / "file" / "below", real / "d" / "file" / "below"},
      {real / "dangling" / "x", real / "dangling" / "x"},
      {real / "relative" / "file", real / "d" / "file"},
      {real / "d" / "." / "file", real / "d" / "file"},
      {real / "d" / ".." / "d" / "new", real / "d" / "new"},
  };
  for (const auto& c : cases) {
    auto got = canonicalize_lenient(c.given);
    ASSERT_TRUE(got) << c.given << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.given;
  }

  // Thousands of missing parts come back as written after the part that exists.
  fs::path deep = real / "d";
  // 5000 times "/a" adds 10,000 bytes, more than Linux's limit of 4096 for one path. The first
  // attempts therefore fail with a different error than ENOENT, and the function has to get past
  // that one too.
  for (int i = 0; i < 5000; ++i) deep /= "a";
  auto got = canonicalize_lenient(deep);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, deep);

  // A relative path with no existing leading part has nothing to stand on.
  EXPECT_FALSE(canonicalize_lenient("no-such-part-here/x"));
}

TEST(Numbered, Table) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> start, end;
    std::string content;
    std::uint64_t total;
    bool truncated;
  };
  // A CR is removed before LF but kept elsewhere, and the last newline starts no further line.
  // Bounds outside the text are clamped, so 0 to -1 gives everything, while 3 to 2 gives nothing.
  // total counts all lines whatever the range. The line of 60,001 bytes does not fit, and "short"
  // is not shown in its place: the output stops at the first line that is too long.
  const std::vector<Case> cases = {
      {"one\r\ntwo\n", {}, {}, "     1\tone\n     2\ttwo\n", 2, false},
      {"", {}, {}, "", 0, false},
      {"a\nb\nc\nd", 3, 2, "", 4, false},
      {"a\nb\nc\nd", 0, -1, "     1\ta\n     2\tb\n     3\tc\n     4\td\n", 4, false},
      {"a\nb\nc\nd", 2, 3, "     2\tb\n     3\tc\n", 4, false},
      {"a\nb", 1, 99, "     1\ta\n     2\tb\n", 2, false},
      {"a\nb", 5, {}, "", 2, false},
      {"a\n\nb\n", {}, {}, "     1\ta\n     2\t\n     3\tb\n", 3, false},
      {"x\r\ry\n", {}, {}, "     1\tx\r\ry\n", 1, false},
      {std::string(60'001, 'x') + "\nshort", {}, {}, "", 2, true},
  };
  for (const auto& c : cases) {
    const auto got = numbered(c.text, c.start, c.end);
    EXPECT_EQ(got.content, c.content) << c.text.substr(0, 20);
    EXPECT_EQ(got.total_lines, c.total) << c.text.substr(0, 20);
    EXPECT_EQ(got.truncated, c.truncated) << c.text.substr(0, 20);
  }
}

TEST(Numbered, CutsBeforeTheLineThatWouldPassSixtyThousandBytes) {
  // Each numbered line is 6 + 1 + 92 + 1 = 100 bytes: exactly 600 fit.
  std::string text;
  for (int i = 0; i < 700; ++i) text += std::string(92, 'a') + "\n";
  auto got = numbered(text, {}, {});
  EXPECT_EQ(got.content.size(), 60'000u);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.total_lines, 700u);
  got = numbered(text, 101, 700);
  EXPECT_EQ(got.content.size(), 60'000u);
  EXPECT_FALSE(got.truncated);
  EXPECT_TRUE(got.content.starts_with("   101\t"));
  // A line number past six digits is written in full.
  std::string many(1'000'000, '\n');
  // The 999,998 lines skipped do not count towards the limit. Six is a minimum width, so 1000000
  // takes seven places.
  got = numbered(many, 999'999, {});
  EXPECT_EQ(got.content, "999999\t\n1000000\t\n");
}

TEST(UploadName, Table) {
  const std::string long_name = std::string(130, 'x') + ".pdf";
  // The last segment is taken first, with either slash as separator. Then forbidden and control
  // characters go, including the two-byte ones from U+0080 to U+009F, and the ends are trimmed.
  // What is empty or begins with a dot becomes "datei". Windows device names get a "_" in any case
  // and with any extension, but COM0 and COM10 are not among them. The cut to 120 counts
  // characters, not bytes: 119 "y" and one "ä" are 121 bytes. It does not spare the extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"b?.txt", "b.txt"},
      {"a\"*:<>?|b", "ab"},
      {std::string("x\x01\x1f\x7fy", 5), "xy"},
      {"x\xc2\x80\xc2\x9fy.txt", "xy.txt"},
      {"", "datei"},
      {"...", "datei"},
      {"  .hidden", "datei"},
      {"report. . ", "report"},
      {"\xe2\x80\x83name\xe2\x80\x83", "name"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"nul", "_nul"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"console.txt", "console.txt"},
      {"../../Bericht?.pdf", "Bericht.pdf"},
      {"..", "datei"},
      {long_name, std::string(120, 'x')},
      {std::string(119, 'y') + "\xc3\xa4\xc3\xa4", std::string(119, 'y') + "\xc3\xa4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(upload_name(in), want) << in;
}

TEST(NumberedName, Table) {
  // The number 1 leaves the name as it is. From 2 on it goes before the last extension, so
  // "archiv.tar.gz" becomes "archiv.tar (3).gz". A leading dot starts no extension, which is why
  // ".bashrc" gets the number at its end.
  const std::vector<std::tuple<std::string, std::uint32_t, std::string>> cases = {
      {"bericht.pdf", 1, "bericht.pdf"},
      {"bericht.pdf", 2, "bericht (2).pdf"},
      {"archiv.tar.gz", 3, "archiv.tar (3).gz"},
      {"notizen", 2, "notizen (2)"},
      {".bashrc", 2, ".bashrc (2)"},
      {"datei", 999, "datei (999)"},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(numbered_name(name, n), want) << name << " " << n;
}

void write_bytes(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

TEST(DirSize, CountsRegularFilesOnlyAndStopsBelowThirtyTwoLevels) {
  base::TempDir tmp;
  EXPECT_EQ(dir_size(tmp.path() / "missing"), 0u);
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "sub");
  write_bytes(top / "a", 10);
  write_bytes(top / "sub" / "b", 5);
  // Lies outside top and is reachable through both links. Following either would push the sum far
  // above 15, and the folder link leads back to top's parent, which would make an endless walk.
  write_bytes(tmp.path() / "big", 4096);
  fs::create_symlink(tmp.path() / "big", top / "link-to-big");
  fs::create_directory_symlink(tmp.path(), top / "link-to-dir");
  // Opening a FIFO for reading waits for a writer, so a walk that opened its entries would hang
  // here.
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(dir_size(top), 15u);

  // Folders at depth 32 are read, the one at depth 33 is not.
  fs::path deep = top;
  for (int i = 1; i <= 33; ++i) {
    deep /= "d";
    fs::create_directory(deep);
    if (i == 32) write_bytes(deep / "at32", 7);
  }
  write_bytes(deep / "at33", 1000);
  // 10 + 5 + 7 = 22. The 1000 bytes at depth 33 are left out silently, so the result is a lower
  // bound for very deep trees.
  EXPECT_EQ(dir_size(top), 22u);
}

}  // namespace
