// Adding and editing app-managed servers: the rules on the editor's input, the registry and the
// keyring after each edit, and what an edit does to a running server.
#include "local_mcp/editing.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "support/local_mcp/lifecycle_fixture.h"
#include "local_mcp/internal/secrets.h"
#include "support/files.h"

namespace local_mcp::test {
namespace {

namespace fs = std::filesystem;
using Item = std::pair<std::string, std::string>;
using Items = std::map<Item, std::string>;

// Keyring entries are found by service and account together, so values stored under another
// service name would no longer be found. The tests compare against this literal.
constexpr std::string_view kService = "dev.ambrel.desktop.local-mcp";

// Sets the two required fields and leaves the rest at the defaults of UpsertInput. Saved as a new
// server, that gives an enabled one without auto start and with a limit of 60000 ms.
UpsertInput stdio(std::string name, std::string command = "npx") {
  UpsertInput input;
  input.name = std::move(name);
  input.command = std::move(command);
  return input;
}

// The id turns the save from an addition into an edit. The input then stands for the whole form:
// variable names left out of env are dropped, while an absent time limit or tool list keeps the
// stored one.
UpsertInput edit_of(const std::string& id, UpsertInput input) {
  input.id = id;
  return input;
}

bool is_server_id(std::string_view id) {
  // 20 characters are the 4 of the prefix plus 16 hexadecimal digits, which must be lower case.
  if (id.size() != 20 || !id.starts_with("srv_")) return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class Editing : public LifecycleFixture {
 protected:
  // The view of the saved server; a failure fails the test.
  nlohmann::json save(const UpsertInput& input) {
    auto view = upsert_inner(app_, *state_, input);
    // The fatal ASSERT macros work only in functions returning void, hence EXPECT here and a null
    // JSON value as the fallback.
    EXPECT_TRUE(view) << view.error();
    return view ? nlohmann::json::parse(*view) : nlohmann::json();
  }
  std::string refused(const UpsertInput& input) {
    auto view = upsert_inner(app_, *state_, input);
    // The streamed part is evaluated only when the expectation fails, and the view then holds a
    // value, so reading it is valid.
    EXPECT_FALSE(view) << *view;
    return view ? std::string() : view.error();
  }
  fs::path registry() { return *config_path(app_); }
  Items& items() { return keyring_->items; }
  // Builds the key of one stored value, such as "srv_.../API_KEY". It contains the id and not the
  // name, which is why a rename leaves the keyring alone.
  static Item account(const std::string& id, const std::string& key) { return {std::string(kService), id + "/" + key}; }
};

TEST_F(Editing, AddsAServerWithOnlyTheNamesOfItsSecretsInTheRegistry) {
  UpsertInput input = stdio("files");
  input.env = {{"API_KEY", "s3cret-value"}};
  const nlohmann::json view = save(input);
  const std::string id = view.value("id", "");
  // Fatal because the id is pasted into the expected registry text below.
  ASSERT_TRUE(is_server_id(id)) << id;
  EXPECT_EQ(view["name"], "files");
  EXPECT_EQ(view["envKeys"], nlohmann::json::array({"API_KEY"}));

  // The whole text is compared, which fixes the key order, the two-space indentation, the explicit
  // nulls and the missing final newline. The secret appears by name alone, and a server without an
  // address gets no address or header fields.
  EXPECT_EQ(test_support::read_file(registry()), R"({
  "servers": [
    {
      "id": ")" + id + R"(",
      "name": "files",
      "command": "npx",
      "args": [],
      "envKeys": [
        "API_KEY"
      ],
      "cwd": null,
      "timeoutMs": 60000,
      "enabled": true,
      "autoStart": false,
      "disabledTools": [],
      "cachedTools": [],
      "cachedConfigHash": null
    }
  ],
  "fileServers": []
})");
  // Readable and writable by the owner, with no rights for group or others.
  EXPECT_EQ(test_support::mode_of(registry()), 0600u);
  EXPECT_EQ(items(), (Items{{account(id, "API_KEY"), "s3cret-value"}}));
  EXPECT_EQ(logged("[files] added"), 1u);
}

TEST_F(Editing, ANullKeepsAStoredValueAndADroppedNameLosesIt) {
  UpsertInput input = stdio("files");
  input.env = {{"A", "1"}, {"B", "2"}};
  const std::string id = save(input)["id"];

  input = edit_of(id, stdio("files"));
  input.env = {{"A", std::nullopt}};
  save(input);
  // A was sent as null and keeps "1"; B was not sent at all, so both its name and its value are
  // gone.
  EXPECT_EQ(items(), (Items{{account(id, "A"), "1"}}));
  EXPECT_EQ(stored().servers.at(0).env_keys, std::vector<std::string>{"A"});

  // A new name without a value stores none; the names are kept in byte order.
  input.env = {{"a", std::nullopt}, {"A", std::nullopt}, {"C", std::nullopt}};
  save(input);
  EXPECT_EQ(items(), (Items{{account(id, "A"), "1"}}));
  // Byte order puts capitals first: A is 0x41, C is 0x43 and a is 0x61. C and a are listed
  // although no value exists for them.
  EXPECT_EQ(stored().servers.at(0).env_keys, (std::vector<std::string>{"A", "C", "a"}));
  // Counts the two edits; the first save is logged as added instead.
  EXPECT_EQ(logged("[files] updated"), 2u);
}

TEST_F(Editing, TheEditorsRulesWithTheirTexts) {
  const std::string arg(4096, 'x');
  // Each change is applied to a fresh valid input, and the refusal must match the text exactly.
  // The field named what labels the case in a failure message.
  struct Case {
    std::string what;
    std::function<void(UpsertInput&)> change;
    std::string text;
  };
  const std::string declared =
      "Dieser Server steht in einer mcp.json. Ändere oder entferne ihn dort, die App liest die Datei neu ein.";
  const std::string bad_name =
      "Der Name darf nur Kleinbuchstaben, Ziffern und Bindestriche enthalten (höchstens 24 Zeichen).";
  const std::string address_only =
      "Ein Server mit Adresse hat keinen Befehl, keine Argumente und keine Umgebungsvariablen.";
  const std::string headers_need_address = "Header gibt es nur für Server mit Adresse.";
  const std::string args = "Zu viele oder zu lange Argumente.";
  // Ids starting with file_ belong to servers declared in an mcp.json, so the editor refuses them
  // and points to that file. The prefixes p- and zorv- are refused although their characters are
  // allowed.
  const Case cases[] = {
      {"declared id", [](UpsertInput& i) { i.id = "file_0011223344556677"; }, declared},
      {"upper case", [](UpsertInput& i) { i.name = "Server"; }, bad_name},
      {"reserved p-", [](UpsertInput& i) { i.name = "p-x"; }, bad_name},
      {"reserved zorv-", [](UpsertInput& i) { i.name = "zorv-x"; }, bad_name},
      {"25 bytes", [](UpsertInput& i) { i.name = std::string(25, 'a'); }, bad_name},
      {"no command", [](UpsertInput& i) { i.command = " \t"; }, "Kein Befehl angegeben."},
      {"65 arguments", [&](UpsertInput& i) { i.args.assign(65, "a"); }, args},
      {"4097 bytes", [&](UpsertInput& i) { i.args = {arg + "x"}; }, args},
      {"digit first",
       [](UpsertInput& i) {
         i.env = {{"1FOO", "v"}};
       },
       "„1FOO“ ist kein gültiger Name für eine Umgebungsvariable."},
      {"dash",
       [](UpsertInput& i) {
         // The name is checked even when no value comes with it.
         i.env = {{"FOO-BAR", std::nullopt}};
       },
       "„FOO-BAR“ ist kein gültiger Name für eine Umgebungsvariable."},
      {"dyld",
       [](UpsertInput& i) {
         // Blocked variables are matched without regard to case, and the message repeats the name
         // as it was typed.
         i.env = {{"dyld_insert_libraries", "v"}};
       },
       "Die Variable „dyld_insert_libraries“ ist aus Sicherheitsgründen nicht erlaubt."},
      {"node options",
       [](UpsertInput& i) {
         i.env = {{"node_options", "v"}};
       },
       "Die Variable „node_options“ ist aus Sicherheitsgründen nicht erlaubt."},
      {"loader",
       [](UpsertInput& i) {
         i.env = {{"LD_BIND_NOW", "1"}};
       },
       "Die Variable „LD_BIND_NOW“ ist aus Sicherheitsgründen nicht erlaubt."},
      {"headers without address",
       [](UpsertInput& i) {
         i.headers = {{"X-Key", "v"}};
       },
       headers_need_address},
      {"blank address with headers",
       [](UpsertInput& i) {
         // An address of blanks counts as none, so the rule about headers answers here and not the
         // one about addresses.
         i.url = "   ";
         i.headers = {{"X-Key", "v"}};
       },
       headers_need_address},
      {"address with command", [](UpsertInput& i) { i.url = "https://mcp.example.com/mcp"; }, address_only},
      {"address with arguments",
       [](UpsertInput& i) {
         i.url = "https://mcp.example.com/mcp";
         // The command is emptied so that the argument alone causes the refusal; the npx from
         // stdio() would lead to the same text.
         i.command = "";
         i.args = {"a"};
       },
       address_only},
      {"address with variables",
       [](UpsertInput& i) {
         i.url = "https://mcp.example.com/mcp";
         i.command = "";
         i.env = {{"A", "1"}};
       },
       address_only},
      {"no valid address",
       [](UpsertInput& i) {
         i.url = "ftp://mcp.example.com/";
         // Without this the input would also break the rule against a command beside an address,
         // and the expected text would depend on which check comes first.
         i.command = "";
       },
       "Nur Adressen mit http:// oder https:// werden unterstützt."},
      {"reserved header",
       [](UpsertInput& i) {
         i.url = "https://mcp.example.com/mcp";
         i.command = "";
         i.headers = {{"Host", "x"}};
       },
       "„Host“ ist kein erlaubter Header-Name."},
  };
  for (const Case& c : cases) {
    UpsertInput input = stdio("files");
    c.change(input);
    EXPECT_EQ(refused(input), c.text) << c.what;
  }
  // Nothing was read or written on the way.
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_TRUE(items().empty());

  // The largest input that passes.
  UpsertInput largest = stdio("abcdefghijklmnopqrstuvwx");
  // Sits exactly on the limits tested above: a name of 24 letters, 64 arguments, 4096 bytes in
  // each. The variable names add that a leading underscore, lower case and a digit after the first
  // character are allowed.
  largest.args.assign(64, arg);
  largest.env = {{std::string(128, 'A'), "v"}, {"_FOO", "v"}, {"foo1", "v"}};
  save(largest);
  EXPECT_EQ(stored().servers.at(0).args.size(), 64u);
}

TEST_F(Editing, TheTimeLimitIsKeptWithinItsRange) {
  // Values are moved to the nearest bound instead of being refused: 10 becomes 1000 and 900000
  // becomes 600000. Zero also becomes 1000 and does not mean "no limit"; an absent value gives
  // 60000.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {10, 1000}, {900000, 600000}, {std::nullopt, 60000}, {1000, 1000}, {600000, 600000}, {0, 1000},
  };
  int n = 0;
  for (const auto& [entered, kept] : cases) {
    // Every round needs its own name, since a second server with the same name is refused.
    UpsertInput input = stdio("s" + std::to_string(n++));
    input.timeout_ms = entered;
    EXPECT_EQ(save(input)["timeoutMs"], kept) << entered.value_or(0);
    // New servers are appended, so the last entry is the one just saved.
    EXPECT_EQ(stored().servers.back().timeout_ms, kept);
  }
  // An edit without a limit keeps the stored one.
  const ServerConfig first = stored().servers.at(0);
  save(edit_of(first.id, stdio(first.name)));
  // The first server was entered with 10 and stored as 1000. Getting 1000 back, and not 60000,
  // shows that the default applies to new servers and not to edits.
  EXPECT_EQ(stored().servers.at(0).timeout_ms, 1000u);
}

TEST_F(Editing, AnHttpServersHeaderValuesOnlyReachTheKeyring) {
  UpsertInput input = stdio("remote", " ");
  // Normalising trims the blanks, lowers scheme and host, and drops both the default port 443 and
  // the fragment. The path keeps its form.
  input.url = "  HTTPS://MCP.Example.com:443/mcp#part ";
  input.headers = {{"Authorization", "Bearer t0ken"}};
  const nlohmann::json view = save(input);
  const std::string id = view["id"];
  const ServerConfig s = stored().servers.at(0);
  EXPECT_EQ(s.url, "https://mcp.example.com/mcp");
  // A blank command passes beside an address and is stored as entered, not trimmed.
  EXPECT_EQ(s.command, " ");
  EXPECT_EQ(s.header_keys, std::vector<std::string>{"Authorization"});
  EXPECT_TRUE(s.env_keys.empty());
  // The "header:" prefix keeps a header apart from an environment variable of the same name on the
  // same server.
  EXPECT_EQ(items(), (Items{{account(id, "header:Authorization"), "Bearer t0ken"}}));
  EXPECT_EQ(test_support::read_file(registry()).find("t0ken"), std::string::npos);
  EXPECT_EQ(view["transport"], "http");

  // Dropping the header deletes its value.
  input = edit_of(id, stdio("remote", ""));
  // The address has to be sent again: an input without it would describe a server with neither
  // address nor command.
  input.url = "https://mcp.example.com/mcp";
  save(input);
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(stored().servers.at(0).header_keys.empty());
}

TEST_F(Editing, AnAddressOfBlanksIsNone) {
  UpsertInput input = stdio("files");
  input.url = " \t ";
  input.cwd = "  ";
  save(input);
  const ServerConfig s = stored().servers.at(0);
  EXPECT_FALSE(s.url);
  EXPECT_FALSE(s.cwd);
  input = stdio("other");
  // Unlike the address, a working folder that is not blank keeps its surrounding blanks, since
  // they may belong to the folder's name.
  input.cwd = " /w ";
  save(input);
  EXPECT_EQ(stored().servers.at(1).cwd, " /w ");
}

TEST_F(Editing, ARenameKeepsIdSecretsAndToolsWithNewExposedNames) {
  UpsertInput input = stdio("wx");
  input.env = {{"API_KEY", "v"}};
  const std::string id = save(input)["id"];
  StoredConfig config = stored();
  // The tools are written straight into the registry, so no server has to run to supply them. An
  // exposed name joins "mcp", the server name and the tool name with double underscores; in "get
  // weather!" the blank and the exclamation mark become underscores.
  config.servers[0].cached_tools = {
      McpTool{"get weather!", "mcp__wx__get_weather_", "Weather.", {{"type", "object"}}, true, false},
      McpTool{"list", "mcp__wx__list", "", nullptr, false, true},
  };
  config.servers[0].cached_config_hash = "0011223344556677";
  ASSERT_TRUE(write_config_at(registry(), config));

  input = edit_of(id, stdio("wy"));
  input.env = {{"API_KEY", std::nullopt}};
  const nlohmann::json view = save(input);
  const ServerConfig s = stored().servers.at(0);
  EXPECT_EQ(s.id, id);
  ASSERT_EQ(s.cached_tools.size(), 2u);
  // The server part of the exposed name changes from wx to wy, while the tool's own name,
  // description, schema and flags stay the same.
  EXPECT_EQ(s.cached_tools[0],
            (McpTool{"get weather!", "mcp__wy__get_weather_", "Weather.", {{"type", "object"}}, true, false}));
  EXPECT_EQ(s.cached_tools[1], (McpTool{"list", "mcp__wy__list", "", nullptr, false, true}));
  // A rename does not invalidate the cached tools, so the hash stored with them must survive.
  EXPECT_EQ(s.cached_config_hash, "0011223344556677");
  EXPECT_EQ(items(), (Items{{account(id, "API_KEY"), "v"}}));
  EXPECT_EQ(view["tools"][0]["exposedName"], "mcp__wy__get_weather_");
}

TEST_F(Editing, ADamagedRegistryFailsTheEditAndStaysAsItIs) {
  const std::string damaged = "{\"servers\": [{\"id\": \"srv_1\", \"name\": \"a\"}]}";
  test_support::write_file(registry(), damaged);
  UpsertInput input = stdio("files");
  input.env = {{"A", "1"}};
  const std::string text = refused(input);
  // Column 41 is the brace that closes the server object, the point at which the reader knows that
  // command is missing.
  EXPECT_EQ(text,
            "Die Konfiguration der lokalen MCP-Server ist beschädigt: missing field `command` at line 1 column 41");
  // Adding and editing fail alike. Carrying on with an empty list instead would overwrite the
  // user's damaged but perhaps repairable file.
  EXPECT_EQ(refused(edit_of("srv_1", stdio("a"))), text);
  EXPECT_EQ(test_support::read_file(registry()), damaged);
  EXPECT_TRUE(items().empty());
}

TEST_F(Editing, NamesAreUniqueAmongAppServersAndIdsMustExist) {
  const std::string a = save(stdio("a"))["id"];
  const std::string b = save(stdio("b"))["id"];
  EXPECT_NE(a, b);
  EXPECT_EQ(refused(stdio("a")), "Es gibt schon einen lokalen MCP-Server namens „a“.");
  EXPECT_EQ(refused(edit_of(b, stdio("a"))), "Es gibt schon einen lokalen MCP-Server namens „a“.");
  // Saving a server under its own name is allowed, so the uniqueness check has to leave out the
  // entry being edited.
  save(edit_of(a, stdio("a", "node")));
  // An unknown id is refused and does not create a server under that id.
  EXPECT_EQ(refused(edit_of("srv_0000000000000000", stdio("c"))),
            "Dieser lokale MCP-Server ist nicht (mehr) eingerichtet.");
  // An edit keeps its place; a new server comes last.
  save(edit_of(a, stdio("a2", "uvx")));
  save(stdio("c"));
  const auto servers = stored().servers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].id, a);
  EXPECT_EQ(servers[0].name, "a2");
  EXPECT_EQ(servers[0].command, "uvx");
  EXPECT_EQ(servers[1].id, b);
  EXPECT_EQ(servers[2].name, "c");
}

TEST_F(Editing, SwitchingOffForgetsTheAutoStart) {
  StoredConfig config;
  ServerConfig s = test_server("srv_auto", "auto", {}, true);
  s.disabled_tools = {"rm"};
  config.servers = {s};
  ASSERT_TRUE(write_config_at(registry(), config));

  // Neither enabled nor disabled_tools is set here, so the save must leave the stored switch, the
  // auto start and the tool list as they are.
  save(edit_of("srv_auto", stdio("auto", s.command)));
  EXPECT_TRUE(stored().servers.at(0).auto_start);
  EXPECT_EQ(stored().servers.at(0).disabled_tools, std::vector<std::string>{"rm"});

  UpsertInput off = edit_of("srv_auto", stdio("auto", s.command));
  off.enabled = false;
  // An empty list is an answer of its own and clears the stored tools; an absent one, as in the
  // save before, keeps them.
  off.disabled_tools = std::vector<std::string>{};
  save(off);
  EXPECT_FALSE(stored().servers.at(0).enabled);
  EXPECT_FALSE(stored().servers.at(0).auto_start);
  EXPECT_TRUE(stored().servers.at(0).disabled_tools.empty());

  UpsertInput on = edit_of("srv_auto", stdio("auto", s.command));
  on.enabled = true;
  save(on);
  EXPECT_TRUE(stored().servers.at(0).enabled);
  // Switching off has erased the auto start, so switching on again does not bring it back.
  EXPECT_FALSE(stored().servers.at(0).auto_start);
}

// Fails every write of one account; the others go to memory.
class OneFailingAccount : public test_support::MemoryKeyring {
 public:
  explicit OneFailingAccount(std::string account) : account_(std::move(account)) {}
  base::Status write(const platform::secrets::Entry& e, std::string_view value) override {
    // Compares the end of the account because the server id in front is generated during the save
    // and not known beforehand: "/B" matches "srv_.../B".
    if (e.account.ends_with(account_)) return base::fail(platform::secrets::failure_error("denied"));
    return MemoryKeyring::write(e, value);
  }

 private:
  std::string account_;
};

TEST_F(Editing, AKeyringFailureLeavesTheRegistryAndKeepsWhatWasStored) {
  auto keyring = std::make_shared<OneFailingAccount>("/B");
  platform::secrets::install(keyring);
  UpsertInput input = stdio("files");
  input.env = {{"A", "1"}, {"B", "2"}};
  auto view = upsert_inner(app_, *state_, input);
  // Taken out before the first fatal assertion; a failure there would return early and leave this
  // keyring installed.
  platform::secrets::install(nullptr);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(),
            "Der Schlüsselbund des Systems ist nicht verfügbar, Werte werden deshalb nicht gespeichert: " +
                platform::secrets::failure_error("denied"));
  EXPECT_FALSE(fs::exists(registry()));
  // The values are written in name order, so A is already stored when B fails, and it is not
  // rolled back. The registry comes after the keyring, so it never names a server whose values
  // could not be saved.
  ASSERT_EQ(keyring->items.size(), 1u);
  EXPECT_EQ(keyring->items.begin()->second, "1");
}

TEST_F(Editing, ServersAddedAtOneInstantGetTheirOwnIds) {
  // The test clock does not move between the two.
  const std::string a = save(stdio("a"))["id"];
  const std::string b = save(stdio("b"))["id"];
  EXPECT_TRUE(is_server_id(a) && is_server_id(b)) << a << " " << b;
  // With the clock standing still, ids derived from the time alone would collide.
  EXPECT_NE(a, b);
}

class EditingRunning : public Editing {
 protected:
  EditingRunning() { state_->allowed.store(true); }
  // Makes s the sole server in the registry before starting it, so each call begins from the same
  // configuration. A failed start gives a null pointer, which callers must check before using it.
  std::shared_ptr<Connection> start(const ServerConfig& s) {
    store({s});
    auto c = ensure_running(app_, *state_, s.id);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }
  // Carries over name, command and arguments, but not the variable names; a test whose server has
  // env_keys must add them itself.
  UpsertInput same_as(const ServerConfig& s) {
    UpsertInput input = edit_of(s.id, stdio(s.name, s.command));
    input.args = s.args;
    return input;
  }
};

TEST_F(EditingRunning, AnEditThatLeavesTheLaunchAloneKeepsTheServerRunning) {
  ServerConfig s = test_server("srv_run", "run");
  s.env_keys = {"A"};
  auto c = start(s);
  ASSERT_TRUE(c);
  UpsertInput input = same_as(s);
  input.name = "renamed";
  input.timeout_ms = 5000;
  // Null keeps the stored state of A. Leaving the name out would drop it from the server and so
  // change more than this test intends.
  input.env = {{"A", std::nullopt}};
  save(input);
  // The same connection object and a living session together show that the server was not quietly
  // restarted.
  EXPECT_EQ(connection("srv_run"), c);
  EXPECT_TRUE(session_alive(c->pgid()));
}

TEST_F(EditingRunning, ANewValueOrLaunchStopsTheServer) {
  const ServerConfig s = test_server("srv_run", "run");
  struct Case {
    std::string what;
    std::function<void(UpsertInput&)> change;
  };
  const Case cases[] = {
      {"a value entered again",
       [](UpsertInput& i) {
         // A value that is sent counts as new and stops the server, in contrast to the null in the
         // test above.
         i.env = {{"A", "1"}};
       }},
      {"another argument", [](UpsertInput& i) { i.args.push_back("--x"); }},
      {"a working folder", [](UpsertInput& i) { i.cwd = "/"; }},
      {"switched off", [](UpsertInput& i) { i.enabled = false; }},
  };
  for (const Case& c : cases) {
    auto running = start(s);
    ASSERT_TRUE(running) << c.what;
    UpsertInput input = same_as(s);
    c.change(input);
    save(input);
    // The process has to be gone and the monitor finished before the status is compared, or the
    // check could meet a state in between.
    wait_gone(running);
    let_monitor_finish("srv_run");
    EXPECT_EQ(status("srv_run"), ServerStatus::stopped()) << c.what;
  }
}

TEST(UpsertInputReader, ReadsTheEditorsArgument) {
  auto input = upsert_input_from_json(R"({"id": null, "name": "a", "command": "npx", "args": ["-y"],
      "env": {"A": "1", "B": null}, "cwd": null, "timeoutMs": null, "enabled": null, "disabledTools": null,
      "url": null, "headers": {"X": null}, "future": 1})");
  // The unknown key "future" is skipped and does not make the input fail.
  ASSERT_TRUE(input) << input.error();
  EXPECT_FALSE(input->id);
  EXPECT_EQ(input->args, std::vector<std::string>{"-y"});
  // Inside env and headers a null stays as an entry without a value, which the save later takes as
  // "keep what is stored". For the optional fields null means the same as absent.
  EXPECT_EQ(input->env, (std::map<std::string, std::optional<std::string>>{{"A", "1"}, {"B", std::nullopt}}));
  EXPECT_FALSE(input->cwd || input->timeout_ms || input->enabled || input->disabled_tools || input->url);
  EXPECT_EQ(input->headers, (std::map<std::string, std::optional<std::string>>{{"X", std::nullopt}}));

  input = upsert_input_from_json(R"({"id": "srv_1", "name": "a", "command": "", "timeoutMs": 10,
      "enabled": false, "disabledTools": [], "url": " u ", "cwd": "/w"})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->id, "srv_1");
  EXPECT_EQ(input->timeout_ms, 10u);
  EXPECT_EQ(input->enabled, false);
  EXPECT_EQ(input->disabled_tools, std::vector<std::string>{});
  EXPECT_EQ(input->url, " u ");
  // The reader keeps the address as typed; trimming happens when trimmed_url() is asked for.
  EXPECT_EQ(input->trimmed_url(), "u");
  EXPECT_EQ(input->cwd, "/w");

  // Name, command, args and env are not optional fields, so a null there is a fault, whereas
  // timeoutMs accepts one. The repeated name needs a check of its own, because an ordinary
  // nlohmann parse into an object does not report duplicate keys.
  const std::pair<std::string, std::string> faults[] = {
      {R"({"command": "x"})", "missing field `name`"},
      {R"({"name": "a"})", "missing field `command`"},
      {R"({"name": "a", "command": "x", "name": "b"})", "duplicate field `name`"},
      {R"({"name": "a", "command": null})", "invalid type: null, expected a string"},
      {R"({"name": "a", "command": "x", "args": null})", "invalid type: null, expected a sequence"},
      {R"({"name": "a", "command": "x", "env": {"A": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"name": "a", "command": "x", "env": []})", "invalid type: sequence, expected a map"},
      {R"({"name": "a", "command": "x", "timeoutMs": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name": "a", "command": "x", "enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct UpsertInput"},
  };
  for (const auto& [text, fault] : faults) {
    input = upsert_input_from_json(text);
    ASSERT_FALSE(input) << text;
    EXPECT_EQ(input.error(), fault) << text;
  }
}

}  // namespace
}  // namespace local_mcp::test
