/*
 * Checks that the two functions which write memory listings straight to JSON text give byte for
 * byte what nlohmann's dump gives for the same listing built as objects. The fixture lays out one
 * base folder with several scopes, and both tests read it without changing it. One test compares
 * the files of single scopes, the other the list of all scopes, and both also pin what is listed,
 * so two equally wrong outputs do not pass.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant_memory/zorivu_memory.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace zm = assistant_memory;
namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// A store whose files hold what a listing must escape or replace, beside entries it leaves out.
class ListingText : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path a = base / "f-a";
    write_file(a / "a.md", "");
    write_file(a / "b-c_d.1.md", "say \"hi\" \\ back\nline\r\ttab\b\f\x01\x1f\x7f Grüße \u2028 日本");
    write_file(a / "c.md", std::string("bad \xff\xfe byte ") + std::string(4085, 'x') + "é");  // é cut at 4,096
    // Each newline takes two characters in JSON, so a head of 4,096 bytes grows to 8,192 in the
    // text.
    write_file(a / "d.md", std::string(zm::kMaxTextBytes, '\n'));  // a head that is escapes only
    write_file(a / "MEMORY.md", "- [a](a.md)\n");
    write_file(a / "x.MD", "not a memory name");
    write_file(a / ".folders.json", R"(["/a","/b \"c\"","/ü"])");
    fs::create_directory(a / "sub.md");
    fs::create_symlink(a / "a.md", a / "link.md");
    write_file(base / "f-only-record" / ".folders.json", R"(["/q"])");
    write_file(base / "f-index" / "MEMORY.md", "i");
    write_file(base / "f-bad-record" / "e.md", "e");
    write_file(base / "f-bad-record" / ".folders.json", "{not json");
    for (int n = 0; n < 40; ++n) write_file(base / "f-many" / fmt::format("m{:02}.md", n), std::string(5000, 'm'));
    write_file(base / ".DS_Store" / "x.md", "x");
    fs::create_symlink(a, base / "f-link");
  }

  base::TempDir tmp;
  fs::path base = tmp.path() / "zorivu-memory";
};

TEST_F(ListingText, FilesAsTheirJsonDump) {
  // The scope behind a link and the missing one are compared too: both functions must agree on
  // them as well.
  for (const char* scope : {"f-a", "f-only-record", "f-index", "f-bad-record", "f-many", "f-link", "f-missing"}) {
    const fs::path dir = base / scope;
    EXPECT_EQ(zm::memory_files_json(dir), nlohmann::ordered_json(zm::memory_files(dir)).dump()) << scope;
  }
  // The four are a.md, b-c_d.1.md, c.md and d.md; the index, the record, the upper-case suffix,
  // the folder and the link stay out.
  EXPECT_EQ(nlohmann::json::parse(zm::memory_files_json(base / "f-a")).size(), 4u);
}

TEST_F(ListingText, ScopesAsTheirJsonDump) {
  const std::string text = zm::scopes_json(base);
  EXPECT_EQ(text, nlohmann::ordered_json(zm::scopes_in(base)).dump());
  std::vector<std::string> listed;
  for (const auto& scope : nlohmann::json::parse(text)) listed.push_back(scope["scope"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"f-a", "f-bad-record", "f-index", "f-many"}));
  EXPECT_EQ(zm::scopes_json(base / "missing"), "[]");
}

}  // namespace
