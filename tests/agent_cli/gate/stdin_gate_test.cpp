// The stdin gate's judgement of single lines against a real workspace state with a granted
// folder in both scopes and protected locations below a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent_cli/stdin_gate.h"
#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;
using agent_cli::GateSession;
using agent_cli::PendingPermissions;
using agent_cli::PendingTool;
using agent_cli::Verdict;
using model_access::AccessKind;
using workspace_core::Scope;

// Fixture with a temporary home, a folder G granted in both scopes and one table of open
// permission requests. ask fills table_ and judge works on the same table_, so a request that one
// line takes out is gone for the next. GoogleTest makes a new fixture object for each test, so no
// entry carries over.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(temp_.home());
    g_ = home_ / "G";
    // One .ssh lies inside the granted folder, the other in the home outside it. The cases expect
    // Didazo to refuse both as protected and Code to let both pass, so being below a granted
    // folder does not lift the protection.
    fs::create_directories(g_ / ".ssh");
    fs::create_directories(home_ / ".ssh");
    workspace_.insert_root(Scope::Code, g_);
    workspace_.insert_root(Scope::Didazo, g_);
    workspace_.init_protected_locations(home_, temp_.root() / "data", {});
  }

  Verdict judge(const std::string& line, Scope scope = Scope::Code, AccessKind kind = AccessKind::Subscription) {
    // The scope goes into the session and also picks the workspace view, so the two agree.
    GateSession session{{g_}, scope, kind};
    return agent_cli::judge_line(line, session, workspace_.scoped(scope), table_);
  }

  void ask(const std::string& id, const std::string& tool, std::optional<std::string> path = std::nullopt,
           std::optional<std::string> command = std::nullopt) {
    table_.insert(id, PendingTool{tool, std::move(path), std::move(command), std::nullopt});
  }

  static std::string allow(const std::string& id, const nlohmann::json& inner_extra = nlohmann::json::object()) {
    nlohmann::json inner = {{"behavior", "allow"}};
    // update adds the extra fields, such as updatedInput, beside behavior and would overwrite an
    // equal key. With the default empty object the answer holds behavior alone.
    inner.update(inner_extra);
    return nlohmann::json{{"type", "control_response"},
                          {"response", {{"subtype", "success"}, {"request_id", id}, {"response", inner}}}}
        .dump();
  }

  base::TempHome temp_;
  fs::path home_, g_;
  workspace_access::ZorivuState workspace_;
  PendingPermissions table_;
};

// Folds both outcomes into one string, so a table needs a single expected text per row and a
// mismatch prints the reason.
std::string reason(const Verdict& v) { return v.refusal ? v.refusal->reason : std::string("<passed>"); }

// No request is recorded here, so table_ stays empty and each verdict rests on the line alone. The
// deny for the id "never" passes nevertheless: a deny needs no recorded request.
TEST_F(Gate, LineTypesAndControlRequests) {
  struct Case {
    std::string line;
    std::string expect;  // "<passed>" or the refusal reason
  };
  const Case cases[] = {
      {R"({ "type" :"user",  "message":{"x":1}} )", "<passed>"},
      {R"({"type":"keep_alive"})", "<passed>"},
      {R"({"type":"system"})", "Zeilentyp „system“ ist nicht erlaubt."},
      {R"({"type":5})", "Zeilentyp „“ ist nicht erlaubt."},
      {R"([1])", "Zeilentyp „“ ist nicht erlaubt."},
      {R"({"type":"user")", "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"user","type":"control_response"})", "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"user","message":{"a":1,"a":2}})", "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"user","\u0074ype":"system"})", "Die Zeile ist kein gültiges JSON."},
      {"{\"type\":\"user\"}\r", "<passed>"},
      {R"({"type":"user","n":1e400})", "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"control_request","request":{"subtype":"interrupt","n":1e400}})",
       "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"control_response","response":{"n":-1e400}})", "Die Zeile ist kein gültiges JSON."},
      {R"({"type":"control_request"})", "Steueranfrage „“ ist nicht erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"interrupt"}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"can_use_tool"}})",
       "Steueranfrage „can_use_tool“ ist nicht erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"set_permission_mode","mode":"plan"}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"set_permission_mode","mode":"Plan"}})",
       "Berechtigungsmodus „Plan“ ist nicht erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"set_permission_mode"}})",
       "Berechtigungsmodus „“ ist nicht erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"set_model","model":null}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"set_model","model":5}})", "Unerlaubter Wert für Modell: "},
      {R"({"type":"control_request","request":{"subtype":"set_model","model":"gpt"}})",
       "Unerlaubter Wert für Modell: gpt"},
      {R"({"type":"control_request","request":{"subtype":"initialize","title":1,"hooks":{}}})",
       "„hooks“ darf die App nicht setzen."},
      {R"({"type":"control_request","request":{"subtype":"initialize","hooks":{},"appendSystemPrompt":"x"}})",
       "„appendSystemPrompt“ darf die App nicht setzen."},
      {R"({"type":"control_request","request":{"subtype":"initialize","sdkMcpServers":["a"]}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"mcp_set_servers","servers":{}}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"mcp_set_servers","servers":{"a":{"type":"sdk"}}}})",
       "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"mcp_set_servers","servers":{"a":{"type":"stdio"}}}})",
       "Nur die MCP-Server der App sind erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"mcp_set_servers","servers":[]}})",
       "Nur die MCP-Server der App sind erlaubt."},
      {R"({"type":"control_request","request":{"subtype":"apply_flag_settings","settings":{}}})", "<passed>"},
      {R"({"type":"control_request","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high","model":"x"}}})",
       "Diese Einstellung darf die App nicht ändern."},
      {R"({"type":"control_request","request":{"subtype":"apply_flag_settings"}})",
       "Diese Einstellung darf die App nicht ändern."},
      {R"({"type":"control_response","response":{"subtype":"success","response":{"behavior":"deny"},"request_id":"never"}})",
       "<passed>"},
      {R"({"type":"control_response","response":{"subtype":"success","response":{"behavior":"allow"}}})",
       "Freigabe ohne Anfrage-Kennung."},
  };
  for (const auto& c : cases) {
    const Verdict v = judge(c.line);
    EXPECT_EQ(reason(v), c.expect) << c.line;
    EXPECT_FALSE(v.rewritten) << c.line;
    if (v.refusal) {
      // None of these lines is an allow with an id, so a refusal has no request to point at.
      EXPECT_FALSE(v.refusal->request_id) << c.line;
    }
  }
}

TEST_F(Gate, ModelSwitchIsRewrittenOnlyWhenTheMappedNameDiffers) {
  const std::string line =
      R"({"type":"control_request", "request_id":"q","request":{"subtype":"set_model","model":"vizari-vovo-5-5"}})";
  for (AccessKind kind : {AccessKind::Subscription, AccessKind::OrgApiKey}) {
    const Verdict v = judge(line, Scope::Code, kind);
    EXPECT_FALSE(v.refusal || v.rewritten);
  }
  const Verdict cloud = judge(line, Scope::Code, AccessKind::OrgCloud);
  // ASSERT ends the test here if there is no text, since the next check dereferences it.
  ASSERT_TRUE(cloud.rewritten);
  // nlohmann::json sorts object keys, so request now comes before request_id, and the blank after
  // the comma is gone. Of the values only the model changes, from vizari-vovo-5-5 to vovo.
  EXPECT_EQ(*cloud.rewritten,
            R"({"request":{"model":"vovo","subtype":"set_model"},"request_id":"q","type":"control_request"})");
}

TEST_F(Gate, LargestLineIsJudged) {
  const std::string head = R"({"type":"user","m":")";
  // The head has 20 bytes and the closing quote and brace are 2 more, so kMaxStdinLine - 22 filler
  // bytes bring the line to exactly the limit.
  std::string line = head + std::string(agent_cli::kMaxStdinLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), agent_cli::kMaxStdinLine);
  EXPECT_EQ(reason(judge(line)), "<passed>");
  // No session is ever added, so a line that gets past the checks on its text ends in the
  // missing-session error.
  agent_cli::VizariCliState registry;
  // The size check comes first; the next check would be the session lookup.
  EXPECT_EQ(agent_cli::vizari_cli_write(workspace_, registry, "1", line).error(), "Vizari-CLI-Sitzung nicht gefunden.");
  // The extra blank leaves the JSON valid and makes the line one byte too long, so the size alone
  // decides.
  EXPECT_EQ(agent_cli::vizari_cli_write(workspace_, registry, "1", line + " ").error(), "Die Eingabe ist zu groß.");
  // JSON allows a newline between tokens, but here one line is one message and a newline would
  // split it in two. The error shows that this check, too, comes before the session lookup.
  EXPECT_EQ(agent_cli::vizari_cli_write(workspace_, registry, "1", "{\"type\":\n\"user\"}").error(),
            "Eine NDJSON-Zeile darf keinen Zeilenumbruch enthalten.");
  EXPECT_EQ(agent_cli::vizari_cli_write(workspace_, registry, "1", "{\"type\":\"user\"}\n").error(),
            "Eine NDJSON-Zeile darf keinen Zeilenumbruch enthalten.");
}

TEST_F(Gate, PermissionAnswers) {
  const std::string protected_text_kind = "ZORV_FS_ERROR:protectedLocation:";
  struct Case {
    std::string tool;
    // Both may be absent: WebFetch then passes, while Write is refused for want of a path and Bash
    // for want of a command.
    std::optional<std::string> path, command;
    // Merged into the answer. For Write, updatedInput replaces what was recorded: with only
    // "content" in it the answer has no path, although the recorded one lies in G. For Bash the
    // recorded command still counts when updatedInput has none: {"x":1} passes with ls and is
    // refused in Didazo with cat ~/.ssh/id_rsa.
    nlohmann::json extra;
    Scope scope;
    std::string expect;  // "<passed>", a full reason, or a prefix ending in ':' for resolver texts
  };
  const std::string inside = (g_ / "a.txt").string();
  const std::string kOutside =
      "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen Ordner.";
  const Case cases[] = {
      {"Write", inside, {}, nlohmann::json::object(), Scope::Code, "<passed>"},
      {"Write", "a.txt", {}, nlohmann::json::object(), Scope::Code, "<passed>"},
      {"Write", inside, {}, {{"updatedInput", {{"content", "x"}}}}, Scope::Code, "Freigabe ohne Dateipfad."},
      {"Write", {}, {}, nlohmann::json::object(), Scope::Code, "Freigabe ohne Dateipfad."},
      {"Write", inside, {}, {{"updatedInput", {{"file_path", "/etc/passwd"}}}}, Scope::Code, kOutside},
      {"NotebookEdit", inside, {}, {{"updatedInput", {{"notebook_path", "/etc/x.ipynb"}}}}, Scope::Code, kOutside},
      {"Write", (g_ / ".ssh" / "x").string(), {}, nlohmann::json::object(), Scope::Didazo, protected_text_kind},
      {"Write", (g_ / ".ssh" / "x").string(), {}, nlohmann::json::object(), Scope::Code, "<passed>"},
      {"Read", (home_ / ".ssh" / "id_rsa").string(), {}, nlohmann::json::object(), Scope::Didazo, protected_text_kind},
      {"Read", (home_ / ".ssh" / "id_rsa").string(), {}, nlohmann::json::object(), Scope::Code, "<passed>"},
      {"Read",
       inside,
       {},
       {{"updatedInput", {{"file_path", (home_ / ".ssh").string()}}}},
       Scope::Didazo,
       protected_text_kind},
      {"Read", inside, {}, nlohmann::json::object(), Scope::Didazo, "<passed>"},
      {"Grep",
       {},
       {},
       {{"updatedInput", {{"path", g_.string()}, {"glob", "../.ssh/*"}}}},
       Scope::Didazo,
       protected_text_kind},
      {"Bash", {}, {}, nlohmann::json::object(), Scope::Code, "Freigabe ohne Befehl."},
      {"Bash", {}, "ls", {{"updatedInput", {{"x", 1}}}}, Scope::Didazo, "<passed>"},
      {"Bash", {}, "cat ~/.ssh/id_rsa", {{"updatedInput", {{"x", 1}}}}, Scope::Didazo, protected_text_kind},
      {"Write", ".ssh/x", {}, nlohmann::json::object(), Scope::Didazo, protected_text_kind},
      {"Bash", {}, "ls", {{"updatedInput", {{"command", "cat ~/.ssh/id_rsa"}}}}, Scope::Didazo, protected_text_kind},
      {"Bash", {}, "cat ~/.ssh/id_rsa", nlohmann::json::object(), Scope::Code, "<passed>"},
      {"WebFetch", {}, {}, {{"updatedInput", {{"url", "x"}}}}, Scope::Didazo, "<passed>"},
      {"Write",
       inside,
       {},
       {{"updatedPermissions", {{{"type", "addRules"}, {"destination", "userSettings"}}}}},
       Scope::Code,
       "Regeln dürfen nur für diese Sitzung gelten."},
      {"Write",
       inside,
       {},
       {{"updatedPermissions", {{{"type", "setMode"}, {"destination", "session"}}}}},
       Scope::Code,
       "Berechtigungsänderung „setMode“ ist nicht erlaubt."},
      {"Write",
       inside,
       {},
       {{"updatedPermissions", {{{"destination", "session"}}}}},
       Scope::Code,
       "Berechtigungsänderung „“ ist nicht erlaubt."},
      {"Write",
       inside,
       {},
       {{"updatedPermissions", {{"type", "addRules"}}}},
       Scope::Code,
       "Die Berechtigungsänderungen sind keine Liste."},
      {"Write",
       inside,
       {},
       {{"updatedPermissions", {{{"type", "replaceRules"}, {"destination", "session"}}}}},
       Scope::Code,
       "<passed>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own id, so no row can answer another's request. The id also names the row
    // in a failure: r3 is the third.
    const std::string id = "r" + std::to_string(++n);
    ask(id, c.tool, c.path, c.command);
    const Verdict v = judge(allow(id, c.extra), c.scope);
    const std::string got = reason(v);
    // Texts for protected locations are compared by marker and kind; the message after them is
    // left open.
    if (c.expect.ends_with(':')) {
      EXPECT_TRUE(got.starts_with(c.expect)) << id << " " << got;
    } else {
      EXPECT_EQ(got, c.expect) << id;
    }
    if (v.refusal) {
      EXPECT_EQ(v.refusal->request_id, id);
    }
    // Holds for refused rows as well: a refused allow uses up its request, so a corrected answer
    // under the same id comes too late.
    EXPECT_FALSE(table_.contains(id)) << id;
  }
}

TEST_F(Gate, AnAnswerTakesItsRequestOnce) {
  // Both requests have the same tool and path, so the id alone tells them apart.
  ask("r1", "Write", (g_ / "a").string());
  ask("r2", "Write", (g_ / "a").string());
  // A deny takes the request too: a later allow is refused.
  EXPECT_EQ(
      reason(judge(
          R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"behavior":"deny"}}})")),
      "<passed>");
  EXPECT_EQ(reason(judge(allow("r1"))), "<passed>");
  // An id answered by allow, one answered by deny and one never recorded get the same refusal: a
  // used id is treated just like an unknown one.
  for (const char* id : {"r1", "r2", "never"}) {
    const Verdict v = judge(allow(id));
    EXPECT_EQ(reason(v), "Freigabe für eine Anfrage, die die Vizari-CLI nicht gestellt hat.");
    EXPECT_EQ(v.refusal->request_id, id);
  }
  EXPECT_EQ(table_.size(), 0U);
}

TEST(DenyLine, CompactWithKeysInOrder) {
  EXPECT_EQ(
      agent_cli::deny_line("r\"1", "Grund „x“"),
      R"({"response":{"request_id":"r\"1","response":{"behavior":"deny","message":"Grund „x“"},"subtype":"success"},"type":"control_response"})");
}

}  // namespace
