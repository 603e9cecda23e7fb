// The settings text, the prompt files, the configuration folder and the child environment.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_cli/internal/session_settings.h"
#include "base/temp_home.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using agent_cli::Product;
using model_access::AccessEnv;
using model_access::AccessKind;

namespace {

// Fills only the kind and the variables, so every other field of the result keeps its default. The
// pairs stay in the order the caller gave them.
AccessEnv access_of(AccessKind kind, std::vector<std::pair<std::string, std::string>> set = {}) {
  AccessEnv env;
  env.kind = kind;
  env.set = std::move(set);
  return env;
}

// Masking with 07777 drops the file type bits and keeps the permission bits with setuid, setgid
// and sticky, so a regular file can be compared with a plain 0600. When stat fails, the test is
// marked failed but goes on, and the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SessionSettings, BuiltInTextHasTheTableKeysInTheirOrder) {
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // this test is about.
  const auto gate = nlohmann::ordered_json::parse(agent_cli::GATE_SETTINGS);
  std::vector<std::string> keys;
  for (const auto& [k, v] : gate.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"disableAllHooks", "disableSkillShellExecution", "permissions"}));
  EXPECT_EQ(gate["disableAllHooks"], true);
  EXPECT_EQ(gate["disableSkillShellExecution"], true);
  // One entry means that the built-in text has only the ask list; a deny list comes from
  // session_settings.
  EXPECT_EQ(gate["permissions"].size(), 1u);
  EXPECT_EQ(gate["permissions"]["ask"],
            nlohmann::ordered_json({"Read", "Write", "Edit", "NotebookEdit", "Bash", "Monitor", "Grep", "Glob",
                                    "WebFetch", "WebSearch", "EnterPlanMode", "ExitPlanMode", "mcp__zorv-browser",
                                    "mcp__zorv-computer", "mcp__zorv-lodestar", "mcp__*"}));
  // Compact: written back without white space it is the same text.
  EXPECT_EQ(gate.dump(), agent_cli::GATE_SETTINGS);
}

// Two independent choices give the four forms: Product::Zorivu adds the deny list, and an access
// kind other than Subscription adds the env block together with the empty helper keys. OrgApiKey
// and OrgCloud lead to the same form, hence five rows.
TEST(SessionSettings, FourFormsByProductAndAccess) {
  struct Case {
    Product product;
    AccessKind kind;
    bool deny, env;
  };
  const Case cases[] = {
      {Product::Code, AccessKind::Subscription, false, false}, {Product::Zorivu, AccessKind::Subscription, true, false},
      {Product::Code, AccessKind::OrgApiKey, false, true},     {Product::Code, AccessKind::OrgCloud, false, true},
      {Product::Zorivu, AccessKind::OrgApiKey, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.product)) + "/" + std::to_string(static_cast<int>(c.kind)));
    const std::string text = agent_cli::session_settings(access_of(c.kind), c.product);
    // With neither addition the built-in text must come back byte for byte, so the checks on added
    // keys do not apply to this row.
    if (c.product == Product::Code && c.kind == AccessKind::Subscription) {
      EXPECT_EQ(text, agent_cli::GATE_SETTINGS);
      continue;
    }
    // Compact with keys sorted by bytes at every level.
    const auto sorted = nlohmann::json::parse(text);
    // nlohmann::json keeps object keys in a sorted map and dumps without white space. Equal text
    // therefore proves sorted keys and compact form at once, at every depth.
    EXPECT_EQ(sorted.dump(), text);
    EXPECT_EQ(sorted["permissions"].contains("deny"), c.deny);
    EXPECT_EQ(sorted.contains("env"), c.env);
    // The helper keys come and go with the env block. They are present with an empty string rather
    // than left out, so both presence and value are checked.
    for (const char* key : {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh",
                            "otelHeadersHelper", "proxyAuthHelper"}) {
      EXPECT_EQ(sorted.contains(key), c.env) << key;
      if (c.env) {
        EXPECT_EQ(sorted[key], "");
      }
    }
    // The additions must leave the ask list at its full length of 16 in every form.
    EXPECT_EQ(sorted["permissions"]["ask"].size(), 16u);
  }
  // The sorted order shows in the text itself.
  const std::string zorivu = agent_cli::session_settings(access_of(AccessKind::Subscription), Product::Zorivu);
  // A missing "ask" would give npos and fail here. A missing "deny" would pass, but the loop above
  // already requires it for this product.
  EXPECT_LT(zorivu.find("\"ask\""), zorivu.find("\"deny\""));
  const std::string org = agent_cli::session_settings(access_of(AccessKind::OrgApiKey), Product::Code);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // key comes first because 'p' sorts before 'w' in the aws keys.
  EXPECT_EQ(org.rfind("{\"apiKeyHelper\":\"\",", 0), 0u) << org.substr(0, 40);
  EXPECT_LT(org.find("\"permissions\""), org.find("\"proxyAuthHelper\""));
}

// Each place takes eight consecutive rules: four for Read, then four for Edit. Within a tool come
// the home path, its contents, the same name at any depth, and its contents. 440 rules are thus 55
// places, and place p, counted from 0, starts at index p * 8.
TEST(SessionSettings, DenyRulesCoverEveryPlaceForReadThenEdit) {
  const auto& rules = agent_cli::protected_deny_rules();
  // Fatal on a mismatch, because the fixed indexes below would read past the end of a shorter
  // list.
  ASSERT_EQ(rules.size(), 440u);
  EXPECT_EQ(std::vector<std::string>(rules.begin(), rules.begin() + 8),
            (std::vector<std::string>{"Read(~/.ssh)", "Read(~/.ssh/**)", "Read(**/.ssh)", "Read(**/.ssh/**)",
                                      "Edit(~/.ssh)", "Edit(~/.ssh/**)", "Edit(**/.ssh)", "Edit(**/.ssh/**)"}));
  EXPECT_EQ(rules[8], "Read(~/.aws)");
  EXPECT_EQ(rules.back(), "Edit(**/.ambrel/**)");
  EXPECT_EQ(rules[29 * 8], "Read(~/Library/Application Support)");
  // Index 57 is the second rule of the eighth place, the Read rule for the contents below the home
  // path.
  EXPECT_EQ(rules[7 * 8 + 1], "Read(~/.local/share/**)");
  // No Linux place was added beside the list.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "Read(~/.local/share)"), 1);
  const auto settings =
      nlohmann::json::parse(agent_cli::session_settings(access_of(AccessKind::Subscription), Product::Zorivu));
  // JSON arrays compare element by element, so the settings must carry the rules in the same order
  // and not just the same set.
  EXPECT_EQ(settings["permissions"]["deny"], nlohmann::json(rules));
}

TEST(SessionSettings, ProviderBlockWithTheAccessVariablesOnTop) {
  const auto plain = agent_cli::provider_block({});
  // The 47 entries divide into the base address, one "1", 13 times "0" and 32 empty values.
  ASSERT_EQ(plain.size(), 47u);
  EXPECT_EQ(plain[0].first, "ZIRURUDEZ_BASE_URL");
  EXPECT_EQ(plain[0].second.rfind("https://", 0), 0u) << plain[0].second;
  EXPECT_EQ(plain[1], (std::pair<std::string, std::string>{"NODE_TLS_REJECT_UNAUTHORIZED", "1"}));
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](const auto& e) { return e.second == "0"; }), 13);
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), [](const auto& e) { return e.second.empty(); }), 32);

  const auto env = access_of(AccessKind::OrgApiKey,
                             {{"ZIRURUDEZ_API_KEY", "sk-org"}, {"VIZARI_CODE_USE_BEDROCK", "1"}, {"EXTRA_NAME", "x"}});
  const auto settings = nlohmann::json::parse(agent_cli::session_settings(env, Product::Code));
  const auto& block = settings["env"];
  // Only EXTRA_NAME is new, so 47 becomes 48. The other two variables replace the values of names
  // already in the block instead of adding entries.
  EXPECT_EQ(block.size(), 48u);
  EXPECT_EQ(block["ZIRURUDEZ_API_KEY"], "sk-org");
  EXPECT_EQ(block["VIZARI_CODE_USE_BEDROCK"], "1");
  EXPECT_EQ(block["VIZARI_CODE_USE_VERTEX"], "0");
  EXPECT_EQ(block["EXTRA_NAME"], "x");
  // Names the access does not set keep their value from the plain block, as this one and the next
  // show.
  EXPECT_EQ(block["ZIRURUDEZ_BASE_URL"], plain[0].second);
  EXPECT_EQ(block["GOOGLE_APPLICATION_CREDENTIALS"], "");
}

TEST(PromptFiles, ContentIsCutAtACharacterBoundaryWithTheMarker) {
  constexpr std::size_t kLimit = 1'048'576;
  const std::string marker = "\n\n[… Anweisungen hier gekürzt]";
  const std::string exact(kLimit, 'a');
  EXPECT_EQ(agent_cli::prompt_file_content(exact), exact);

  // One byte over the limit is enough to cut. The marker takes 33 bytes in UTF-8 ("…" is 3, "ü" is
  // 2) and counts towards the limit, so 1,048,576 - 33 = 1,048,543 bytes of content remain.
  const std::string over(kLimit + 1, 'a');
  const std::string cut = agent_cli::prompt_file_content(over);
  EXPECT_EQ(cut, std::string(1'048'543, 'a') + marker);
  EXPECT_EQ(cut.size(), kLimit);

  // "€" (3 bytes) spans bytes 1,048,542-1,048,544: the cut goes before it.
  std::string wide(1'048'542, 'b');
  wide += "€";
  wide += std::string(100, 'c');
  // A cut at 1,048,543 would keep just the first byte of "€". Going back to 1,048,542 leaves a
  // result of 1,048,575 bytes, one below the limit.
  const std::string cut_wide = agent_cli::prompt_file_content(wide);
  EXPECT_EQ(cut_wide, std::string(1'048'542, 'b') + marker);
  EXPECT_TRUE(base::is_valid_utf8(cut_wide));
}

// GoogleTest builds a new fixture for each test, so every test starts with a new state_ and no
// earlier prompt write. Members are destroyed in reverse order, so state_ goes before home_.
class PromptFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data_dir = home_.root() / "data" / "dev.ambrel.desktop";
    paths_.cache_dir = home_.root() / "cache" / "dev.ambrel.desktop";
  }
  base::TempHome home_;
  framework::AppPaths paths_;
  agent_cli::VizariCliState state_;
};

TEST_F(PromptFolder, FirstWriteOfARunEmptiesTheFolderLaterOnesKeepIt) {
  framework::App a(paths_, nullptr);
  const fs::path folder = paths_.cache_dir / "vizari-cli-prompts";
  test_support::write_file(folder / "3.md", "left by an earlier run");
  auto first = agent_cli::write_prompt_file(state_, a, "1.md", "Hallo");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "1.md");
  EXPECT_FALSE(fs::exists(folder / "3.md"));
  EXPECT_EQ(test_support::read_file(*first), "Hallo");
  EXPECT_EQ(mode_of(*first), 0600u);

  // The leading spaces and the trailing line feed must survive, since the text is written
  // untrimmed.
  auto second = agent_cli::write_prompt_file(state_, a, "2.system.md", "  mit Leerzeichen \n");
  ASSERT_TRUE(second) << second.error();
  // The first file is still there, so the emptying did not happen again at the second write.
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_EQ(test_support::read_file(*second), "  mit Leerzeichen \n");

  // An existing file is emptied and rewritten.
  auto again = agent_cli::write_prompt_file(state_, a, "1.md", "kurz");
  ASSERT_TRUE(again) << again.error();
  // The new text is shorter on purpose: writing "kurz" over "Hallo" without emptying the file
  // would leave "kurzo".
  EXPECT_EQ(test_support::read_file(*again), "kurz");
}

// Each application empties its own folder at its first write, whatever another one did before.
TEST_F(PromptFolder, EachApplicationEmptiesItsOwnFolderOnce) {
  framework::AppPaths other = paths_;
  other.cache_dir = home_.root() / "other-cache";
  framework::App a(paths_, nullptr), b(other, nullptr);
  agent_cli::VizariCliState other_state;
  test_support::write_file(paths_.cache_dir / "vizari-cli-prompts" / "3.md", "left by an earlier run");
  test_support::write_file(other.cache_dir / "vizari-cli-prompts" / "4.md", "left by an earlier run");
  ASSERT_TRUE(agent_cli::write_prompt_file(state_, a, "1.md", "a"));
  EXPECT_FALSE(fs::exists(paths_.cache_dir / "vizari-cli-prompts" / "3.md"));
  // Checked before the second application writes: the first write of one must not reach the
  // other's folder.
  EXPECT_TRUE(fs::exists(other.cache_dir / "vizari-cli-prompts" / "4.md"));
  ASSERT_TRUE(agent_cli::write_prompt_file(other_state, b, "1.md", "b"));
  EXPECT_FALSE(fs::exists(other.cache_dir / "vizari-cli-prompts" / "4.md"));
  EXPECT_EQ(test_support::read_file(paths_.cache_dir / "vizari-cli-prompts" / "1.md"), "a");
}

TEST_F(PromptFolder, FailuresNameTheirCause) {
  framework::AppPaths no_cache = paths_;
  no_cache.cache_dir.clear();
  framework::App a(no_cache, nullptr);
  auto r = agent_cli::write_prompt_file(state_, a, "1.md", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der Ordner für die Projektanweisungen ist nicht verfügbar.");

  // The cache folder is a file: the prompt folder cannot be made.
  test_support::write_file(paths_.cache_dir, "not a folder");
  // Uses the same state_ as the failed write above, so this also shows that an early failure does
  // not block a later attempt from reaching the file system.
  framework::App b(paths_, nullptr);
  r = agent_cli::write_prompt_file(state_, b, "1.md", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Die Projektanweisungen konnten nicht abgelegt werden: Not a directory (os error 20)");
}

TEST_F(PromptFolder, ConfigurationFolderIsOwnerOnlyAndKept) {
  framework::App a(paths_, nullptr);
  const fs::path folder = paths_.data_dir / "vizari-zorivu-config";
  test_support::write_file(folder / "kept.json", "{}");
  // Sets a wider mode explicitly, so that the 0700 below proves an existing folder is tightened
  // and not only a new one created that way.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto dir = agent_cli::zorivu_config_dir(a);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::exists(folder / "kept.json"));

  framework::AppPaths no_data = paths_;
  no_data.data_dir.clear();
  framework::App b(no_data, nullptr);
  auto missing = agent_cli::zorivu_config_dir(b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Der App-Datenordner ist nicht verfügbar.");

  // A data folder that is a plain file passes the check for an empty path and fails only when the
  // folder below it is to be made, which gives the other message with the system's error text.
  framework::AppPaths file_data = paths_;
  file_data.data_dir = home_.root() / "plain-file";
  test_support::write_file(file_data.data_dir, "x");
  framework::App c(file_data, nullptr);
  auto blocked = agent_cli::zorivu_config_dir(c);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Der Konfigurationsordner für Didazo fehlt: Not a directory (os error 20)");
}

TEST(ChildEnvironment, ScrubsSecretsAndProviderVariablesThenSetsTheAccess) {
  test_support::ScopedEnv token("GITHUB_TOKEN", "ghp_secret");
  test_support::ScopedEnv base_url("ZIRURUDEZ_BASE_URL", "https://elsewhere.example");
  test_support::ScopedEnv vertex("VIZARI_CODE_USE_VERTEX", "1");
  test_support::ScopedEnv checkpoints("VIZARI_CODE_DISABLE_FILE_CHECKPOINTING", "1");
  test_support::ScopedEnv plain("AMBREL_SPAWN_TEST_PLAIN", "kept");
  test_support::ScopedEnv telemetry("DISABLE_TELEMETRY", "0");

  platform::process::SpawnOptions command;
  // The copy is taken after the variables above were set, so they are among what apply_child_env
  // has to scrub or overwrite.
  command.env = platform::process::Environment::inherit();
  agent_cli::apply_child_env(command, {{"ZIRURUDEZ_API_KEY", "sk-org"}, {"VIZARI_CODE_USE_VERTEX", "1"}});
  const auto& env = command.env;
  EXPECT_FALSE(env.get("GITHUB_TOKEN"));
  EXPECT_FALSE(env.get("ZIRURUDEZ_BASE_URL"));
  EXPECT_FALSE(env.get("VIZARI_CODE_DISABLE_FILE_CHECKPOINTING"));
  EXPECT_EQ(env.get("AMBREL_SPAWN_TEST_PLAIN"), "kept");
  // An unrelated variable such as PATH must pass through unchanged. The comparison needs PATH to
  // be set in the test's own environment.
  EXPECT_EQ(env.get("PATH"), std::string(std::getenv("PATH")));
  for (const char* name : {"DISABLE_AUTOUPDATER", "VIZARI_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY",
                           "DISABLE_ERROR_REPORTING"})
    EXPECT_EQ(env.get(name), "1") << name;
  // What the access sets arrives, also a name the scrub took out.
  EXPECT_EQ(env.get("ZIRURUDEZ_API_KEY"), "sk-org");
  EXPECT_EQ(env.get("VIZARI_CODE_USE_VERTEX"), "1");
}

}  // namespace
