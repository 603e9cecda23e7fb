// Reading the spawn options, the checks of a start in their order, the argument vector and the
// environment, the crash guard's back-off, and that a failed start leaves no session file.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_cli/vizari_cli.h"
#include "agent_cli/vizari_cli_spawn.h"
#include "base/clock.h"
#include "base/log_capture.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/memory_keyring.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"
#include "workspace_access/access_state.h"

namespace fs = std::filesystem;
using agent_cli::Product;
using model_access::AccessKind;

namespace {

// This is the smallest text the reader accepts: leave out any one of the four fields and it
// answers "missing field". The text is 79 bytes long, and the offsets in the duplicate-key
// messages further down count on that length.
constexpr std::string_view kMinimal =
    R"({"scope":"code","cwd":"/w","model":"vizari-fable-5","permissionMode":"default"})";

// Cuts off the closing brace, adds a comma and the extra members, and closes the object again. The
// extra text goes in raw, so it must be whole members without braces around them. It may repeat a
// key of kMinimal, which building the object through a JSON library would merge away.
std::string with(std::string_view extra) {
  std::string text(kMinimal);
  text.pop_back();
  return text + "," + std::string(extra) + "}";
}

// The first text shows what an absent field reads as, the second what a given one does. Scope and
// product are separate choices: "zorivu" as scope gives Scope::Didazo, while as product it gives
// Product::Zorivu.
TEST(SpawnOptions, ReadsEveryFieldWithItsDefault) {
  auto plain = agent_cli::read_spawn_options(kMinimal);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->scope, workspace_core::Scope::Code);
  EXPECT_EQ(plain->cwd, "/w");
  EXPECT_TRUE(plain->add_dirs.empty());
  EXPECT_EQ(plain->access, AccessKind::Subscription);
  EXPECT_EQ(plain->product, Product::Code);
  EXPECT_FALSE(plain->inherit_user_settings || plain->replay_user_messages);
  EXPECT_FALSE(plain->effort || plain->resume || plain->append_system_prompt || plain->guard_key ||
               plain->system_prompt);

  // A null resume counts as absent, and a key the reader does not know is passed over along with
  // its nested value.
  auto full = agent_cli::read_spawn_options(
      R"({"scope":"zorivu","cwd":"/d","addDirs":["/a","/b"],"model":"m","effort":"high","permissionMode":"plan",)"
      R"("resume":null,"appendSystemPrompt":"x","inheritUserSettings":true,"guardKey":"k","access":{"kind":"org_cloud"},)"
      R"("product":"zorivu","systemPrompt":"s","replayUserMessages":true,"unknownKey":[1,{"a":1}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->scope, workspace_core::Scope::Didazo);
  EXPECT_EQ(full->add_dirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(full->effort, "high");
  EXPECT_FALSE(full->resume);
  EXPECT_EQ(full->access, AccessKind::OrgCloud);
  EXPECT_EQ(full->product, Product::Zorivu);
  EXPECT_TRUE(full->inherit_user_settings && full->replay_user_messages);
  EXPECT_EQ(full->system_prompt, "s");

  // The access choice may also be written as an array, with the kind in first position, instead of
  // an object with a "kind" member.
  auto array_access = agent_cli::read_spawn_options(with(R"("access":["org_api_key"])"));
  ASSERT_TRUE(array_access) << array_access.error();
  EXPECT_EQ(array_access->access, AccessKind::OrgApiKey);
}

// The exact texts are pinned, including the byte offsets, which count from zero to the opening
// quote of the repeated key. kMinimal without its brace is 78 bytes and the added comma is byte
// 78, so a second "cwd" starts at 79. In the nested case, `"access":{` takes 10 bytes and
// `"kind":"org_cloud",` takes 19 more, so the second "kind" starts at 79 + 29 = 108.
TEST(SpawnOptions, RefusalsCarryTheReadersMessage) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"cwd":"/w","model":"m","permissionMode":"default"})", "missing field `scope`"},
      {R"({"scope":"code","model":"m","permissionMode":"default"})", "missing field `cwd`"},
      {R"({"scope":"code","cwd":"/w","permissionMode":"default"})", "missing field `model`"},
      {R"({"scope":"code","cwd":"/w","model":"m"})", "missing field `permissionMode`"},
      {with(R"("cwd":"/again")"), R"(duplicate key "cwd" at byte 79)"},
      {with(R"("access":{"kind":"org_cloud","kind":"subscription"})"), R"(duplicate key "kind" at byte 108)"},
      {with(R"("effort":5)"), "invalid type: integer `5`, expected a string"},
      {with(R"("inheritUserSettings":null)"), "invalid type: null, expected a boolean"},
      {with(R"("addDirs":"/a")"), "invalid type: string \"/a\", expected a sequence"},
      {with(R"("product":"desktop")"), "unknown variant `desktop`, expected `code` or `zorivu`"},
      {with(R"("access":{"kind":"team"})"),
       "unknown variant `team`, expected one of `subscription`, `org_api_key`, `org_cloud`"},
      {with(R"("access":{})"), "missing field `kind`"},
      {with(R"("access":[])"), "invalid length 0, expected struct AccessChoice with 1 element"},
      {"[1]", "invalid type: sequence, expected struct SpawnOptions"},
  };
  // A text that is wrongly accepted has no error to compare, so the loop has to stop there instead
  // of going on to r.error().
  for (const auto& c : cases) {
    auto r = agent_cli::read_spawn_options(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Choices must match a list entry exactly: a different case, a shortened word, a trailing space
// and the empty text are all refused, and the refused value is repeated at the end of the message.
// On success the result holds the value itself.
TEST(SpawnChecks, ChoicesIdsAndKeys) {
  EXPECT_EQ(agent_cli::validate_choice("plan", agent_cli::kPermissionModes, "Berechtigungsmodus"), "plan");
  for (std::string_view bad : {"Plan", "pla", "plan ", ""}) {
    auto r = agent_cli::validate_choice(bad, agent_cli::kPermissionModes, "Berechtigungsmodus");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Unerlaubter Wert für Berechtigungsmodus: " + std::string(bad));
  }
  // Either case of hex digit will do, but the hyphens must sit in the 8-4-4-4-12 places. The fifth
  // example still has 36 characters and fails only because its last hyphen has moved two places;
  // the sixth fails for one character too many.
  EXPECT_TRUE(agent_cli::is_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(agent_cli::is_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(agent_cli::is_uuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(agent_cli::is_uuid("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(agent_cli::is_uuid("0f8fad5b-d9cb-469f-a16570-867728950e"));
  EXPECT_FALSE(agent_cli::is_uuid("0f8fad5b-d9cb-469f-a165-70867728950e0"));
  // A session key is 1 to 200 characters long; letters, digits, colon, dot, hyphen and underscore
  // pass here, while a space, a slash or a non-ASCII letter is refused.
  EXPECT_TRUE(agent_cli::is_session_key("Didazo:Users.x-y_z.1"));
  EXPECT_TRUE(agent_cli::is_session_key(std::string(200, 'k')));
  EXPECT_FALSE(agent_cli::is_session_key(std::string(201, 'k')));
  EXPECT_FALSE(agent_cli::is_session_key(""));
  EXPECT_FALSE(agent_cli::is_session_key("mit Leerzeichen"));
  EXPECT_FALSE(agent_cli::is_session_key("ä"));
  // The slash matters: the keys the crash guard derives from scope and folder, such as "Didazo:"
  // followed by an absolute path, would not pass as a session key.
  EXPECT_FALSE(agent_cli::is_session_key("Didazo:/Users/x"));
}

// With OrgCloud access a model name is cut down to its family, so "vizari-fable-5-1" becomes
// "fable". The other two access kinds pass the name on unchanged, and so does OrgCloud for a name
// that does not begin with "vizari-".
TEST(SpawnArgs, ModelAliasAndTools) {
  struct Case {
    std::string_view model;
    AccessKind kind;
    std::string_view expected;
  };
  const Case cases[] = {
      {"vizari-fable-5-1", AccessKind::OrgCloud, "fable"},
      {"vizari-vovo-5-5", AccessKind::OrgCloud, "vovo"},
      {"vizari-vorudi-5", AccessKind::OrgCloud, "vorudi"},
      {"vizari-zuzid-4-5", AccessKind::OrgCloud, "zuzid"},
      {"vizari-zuzid-4-5", AccessKind::OrgApiKey, "vizari-zuzid-4-5"},
      {"vizari-fable-5", AccessKind::Subscription, "vizari-fable-5"},
      {"other-fable", AccessKind::OrgCloud, "other-fable"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_cli::cli_model(c.model, c.kind), c.expected) << c.model;
  const std::string base = agent_cli::allowed_tools("vizari-fable-5");
  EXPECT_EQ(base,
            "Read,Write,Edit,NotebookEdit,Bash,Monitor,Grep,Glob,WebFetch,WebSearch,Task,Agent,TaskOutput,TaskStop,"
            "AskUserQuestion,EnterPlanMode,ExitPlanMode,Skill,ToolSearch,LSP");
  EXPECT_EQ(agent_cli::allowed_tools("vizari-zuzid-4-5"), base + ",TodoWrite");
}

// The whole vector is compared, so adding, dropping or moving an argument in session_args means
// changing this test as well. The optional fields are left unset at first, which gives the 20
// entries that come with every start.
TEST(SpawnArgs, VectorInItsOrder) {
  agent_cli::SessionArgs a;
  a.settings = "SETTINGS";
  a.model = "vizari-zuzid-4-5";
  a.access = AccessKind::OrgCloud;
  a.permission_mode = "acceptEdits";
  // The tool list is looked up by the full model name although the --model argument carries the
  // alias "zuzid". Passing the alias to allowed_tools instead could lose the model's extra tool.
  const std::vector<std::string> head = {"--print",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--include-partial-messages",
                                         "--permission-prompt-tool",
                                         "stdio",
                                         "--strict-mcp-config",
                                         "--setting-sources",
                                         "project,local",
                                         "--settings",
                                         "SETTINGS",
                                         "--tools",
                                         agent_cli::allowed_tools("vizari-zuzid-4-5"),
                                         "--permission-mode",
                                         "acceptEdits",
                                         "--model",
                                         "zuzid"};
  EXPECT_EQ(agent_cli::session_args(a), head);

  a.inherit_user_settings = true;
  // Entry 11 is the value of --setting-sources: the flag itself is entry 10, counted from zero.
  EXPECT_EQ(agent_cli::session_args(a)[11], "user,project,local");
  // inherit_user_settings is still true at this point, so this shows that the Zorivu product
  // overrides it. The value becomes an empty argument but stays in the vector; if it were left
  // out, the command line would offer "--settings" as the value of --setting-sources.
  a.product = Product::Zorivu;
  EXPECT_EQ(agent_cli::session_args(a)[11], "");

  // The fields are set in a different order from the one in which their arguments appear, as the
  // order is fixed by session_args and not by the caller.
  a.effort = "max";
  a.system_prompt_file = "/c/7.system.md";
  a.append_prompt_file = "/c/7.md";
  a.resume = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  a.replay_user_messages = true;
  a.add_dirs = {"/one", "/two"};
  // The optional arguments all follow the 20 fixed ones. Here they add 13 entries, with
  // --replay-user-messages standing alone without a value and --add-dir repeated before each
  // folder. The resume id keeps its upper-case letters.
  std::vector<std::string> full = head;
  full[11] = "";
  full.insert(full.end(), {"--effort", "max", "--system-prompt-file", "/c/7.system.md", "--append-system-prompt-file",
                           "/c/7.md", "--resume", "0F8FAD5B-D9CB-469F-A165-70867728950E", "--replay-user-messages",
                           "--add-dir", "/one", "--add-dir", "/two"});
  EXPECT_EQ(agent_cli::session_args(a), full);
}

// session_env adds to an environment that is already filled. Without a configuration folder of its
// own the inherited VIZARI_CONFIG_DIR stays as it was, and with one the inherited value is
// replaced. The variable has to be set before Environment::inherit() is called, or the copy would
// not contain it.
TEST(SpawnEnv, SessionVariablesOnlyWhenTheyApply) {
  test_support::ScopedEnv inherited("VIZARI_CONFIG_DIR", "/inherited");
  model_access::AccessEnv access;
  platform::process::SpawnOptions plain;
  plain.env = platform::process::Environment::inherit();
  agent_cli::session_env(plain, access, std::nullopt, false);
  EXPECT_EQ(plain.env.get("VIZARI_CODE_ENABLE_SDK_FILE_CHECKPOINTING"), "true");
  EXPECT_EQ(plain.env.get("VIZARI_CONFIG_DIR"), "/inherited");
  EXPECT_FALSE(plain.env.get("VIZARI_CODE_ADDITIONAL_DIRECTORIES_VIZARI_MD"));

  platform::process::SpawnOptions full;
  full.env = platform::process::Environment::inherit();
  agent_cli::session_env(full, access, fs::path("/data/vizari-zorivu-config"), true);
  EXPECT_EQ(full.env.get("VIZARI_CONFIG_DIR"), "/data/vizari-zorivu-config");
  EXPECT_EQ(full.env.get("VIZARI_CODE_ADDITIONAL_DIRECTORIES_VIZARI_MD"), "1");
}

// A start against real folders, with the program path of the developer override.
class SpawnInner : public ::testing::Test {
 protected:
  // Builds one home with a folder for each scope. The code folder is a root of Scope::Code only
  // through its own entry, and docs is no root of that scope, which is what lets a case ask for a
  // real folder that is still out of bounds.
  void SetUp() override {
    paths_.home = home_.home();
    paths_.data_dir = home_.root() / "data" / "dev.ambrel.desktop";
    paths_.cache_dir = home_.root() / "cache" / "dev.ambrel.desktop";
    app_ = std::make_unique<framework::App>(paths_, &backend_);
    app_->states().manage(std::make_shared<model_access::SecretFileDir>(), "SecretFileDir");
    // The roots are entered with links resolved. A temporary folder can itself lie behind a link,
    // and then the plain path and the resolved one would not compare as equal.
    code_ = fs::canonical(make_dir("code"));
    docs_ = fs::canonical(make_dir("docs"));
    workspace_.insert_root(workspace_core::Scope::Code, code_);
    workspace_.insert_root(workspace_core::Scope::Didazo, docs_);
    // The home folder is a root for Didazo as well as the place that holds the protected
    // locations. Without this root, a request for it would already end at the check of the roots
    // and never reach the one for protected places.
    workspace_.insert_root(workspace_core::Scope::Didazo, fs::canonical(home_.home()));
    workspace_.init_protected_locations(fs::canonical(home_.home()), paths_.data_dir, {});
    test_support::write_file(code_ / "file.txt", "x");
  }

  // A program that passes the version check; a vanishing one is gone when the session starts.
  fs::path program(bool vanishing) {
    // The vanishing script deletes itself on its first run and then still prints its version,
    // because the running shell keeps the unlinked file open. The version check therefore passes,
    // and the second launch, the session itself, finds no program. That puts the failure after the
    // session's files have been written.
    const fs::path path = home_.root() / (vanishing ? "vanishing-vizari" : "vizari");
    test_support::write_file(
        path, std::string("#!/bin/sh\n") + (vanishing ? "rm -f \"$0\"\n" : "") + "echo '2.1.292 (Vizari Code)'\n");
    // A freshly written file is not executable, so without this the script could not be run even
    // for the version check.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path vanishing_program() { return program(true); }

  fs::path make_dir(const std::string& name) {
    fs::path p = home_.home() / name;
    fs::create_directories(p);
    return p;
  }

  // Runs the text through the real reader and then the start, so each test covers both. The ASSERT
  // macros need a function that returns nothing, so a text that does not read is reported with
  // EXPECT and answered with an error that matches none of the expected messages.
  base::Result<agent_cli::CliSessionInfo> start(const std::string& json, const model_access::AccessEnv& access = {}) {
    auto options = agent_cli::read_spawn_options(json);
    EXPECT_TRUE(options) << options.error();
    if (!options) return base::fail("bad options");
    return agent_cli::spawn_inner(*app_, workspace_, registry_, *options, access);
  }

  // The fields over the defaults of model and mode.
  static std::string opts(const std::string& fields) {
    // update() lets a given field replace the default, so a case can write "model":"bad" without
    // producing a duplicate key, which the reader would refuse before any check of the start was
    // reached.
    auto merged = nlohmann::json::parse(R"({"permissionMode":"default","model":"vizari-fable-5"})");
    merged.update(nlohmann::json::parse("{" + fields + "}"));
    return merged.dump();
  }

  // Members are destroyed in reverse order: home_ comes first so that its folder outlives
  // everything that uses it, and backend_ stands before app_, which is given a pointer to it.
  base::TempHome home_;
  framework::AppPaths paths_;
  test_support::FakeBackend backend_;
  std::unique_ptr<framework::App> app_;
  workspace_access::ZorivuState workspace_;
  agent_cli::VizariCliState registry_;
  fs::path code_, docs_;
};

// Nearly every case carries a second fault that belongs to a later check, so the message tells
// which check came first. The order is product, own system prompt, working folder, added folders,
// protected places, model, permission mode, effort, session id, guard key, and last the program.
TEST_F(SpawnInner, RefusalsComeInTheirOrder) {
  // The override is removed for this test, so a path set on the developer's machine cannot supply
  // a program at the end.
  test_support::ScopedEnv cli("ZORV_VIZARI_CLI_PATH", nullptr);
  const std::string code = "\"scope\":\"code\",\"cwd\":\"" + code_.native() + "\"";
  const std::string docs = "\"scope\":\"zorivu\",\"cwd\":\"" + docs_.native() + "\",\"product\":\"zorivu\"";
  struct Case {
    std::string fields, error;
  };
  // In the case with two added folders the message can only come from "/nowhere", since file.txt
  // lies inside the code root. In the one after it, the home folder passes the roots and is
  // refused for what it contains. The model must match exactly, so both the upper-case name and
  // the shortened "vizari-vovo-5" are refused.
  const Case cases[] = {
      // The product check comes before any folder is resolved.
      {R"("scope":"code","cwd":"relative","product":"zorivu","systemPrompt":"x")",
       "Eine Didazo-Sitzung braucht den Didazo-Bereich."},
      {R"("scope":"code","cwd":"relative","systemPrompt":" Du bist ")",
       "Ein eigener Systemprompt ist nur für Didazo vorgesehen."},
      // A blank system prompt is passed over; the folder is the next refusal.
      {R"("scope":"code","cwd":"relative","systemPrompt":" \n ","model":"bad")",
       "Der Pfad muss absolut sein (mit einem freigegebenen Ordner beginnen): relative"},
      {"\"scope\":\"code\",\"cwd\":\"" + docs_.native() + "\",\"model\":\"bad\"",
       "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen "
       "Ordner."},
      {"\"scope\":\"code\",\"cwd\":\"" + (code_ / "file.txt").native() + "\",\"model\":\"bad\"",
       "Das Arbeitsverzeichnis ist kein Ordner."},
      {code + ",\"addDirs\":[\"" + (code_ / "file.txt").native() + "\",\"/nowhere\"],\"model\":\"bad\"",
       "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen "
       "Ordner."},
      {"\"scope\":\"zorivu\",\"cwd\":\"" + docs_.native() + "\",\"addDirs\":[\"" + home_.home().native() +
           "\"],\"model\":\"bad\"",
       "ZORV_FS_ERROR:protectedLocation:Dieser Ordner enthält geschützte Orte wie Schlüssel, Zugangsdaten oder "
       "App-Daten. Mit der lokalen Vizari-CLI kann Didazo darin nicht arbeiten. Gib einen Unterordner frei oder "
       "arbeite über Ambrel."},
      {docs + ",\"model\":\"VIZARI-VOVO-5-5\",\"permissionMode\":\"bad\"",
       "Unerlaubter Wert für Modell: VIZARI-VOVO-5-5"},
      {docs + ",\"model\":\"vizari-vovo-5\"", "Unerlaubter Wert für Modell: vizari-vovo-5"},
      {docs + ",\"permissionMode\":\"bypass\",\"effort\":\"bad\"", "Unerlaubter Wert für Berechtigungsmodus: bypass"},
      {docs + ",\"effort\":\"ultra\",\"resume\":\"bad\"", "Unerlaubter Wert für Aufwand: ultra"},
      {docs + ",\"resume\":\"0f8fad5bd9cb469fa16570867728950e\",\"guardKey\":\"a b\"",
       "Die Sitzungskennung ist keine gültige UUID."},
      {docs + ",\"resume\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"guardKey\":\"a b\"",
       "Ungültiger Schlüssel für die Sitzung."},
  };
  for (const auto& c : cases) {
    auto r = start(opts(c.fields));
    ASSERT_FALSE(r) << c.fields;
    EXPECT_EQ(r.error(), c.error) << c.fields;
  }
  // Every check passed: the program is the next thing asked for, and without one the start ends.
  auto r = start(opts(docs + ",\"guardKey\":\"conv-1\",\"effort\":\"max\",\"systemPrompt\":\"  \""));
  ASSERT_FALSE(r);
  // rfind with position 0 looks only at the start of the text, so this asks for the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.error().rfind("vizari_cli_", 0), 0u) << r.error();
  // Neither a session entry nor the prompt folder may exist, so the program has to be found before
  // anything is registered or written.
  EXPECT_TRUE(registry_.sessions.with_lock([](auto& s) { return s.empty(); }));
  EXPECT_FALSE(fs::exists(paths_.cache_dir / "vizari-cli-prompts"));
}

TEST_F(SpawnInner, AFailedStartLeavesNoSessionFile) {
  test_support::ScopedEnv cli("ZORV_VIZARI_CLI_PATH", vanishing_program().c_str());
  const fs::path credential = home_.root() / "credential.json";
  test_support::write_file(credential, "{}");
  model_access::AccessEnv access;
  // The start takes over the files listed here: when it fails it deletes them, even though the
  // caller created them.
  access.files = {credential};
  auto r = start(opts("\"scope\":\"zorivu\",\"product\":\"zorivu\",\"cwd\":\"" + docs_.native() +
                      "\",\"appendSystemPrompt\":\"  Hallo  \",\"systemPrompt\":\" Du bist Didazo. \""),
                 access);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vizari wurde nicht gefunden. Ist es installiert und im PATH?");
  EXPECT_FALSE(fs::exists(credential));
  // That the folder exists shows the start got as far as preparing its prompt files; that it is
  // empty shows they were removed again.
  const fs::path prompts = paths_.cache_dir / "vizari-cli-prompts";
  ASSERT_TRUE(fs::is_directory(prompts));
  EXPECT_TRUE(fs::is_empty(prompts));
  EXPECT_TRUE(registry_.sessions.with_lock([](auto& s) { return s.empty(); }));
}

// Here the credential file is made by access_env from the stored keyring entry, and not by the
// test. The entry must be in place before that call, and the service account in it is JSON kept as
// a string inside JSON, hence the doubled quoting.
TEST_F(SpawnInner, AFailedStartWithOrganisationAccessLeavesNeitherSettingsNorCredentials) {
  test_support::ScopedEnv cli("ZORV_VIZARI_CLI_PATH", vanishing_program().c_str());
  test_support::InstalledKeyring keyring;
  keyring->items[{"dev.ambrel.desktop", "vizari-cli-org:cloud"}] =
      R"({"provider":"vertex","region":"europe-west4","projectId":"p-1","serviceAccountJson":"{\"type\":\"x\"}"})";
  auto access = model_access::access_env(*app_, AccessKind::OrgCloud);
  ASSERT_TRUE(access) << access.error();
  // front() on an empty list is undefined, so the test must end here if access_env wrote no file.
  ASSERT_FALSE(access->files.empty());
  // The folder's path is taken before the start, which deletes the file but leaves the folder.
  const fs::path secrets = access->files.front().parent_path();
  auto r = start(opts("\"scope\":\"zorivu\",\"product\":\"zorivu\",\"cwd\":\"" + docs_.native() +
                      "\",\"appendSystemPrompt\":\"Hallo\""),
                 *access);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vizari wurde nicht gefunden. Ist es installiert und im PATH?");
  // The settings file went into the same folder as the credential file; both are gone.
  EXPECT_TRUE(fs::is_empty(secrets));
  EXPECT_TRUE(fs::is_empty(paths_.cache_dir / "vizari-cli-prompts"));
  // The configuration folder is not a session file: it stays.
  EXPECT_TRUE(fs::is_directory(paths_.data_dir / "vizari-zorivu-config"));
}

// Three crashes at the same moment are enough to pause a key. The program exists here, so a
// refusal comes from the crash guard and not from a failed search for the program.
TEST_F(SpawnInner, CrashGuardKeyIsTheGivenOneOrScopeAndFolder) {
  test_support::ScopedEnv cli("ZORV_VIZARI_CLI_PATH", program(false).c_str());
  const auto now = base::clock().steady_now();
  // Without a guard key the start uses the scope's name, a colon and the resolved folder; these
  // strings must match that form exactly, or the recorded crashes would count for a key nobody
  // asks for.
  for (const std::string& key : {"Didazo:" + docs_.native(), "Code:" + code_.native(), std::string("conv-7")}) {
    for (int i = 0; i < 3; ++i)
      registry_.crash_guard.with_lock([&](auto& g) { g.record(key, agent_cli::RunOutcome::Crashed, now); });
  }
  const std::string paused = "Vizari Code ist mehrmals direkt nach dem Start abgestürzt.";
  const std::string cases[] = {
      "\"scope\":\"zorivu\",\"product\":\"zorivu\",\"cwd\":\"" + docs_.native() + "\"",
      "\"scope\":\"code\",\"cwd\":\"" + code_.native() + "\"",
      "\"scope\":\"code\",\"cwd\":\"" + code_.native() + "\",\"guardKey\":\"conv-7\"",
  };
  for (const auto& fields : cases) {
    auto r = start(opts(fields));
    ASSERT_FALSE(r) << fields;
    EXPECT_EQ(r.error().rfind(paused, 0), 0u) << fields << ": " << r.error();
  }
  // Another key is admitted and reaches the start.
  cli.set(vanishing_program().c_str());
  // The folder is the same code folder whose own key is paused, so getting through shows that a
  // given key replaces the derived one instead of being checked beside it. The vanishing program
  // then ends the admitted start before a session runs.
  auto other = start(opts("\"scope\":\"code\",\"cwd\":\"" + code_.native() + "\",\"guardKey\":\"conv-8\""));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "vizari wurde nicht gefunden. Ist es installiert und im PATH?");
}

// One crash means a wait of 2000 ms, and three mean a refusal. Time comes from the fake clock, so
// the test itself never has to wait two seconds.
TEST(AdmitSpawn, WaitsOutTheBackOffOnTheClockAndRefusesWhenPaused) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  base::Guarded<agent_cli::CrashGuard> guard;
  guard.with_lock([&](auto& g) { g.record("k", agent_cli::RunOutcome::Crashed, clock.steady_now()); });
  base::LogCapture log;
  // Starts out as a failure so that a value still false later on means admit_spawn has not
  // returned yet.
  base::Status admitted = base::fail("not run");
  // admit_spawn blocks its caller until the back-off is over, so it needs a thread of its own
  // while this one moves the clock.
  std::thread waiter([&] { admitted = agent_cli::admit_spawn(guard, "k"); });
  // The clock may only be advanced once the waiter is asleep. If it moved earlier, the two seconds
  // could be over before admit_spawn looked, and there would be neither a wait nor a log line.
  EXPECT_TRUE(test_support::wait_until([&] { return clock.sleepers() > 0; })) << "the back-off never slept";
  // Still waiting until the clock reaches the back-off.
  EXPECT_FALSE(admitted);
  clock.advance(std::chrono::seconds(2));
  // The join comes before the result is read, so the other thread has finished writing it.
  waiter.join();
  EXPECT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vizari_cli] Neustart nach Absturz in 2000 ms (k)"}));

  for (int i = 0; i < 3; ++i)
    guard.with_lock([&](auto& g) { g.record("p", agent_cli::RunOutcome::Crashed, clock.steady_now()); });
  // Called on this thread on purpose: a paused key has to be refused at once. If it slept instead,
  // nothing would advance the clock and the test would hang.
  auto paused = agent_cli::admit_spawn(guard, "p");
  // The real clock is put back before the next ASSERT, which may leave the function early and
  // would otherwise leave the global pointer aimed at a destroyed local.
  base::set_clock_for_testing(nullptr);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().rfind("Vizari Code ist mehrmals direkt nach dem Start abgestürzt.", 0), 0u);
}

}  // namespace
