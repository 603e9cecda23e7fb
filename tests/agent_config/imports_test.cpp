#include "agent_config/instruction_imports.h"
#include "agent_config/pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "base/sha256.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace agent_config::instruction_imports {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

const ProtectedTest kNothingProtected = [](const fs::path&) { return false; };

TEST(InstructionImportsTest, OnlyAbsoluteTextFilesWithoutDotSegmentsAreAcceptable) {
  const fs::path home = "/home/u";
  struct Case {
    std::string raw, want;  // want empty: not acceptable
  };
  const std::vector<Case> cases = {
      {"~/notes/team.MD", "/home/u/notes/team.MD"},
      {"~\\notes.txt", "/home/u/notes.txt"},
      {"/abs/a.Txt", "/abs/a.Txt"},
      {std::string("/a") + std::string(4091, 'x') + ".md", std::string("/a") + std::string(4091, 'x') + ".md"},
      {std::string("/a") + std::string(4092, 'x') + ".md", ""},
      {std::string("/a\0b.md", 7), ""},
      {"rel.md", ""},
      {"~", ""},
      {"~user/a.md", ""},
      {"/a/../b.md", ""},
      {"/a/./b.md", ""},
      {"~\\..\\b.md", ""},
      {"/a/b.pdf", ""},
      {"/a/.md", ""},
      {"/a/noext", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = expand_import_path(c.raw, home);
    EXPECT_EQ(got ? got->string() : "", c.want) << c.raw.substr(0, 40);
  }
}

TEST(InstructionImportsTest, ReadingRefusesLinksLargeAndBadFilesAndCallsFoldersMissing) {
  base::TempDir t;
  write_file(t.path() / "ok.md", "fine");
  write_file(t.path() / "max.md", std::string(kMaxFileBytes, 'm'));
  write_file(t.path() / "over.md", std::string(kMaxFileBytes + 1, 'm'));
  write_file(t.path() / "bad.md", "\xc3");
  fs::create_directories(t.path() / "dir.md");
  fs::create_symlink(t.path() / "ok.md", t.path() / "link.md");
  fs::create_symlink(t.path(), t.path() / "loop");
  struct Case {
    std::string name;
    ImportStatus want;
  };
  const Case cases[] = {
      {"ok.md", ImportStatus::Allowed},   {"max.md", ImportStatus::Allowed},     {"over.md", ImportStatus::Refused},
      {"bad.md", ImportStatus::Refused},  {"dir.md", ImportStatus::Missing},     {"none.md", ImportStatus::Missing},
      {"link.md", ImportStatus::Refused}, {"loop/ok.md", ImportStatus::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_name(read_text(t.path() / c.name).status), wire_name(c.want)) << c.name;
  auto ok = read_text(t.path() / "ok.md");
  EXPECT_EQ(ok.text, "fine");
  EXPECT_EQ(ok.hash, base::sha256_hex("fine"));
}

TEST(InstructionImportsTest, ADecisionPinsTheFileAndFollowsItsChanges) {
  base::TempDir t;
  const fs::path store = t.path() / "data" / "instruction-imports.json";
  const fs::path file = t.path() / "notes" / "team.md";
  const std::string raw = file.string();
  auto status_of = [&] {
    auto loaded = load_store(store);
    return read_import(loaded.store, "p", raw, t.path(), kNothingProtected);
  };
  EXPECT_EQ(to_json(status_of()), R"({"path":")" + raw + R"(","status":"pending","hash":"unread","content":null})");
  ASSERT_TRUE(decide(store, "p", {raw}, true, t.path(), kNothingProtected));
  EXPECT_EQ(wire_name(status_of().status), "missing");  // allowed before it existed: the empty hash
  write_file(file, "rules");
  EXPECT_EQ(wire_name(status_of().status), "pending");
  ASSERT_TRUE(decide(store, "p", {raw}, true, t.path(), kNothingProtected));
  auto allowed = status_of();
  EXPECT_EQ(wire_name(allowed.status), "allowed");
  EXPECT_EQ(allowed.content.value_or(""), "rules");
  write_file(file, "ruleS");
  auto changed = status_of();
  EXPECT_EQ(wire_name(changed.status), "pending");
  EXPECT_EQ(changed.hash.value_or(""), base::sha256_hex("ruleS"));
  EXPECT_FALSE(changed.content);
  ASSERT_TRUE(decide(store, "p", {raw}, false, t.path(), kNothingProtected));
  EXPECT_EQ(to_json(status_of()), R"({"path":")" + raw + R"(","status":"declined","hash":null,"content":null})");
  EXPECT_EQ(mode_of(store), 0600u);
}

TEST(InstructionImportsTest, AProtectedFileIsNeverRecordedAsAllowedNorGiven) {
  base::TempDir t;
  const fs::path store = t.path() / "instruction-imports.json";
  write_file(t.path() / ".ssh" / "x.md", "secret");
  const std::string raw = (t.path() / ".ssh" / "x.md").string();
  const ProtectedTest ssh = [&](const fs::path& p) { return p.string().find("/.ssh/") != std::string::npos; };
  ASSERT_TRUE(decide(store, "p", {raw}, true, t.path(), ssh));
  EXPECT_EQ(read_file(store), "{\n  \"schemaVersion\": 1,\n  \"projects\": {\n    \"p\": {}\n  }\n}");
  // Even an allowance recorded elsewhere does not hand the text out.
  ASSERT_TRUE(decide(store, "p", {raw}, true, t.path(), kNothingProtected));
  auto got = read_import(load_store(store).store, "p", raw, t.path(), ssh);
  EXPECT_EQ(wire_name(got.status), "refused");
  EXPECT_FALSE(got.content);
}

TEST(InstructionImportsTest, ProjectsKeepFiveHundredPathsAndACallConsidersAHundred) {
  Store store;
  std::vector<std::pair<std::string, Decision>> entries;
  for (int i = 0; i < 501; ++i) entries.push_back({"/f" + std::to_string(1000 + i) + ".md", {"", true}});
  record_decisions(store, "p", entries);
  EXPECT_EQ(store.projects["p"].size(), 500u);
  EXPECT_FALSE(store.projects["p"].contains("/f1500.md"));
  record_decisions(store, "p", {{"/f1000.md", {"h", false}}, {"/new.md", {"", true}}});
  EXPECT_EQ(store.projects["p"]["/f1000.md"].hash, "h");
  EXPECT_FALSE(store.projects["p"].contains("/new.md"));
  EXPECT_EQ(store.schema_version, 1u);

  base::TempDir t;
  const fs::path file = t.path() / "instruction-imports.json";
  std::vector<std::string> raws;
  for (int i = 0; i < 120; ++i) raws.push_back("/i" + std::to_string(100 + i) + ".md");
  ASSERT_TRUE(decide(file, "q", raws, false, t.path(), kNothingProtected));
  auto loaded = load_store(file).store.projects["q"];
  EXPECT_EQ(loaded.size(), 100u);
  EXPECT_TRUE(loaded.contains("/i199.md"));
  EXPECT_FALSE(loaded.contains("/i200.md"));
}

TEST(InstructionImportsTest, ADamagedStoreReadsAsNoneAndIsKeptAsideAtTheNextWrite) {
  base::TempDir t;
  const fs::path file = t.path() / "instruction-imports.json";
  for (const std::string damaged : {"{", R"({"projects":{"p":{"/a.md":{"allowed":true}}}})", "[1]"}) {
    write_file(file, damaged);
    auto loaded = load_store(file);
    EXPECT_TRUE(loaded.damaged) << damaged;
    EXPECT_TRUE(loaded.store.projects.empty());
    base::LogCapture log;
    ASSERT_TRUE(decide(file, "p", {}, false, t.path(), kNothingProtected));
    EXPECT_EQ(read_file(t.path() / "instruction-imports.json.damaged"), damaged);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(load_store(file).damaged);
  }
  write_file(file, R"({"extra":1,"projects":{"p":{"/a.md":{"hash":"h","allowed":true,"x":0}}}})");
  auto kept = load_store(file);
  EXPECT_FALSE(kept.damaged);
  EXPECT_EQ(kept.store.schema_version, 0u);
  EXPECT_EQ(kept.store.projects["p"]["/a.md"].hash, "h");
}

TEST(InstructionImportsTest, DecisionInputsAreRecordsWithOnePathOrOneText) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"([{"path":"a","other":1},["b"]])", "a;b;"},
      {R"([["a","b"]])", "invalid length 2, expected struct ImportDecisionInput with 1 element"},
      {R"([[]])", "invalid length 0, expected struct ImportDecisionInput with 1 element"},
      {R"([{}])", "missing field `path`"},
      {R"([{"path":"a","path":"b"}])", "duplicate field `path`"},
      {R"([{"path":5}])", "invalid type: integer `5`, expected a string"},
      {R"([[5]])", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid type: string \"a\", expected struct ImportDecisionInput"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto got = import_paths_from_json(c.json);
    std::string text;
    if (got)
      for (const auto& p : *got) text += p + ";";
    EXPECT_EQ(got ? text : got.error(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace agent_config::instruction_imports

namespace agent_config::internal {
namespace {

TEST(PoolFailureTest, TheInstructionCommandsNameThemselvesInPlaceOfTheGenericText) {
  const std::string panicked = framework::task_panicked_text("boom");
  EXPECT_EQ(with_failure_prefix("instruction_rules_list failed: ", panicked),
            "instruction_rules_list failed: task panicked: boom");
  EXPECT_EQ(with_failure_prefix("x failed: ", framework::task_cancelled_text()), "x failed: task was cancelled");
  EXPECT_EQ(with_failure_prefix("", panicked), panicked);
  EXPECT_EQ(with_failure_prefix("x failed: ", "Invalid project key."), "Invalid project key.");
}

}  // namespace
}  // namespace agent_config::internal
