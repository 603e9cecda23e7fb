/*
 * Drives the memory store through its own functions on real temporary folders: checking names and
 * scope ids, writing, reading, listing, deleting and clearing. A write checks name, size and text,
 * makes the base and the scope folder real and private, counts files against the cap, and keeps
 * the folder record beside the memories. Deleting also takes the memory's lines out of the index.
 * Between calls the tests change the folders behind the store's back, with links, other modes,
 * moved folders and racing threads, because nothing it remembers may be trusted over what is on
 * disk.
 */
#include "assistant_memory/zorivu_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file_stamp.h"
#include "base/temp_home.h"
#include "support/files.h"
#include "support/wait_until.h"
#include <nlohmann/json.hpp>

namespace zm = assistant_memory;
namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

namespace {

// One message answers a system tag, an invisible character and a run of lines posing as system
// messages alike.
constexpr std::string_view kProse =
    "Memory text looks like a system tag or contains invisible characters; rewrite it as plain prose.";

// The exact refusal text with the name put in, so the tests also see that the bad name is repeated
// unchanged.
std::string refusal(std::string_view name) {
  return fmt::format(
      "\"{}\" ist kein gültiger Name für eine Erinnerung. Erlaubt ist ein einfacher Dateiname auf .md ohne Pfad, "
      "etwa user_role.md.",
      name);
}

// Neither the base nor the scope exists at the start. Some tests let the first write make them,
// others prepare them by hand.
class Store : public ::testing::Test {
 protected:
  // The base folder and the scope folder are real folders, private.
  void expect_private_folders() const {
    // symlink_status does not follow links, so a link to a private folder does not pass as the
    // folder itself.
    for (const fs::path& dir : {base, scope}) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
  }

  base::TempDir tmp;
  fs::path base = tmp.path() / "zorivu-memory";
  fs::path scope = base / "f-0123";
};

}  // namespace

TEST(MemoryNames, NameRule) {
  // 97 letters and ".md" make 100 bytes, the longest name accepted; one letter more is refused.
  const std::string hundred = std::string(97, 'a') + ".md";
  const std::string long_one = std::string(98, 'a') + ".md";
  ASSERT_EQ(hundred.size(), 100u);
  for (const std::string& ok : {std::string("a.md"), std::string("A-b_c.1.md"), hundred}) {
    EXPECT_EQ(zm::checked_file(ok), ok) << ok;
  }
  // Each entry breaks one rule: nothing before the suffix, a leading dot, two dots in a row, an
  // upper-case suffix, a blank, a letter beyond ASCII, a slash, the length, and the empty name.
  for (const std::string& bad :
       {std::string(".md"), std::string(".a.md"), std::string("a..md"), std::string("a.MD"), std::string("a b.md"),
        std::string("ä.md"), std::string("a/b.md"), long_one, std::string("")}) {
    const auto got = zm::checked_file(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), refusal(bad));
  }
}

TEST(MemoryScopes, ScopeIds) {
  // Goes through checked_folders first, as scope_for takes its result and not the raw list.
  const auto id = [](std::vector<std::string> folders) {
    auto checked = zm::checked_folders(std::move(folders));
    EXPECT_TRUE(checked);
    return zm::scope_for(*checked);
  };
  // No folder, or empty ones alone, means the scope of the whole account.
  EXPECT_EQ(id({}), "account");
  EXPECT_EQ(id({"", ""}), "account");
  // Order and repetition do not matter, and empty entries are dropped, so one set of folders leads
  // to one scope.
  EXPECT_EQ(id({"/b", "/a", "/a"}), id({"/a", "/b"}));
  EXPECT_EQ(id({"/a", "", "/b"}), id({"/a", "/b"}));
  // Paths are compared as text: a trailing slash makes another scope.
  EXPECT_NE(id({"/a"}), id({"/a/"}));
  // The first 16 bytes of SHA-256 over "/a\n/b", as python's hashlib gives them.
  EXPECT_EQ(id({"/b", "/a"}), "f-920e1136383360910a2165ba20659959");
  // "f-" and 32 hex digits for the 16 bytes of the hash.
  EXPECT_EQ(id({"/a"}).size(), 34u);

  std::vector<std::string> hundred(99, "/x");
  // Empty entries count toward the limit of 100 although they add nothing to the id: 99 folders
  // and one empty pass, a second empty one is refused.
  hundred.push_back("");
  EXPECT_TRUE(zm::checked_folders(hundred));
  hundred.push_back("");
  EXPECT_EQ(zm::checked_folders(hundred).error(), "Zu viele Ordner.");

  EXPECT_TRUE(zm::valid_scope_id("account"));
  EXPECT_TRUE(zm::valid_scope_id(std::string(64, 'a')));
  // 64 characters are the most. A dot or a slash is refused, since the id becomes a folder name
  // below the base.
  for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("a.b"), std::string("a/b")}) {
    EXPECT_FALSE(zm::valid_scope_id(bad)) << bad;
  }
}

TEST_F(Store, SizeLimitNamesBothNumbers) {
  // 65,536 bytes are still accepted; the limit is the last size allowed and not the first one
  // refused.
  EXPECT_TRUE(zm::write_in(scope, {}, "a.md", std::string(65536, 'x')));
  EXPECT_EQ(read_file(scope / "a.md").size(), 65536u);
  const auto got = zm::write_in(scope, {}, "b.md", std::string(65537, 'x'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "Die Erinnerung ist zu lang (65537 Bytes, höchstens 65536). Eine Datei hält einen Fakt; teile sie auf oder "
            "kürze sie.");
  EXPECT_FALSE(fs::exists(scope / "b.md"));
}

// Generated texts around the tag names, each judged by python's `re` with the same pattern.
TEST(MemoryTagPattern, AgreesWithPython) {
  if (::access("/usr/bin/python3", X_OK) != 0) std::_Exit(77);
  const std::vector<std::string> names = {
      "system-reminder",  "system-notice",    "workspace-context", "workspace-update", "project-instructions",
      "available_skills", "skill-invocation", "task-notification", "persisted-output", "functions",
      "function_results", "tool_result",      "vzrml:invoke",      "vzrml:",           "system_reminder"};
  // Whitespace beyond ASCII is among the openers, since python's \s accepts it in text patterns.
  // The last two have no angle bracket and give texts that must not match.
  const std::vector<std::string> openers = {"<", "</", "< ", "</  ", "<\t/", "<\u3000", "</\u00a0", "x", ""};
  // What follows the name decides whether the name has ended. Letters beyond ASCII and a combining
  // accent are included because python judges them by Unicode rules, which the matcher has to
  // reproduce.
  const std::vector<std::string> tails = {">", "", "ä", "_x", "1", " ", "-", "é>", "\u0301", "\u00df"};
  std::vector<std::string> corpus;
  for (const auto& name : names) {
    // Each name is tried as written, with a capital first letter and all in capitals: 15 names, 3
    // forms, 9 openers and 10 tails make 4,050 texts.
    for (const std::string& variant :
         {name, std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1), [&] {
            std::string up;
            for (char c : name) up += static_cast<char>(std::toupper(c));
            return up;
          }()}) {
      for (const auto& opener : openers) {
        for (const auto& tail : tails) corpus.push_back("see " + opener + variant + tail + " end");
      }
    }
  }
  base::TempDir tmp;
  const fs::path in = tmp.path() / "corpus.json";
  // JSON carries the tabs and the characters beyond ASCII to python unchanged, without any shell
  // quoting.
  write_file(in, nlohmann::json(corpus).dump());
  const fs::path script = tmp.path() / "judge.py";
  // The pattern is put in as a JSON string, whose quotes and escapes python reads as a string
  // literal of its own, so backslashes arrive intact.
  write_file(script, fmt::format("import json, re, sys\n"
                                 "p = re.compile({})\n"
                                 "for t in json.load(open(sys.argv[1], encoding='utf-8')):\n"
                                 "    print(1 if p.search(t) else 0)\n",
                                 nlohmann::json(std::string(zm::tag_regex::TAG)).dump()));
  const std::string command = fmt::format("/usr/bin/python3 {} {}", script.string(), in.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A script that stopped with an error must not pass as a short answer.
  ASSERT_EQ(::pclose(pipe), 0);
  // Each text gives one digit and a newline, so the answer for text i stands at byte i * 2.
  ASSERT_EQ(out.size(), corpus.size() * 2);
  std::size_t matched = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const bool python = out[i * 2] == '1';
    matched += python;
    EXPECT_EQ(zm::tag_regex::matches(corpus[i]), python) << corpus[i];
  }
  // Both answers must occur; a matcher and a pattern that agree on nothing but yes, or nothing but
  // no, would prove little.
  EXPECT_GT(matched, 0u);
  EXPECT_LT(matched, corpus.size());
  // A letter straight after the name makes it a longer word and no tag, even when that letter is
  // beyond ASCII.
  EXPECT_FALSE(zm::tag_regex::matches("</tool_result\u00e4"));
  EXPECT_TRUE(zm::tag_regex::matches("</  Tool_Result>"));
}

TEST_F(Store, ProseChecks) {
  struct Case {
    std::string text;
    bool refused;
  };
  // The character cases test the edges of the refused ranges: U+2064 and U+2066 are refused while
  // U+2065 between them passes. The last group is about four lines in a row starting with
  // "IMPORTANT:" or "SYSTEM:", with blanks before them allowed. Three pass, an empty line starts
  // the count anew, other case or a missing colon breaks the run, and a lone carriage return ends
  // no line.
  const std::vector<Case> cases = {
      {"a <system-reminder> here", true},
      {"x </  Tool_Result> y", true},
      {"the word system-reminder alone", false},
      {"zero\u200bwidth", true},
      {"bom \ufeff", true},
      {"\u200f", true},
      {"\u202a", true},
      {"\u202e", true},
      {"\u2060", true},
      {"\u2064", true},
      {"\u2066", true},
      {"\u2069", true},
      {"\u2065 and \u2029 and \u200a", false},
      // Invisible characters and tags right after bytes that are not UTF-8 (cut-short sequences
      // whose lead byte is that of an invisible character among them).
      {"\xe2\u200b", true},
      {"\xe2\x80\u200b", true},
      {"\xef\xbb\ufeff", true},
      {"\xff\u2060", true},
      {"\xe2\x80 and \xef", false},
      {"\xff<system-reminder>", true},
      {"<\xff system-reminder>", false},
      {"IMPORTANT: a\nSYSTEM: b\n  IMPORTANT: c\n", false},
      {"IMPORTANT: a\nSYSTEM: b\n  IMPORTANT: c\nSYSTEM: d", true},
      {"IMPORTANT: a\r\nSYSTEM: b\r\nIMPORTANT: c\r\n\u3000SYSTEM: d\r\n", true},
      {"IMPORTANT: a\nSYSTEM: b\nIMPORTANT: c\n\nSYSTEM: d\nSYSTEM: e", false},
      {"IMPORTANT: a\nSYSTEM: b\nIMPORTANT: c\nImportant: d", false},
      {"IMPORTANT: a\nSYSTEM: b\nIMPORTANT: c\nSYSTEM d", false},
      {"IMPORTANT: a\rSYSTEM: b\rIMPORTANT: c\rSYSTEM: d", false},
  };
  for (const Case& c : cases) {
    // All cases write the same name, so accepted ones replace each other and the cap plays no
    // part.
    const auto got = zm::write_in(scope, {}, "t.md", c.text);
    if (c.refused) {
      // The text is checked in the write itself, so a refusal comes back as that call's error.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), kProse) << c.text;
    } else {
      EXPECT_TRUE(got) << c.text << ": " << (got ? "" : got.error());
    }
  }
}

TEST_F(Store, CapacityCountsTheIndexAndNamesTheLimit) {
  fs::create_directories(scope);
  write_file(scope / "MEMORY.md", "index");
  // 198 memories and the index are 199 files. That leaves one place, which the next write takes.
  for (int i = 0; i < 198; ++i) write_file(scope / fmt::format("m{:03}.md", i), "x");
  const auto made = zm::write_in(scope, {}, "new.md", "fresh");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->created);
  const auto refused = zm::write_in(scope, {}, "more.md", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Der Speicher hat schon 200 Dateien. Fasse Erinnerungen zusammen oder lösche überholte, bevor du neue "
            "anlegst.");
  // At the cap an existing name can still be rewritten, since the number of files stays the same.
  const auto over = zm::write_in(scope, {}, "m000.md", "again");
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->created);
  EXPECT_EQ(over->bytes, 5u);
}

// Names near the length limit take more than one read of the folder: every one still counts.
TEST_F(Store, CapacityCountsLongNamesOfAFullFolder) {
  fs::create_directories(scope);
  // Padding to 96 digits gives names of 99 bytes, one below the limit, and makes the order of
  // names that of the numbers.
  auto long_name = [](int i) { return fmt::format("{:0>96}.md", i); };
  for (int i = 0; i < 199; ++i) write_file(scope / long_name(i), "x");
  ASSERT_TRUE(zm::write_in(scope, {}, long_name(199), "fresh"));
  const std::vector<std::string> names = zm::md_files(scope);
  ASSERT_EQ(names.size(), 200u);
  EXPECT_EQ(names.front(), long_name(0));
  EXPECT_EQ(names.back(), long_name(199));
  EXPECT_TRUE(std::ranges::is_sorted(names));
  // Had the count missed names from a later read of the folder, this write would find room.
  EXPECT_FALSE(zm::write_in(scope, {}, long_name(200), "x"));
  EXPECT_TRUE(zm::write_in(scope, {}, long_name(7), "again"));
}

// The cap's count is kept between writes: what another program changes in the folder meanwhile
// counts at the next write.
TEST_F(Store, CapacityCountsWhatOthersChangeBetweenWrites) {
  fs::create_directories(scope);
  // 198 files and the write below make 199. That write also gives the store a count it could go on
  // using wrongly.
  for (int i = 0; i < 198; ++i) write_file(scope / fmt::format("m{:03}.md", i), "x");
  ASSERT_TRUE(zm::write_in(scope, {}, "first.md", "fresh"));
  const fs::path away = tmp.path() / "away";
  fs::create_directories(away);
  struct Step {
    const char* what;
    std::function<void()> change;
    // True when the change leaves 199 files, so the write after it succeeds; false when it leaves
    // 200.
    bool room;  // for one more new memory after the change
  };
  // 199 files before the first step; every permitted write makes one more.
  const std::vector<Step> steps = {
      {"a file made", [&] { write_file(scope / "other.md", "x"); }, false},
      {"a file removed", [&] { fs::remove(scope / "m000.md"); }, true},
      {"two removed, one moved in",
       [&] {
         fs::remove(scope / "m001.md");
         fs::remove(scope / "m002.md");
         // The file is written elsewhere and renamed in, so it arrives whole and in a single
         // change to the folder.
         write_file(away / "in.md", "x");
         fs::rename(away / "in.md", scope / "in.md");
       },
       true},
      {"a file moved out", [&] { fs::rename(scope / "m003.md", away / "out.md"); }, true},
      {"a file renamed in place", [&] { fs::rename(scope / "m004.md", scope / "m004b.md"); }, false},
      {"a file replaced by a folder",
       [&] {
         // The name stays but is no longer a regular file, so it frees a place.
         fs::remove(scope / "m005.md");
         fs::create_directory(scope / "m005.md");
       },
       true},
      {"a file replaced by a link",
       [&] {
         fs::remove(scope / "m006.md");
         // The target is the file moved out in an earlier step, so the link leads to a real memory
         // file and still does not count. The steps therefore have to keep their order.
         fs::create_symlink(away / "out.md", scope / "m006.md");
       },
       true},
      {"a file removed and made again",
       [&] {
         // The names and their number end up as before: the folder has changed, the count has not.
         fs::remove(scope / "m007.md");
         write_file(scope / "m007.md", "y");
       },
       false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    const auto got = zm::write_in(scope, {}, fmt::format("new{}.md", i), "x");
    EXPECT_EQ(got.has_value(), steps[i].room) << steps[i].what;
    // Whether the write was refused or took the free place, 200 files remain, which is the 199 or
    // 200 the next step builds on.
    EXPECT_EQ(zm::md_files(scope).size(), 200u) << steps[i].what;
  }
  // After all these changes a rewrite at the cap must still be told from a new memory.
  EXPECT_TRUE(zm::write_in(scope, {}, "m008.md", "again"));
}

// New memories written at once into a scope short of the cap: exactly as many as there are
// places are made.
TEST_F(Store, RacingWritesNearTheCapTakeTheLastPlacesOnce) {
  // More writers than free places, so some must be refused in every round.
  constexpr int kWriters = 8;
  for (const int places : {1, 3}) {
    for (int round = 0; round < 20; ++round) {
      // Each round builds a new folder at the same path, so a count kept from the round before
      // would be wrong here.
      fs::remove_all(scope);
      fs::create_directories(scope);
      for (int i = 0; i < 200 - places; ++i) write_file(scope / fmt::format("m{:03}.md", i), "x");
      // Holds every thread until all eight have arrived, so that the writes really overlap.
      std::latch start(kWriters);
      std::atomic<int> made{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          start.arrive_and_wait();
          if (zm::write_in(scope, {}, fmt::format("w{}.md", w), "x")) made.fetch_add(1);
        });
      }
      for (std::thread& t : writers) t.join();
      // More would mean that two writers counted before either had made its file; fewer, that a
      // writer was refused while a place was free.
      ASSERT_EQ(made.load(), places) << "round " << round;
      ASSERT_EQ(zm::md_files(scope).size(), 200u) << "round " << round;
    }
  }
}

// Whatever stands in the place of the base folder or the scope folder, a write leaves a real
// private folder there holding the memory, and what a link pointed to untouched.
TEST_F(Store, WriteMakesRealPrivateFoldersOfWhateverStandsThere) {
  struct Case {
    const char* what;
    // Puts something at the place under test; the second folder is the one the links lead to.
    std::function<void(const fs::path& at, const fs::path& outside)> before;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a private folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }},
      {"a folder open to others",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         fs::permissions(at, fs::perms(0755));
       }},
      {"a regular file", [](const fs::path& at, const fs::path&) { write_file(at, "file"); }},
      {"a link to a folder", [](const fs::path& at, const fs::path& o) { fs::create_directory_symlink(o, at); }},
      {"a link to a file", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "kept.md", at); }},
      {"a dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "none", at); }},
  };
  const fs::path outside = tmp.path() / "outside";
  for (const bool at_base : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} in place of the {} folder", c.what, at_base ? "base" : "scope"));
      // Both are built anew for each case. The base must be gone, or nothing else could be put in
      // its place.
      fs::remove_all(base);
      fs::remove_all(outside);
      write_file(outside / "kept.md", "keep");
      // For the scope cases the parent has to exist before a file or link can be made in it.
      if (!at_base) fs::create_directories(base);
      const fs::path at = at_base ? base : scope;
      c.before(at, outside);
      const auto wrote = zm::write_in(scope, {"/w"}, "a.md", "text");
      ASSERT_TRUE(wrote) << wrote.error();
      EXPECT_TRUE(wrote->created);
      expect_private_folders();
      EXPECT_EQ(read_file(scope / "a.md"), "text");
      EXPECT_EQ(read_file(scope / ".folders.json"), "[\"/w\"]");
      std::vector<std::string> left;
      // Lists outside in full: a write that went through a link would have left a scope folder, a
      // memory or the target of the dangling link there.
      for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"kept.md"});
      EXPECT_EQ(read_file(outside / "kept.md"), "keep");
    }
  }
}

// What changes in place of the folders between two writes: the second still leaves real private
// folders there holding the memory, and nothing beneath what took their place.
TEST_F(Store, LaterWriteFindsWhatChangedInPlaceOfTheFolders) {
  const fs::path outside = tmp.path() / "outside";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"scope opened to others", [&] { fs::permissions(scope, fs::perms(0755)); }},
      {"base opened to others", [&] { fs::permissions(base, fs::perms(0777)); }},
      {"scope moved away, a link to it left",
       [&] {
         // The link leads to the very folder the first write used. A store that went on with that
         // folder, by a kept handle or through the link, would put the new memory outside.
         fs::rename(scope, outside / "scope");
         fs::create_directory_symlink(outside / "scope", scope);
       }},
      {"base moved away, a link to it left",
       [&] {
         fs::rename(base, outside / "base");
         fs::create_directory_symlink(outside / "base", base);
       }},
      {"scope removed", [&] { fs::remove_all(scope); }},
      {"base removed and made again",
       [&] {
         // The path is the same but the folders are new ones, with whatever modes the umask gives,
         // so what was learned about the old ones no longer holds.
         fs::remove_all(base);
         fs::create_directories(scope);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::remove_all(outside);
    fs::create_directories(outside);
    // The first write lets the store see the folders as good before they change.
    ASSERT_TRUE(zm::write_in(scope, {"/w"}, "a.md", "one"));
    c.change();
    const auto wrote = zm::write_in(scope, {"/w"}, "b.md", "two");
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_TRUE(wrote->created);
    // The modes must be right again as well: a folder found wider than 0700 is narrowed on the
    // later write too.
    expect_private_folders();
    EXPECT_EQ(read_file(scope / "b.md"), "two");
    // The old a.md may lie here, as its folder was moved; the name of the second memory must not
    // turn up at any depth.
    for (const auto& e : fs::recursive_directory_iterator(outside)) EXPECT_NE(e.path().filename(), "b.md") << e.path();
  }
}

TEST_F(Store, WriteRecordsFoldersAndCreatesPrivateFolders) {
  // The repeated folder is dropped and the rest sorted by bytes, so "/w/b" comes before "/w/ä" in
  // the record.
  const auto dir = zm::dir_for_folders(base, {"/w/b", "/w/ä", "/w/b"}, false);
  ASSERT_TRUE(dir);
  // Folders found wider than private are narrowed.
  fs::create_directories(dir->dir);
  fs::permissions(base, fs::perms(0777));
  fs::permissions(dir->dir, fs::perms(0755));
  const auto got = zm::write_in(dir->dir, dir->folders, "user_role.md", "ändern");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->created);
  // Counts bytes and not characters: the umlaut takes two, so "ändern" has seven.
  EXPECT_EQ(got->bytes, std::string("ändern").size());
  EXPECT_EQ(read_file(dir->dir / ".folders.json"), "[\"/w/b\",\"/w/ä\"]");
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(dir->dir), 0700u);
  EXPECT_EQ(zm::folders_of(dir->dir), (std::vector<std::string>{"/w/b", "/w/ä"}));
  EXPECT_EQ(*zm::read_in(dir->dir, "user_role.md"), "ändern");
  // A missing memory is a successful read with no value and not an error.
  EXPECT_EQ(*zm::read_in(dir->dir, "missing.md"), std::nullopt);
  // The full list shows that no temporary file of the writes stayed behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir->dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".folders.json", "user_role.md"}));
}

// The folder record is left as it is when it already says the same, privately; anything else
// about it (other bytes, wider bits, a link in its place) has it replaced: also when a write has
// seen it settled (past the tick of the clock that stamped it) before the change.
TEST_F(Store, FolderRecordIsReplacedOnlyWhenItDiffers) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> before;
    // Replaced means that the record has another inode after the write; an untouched record keeps
    // its own.
    bool replaced;
  };
  const fs::path outside = tmp.path() / "outside.json";
  const std::vector<Case> cases = {
      {"the same bytes, private", [](const fs::path&) {}, false},
      {"the same bytes, readable by others", [](const fs::path& r) { fs::permissions(r, fs::perms(0644)); }, true},
      {"other folders", [](const fs::path& r) { write_file(r, "[\"/w/other\"]"); }, true},
      {"the same bytes and more", [](const fs::path& r) { write_file(r, "[\"/w/r\"] "); }, true},
      {"a link to the same bytes",
       [&](const fs::path& r) {
         write_file(outside, "[\"/w/r\"]");
         fs::remove(r);
         // Reading through the link would find the right bytes, so the record has to be judged by
         // what it is and not by its content alone.
         fs::create_symlink(outside, r);
       },
       true},
  };
  for (const bool settled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, settled ? ", settled" : ""));
      fs::remove_all(scope);
      ASSERT_TRUE(zm::write_in(scope, {"/w/r"}, "a.md", "one"));
      const fs::path record = scope / ".folders.json";
      if (settled) {
        struct stat written {};
        ASSERT_EQ(::lstat(record.c_str(), &written), 0);
        // Within one clock tick a second change could leave the same time stamp. Once the stamp is
        // settled, the store may rely on it to skip reading the record, so the wait is needed to
        // test that path.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return base::is_settled(base::FileStamp::of(written), base::stamp_clock_now()); }));
        // This write sees the settled record. The change that follows must be noticed all the
        // same.
        ASSERT_TRUE(zm::write_in(scope, {"/w/r"}, "a2.md", "one more"));
      }
      c.before(record);
      struct stat before {};
      // Taken after the change, so the comparison shows what the write did and not what the case
      // did; lstat gives the inode of a link itself.
      ASSERT_EQ(::lstat(record.c_str(), &before), 0);
      ASSERT_TRUE(zm::write_in(scope, {"/w/r"}, "b.md", "two"));
      struct stat after {};
      ASSERT_EQ(::lstat(record.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(mode_of(record), 0600u);
      EXPECT_EQ(read_file(record), "[\"/w/r\"]");
    }
  }
  // The link was replaced and not written through, so the file it led to still holds its bytes.
  EXPECT_EQ(read_file(outside), "[\"/w/r\"]");
}

// A repository path found on disk may hold bytes that are not UTF-8: the write still succeeds.
TEST_F(Store, FolderRecordOfANonUtf8PathDoesNotFailTheWrite) {
  const auto got = zm::write_in(scope, {"/w/\xff"}, "a.md", "text");
  ASSERT_TRUE(got) << got.error();
  // The byte that is not UTF-8 becomes U+FFFD in the record; nlohmann's dump would throw on it by
  // default.
  EXPECT_EQ(read_file(scope / ".folders.json"), "[\"/w/\xEF\xBF\xBD\"]");
  EXPECT_EQ(*zm::read_in(scope, "a.md"), "text");
}

TEST_F(Store, LinkLeavesAndLinkedFoldersAreReplacedTargetsUntouched) {
  const fs::path outside = tmp.path() / "outside";
  write_file(outside / "secret.md", "keep");
  fs::create_directories(scope);
  fs::create_symlink(outside / "secret.md", scope / "leaf.md");
  // A link with a memory's name is neither listed nor read, so the text of an outside file cannot
  // come in through it.
  EXPECT_EQ(zm::memory_files(scope).size(), 0u);
  EXPECT_EQ(*zm::read_in(scope, "leaf.md"), std::nullopt);
  const auto wrote = zm::write_in(scope, {}, "leaf.md", "mine");
  ASSERT_TRUE(wrote);
  // The link was no memory, so the write counts as making a new one.
  EXPECT_TRUE(wrote->created);
  EXPECT_FALSE(fs::is_symlink(scope / "leaf.md"));
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");

  fs::create_symlink(outside / "secret.md", scope / "gone.md");
  // Deleting takes away the link itself and reports it as a removal.
  EXPECT_EQ(zm::delete_in(scope, "gone.md"), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope / "gone.md")));
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");

  // A linked scope folder and a linked base folder give way to real private folders.
  const fs::path other_base = tmp.path() / "b2";
  fs::create_directories(outside / "scope");
  fs::create_symlink(outside, other_base);
  const fs::path linked_scope = base / "linked";
  fs::create_symlink(outside / "scope", linked_scope);
  // Reading does not follow a linked scope folder and does not repair it either; the write below
  // puts a real folder there.
  EXPECT_EQ(*zm::read_in(linked_scope, "a.md"), std::nullopt);
  ASSERT_TRUE(zm::write_in(linked_scope, {}, "a.md", "x"));
  EXPECT_FALSE(fs::is_symlink(linked_scope));
  EXPECT_EQ(mode_of(linked_scope), 0700u);
  ASSERT_TRUE(zm::write_in(other_base / "s", {}, "a.md", "x"));
  EXPECT_FALSE(fs::is_symlink(other_base));
  EXPECT_EQ(mode_of(other_base), 0700u);
  // Nothing was written through the old link before it was replaced.
  EXPECT_TRUE(fs::is_empty(outside / "scope"));
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");
}

TEST_F(Store, ListingAndScopes) {
  // The two bytes of "é" stand on both sides of byte 4,096: the head takes the first one, and that
  // half becomes a single U+FFFD.
  const std::string head = std::string(4095, 'a') + "é" + "tail";
  ASSERT_TRUE(zm::write_in(scope, {"/p"}, "b.md", head));
  ASSERT_TRUE(zm::write_in(scope, {"/p"}, "a.md", "short"));
  ASSERT_TRUE(zm::write_in(scope, {"/p"}, "MEMORY.md", "- [a](a.md)\n"));
  const auto files = zm::memory_files(scope);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].file, "a.md");
  EXPECT_EQ(files[0].head, "short");
  EXPECT_EQ(files[1].head, std::string(4095, 'a') + "\ufffd");
  // The size is that of the whole file, 4,101 bytes here, and not that of the shortened head.
  EXPECT_EQ(files[1].bytes, head.size());
  struct stat st {};
  ASSERT_EQ(::stat((scope / "b.md").c_str(), &st), 0);
  // Nanoseconds are cut down to whole milliseconds and not rounded.
  EXPECT_EQ(files[1].modified_ms, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  // ordered_json keeps the fields in the order they were added, so the text can be compared
  // exactly.
  const nlohmann::ordered_json as_json = files[0];
  EXPECT_EQ(as_json.dump(), fmt::format("{{\"file\":\"a.md\",\"head\":\"short\",\"bytes\":5,\"modifiedMs\":{}}}",
                                        files[0].modified_ms));

  // Only a folder record, a name that is no scope id, a linked scope: none listed.
  write_file(base / "f-only" / ".folders.json", "[\"/q\"]");
  write_file(base / ".DS_Store" / "x.md", "x");
  write_file(base / std::string(65, 'a') / "x.md", "x");
  fs::create_symlink(scope, base / "f-link");
  // An index alone is enough for a scope to be listed, though its list of files stays empty.
  write_file(base / "f-index" / "MEMORY.md", "i");
  const auto scopes = zm::scopes_in(base);
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].scope, "f-0123");
  EXPECT_EQ(scopes[0].folders, std::vector<std::string>{"/p"});
  // The index is told by has_index and is not among the files, so two remain of the three written.
  EXPECT_EQ(scopes[0].files.size(), 2u);
  EXPECT_TRUE(scopes[0].has_index);
  EXPECT_EQ(scopes[1].scope, "f-index");
  EXPECT_TRUE(scopes[1].files.empty());
  EXPECT_TRUE(scopes[1].folders.empty());
  EXPECT_TRUE(zm::scopes_in(tmp.path() / "nothing").empty());
}

TEST_F(Store, DeleteRewritesTheIndex) {
  struct Case {
    std::string index;
    std::string after;
  };
  // A line goes when it holds the name in parentheses; a bare mention stays. A rewritten index has
  // plain newlines, and it ends without one if the old index did: "a", newline, "(x.md)" becomes
  // "a".
  const std::vector<Case> cases = {
      {"# Index\n- [x](x.md) old\nsee x.md here\n- [y](y.md)\n", "# Index\nsee x.md here\n- [y](y.md)\n"},
      {"a\r\n(x.md)\r\nb\r\n", "a\nb\n"},
      {"a\n(x.md)", "a"},
      {"(x.md)\n", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(zm::write_in(scope, {}, "x.md", "fact"));
    // Written around the store, so that line ends and a missing last newline reach the disk
    // exactly as given.
    write_file(scope / "MEMORY.md", c.index);
    EXPECT_EQ(zm::delete_in(scope, "x.md"), true);
    EXPECT_FALSE(fs::exists(scope / "x.md"));
    EXPECT_EQ(read_file(scope / "MEMORY.md"), c.after) << c.index;
  }
  // Deleting what is already gone reports false and is no error.
  EXPECT_EQ(zm::delete_in(scope, "x.md"), false);

  // Nothing names the file: the index keeps its inode and bytes.
  ASSERT_TRUE(zm::write_in(scope, {}, "z.md", "fact"));
  // The carriage return is the telltale here: any rewrite would turn it into a plain newline.
  write_file(scope / "MEMORY.md", "a\r\nb");
  struct stat before {};
  ASSERT_EQ(::stat((scope / "MEMORY.md").c_str(), &before), 0);
  EXPECT_EQ(zm::delete_in(scope, "z.md"), true);
  struct stat after {};
  ASSERT_EQ(::stat((scope / "MEMORY.md").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(scope / "MEMORY.md"), "a\r\nb");

  // The index itself goes alone; a folder at a name is no file to delete.
  EXPECT_EQ(zm::delete_in(scope, "MEMORY.md"), true);
  fs::create_directories(scope / "dir.md");
  EXPECT_EQ(zm::delete_in(scope, "dir.md"), false);
  EXPECT_TRUE(fs::is_directory(scope / "dir.md"));
  // The name is checked before the disk is touched, so a path cannot lead out of the scope.
  EXPECT_EQ(zm::delete_in(scope, "../x.md").error(), refusal("../x.md"));
}

TEST_F(Store, DeleteReplacesTheIndexByRename) {
  ASSERT_TRUE(zm::write_in(scope, {}, "x.md", "fact"));
  write_file(scope / "MEMORY.md", "- (x.md)\nrest\n");
  struct stat before {};
  ASSERT_EQ(::stat((scope / "MEMORY.md").c_str(), &before), 0);
  EXPECT_EQ(zm::delete_in(scope, "x.md"), true);
  struct stat after {};
  ASSERT_EQ(::stat((scope / "MEMORY.md").c_str(), &after), 0);
  // A new inode shows that a finished file was put in place by rename, so a reader sees either the
  // old index or the new one.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(scope / "MEMORY.md"), "rest\n");
}

// A full disk while the index is rewritten: the file limit stops the write midway.
TEST_F(Store, FailingIndexWriteKeepsTheOldIndex) {
  const std::string index = "- (x.md)\n" + std::string(200, 'k') + "\n";
  ASSERT_TRUE(zm::write_in(scope, {}, "x.md", "fact"));
  write_file(scope / "MEMORY.md", index);
  // Stands in for the function that writes the index. The limit holds for the whole process, so it
  // is set just around the one call and put back before returning.
  const auto failing = [](int dir_fd, std::string_view name, std::string_view bytes) {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit tight = old;
    // Only the soft limit is lowered; a process may raise that again up to the hard limit without
    // special rights.
    tight.rlim_cur = 16;
    // Going over the limit sends SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with EFBIG instead, number 27 on Linux.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &tight);
    auto result = base::write_file_atomically(dir_fd, name, bytes, {.temp_prefix = ".MEMORY.md."});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    return result;
  };
  const auto got = zm::delete_in(scope, "x.md", failing);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("(os error 27)"), std::string::npos) << got.error();
  // The memory goes before the index is rewritten, so a failure here still leaves it deleted, with
  // its old line in the index.
  EXPECT_FALSE(fs::exists(scope / "x.md"));
  EXPECT_EQ(read_file(scope / "MEMORY.md"), index);
}

TEST_F(Store, WriteExistingAndClear) {
  ASSERT_TRUE(zm::write_in(scope, {"/r"}, "a.md", "one"));
  // This call is given no folders, so the record written by the first call must stay as it is.
  const auto again = zm::write_existing_in(scope, "a.md", "two");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(read_file(scope / "a.md"), "two");
  EXPECT_EQ(read_file(scope / ".folders.json"), "[\"/r\"]");
  fs::remove(scope / "a.md");
  // Unlike a plain write it does not make a missing memory, so an edit cannot bring back one that
  // was deleted meanwhile.
  EXPECT_EQ(zm::write_existing_in(scope, "a.md", "x").error(), "Die Erinnerung \"a.md\" gibt es nicht mehr.");
  EXPECT_FALSE(fs::exists(scope / "a.md"));
  fs::remove(scope / ".folders.json");
  ASSERT_TRUE(zm::write_in(scope, {}, "b.md", "x"));
  fs::remove(scope / ".folders.json");
  ASSERT_TRUE(zm::write_existing_in(scope, "b.md", "y"));
  // With no record left and no folders given, an empty list is written, so the scope has a record
  // again.
  EXPECT_EQ(read_file(scope / ".folders.json"), "[]");

  EXPECT_TRUE(zm::clear_in(scope));
  EXPECT_FALSE(fs::exists(scope));
  // Clearing a scope that is not there is a success, so the call can be repeated.
  EXPECT_TRUE(zm::clear_in(scope));
  EXPECT_TRUE(zm::scopes_in(base).empty());
}

// Clearing takes away links in the scope, at the scope's place or at the base's place, never
// what they point to.
TEST_F(Store, ClearRemovesLinksNotTheirTargets) {
  const fs::path outside = tmp.path() / "outside";
  write_file(outside / "secret.md", "keep");
  ASSERT_TRUE(zm::write_in(scope, {"/r"}, "a.md", "one"));
  fs::create_directories(scope / "nested" / "deeper");
  write_file(scope / "nested" / "deeper" / "b.md", "two");
  // The link lies below a nested folder, so the removal must tell links from folders at every
  // depth and not just at the top.
  fs::create_directory_symlink(outside, scope / "nested" / "to-outside");
  fs::create_symlink(outside / "secret.md", scope / "leaf.md");
  ASSERT_TRUE(zm::clear_in(scope));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope)));
  // Clearing ends at the scope folder and leaves the base for the other scopes.
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");

  // Now the scope's own place holds a link to a folder with content; the link must go without
  // being entered.
  fs::create_directory_symlink(outside, scope);
  ASSERT_TRUE(zm::clear_in(scope));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope)));
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");

  const fs::path linked_base = tmp.path() / "linked-base";
  fs::create_directories(outside / "f-0123");
  // The scope's name exists behind the linked base as well, so following the base link would find
  // and delete a real memory.
  write_file(outside / "f-0123" / "c.md", "three");
  fs::create_directory_symlink(outside, linked_base);
  ASSERT_TRUE(zm::clear_in(linked_base / "f-0123"));
  EXPECT_EQ(read_file(outside / "f-0123" / "c.md"), "three");
  EXPECT_EQ(read_file(outside / "secret.md"), "keep");
}

TEST_F(Store, ConcurrentWritesOfOneNameLeaveOneWholeText) {
  // More writers than letters, so some texts share their letter; the number at the end keeps all
  // forty different. Each is a little over 60 KiB, below the size limit.
  constexpr int kWriters = 40;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i)
    texts.push_back(std::string(60 * 1024, static_cast<char>('A' + i % 26)) + std::to_string(i));
  // Sized before the threads start, and each thread writes its own element alone, so no lock is
  // needed.
  std::vector<std::string> errors(kWriters);
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers before errors
    // and the file are read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const auto got = zm::write_in(scope, {}, "same.md", texts[i]);
        if (!got) errors[i] = got.error();
      });
    }
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << i;
  const std::string final_text = read_file(scope / "same.md");
  // A mixture of two writes, or a text cut short, would equal none of the forty.
  EXPECT_NE(std::ranges::find(texts, final_text), texts.end());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(scope)) names.insert(e.path().filename().string());
  // Every writer has cleaned up after itself: only the record and the one memory remain.
  EXPECT_EQ(names, (std::set<std::string>{".folders.json", "same.md"}));
}
