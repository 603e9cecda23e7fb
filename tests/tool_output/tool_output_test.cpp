// The tool-output store on real files: ids, windows, the streaming cap, the sweep.
#include "tool_output/tool_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "base/utf8.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "tool_output/internal/grep_literal.h"

namespace {
namespace fs = std::filesystem;
using workspace_core::Scope;

using test_support::read_file;

class ToolOutputTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path() / "tool-output"; }
  // The line index beside an entry of conversation c1 in the code scope.
  fs::path index_of(std::string_view id) const { return base() / "code" / "c1" / ("." + std::string(id) + ".lines"); }
  // Stores content and gives its id.
  std::string store(std::string_view content, std::string_view conversation = "c1", Scope scope = Scope::Code) {
    auto stored = tool_output::store_in(base(), scope, conversation, content);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? stored->output_id : "";
  }
  base::TempDir dir_;
};

TEST_F(ToolOutputTest, IdentifierRule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{std::string(128, 'a'), true},
               {std::string(129, 'a'), false},
               {"", false},
               {"a.b", false},
               {"a/b", false},
               {"a b", false},
               {"caf\xC3\xA9", false},
               {"Az09-_xY", true},
               {"..", false}};
  for (const auto& c : cases) {
    auto dir = tool_output::conversation_dir(base(), Scope::Code, c.id);
    EXPECT_EQ(dir.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(dir.error(), "Ungültige Kennung für eine gespeicherte Ausgabe.");
    }
  }
}

TEST_F(ToolOutputTest, StoreIsPrivateAndCapped) {
  auto empty = tool_output::store_in(base(), Scope::Code, "c1", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->output_id.size(), 32u);
  EXPECT_EQ(empty->output_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(empty->output_id[12], '4');

  std::string big(70'000'000, 'x');
  auto stored = tool_output::store_in(base(), Scope::Didazo, "c2", big);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->bytes, 67'108'864u);
  EXPECT_EQ(stored->path, (base() / "zorivu" / "c2" / (stored->output_id + ".log")).native());
  std::string content = read_file(stored->path);
  EXPECT_EQ(content.size(), 67'108'864u);
  EXPECT_EQ(content.find('\n'), std::string::npos);  // no marker

  struct stat st;
  ASSERT_EQ(::stat(stored->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (fs::path p : {base(), base() / "zorivu", base() / "zorivu" / "c2"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(ToolOutputTest, StoreRefusesBadConversationBeforeCreatingAnything) {
  auto stored = tool_output::store_in(base(), Scope::Code, "../x", "data");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Ungültige Kennung für eine gespeicherte Ausgabe.");
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(ToolOutputTest, WriterCapMarkerAndFinish) {
  auto w = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(w) << w.error();
  auto& writer = **w;
  std::string chunk(1 << 20, 'y');
  {
    std::lock_guard lock(writer.mutex());
    for (int i = 0; i < 64; ++i) writer.append(chunk);
    EXPECT_EQ(writer.written(), 67'108'864u);
    EXPECT_FALSE(writer.stopped());
  }
  EXPECT_EQ(fs::file_size(writer.path()), 67'108'864u);  // filling the cap exactly: no marker
  {
    std::lock_guard lock(writer.mutex());
    writer.append("z");
    EXPECT_TRUE(writer.stopped());
    EXPECT_EQ(writer.written(), 67'108'864u);
    writer.append("more");
  }
  EXPECT_EQ(fs::file_size(writer.path()), 67'108'864u + 37u);
  std::ifstream in(writer.path(), std::ios::binary);
  in.seekg(67'108'864);
  std::string tail(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(tail, "\n[output recording stopped at 64 MB]\n");
  std::lock_guard lock(writer.mutex());
  EXPECT_EQ(writer.finish(true), writer.id());
  EXPECT_TRUE(fs::exists(writer.path()));
}

TEST_F(ToolOutputTest, FinishWithoutKeepRemovesAndKeepOfDeletedGivesNothing) {
  auto a = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  auto b = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(a && b);
  std::lock_guard la((*a)->mutex());
  (*a)->append("data");
  EXPECT_EQ((*a)->finish(false), std::nullopt);
  EXPECT_FALSE(fs::exists((*a)->path()));
  std::lock_guard lb((*b)->mutex());
  fs::remove((*b)->path());
  EXPECT_EQ((*b)->finish(true), std::nullopt);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ToolOutputTest, EveryPathClosesTheEntryItOpened) {
  const std::string id = store("kept\n");
  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"store", [&] { store("more\n"); }},
      {"read", [&] { EXPECT_TRUE(tool_output::read_output(base(), Scope::Code, {"c1"}, id, 0, 10, std::nullopt)); }},
      {"finish keeping",
       [&] {
         auto w = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
         ASSERT_TRUE(w);
         std::lock_guard lock((*w)->mutex());
         (*w)->append("x");
         EXPECT_TRUE((*w)->finish(true));
       }},
      {"finish dropping",
       [&] {
         auto w = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
         ASSERT_TRUE(w);
         std::lock_guard lock((*w)->mutex());
         EXPECT_FALSE((*w)->finish(false));
       }},
      {"writer dropped unfinished", [&] { ASSERT_TRUE(tool_output::EntryWriter::create(base(), Scope::Code, "c1")); }},
  };
  for (const auto& c : cases) {
    const std::size_t before = open_descriptors();
    c.run();
    EXPECT_EQ(open_descriptors(), before) << c.what;
  }
}

TEST_F(ToolOutputTest, EntryIsNeverCreatedThroughALink) {
  // A planted link in the conversation folder cannot redirect a new entry: ids are fresh and the
  // file is created exclusively without following links.
  auto dir = base() / "code" / "c1";
  fs::create_directories(dir);
  auto w = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(w);
  fs::path target = dir_.path() / "elsewhere";
  std::lock_guard lock((*w)->mutex());
  (*w)->finish(false);
  fs::create_symlink(target, (*w)->path());
  int fd = ::open((*w)->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  EXPECT_LT(fd, 0);  // the same flags the store uses refuse the link
  EXPECT_FALSE(fs::exists(target));
}

struct WindowCase {
  const char* name;
  std::string content;
  std::optional<std::uint64_t> offset, limit;
  std::optional<std::string> grep;
  // Expected:
  std::optional<std::string> content_is;
  std::uint64_t start_line, line_count, total_lines;
  std::optional<std::uint64_t> total_matches;
  bool truncated;
  std::optional<std::string> notice;
};

std::string numbered(int n, const char* fmt_text = "l{}") {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += std::string(fmt_text).replace(std::string(fmt_text).find("{}"), 2, std::to_string(i)) + "\n";
  return s;
}

TEST_F(ToolOutputTest, WindowTable) {
  const std::string long_line(2500, 'q');
  const std::string line_200(200, 'w');
  std::string many_wide;
  for (int i = 0; i < 200; ++i) many_wide += line_200 + "\n";
  const WindowCase cases[] = {
      {"empty entry", "", {}, {}, {}, "", 1, 0, 0, {}, false, {}},
      {"offset 0 is line 1", "a\nb\n", 0, {}, {}, "     1→a\n     2→b\n", 1, 2, 2, {}, false, {}},
      {"limit 0 is one line",
       "a\nb\n",
       {},
       0,
       {},
       "     1→a\n",
       1,
       1,
       2,
       {},
       true,
       "More lines follow. Continue with a larger offset."},
      // 3,000 empty lines fill the budget exactly; a limit clamped to 5,000 does not stop them.
      {"limit 10000 is clamped, the budget cuts",
       std::string(6000, '\n'),
       {},
       10000,
       {},
       {},
       1,
       3000,
       6000,
       {},
       true,
       "Window cut at 30000 characters after 3000 lines. Continue with a larger offset."},
      {"offset beyond the end", "a\nb\n", 9, {}, {}, "", 9, 0, 2, {}, false, {}},
      {"CR LF and a last line without LF", "a\r\nb", {}, {}, {}, "     1→a\n     2→b\n", 1, 2, 2, {}, false, {}},
      {"only one CR goes", "a\r\r\n", {}, {}, {}, "     1→a\r\n", 1, 1, 1, {}, false, {}},
      {"3000 short lines",
       numbered(3000, "{}"),
       {},
       {},
       {},
       {},
       1,
       2000,
       3000,
       {},
       true,
       "More lines follow. Continue with a larger offset."},
      {"cut notice",
       many_wide,
       {},
       {},
       {},
       {},
       1,
       142,
       200,
       {},
       true,
       "Window cut at 30000 characters after 142 lines. Continue with a larger offset."},
      {"long line clipped",
       long_line + "\n",
       {},
       {},
       {},
       "     1→" + std::string(2000, 'q') + "… [line cut]\n",
       1,
       1,
       1,
       {},
       false,
       {}},
      {"empty grep is no filter", "a\nb\n", {}, {}, "", "     1→a\n     2→b\n", 1, 2, 2, {}, false, {}},
      {"grep without match", "a\nb\n", {}, {}, "zz", "", 1, 0, 2, 0, false, {}},
      {"grep with offset counts earlier matches",
       "x1\ny\nx2\nx3\n",
       3,
       {},
       "x",
       "     3→x2\n     4→x3\n",
       3,
       2,
       4,
       3,
       false,
       {}},
      {"regex grep", "ab12\ncd\nef345\n", {}, {}, "[0-9]{3}", "     3→ef345\n", 1, 1, 3, 1, false, {}},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b\n",
       {},
       {},
       {},
       "     1→a\xEF\xBF\xBD"
       "b\n",
       1,
       1,
       1,
       {},
       false,
       {}},
      {"wide numbers take their room",
       numbered(1000001, "{}").substr(0),
       1000000,
       2,
       {},
       "1000000→1000000\n1000001→1000001\n",
       1000000,
       2,
       1000001,
       {},
       false,
       {}},
  };
  // Each case twice: with the line index the store writes, and as an entry of a version that
  // wrote none.
  for (const auto& c : cases) {
    std::string id = store(c.content);
    for (bool indexed : {true, false}) {
      const std::string name = std::string(c.name) + (indexed ? " (indexed)" : " (no index)");
      EXPECT_EQ(fs::exists(index_of(id)), indexed) << name;
      auto w = tool_output::read_output(base(), Scope::Code, {"c1"}, id, c.offset, c.limit, c.grep);
      ASSERT_TRUE(w) << name << ": " << w.error();
      if (c.content_is) {
        EXPECT_EQ(w->content, *c.content_is) << name;
      }
      EXPECT_EQ(w->output_id, id) << name;
      EXPECT_EQ(w->start_line, c.start_line) << name;
      EXPECT_EQ(w->line_count, c.line_count) << name;
      EXPECT_EQ(w->total_lines, c.total_lines) << name;
      EXPECT_EQ(w->total_matches, c.total_matches) << name;
      EXPECT_EQ(w->truncated, c.truncated) << name;
      EXPECT_EQ(w->notice, c.notice) << name;
      auto json = tool_output::to_json(*w);
      EXPECT_EQ(json.find("\"totalMatches\"") != std::string::npos, c.total_matches.has_value()) << name;
      EXPECT_EQ(json.find("\"notice\"") != std::string::npos, c.notice.has_value()) << name;
      fs::remove(index_of(id));
    }
  }
}

// An entry of odd pieces through the streaming writer: long lines across index blocks, empty
// lines, carriage returns, invalid UTF-8 and no final line feed. Every window read through the
// index is the window read by scanning the whole entry.
TEST_F(ToolOutputTest, IndexedWindowsAreTheScannedWindows) {
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    if (i == 700) content += std::string(200'000, 'L') + "\n";   // spans four blocks
    if (i == 701) content += std::string(70'000, 'M') + "\r\n";  // one block and a bit
    if (i % 97 == 0) content += "\n";
    content += "line " + std::to_string(i) + (i % 5 == 0 ? "\r\n" : i % 7 == 0 ? "\xff\xfe\n" : "\n");
  }
  content += std::string(100'000, 'T');  // the last line, without a line feed
  auto w = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(w) << w.error();
  std::string id;
  {
    std::lock_guard lock((*w)->mutex());
    for (std::size_t at = 0; at < content.size(); at += 7777) (*w)->append(std::string_view(content).substr(at, 7777));
    id = (*w)->finish(true).value_or("");
  }
  ASSERT_TRUE(fs::exists(index_of(id)));
  const std::optional<std::uint64_t> offsets[] = {{},  0,    1,    2,    500,  700,  701, 702,
                                                  703, 1500, 3030, 3031, 3032, 3033, 9999};
  const std::optional<std::uint64_t> limits[] = {{}, 0, 1, 3, 5000};
  auto windows = [&] {
    std::vector<std::string> out;
    for (auto offset : offsets)
      for (auto limit : limits) {
        auto r = tool_output::read_output(base(), Scope::Code, {"c1"}, id, offset, limit, std::nullopt);
        out.push_back(r ? tool_output::to_json(*r) : "error: " + r.error());
      }
    return out;
  };
  const auto indexed = windows();
  fs::remove(index_of(id));
  const auto scanned = windows();
  ASSERT_EQ(indexed.size(), scanned.size());
  for (std::size_t i = 0; i < indexed.size(); ++i) EXPECT_EQ(indexed[i], scanned[i]) << i;
  const auto total = std::count(content.begin(), content.end(), '\n') + 1;
  EXPECT_NE(scanned.front().find(fmt::format("\"totalLines\":{},", total)), std::string::npos) << scanned.front();
}

TEST_F(ToolOutputTest, IndexIsPrivateAndOnlyBesideKeptEntries) {
  std::string stored = store("a\nb\n");
  struct stat st;
  ASSERT_EQ(::stat(index_of(stored).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto dropped = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(dropped);
  std::lock_guard lock((*dropped)->mutex());
  (*dropped)->append("x\n");
  EXPECT_EQ((*dropped)->finish(false), std::nullopt);
  EXPECT_FALSE(fs::exists(index_of((*dropped)->id())));

  // Past the cap, the marker's two line ends are counted as well.
  auto capped = tool_output::EntryWriter::create(base(), Scope::Code, "c1");
  ASSERT_TRUE(capped);
  std::lock_guard capped_lock((*capped)->mutex());
  const std::string chunk(1 << 20, '\n');
  for (int i = 0; i <= 64; ++i) (*capped)->append(chunk);
  auto id = (*capped)->finish(true);
  ASSERT_TRUE(id);
  auto w = tool_output::read_output(base(), Scope::Code, {"c1"}, *id, 67'108'864, 5, std::nullopt);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->total_lines, 67'108'864u + 2);
  EXPECT_EQ(w->content, "67108864→\n67108865→\n67108866→[output recording stopped at 64 MB]\n");
}

// The index describes the file as it was written; when the file or the index changed since,
// the reader counts for itself and answers as for an entry without an index.
TEST_F(ToolOutputTest, AnIndexThatDoesNotFitIsPassedOver) {
  std::string content;
  for (int i = 1; i <= 40'000; ++i) content += std::to_string(i) + "\n";  // about 230 KiB, four blocks
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& index)> spoil;
  } cases[] = {
      {"index cut short", [](auto&, auto& index) { fs::resize_file(index, fs::file_size(index) - 1); }},
      {"index of another layout",
       [](auto&, auto& index) {
         std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.write("xxxxxxxx", 8);
       }},
      {"entry grew", [](auto& entry, auto&) { std::ofstream(entry, std::ios::app) << "40001\n"; }},
      {"entry rewritten at the same size",
       [](auto& entry, auto&) {
         std::fstream f(entry, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f.write("\n", 1);  // "4\n5\n6\n" -> one more line end in the first block
       }},
      {"a count changed",
       [](auto&, auto& index) {
         std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(32 + 4 * 2);
         const std::uint32_t wrong = 1;
         f.write(reinterpret_cast<const char*>(&wrong), 4);
       }},
  };
  for (const auto& c : cases) {
    std::string id = store(content);
    const fs::path entry = base() / "code" / "c1" / (id + ".log");
    ASSERT_TRUE(fs::exists(index_of(id)));
    c.spoil(entry, index_of(id));
    const std::string now = read_file(entry);
    std::uint64_t lines = std::count(now.begin(), now.end(), '\n');
    for (std::uint64_t offset : {1u, 30'000u}) {
      auto w = tool_output::read_output(base(), Scope::Code, {"c1"}, id, offset, 2, std::nullopt);
      ASSERT_TRUE(w) << c.name << ": " << w.error();
      EXPECT_EQ(w->total_lines, lines) << c.name;
      std::size_t at = 0;
      for (std::uint64_t skip = 1; skip < offset; ++skip) at = now.find('\n', at) + 1;
      const std::string first = now.substr(at, now.find('\n', at) - at);
      EXPECT_EQ(w->content.substr(0, w->content.find('\n')), fmt::format("{:>6}→{}", offset, first)) << c.name;
    }
  }
}

// Each pattern over lines built to catch a prefilter that drops a matching line: the shown
// lines and totalMatches agree with the expression engine run on every decoded line.
TEST_F(ToolOutputTest, FilteredReadsAgreeWithTheEngineLineByLine) {
  std::vector<std::string> lines = {"ERROR at start",
                                    "an error inside",
                                    "foo12bar",
                                    "foobar",
                                    "fooXbar",
                                    "abc",
                                    "ac",
                                    "abbbc",
                                    "xx",
                                    "a.c",
                                    "trail\r",
                                    "crab\rx",
                                    "caf\xc3\xa9",
                                    "caf\xff",
                                    "\xef\xbf\xbd",
                                    "file.log",
                                    "file.log.1",
                                    "",
                                    "89abc",
                                    "tab\tsep"};
  // The short lines fall across the reader's 256 KiB buffer at every place; the long ones
  // cross it, and one outgrows it.
  std::string content;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1500; ++i)
      for (const auto& l : lines) content += l + "\n";
    content += std::string(300'000, 'z') + "needle\n";
    content += "needle" + std::string(600'000, 'y') + "\n";
  }
  content += "needle without a line end";
  std::string id = store(content);

  const char* patterns[] = {"ERROR",       "^ERROR",    "error",        "foo\\d+bar", "foo.bar",     "ab?c",    "ab+c",
                            "(ab)+c",      "a\\.c",     "x{2}",         "\\.log$",    "trail",       "l\r",     "b\rx",
                            "caf\xc3\xa9", "caf.",      "\xef\xbf\xbd", "89abd",      "needle",      "^needle", "e$",
                            "[n]eedle",    "tab\\tsep", "t(?i)AB",      "zz|yy",      "(?:ne)+edle", "é*needle"};
  for (const char* pattern : patterns) {
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    std::vector<std::uint64_t> expected;
    std::uint64_t number = 0;
    for (std::size_t at = 0; at < content.size();) {
      std::size_t nl = std::min(content.find('\n', at), content.size());
      std::string line = content.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++number;
      if (RE2::PartialMatch(base::utf8_lossy(line), re)) expected.push_back(number);
      at = nl + 1;
    }
    auto w = tool_output::read_output(base(), Scope::Code, {"c1"}, id, 1, 40, std::string(pattern));
    ASSERT_TRUE(w) << pattern << ": " << w.error();
    EXPECT_EQ(w->total_lines, number) << pattern;
    EXPECT_EQ(w->total_matches, expected.size()) << pattern;
    std::vector<std::uint64_t> shown;
    for (std::size_t at = 0; at < w->content.size(); at = w->content.find('\n', at) + 1)
      shown.push_back(std::stoull(w->content.substr(at, 6)));
    ASSERT_LE(shown.size(), expected.size()) << pattern;
    EXPECT_EQ(shown, std::vector<std::uint64_t>(expected.begin(), expected.begin() + shown.size())) << pattern;
    EXPECT_EQ(shown.empty(), expected.empty()) << pattern;
  }
}

TEST(RequiredLiteral, OnlyTextEveryMatchHolds) {
  struct Case {
    const char* pattern;
    std::optional<std::string> literal;
  } cases[] = {
      {"ERROR", "ERROR"},
      {"^ERROR: ", "ERROR: "},
      {"foo\\d+barbaz", "barbaz"},
      {"ab?c", "a"},
      {"abc?", "ab"},
      {"abc*", "ab"},
      {"abc+", "abc"},
      {"abc{0,2}", "ab"},
      {"abc{2}d", "abc"},
      {"abc+?d", "abc"},
      {"x(abc)*", "x"},
      {"(abcdef)", std::nullopt},
      {"(?:abcdef)", std::nullopt},
      {"[abcdef]x", "x"},
      {"[]abc]x", "x"},
      {"[[:alpha:]]yz", "yz"},
      {"a\\.log$", "a.log"},
      {"\\d+ms", "ms"},
      {"ca\xc3\xa9?", "ca"},
      {"a|b", std::nullopt},
      {"(?i)abc", std::nullopt},
      {"(?P<n>a)bc", std::nullopt},
      {"\\x41bc", std::nullopt},
      {"\\pLbc", std::nullopt},
      {"a\\nb", std::nullopt},
      {".*", std::nullopt},
      {"x*", std::nullopt},
      {"\xef\xbf\xbd"
       "ab",
       std::nullopt},
      {"a{,2}bc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_output::internal::required_literal(c.pattern), c.literal) << c.pattern;
}

TEST_F(ToolOutputTest, ReadFailures) {
  std::string id = store("a\n", "c2");
  struct Case {
    const char* name;
    std::vector<std::string> conversations;
    std::string output_id;
    std::optional<std::string> grep;
    std::optional<std::string> error_prefix;  // nullopt: succeeds
  } cases[] = {
      {"invalid id listed first", {"bad.id", "c2"}, id, {}, "Ungültige Kennung für eine gespeicherte Ausgabe."},
      {"invalid id after the holder", {"c2", "bad.id"}, id, {}, std::nullopt},
      {"bad output id", {"c2"}, "x/y", {}, "Ungültige Kennung für eine gespeicherte Ausgabe."},
      {"no list",
       {},
       id,
       {},
       "No saved output with outputId " + id +
           " in this conversation (deleted with the conversation or older than 7 days)."},
      {"other conversation", {"c1"}, id, {}, "No saved output with outputId "},
      {"long pattern", {"c2"}, id, std::string(1001, 'a'), "The grep pattern is too long."},
      {"bad pattern", {"c2"}, id, "(", "Invalid grep pattern: missing )"},
      {"back reference", {"c2"}, id, "(a)\\1", "Invalid grep pattern: "},
      {"pattern too big to compile", {"c2"}, id, "((((a{100}){100}){100}){100})", "Invalid grep pattern: "},
  };
  for (const auto& c : cases) {
    auto w = tool_output::read_output(base(), Scope::Code, c.conversations, c.output_id, {}, {}, c.grep);
    if (!c.error_prefix) {
      EXPECT_TRUE(w) << c.name;
      continue;
    }
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().starts_with(*c.error_prefix)) << c.name << ": " << w.error();
  }
}

TEST_F(ToolOutputTest, DeleteConversations) {
  std::string a = store("x", "c1", Scope::Code);
  std::string b = store("y", "c1", Scope::Didazo);
  std::string keep = store("z", "c3", Scope::Code);
  EXPECT_TRUE(tool_output::delete_conversations(base(), {"bad/id", "c1", "nothing"}));
  EXPECT_FALSE(fs::exists(base() / "code" / "c1"));
  EXPECT_FALSE(fs::exists(base() / "zorivu" / "c1"));
  EXPECT_TRUE(fs::exists(base() / "code" / "c3" / (keep + ".log")));
}

TEST_F(ToolOutputTest, SweepByAge) {
  // The sweep's own time is fixed; files get their times from touch -d, as a user would.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto secs = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  auto dir = base() / "code" / "c1";
  auto old_dir = base() / "zorivu" / "c9";
  fs::create_directories(dir);
  fs::create_directories(old_dir);
  struct Case {
    fs::path file;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {{dir / "older.log", tool_output::kRetention + std::chrono::seconds(1), true},
               {dir / "exact.log", tool_output::kRetention, false},
               {dir / "younger.log", tool_output::kRetention - std::chrono::seconds(1), false},
               {dir / "future.log", -std::chrono::seconds(3600), false},
               {old_dir / "only.log", tool_output::kRetention + std::chrono::seconds(1), true}};
  for (const auto& c : cases) {
    std::ofstream(c.file) << "x";
    std::string cmd = "touch -d @" + std::to_string(secs(now - c.age)) + " '" + c.file.native() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::create_directory_symlink(old_dir, base() / "code" / "link");
  EXPECT_EQ(tool_output::sweep_in(base(), now, tool_output::kRetention), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(old_dir));  // emptied, so removed
}

// The running application's sweeper, on the fake clock: a sweep at once, then one every period,
// none after the exit.
TEST_F(ToolOutputTest, TheSweeperRunsAtOnceThenEveryPeriodUntilTheExit) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  const auto aged = [&](const fs::path& file, std::chrono::seconds age) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    const auto at = std::chrono::duration_cast<std::chrono::seconds>((clock.system_now() - age).time_since_epoch());
    const timespec times[2] = {{at.count(), 0}, {at.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const auto old_file = base() / "code" / "c1" / "old.log";
  const auto soon_file = base() / "code" / "c1" / "soon.log";
  const auto late_file = base() / "code" / "c2" / "late.log";
  aged(old_file, tool_output::kRetention + std::chrono::seconds(1));
  aged(soon_file, tool_output::kRetention - std::chrono::hours(1));
  {
    test_support::FakeBackend backend({"main"});
    framework::AppPaths paths;
    paths.data_dir = dir_.path();
    framework::App app(paths, &backend);
    tool_output::init(app);
    clock.advance(std::chrono::seconds(0));  // waits for the first sweep
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(soon_file));
    clock.advance(tool_output::kSweepPeriod - std::chrono::seconds(1));
    EXPECT_TRUE(fs::exists(soon_file));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(soon_file));
    framework::RunEvent exit{framework::RunEventKind::Exit, 0};
    app.deliver_run_event(exit);
    aged(late_file, tool_output::kRetention + std::chrono::seconds(1));
    clock.advance(tool_output::kSweepPeriod * 2);
    EXPECT_TRUE(fs::exists(late_file));
  }
  base::set_clock_for_testing(nullptr);
}

TEST_F(ToolOutputTest, ReadOnlyConversationRoot) {
  store("x", "c1", Scope::Didazo);
  auto canonical = fs::canonical(base() / "zorivu" / "c1");
  EXPECT_EQ(tool_output::read_only_conversation_root(base(), Scope::Didazo, "c1:agent:7"), canonical);
  EXPECT_EQ(tool_output::read_only_conversation_root(base(), Scope::Didazo, ":c1"), std::nullopt);
  EXPECT_EQ(tool_output::read_only_conversation_root(base(), Scope::Code, "c1"), std::nullopt);
  fs::create_directory_symlink(base() / "zorivu" / "c1", base() / "zorivu" / "c2");
  EXPECT_EQ(tool_output::read_only_conversation_root(base(), Scope::Didazo, "c2"), std::nullopt);
}

TEST(ClipLine, CountsCharactersNotBytes) {
  std::string umlauts;
  for (int i = 0; i < 2000; ++i) umlauts += "ä";
  EXPECT_EQ(tool_output::clip_line(umlauts), umlauts);
  EXPECT_EQ(tool_output::clip_line(umlauts + "ö"), umlauts + "… [line cut]");
}

}  // namespace
