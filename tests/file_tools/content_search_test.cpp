// Content search against the line searcher on a generated corpus (lines, counts, files for
// literal, regex, case-insensitive and smart-case queries), and the matcher, reader and
// collector rules it must keep on its own: UTF-16, NUL, spelled line breaks, size failures,
// the ignored-files probe, the hit limit, context lines and clipping.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "file_tools/content_search.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"
#include "workspace_access/access_state.h"

namespace file_tools {
namespace {

namespace fs = std::filesystem;
using test_support::have_tool;
using test_support::lines_of;
using test_support::shell_output;
using test_support::write_file;

// Twelve generated files in four folders plus one in a hidden folder, searched both by the code
// under test and by rg. The generator has a fixed seed and its raw output is reduced with %, not
// with a standard distribution, whose results may differ between libraries, so each run sees the
// same corpus.
class Corpus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hit paths are compared as text with those rg prints, so both sides start from this one
    // resolved spelling of the root.
    root_ = fs::canonical(tmp_.path()) / "c";
    std::mt19937 rng(1234);
    const std::vector<std::string> words = {"alpha", "needle",  "Needle",    "NEEDLE",  "error", "Error", "ERROR",
                                            "beta",  "gamma",   "nee",       "dle",     "a.b",   "axb",   "Grüße",
                                            "x1",    "needle7", "tab\there", "(paren)", "fin"};
    for (int f = 0; f < 12; ++f) {
      std::string text;
      // Gives 3 to 12 lines of 0 to 5 words, so blank lines occur too.
      const int nlines = 3 + int(rng() % 10);
      for (int l = 0; l < nlines; ++l) {
        const int nwords = int(rng() % 6);
        for (int w = 0; w < nwords; ++w) text += (w ? " " : "") + words[rng() % words.size()];
        // About one line in seven ends in CRLF, which tests how "$" and the printed text treat the
        // carriage return.
        text += rng() % 7 == 0 ? "\r\n" : "\n";
      }
      // For example f = 5 becomes d1/f5.txt and f = 6 becomes d2/f6.md.
      write_file(root_ / ("d" + std::to_string(f % 4)) / ("f" + std::to_string(f) + (f % 3 ? ".txt" : ".md")), text);
    }
    // The search must enter hidden folders by itself; rg needs --hidden to do the same.
    write_file(root_ / ".hidden/h.txt", "needle hidden\n");
  }

  // Runs one query over the whole corpus with a limit of 200 hits, so a caller that compares
  // complete results must stay below that. A failed search is reported and yields an empty
  // outcome, since a helper that returns a value cannot use ASSERT.
  SearchOutcome ours(const std::string& query, bool literal, CaseMode mode, OutputMode out = OutputMode::Content) {
    SearchOptions o;
    o.query = query;
    o.literal = literal;
    o.case_mode = mode;
    o.output_mode = out;
    o.max_results = 200;
    auto r = search({root_}, o, WalkLimits{});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SearchOutcome{};
  }

  // One thread and a sort by path make the order of the output repeatable, and the size limit is
  // the one the search applies. The query stands between single quotes in a shell command, so it
  // must not contain one itself.
  std::string rg(const std::string& flags, const std::string& query) {
    return shell_output("rg -j1 --sort path -n --no-heading --hidden --max-filesize 4M " + flags + " -e '" + query +
                        "' " + root_.string());
  }

  base::TempDir tmp_;
  fs::path root_;
};

TEST_F(Corpus, LinesCountsAndFilesEqualTheLineSearcher) {
  if (!have_tool("rg")) GTEST_SKIP() << "rg missing";
  struct Query {
    std::string text;
    bool literal;
    CaseMode mode;
    std::string flags;
  };
  // The flags must say the same to rg as the two fields before them: -F for a literal, -i for
  // insensitive, -S for smart case. The query with \t holds a real tab byte, not an escape.
  const std::vector<Query> queries = {
      {"needle", true, CaseMode::Sensitive, "-F"},    {"a.b", true, CaseMode::Sensitive, "-F"},
      {"ne+dle\\d", false, CaseMode::Sensitive, ""},  {"^(alpha|beta) ", false, CaseMode::Sensitive, ""},
      {"fin$", false, CaseMode::Sensitive, ""},       {"needle", true, CaseMode::Insensitive, "-F -i"},
      {"grüße", false, CaseMode::Insensitive, "-i"},  {"error", true, CaseMode::Smart, "-F -S"},
      {"Error", true, CaseMode::Smart, "-F -S"},      {"\\berror\\b", false, CaseMode::Smart, "-S"},
      {"[a-z]+ ERROR", false, CaseMode::Smart, "-S"}, {"tab\there", true, CaseMode::Sensitive, "-F"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.text);
    std::vector<std::string> got;
    // Built in rg's own form of path, line and text. The vectors are compared in order, so the
    // search must also deliver its files sorted by path.
    for (const auto& h : ours(q.text, q.literal, q.mode).hits)
      got.push_back(h.path + ":" + std::to_string(h.line) + ":" + h.text);
    std::vector<std::string> expected;
    // rg prints the carriage return of a CRLF line, while our hit text comes without it.
    for (auto& l : lines_of(rg(q.flags, q.text))) {
      while (!l.empty() && l.back() == '\r') l.pop_back();
      expected.push_back(l);
    }
    // At 200 hits our side would be cut off and the comparison would fail for the wrong reason.
    ASSERT_LT(expected.size(), 200u);
    // Guards against a query that matches nothing, for which two empty lists would agree.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);

    // The other two output modes are gathered on separate paths of the outcome, so they are
    // compared with rg's -c and -l on their own.
    std::vector<std::string> counts;
    for (const auto& c : ours(q.text, q.literal, q.mode, OutputMode::Count).counts)
      counts.push_back(c.path + ":" + std::to_string(c.count));
    EXPECT_EQ(counts, lines_of(rg(q.flags + " -c", q.text)));
    EXPECT_EQ(ours(q.text, q.literal, q.mode, OutputMode::Files).files, lines_of(rg(q.flags + " -l", q.text)));
  }
}

// Files larger than the search's read chunk: matches right at and across its edges, a line longer
// than a chunk, a last line without its line break, and a NUL far into a file.
TEST_F(Corpus, LargeFilesGiveTheLinesOfTheLineSearcher) {
  if (!have_tool("rg")) GTEST_SKIP() << "rg missing";
  std::string big;
  // Adds a matching line every 997 rounds and filler in between, until the text passes 300,000
  // bytes and has crossed four multiples of 64 KiB.
  for (int k = 0; big.size() < 300'000; ++k) {
    big += k % 997 == 0 ? "a needle here\n" : "filler line " + std::to_string(k) + "\n";
    // A match laid across each multiple of 64 KiB.
    const std::size_t edge = (big.size() / 65'536 + 1) * 65'536;
    // Places the needle 3 bytes before the edge. At size 65,510 the edge is 65,536, so 23 x are
    // added and "nee" ends the chunk while "dle" begins the next. A line added above has at most
    // 18 bytes here, so the distance is still at least 22 when it first drops below 40, and the
    // subtraction cannot wrap.
    if (edge - big.size() < 40) big += std::string(edge - big.size() - 3, 'x') + "needle across\n";
  }
  // Both the part before the needle and the part after it are longer than 64 KiB, so no single
  // chunk holds the line or even one of its ends together with the match.
  big += std::string(100'000, 'y') + " needle in a long line " + std::string(70'000, 'z') + "\n";
  // Without a line break at the end, the reader has to hand over the rest of its buffer as a line.
  big += "last needle";
  write_file(root_ / "big/large.txt", big);
  // The second query needs the end of a line found correctly at the edges, the third the start of
  // the line right after the very long one.
  for (const auto& [query, literal, flags] :
       {std::tuple{"needle", true, "-F"}, {"ne+dle (here|across)$", false, ""}, {"^last", false, ""}}) {
    SCOPED_TRACE(query);
    std::vector<std::string> got;
    for (const auto& h : ours(query, literal, CaseMode::Sensitive).hits)
      got.push_back(h.path + ":" + std::to_string(h.line) + ":" + h.text);
    std::vector<std::string> expected;
    // The long line is clipped on our side: compare its beginning.
    for (auto& l : lines_of(rg(flags, query))) {
      while (!l.empty() && l.back() == '\r') l.pop_back();
      expected.push_back(l.substr(0, 200));
    }
    // The cut comes after path and line number were put in front. Our clipping keeps 500
    // characters of text, so the first 200 bytes lie before its mark.
    for (auto& g : got) g = g.substr(0, 200);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    std::vector<std::string> counts;
    for (const auto& c : ours(query, literal, CaseMode::Sensitive, OutputMode::Count).counts)
      counts.push_back(c.path + ":" + std::to_string(c.count));
    EXPECT_EQ(counts, lines_of(rg(std::string(flags) + " -c", query)));
  }
  fs::remove(root_ / "big/large.txt");
  // Past a NUL nothing is searched, however far in it lies.
  write_file(root_ / "big/nul.txt",
             std::string(200'000, 'n') + "\nneedle before\n" + std::string(1, '\0') + "needle after\n");
  std::vector<std::string> got;
  for (const auto& h : ours("needle", true, CaseMode::Sensitive).hits)
    if (h.path.ends_with("nul.txt")) got.push_back(std::to_string(h.line) + ":" + h.text);
  // The hit starts 200,001 bytes in, after more than three chunks of 64 KiB, and still counts
  // because it comes before the NUL.
  EXPECT_EQ(got, std::vector<std::string>{"2:needle before"});
}

TEST_F(Corpus, MultilineMatchesAcrossLinesLikeTheLineSearcher) {
  if (!have_tool("rg")) GTEST_SKIP() << "rg missing";
  write_file(root_ / "m/ab.txt", "x\na\nb\ny a\nb\n");
  SearchOptions o;
  // The query holds a backslash and an n, not a line break; the engine turns the escape into one.
  o.query = "a\\nb";
  o.literal = false;
  // Line by line such a pattern could not match, so the search answers with an error instead of an
  // empty result.
  auto refused = search({root_ / "m"}, o, WalkLimits{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid regular expression (RE2 syntax): ")) << refused.error();
  o.multiline = true;
  auto r = search({root_ / "m"}, o, WalkLimits{});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(std::to_string(h.line) + ":" + h.text);
  const std::string expected = shell_output("rg -U -n --no-heading -e 'a\\nb' " + (root_ / "m/ab.txt").string());
  EXPECT_EQ(expected, "2:a\n3:b\n4:y a\n5:b\n");
  EXPECT_EQ(got, (std::vector<std::string>{"2:a\nb", "4:y a\nb"}));
}

TEST(ContentSearch, ReaderDecodesUtf16AndStopsAtNul) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // The byte order mark of little-endian UTF-16. Each ASCII character then takes two bytes, "o"
  // being 6F 00, so the text must be decoded before anything looks for a NUL, or the file would
  // end after its first letter.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("one\nfind me\n")) utf16 += std::string{c, '\0'};
  write_file(root / "u16.txt", utf16);
  // The length is given because the literal contains a NUL, where the string would otherwise end:
  // 5 bytes for the first line, 1 for the NUL and 8 for the match make 14.
  write_file(root / "bin.dat", std::string("head\n\0find me\n", 14));
  write_file(root / "late.dat", std::string("find me\n\0x\n", 11));
  SearchOptions o;
  o.query = "find me";
  auto r = search({root}, o, WalkLimits{});
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(h.path.substr(root.string().size() + 1) + ":" + std::to_string(h.line));
  // bin.dat is absent because its match follows the NUL, late.dat is present because its match
  // precedes it.
  EXPECT_EQ(got, (std::vector<std::string>{"late.dat:1", "u16.txt:2"}));
}

TEST(ContentSearch, AUtf8MarkIsNotPartOfTheFirstLine) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "bom.txt", "\xEF\xBB\xBFneedle one\nneedle two\n");
  SearchOptions o;
  o.query = "^needle";
  o.literal = false;
  auto r = search({root}, o, WalkLimits{});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(std::to_string(h.line) + ":" + h.text);
  EXPECT_EQ(got, (std::vector<std::string>{"1:needle one", "2:needle two"}));
  // Placed after our own checks, so those run on a machine without rg too.
  if (!have_tool("rg")) GTEST_SKIP() << "rg is not installed";
  EXPECT_EQ(shell_output("rg -n --no-heading '^needle' " + (root / "bom.txt").string()),
            "1:needle one\n2:needle two\n");
}

TEST(ContentSearch, TheIgnoredFilesProbeOpensOnlyWhatTheSearchLeftOut) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / ".ignore", "skipped.txt\n");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(root / name, "nothing here\n");
  write_file(root / "skipped.txt", "the needle\n");
  base::UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(events);
  // The watch is added only after the files are written, so the opens made by the set-up are not
  // counted. It covers this one folder and not its subfolders.
  ASSERT_GE(::inotify_add_watch(events.get(), root.c_str(), IN_OPEN), 0);
  SearchOptions o;
  o.query = "needle";
  auto r = search({root}, o, WalkLimits{});
  ASSERT_TRUE(r) << r.error();
  // No hit among the searched files is what makes the probe run at all; it reports through
  // ignored_match and adds no hit.
  EXPECT_TRUE(r->hits.empty());
  EXPECT_TRUE(r->ignored_match);
  std::map<std::string, int> opens;
  // The kernel writes event structures into this buffer and they are read in place, so it needs
  // their alignment.
  alignas(inotify_event) char buf[65536];
  // The descriptor does not block, so the loop ends with a failed read once the queue is empty,
  // instead of waiting for more events.
  for (ssize_t n; (n = ::read(events.get(), buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      // An event about the watched folder itself carries no name, and opening folders is not what
      // is counted.
      if (e->len > 0 && !(e->mask & IN_ISDIR)) ++opens[e->name];
      // Events vary in size: the header is followed by len bytes of padded name. With a header of
      // 16 bytes and a len of 16 the next event starts 32 bytes further on.
      off += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  // The search read each file it may search; the probe only the one it left out.
  EXPECT_EQ(opens["a.txt"], 1);
  EXPECT_EQ(opens["b.txt"], 1);
  EXPECT_EQ(opens["c.txt"], 1);
  EXPECT_EQ(opens["skipped.txt"], 1);
}

TEST(ContentSearch, ACaselessLiteralWithNonAsciiVariantsFindsEveryForm) {
  // "k" and "s" also match the Kelvin sign and the long s; the other letters only ASCII forms.
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "a.txt",
             "no match here\nsick kelvin ign\nthe KELVIN SIGN\nx \u212Aelvin \u017Fign y\nkelvin-sign\n"
             "Kelvin Sign twice: kelvin sign\n");
  SearchOptions o;
  o.query = "kelvin sign";
  o.case_mode = CaseMode::Insensitive;
  auto r = search({root}, o, WalkLimits{});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> got;
  for (const auto& h : r->hits) got.push_back(std::to_string(h.line) + ":" + h.text);
  const std::vector<std::string> expected = {"3:the KELVIN SIGN", "4:x \u212Aelvin \u017Fign y",
                                             "6:Kelvin Sign twice: kelvin sign"};
  EXPECT_EQ(got, expected);
  if (!have_tool("rg")) GTEST_SKIP() << "rg is not installed";
  EXPECT_EQ(shell_output("rg -n --no-heading -i -F 'kelvin sign' " + (root / "a.txt").string()),
            "3:the KELVIN SIGN\n4:x \u212Aelvin \u017Fign y\n6:Kelvin Sign twice: kelvin sign\n");
}

TEST(ContentSearch, MatcherFailures) {
  SearchOptions o;
  o.literal = false;
  // Each count is modest, but nested they ask for a million copies of "a".
  o.query = "(a{1000}){1000}";
  auto big = build_matcher(o);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().size_failure);
  EXPECT_TRUE(big.error().message.starts_with("The regular expression is valid but too large once compiled ("))
      << big.error().message;
  // No literal fallback for a size failure.
  o.literal_fallback = true;
  // The message of the matcher must come back unchanged even for a root that does not exist: a
  // pattern failure is reported ahead of any trouble with the folder.
  auto no_fallback = search({"/nonexistent"}, o, WalkLimits{});
  ASSERT_FALSE(no_fallback);
  EXPECT_EQ(no_fallback.error(), big.error().message);

  // Resets every option, above all the literal fallback that was just switched on.
  o = {};
  o.literal = false;
  o.query = "(unclosed";
  auto bad = build_matcher(o);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().size_failure);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid regular expression (RE2 syntax): "));
  // Only the beginning and the end are compared; the engine's own wording stands between them and
  // may differ between its versions.
  EXPECT_TRUE(bad.error().message.ends_with(
      ". Escape special characters, or pass the query as a literal. A pattern spanning lines needs multiline: true."));

  // The same line break as an escape, as the raw byte, in two hex forms and inside a character
  // class. Each must be recognised, since a missed form would find nothing without saying why.
  for (const char* spelled : {"a\\nb", "a\nb", "a\\x0Ab", "a\\x{a}b", "[\\n]"}) {
    SCOPED_TRACE(spelled);
    o.query = spelled;
    EXPECT_FALSE(build_matcher(o));
    o.multiline = true;
    EXPECT_TRUE(build_matcher(o));
    // The options are shared by all rounds, so the next spelling has to start without multiline
    // again.
    o.multiline = false;
  }
  // Pins the nesting limit from both sides: 251 groups are refused, 250 are accepted.
  o.query = std::string(251, '(') + "a" + std::string(251, ')');
  EXPECT_FALSE(build_matcher(o));
  o.query = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_TRUE(build_matcher(o));
}

TEST(ContentSearch, SmartCaseReadsOnlyLiteralLetters) {
  struct Case {
    const char* query;
    const char* text;
    bool hit;
  };
  // Upper-case letters that belong to an escape do not make the query case-sensitive: in \West the
  // W is part of \W, so "est" also finds "EST", and the Lu in \p{Lu} does not count either.
  // Letters in brackets do count: [A-Z]x is case-sensitive and does not find "aX".
  const std::vector<Case> cases = {
      {"Error", "error", false}, {"Error", "Error", true}, {"error", "ERROR", true},
      {"\\West", "-EST", true},  {"\\Sest", "XEST", true}, {"\\p{Lu}x", "AX", true},
      {"\\p{Lu}x", "Ax", true},  {"[A-Z]x", "Ax", true},   {"[A-Z]x", "aX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchOptions o;
    o.query = c.query;
    o.literal = false;
    auto m = build_matcher(o);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->find(c.text, 0).has_value(), c.hit);
  }
}

// A case-insensitive literal is matched by its case variants beyond ASCII too (the Kelvin sign
// is a "k", the long s an "s"), wherever it sits in the text and whatever bytes surround it.
TEST(ContentSearch, CaseInsensitiveLiteralsFoldLikeTheEngine) {
  // The expected match is a pair of byte offsets, start and one past the end, so multi-byte
  // characters widen it.
  struct Case {
    const char* query;
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> found;
  };
  const std::vector<Case> cases = {
      {"kelvin", "a \u212Aelvin", std::pair{2, 10}},
      {"ASK", "as\u212A", std::pair{0, 5}},
      {"post", "po\u017Ft", std::pair{0, 5}},
      {"NeEdLe", "xx nEEDLE", std::pair{3, 9}},
      {"needle", "needl", std::nullopt},
      {"needle", "neeDle" + std::string(40, '-'), std::pair{0, 6}},
      {"zyx", std::string(70, 'y') + "ZYX", std::pair{70, 73}},
      {"a_b", "A_B a_b", std::pair{0, 3}},
      {"a_b", "A-B a^b", std::nullopt},
      {"z9", "\xC3Z9", std::pair{1, 3}},
      {"grüße", "GRÜSSE GRÜẞE", std::pair{8, 16}},
      {"[x]", "[X]", std::pair{0, 3}},
      {"[x]", "{X}", std::nullopt},
      {"@", "`", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchOptions o;
    o.query = c.query;
    o.case_mode = CaseMode::Insensitive;
    auto m = build_matcher(o);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->find(c.text, 0), c.found);
  }
}

// The scan for a needle looks at blocks of the text: a needle is found at every offset, up to
// the text's last byte, and bytes matching one of its two probes alone are no match.
TEST(ContentSearch, ANeedleIsFoundAtEveryOffset) {
  struct Case {
    const char* query;
    const char* placed;
    CaseMode mode;
  };
  // The insensitive needles are placed in another case than the query, and the single "q" is a
  // needle with no second byte to probe.
  const std::vector<Case> cases = {{"needle", "needle", CaseMode::Sensitive},
                                   {"NeedLE", "nEEDle", CaseMode::Insensitive},
                                   {"q", "q", CaseMode::Sensitive},
                                   {"zz_z", "ZZ_Z", CaseMode::Insensitive}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchOptions o;
    o.query = c.query;
    o.case_mode = c.mode;
    auto m = build_matcher(o);
    ASSERT_TRUE(m);
    const std::size_t n = std::strlen(c.placed);
    // Lengths from the needle alone up to 99 bytes let the match fall at the start, across and in
    // the last incomplete block.
    for (std::size_t size = n; size < 100; ++size) {
      // Filler that holds each of the needle's bytes, never all in their order.
      std::string filler;
      while (filler.size() < size) filler += std::string(c.placed).substr(0, n - 1) + "-";
      // The loop appends whole pieces, so the filler can be too long: for "needle" at size 8 it
      // has 12 bytes and is cut to "needl-ne".
      filler.resize(size);
      EXPECT_EQ(m->find(filler, 0), std::nullopt) << "size " << size;
      for (std::size_t at = 0; at + n <= size; ++at) {
        std::string text = filler;
        text.replace(at, n, c.placed);
        // The filler can complete an earlier match: with "ZZ_Z" placed at 3, the text begins
        // "ZZ_ZZ_Z" and the first match starts at 0, not at 3.
        const auto first = text.find(c.placed);
        EXPECT_EQ(m->find(text, 0), (std::pair{first, first + n})) << "size " << size << " at " << at;
        // Starting at the offset itself must give the placed needle, even where it overlaps an
        // earlier match.
        EXPECT_EQ(m->find(text, at), (std::pair{at, at + n})) << "size " << size << " at " << at;
      }
    }
  }
}

// The engine only looks where the text every match must hold stands: a piece of text taken from
// a part that alternates, repeats zero times, folds case or spans lines would drop matches. Each
// pattern finds what the engine finds on its own over the whole text, from every line start, and
// the lines the line searcher prints.
TEST(ContentSearch, TextEveryMatchHoldsDropsNoMatch) {
  const std::string text =
      "color here\na colour there\nthe colr\nxfooy and xbary\nbar alone\nfoo alone\nac\nabbc\nabd\nabccd\n"
      "a.bbb\na.b\nneedle\nNeedle\nNEEDLE\nnEEDLE\nxNEEDLEx\nne\nERROR: bad\ngr\u00fc\u00dfe\n"
      "GR\u00dcSSE GR\u00dc\u1e9eE\nstra\u00dfe STRASSE\n\u212Aelvin\nkelvin\nABCD\nabCD\nhello.h done\nx.hpp\n"
      "needle\nhay\nfoo\n   bar\nprefix_robust(x)\nrobust(x)\nlast needle";
  struct Case {
    const char* pattern;
    CaseMode mode;
    bool multiline = false;
    const char* spelled_for_rg = nullptr;  // the line searcher has no \Q…\E
  };
  const CaseMode S = CaseMode::Sensitive, I = CaseMode::Insensitive;
  // Each row offers text that looks required but is not. In colou?r the "u" may be missing, so
  // "colou" must not be demanded; in ab*c the "b" may be. After \Q…\E the "+" repeats only the
  // last character, so the pattern finds "a.bbb". In \pLEEDLE the L names a class and only "EEDLE"
  // is literal. "ERROR|" has an empty alternative and matches everywhere, so no text may be
  // demanded at all.
  const std::vector<Case> cases = {
      {"colou?r", S},
      {"colou??r", S},
      {"colo(u)?r", S},
      {"foo|bar", S},
      {"x(foo|bar)y", S},
      {"ab*c", S},
      {"abc{0,2}d", S},
      {"abc{2}d", S},
      {"abc{1,}d", S},
      {"ab+c", S},
      {"\\Qa.b\\E+", S, false, "a\\.b+"},
      {"\\Qa.b\\E?", S, false, "a\\.b?"},
      {"[Nn]eedle", S},
      {"(?i)needle", S},
      {"(?i:N)EEDLE", S},
      {"ab(?i)cd", S},
      {"needle", I},
      {"\\bneedle\\b", I},
      {"ne+dle", I},
      {"kelvin", I},
      {"gr\u00fc\u00dfe", I},
      {"stra\u00dfe", I},
      {"^needle$", S},
      {"^(needle|hay)$", S},
      {"\\.h\\b", S},
      {"[a-z]+_robust\\(", S},
      {"\\w+_robust\\(", I},
      {"\\x41BCD", S},
      {"\\pLEEDLE", S},
      {"ERROR|", S},
      {"needle\\nhay", S, true},
      {"foo\\s+bar", S, true},
      {"(?s)foo.+bar", S, true},
      {"e\\n?h", I, true},
  };
  base::TempDir tmp;
  const fs::path file = fs::canonical(tmp.path()) / "t.txt";
  write_file(file, text);
  // Offset 0 and the one after each line break: "color here" has 10 bytes and its break is at 10,
  // so the second entry is 11.
  std::vector<std::size_t> line_starts = {0};
  for (std::size_t k = 0; k < text.size(); ++k)
    if (text[k] == '\n') line_starts.push_back(k + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    SearchOptions o;
    o.query = c.pattern;
    o.literal = false;
    o.case_mode = c.mode;
    o.multiline = c.multiline;
    o.max_results = 200;
    auto m = build_matcher(o);
    ASSERT_TRUE(m) << m.error().message;
    // The reference has to be set up like the matcher: unless multiline is on, a match may not
    // contain a line break; with it on, the dot matches one too. The (?m) in front lets "^" and
    // "$" match at each line, not only at the ends of the text.
    RE2::Options eo;
    eo.set_case_sensitive(c.mode == S);
    eo.set_never_nl(!c.multiline);
    eo.set_dot_nl(c.multiline);
    const RE2 engine(std::string("(?m)") + c.pattern, eo);
    ASSERT_TRUE(engine.ok());
    std::size_t found = 0;
    for (std::size_t start : line_starts) {
      // Points into the text itself, so the difference of the two data pointers is the offset from
      // the beginning of the text, as find returns it, and not from the start of this search.
      re2::StringPiece whole;
      std::optional<std::pair<std::size_t, std::size_t>> expected;
      if (engine.Match(text, start, text.size(), RE2::UNANCHORED, &whole, 1))
        expected =
            std::pair{std::size_t(whole.data() - text.data()), std::size_t(whole.data() - text.data()) + whole.size()};
      EXPECT_EQ(m->find(text, start), expected) << "from " << start;
      found += expected.has_value();
    }
    // Without this, a pattern that matches nowhere would pass by comparing nothing with nothing.
    EXPECT_GT(found, 0u);
    // Skips only the comparison with rg and goes on with the next pattern, so the check against
    // the engine runs for every row.
    if (c.multiline || !have_tool("rg")) continue;
    auto r = search({file}, o, WalkLimits{});
    ASSERT_TRUE(r) << r.error();
    std::string got;
    for (const auto& h : r->hits) got += std::to_string(h.line) + ":" + h.text + "\n";
    // The text has 35 lines, so even "ERROR|", which matches each of them, stays below the limit
    // of 200 hits.
    EXPECT_EQ(got, shell_output(std::string("rg -n --no-heading ") + (c.mode == S ? "-s" : "-i") + " -e '" +
                                (c.spelled_for_rg ? c.spelled_for_rg : c.pattern) + "' " + file.string()));
  }
}

TEST(ContentSearch, ClipLine) {
  // A line of exactly 500 characters is left as it is, without the mark.
  EXPECT_EQ(clip_line(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(clip_line(std::string(1200, 'x')), std::string(500, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "ü";
  // The limit counts characters and not bytes: 500 of the 501 two-byte letters are kept, which is
  // 1000 bytes, and no letter is cut in half.
  EXPECT_EQ(clip_line(wide), wide.substr(0, 1000) + "\u2026");
  EXPECT_EQ(clip_line("abc\r\n"), "abc");
}

TEST(ContentSearch, ContextLines) {
  SearchOptions o;
  o.query = "hit";
  auto m = build_matcher(o);
  ASSERT_TRUE(m);
  SearchOutcome out;
  // The sink writes its results into `out`, and the latest possible time point means no deadline
  // ends the search.
  CollectSink sink("f", OutputMode::Content, 200, std::chrono::steady_clock::time_point::max(), out);
  // Searches a buffer directly, with no walk or file, and asks for two lines of context on each
  // side.
  search_bytes("hit1\nb\nc\nhit4\ne\nf\ng\nh\ni\nhit10\n", *m, 2, sink);
  ASSERT_EQ(out.hits.size(), 3u);
  EXPECT_EQ(out.hits[0].context, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(out.hits[1].line, 4u);
  EXPECT_EQ(out.hits[1].context, (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(out.hits[2].context, (std::vector<std::string>{"h", "i"}));
}

// Runs the tool's entry point as a caller would, from the request through the granted root to the
// JSON text.
class Grep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()) / "w";
    fs::create_directories(root_);
    access_.insert_root(workspace_core::Scope::Code, root_);
  }
  // Reports a failure and then returns a null value, so tests that expect an error call grep_inner
  // themselves.
  nlohmann::json grep(file_tools::GrepRequest r) {
    auto out = file_tools::grep_inner(access_.scoped(workspace_core::Scope::Code), r, WalkLimits{});
    EXPECT_TRUE(out) << out.error();
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }
  base::TempDir tmp_;
  fs::path root_;
  workspace_access::ZorivuState access_;
  // Both variables point to a folder that should not exist, so ignore rules from the configuration
  // of whoever runs the tests cannot change what is skipped.
  test_support::ScopedEnv home_{"HOME", "/nonexistent"};
  test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", "/nonexistent"};
};

TEST_F(Grep, OnlyAnIgnoredFileMatchesGivesTheProbeNotice) {
  ASSERT_EQ(::system(("git init -q " + root_.string()).c_str()), 0);
  write_file(root_ / ".gitignore", "secret.txt\n");
  write_file(root_ / "secret.txt", "the token\n");
  write_file(root_ / "plain.txt", "nothing\n");
  auto j = grep({.query = "token"});
  EXPECT_EQ(j["hits"].size(), 0u);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["notice"],
            "No match in the searched files, but files skipped by .gitignore or .ignore rules do match. Search again "
            "with includeIgnored: true if those files matter.");
  // Once the ignored file is searched itself, its match is an ordinary hit and the notice goes
  // away.
  auto found = grep({.query = "token", .include_ignored = true});
  EXPECT_EQ(found["hits"].size(), 1u);
  EXPECT_FALSE(found.contains("notice"));
}

TEST_F(Grep, DefaultHitLimitAndModes) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "hit\n";
  write_file(root_ / "a.txt", text);
  auto j = grep({.query = "hit"});
  EXPECT_EQ(j["hits"].size(), 50u);
  // The file has exactly 50 matching lines, so reaching the limit already counts as truncated
  // although no further match exists; the notice therefore says "may".
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["notice"],
            "Hit limit of 50 reached; there may be more matches. Narrow query, glob or path, raise maxResults (at most "
            "200), or use outputMode \"files\" or \"count\".");
  // A limit of 0 is raised to 1 and not taken as "no hits" or "no limit".
  EXPECT_EQ(grep({.query = "hit", .max_results = 0})["hits"].size(), 1u);
  auto count = grep({.query = "hit", .output_mode = "count"});
  EXPECT_EQ(count["hits"].size(), 0u);
  EXPECT_FALSE(count.contains("files"));
  // The count is complete, and the lists of the other modes stay empty or are left out.
  EXPECT_EQ(count["counts"][0]["count"], 50);
  EXPECT_EQ(grep({.query = "hit", .output_mode = "files_with_matches"})["files"].size(), 1u);
  // Mode names are case-sensitive, and an unknown one falls back to listing hits instead of
  // failing.
  EXPECT_TRUE(grep({.query = "hit", .output_mode = "Files"}).contains("hits"));
  EXPECT_FALSE(grep({.query = "hit", .output_mode = "Files"}).contains("files"));
}

TEST_F(Grep, LiteralByDefaultFallbackTypesGlobsAndSize) {
  write_file(root_ / "x.md", "axb\n(open\n");
  write_file(root_ / "y.rs", "axb\n");
  // The dot is an ordinary character by default, so "axb" is found only once regex is set.
  EXPECT_EQ(grep({.query = "a.b"})["hits"].size(), 0u);
  EXPECT_EQ(grep({.query = "a.b", .regex = true})["hits"].size(), 2u);
  // Switching fixed_strings off allows the fallback to literal text, with a note to the caller.
  // Asking for regex outright does not, and the same query then fails.
  auto fallback = grep({.query = "(open", .fixed_strings = false});
  EXPECT_EQ(fallback["hits"].size(), 1u);
  EXPECT_EQ(fallback["note"],
            "query is not a valid regular expression (RE2 syntax), so it was searched as literal text.");
  auto strict =
      file_tools::grep_inner(access_.scoped(workspace_core::Scope::Code), {.query = "(open", .regex = true}, {});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().starts_with("Invalid regular expression"));
  EXPECT_EQ(grep({.query = "axb", .file_type = "  md "})["hits"].size(), 1u);
  // A file type of blanks only is no filter, so both files are found; the one before is trimmed to
  // "md".
  EXPECT_EQ(grep({.query = "axb", .file_type = "  "})["hits"].size(), 2u);
  auto unknown =
      file_tools::grep_inner(access_.scoped(workspace_core::Scope::Code), {.query = "axb", .file_type = "klingon"}, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("Unknown fileType 'klingon'."));
  EXPECT_EQ(grep({.query = "axb", .glob = "*.rs"})["hits"].size(), 1u);
  // A leading "!" turns the glob into an exclusion, so only y.rs remains.
  EXPECT_EQ(grep({.query = "axb", .glob = "!*.md"})["hits"][0]["path"], (root_ / "y.rs").string());
  // With 5 MiB and a few bytes the file is over the limit and the walk passes it over, leaving two
  // hits. Named directly as the path, it is searched all the same.
  write_file(root_ / "big.txt", std::string(5 << 20, 'a') + "\naxb\n");
  EXPECT_EQ(grep({.query = "axb"})["hits"].size(), 2u);
  EXPECT_EQ(grep({.query = "axb", .path = (root_ / "big.txt").string()})["hits"].size(), 1u);
  EXPECT_EQ(file_tools::grep_inner(access_.scoped(workspace_core::Scope::Code), {.query = "  "}, {}).error(),
            "The search query is empty.");
}

// What the walk hands the searcher: a FIFO is passed over without blocking, a link to a file is
// never read, and the size limit holds to the byte (4 MiB searched, one byte more skipped).
TEST_F(Grep, FifosLinksAndTheSizeEdge) {
  // The tail has 6 bytes, so 4,194,298 letters fill the first file to exactly 4,194,304 bytes, and
  // the second has one more. As the match is in the last line, a file read only in part would miss
  // it.
  const std::string tail = "\nedge\n";
  write_file(root_ / "at_limit.txt", std::string(kMaxSearchedFileSize - tail.size(), 'a') + tail);
  write_file(root_ / "over_limit.txt", std::string(kMaxSearchedFileSize + 1 - tail.size(), 'a') + tail);
  write_file(root_ / "small.txt", "edge\n");
  // Nothing writes to this pipe, so a search that opened it for reading in the usual way would
  // hang.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  const base::TempDir outside;
  write_file(outside.path() / "far.txt", "edge\n");
  // One link leads out of the granted folder and the other to a file inside it. Following the
  // second would list small.txt again under another name.
  fs::create_symlink(outside.path() / "far.txt", root_ / "far_link.txt");
  fs::create_symlink(root_ / "small.txt", root_ / "near_link.txt");
  std::set<std::string> paths;
  const auto found = grep({.query = "edge"});
  for (const auto& hit : found["hits"]) paths.insert(hit["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{(root_ / "at_limit.txt").string(), (root_ / "small.txt").string()}));
  const auto counted = grep({.query = "edge", .output_mode = "count"});
  const auto& counts = counted["counts"];
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0]["count"], 1);
}

}  // namespace
}  // namespace file_tools
