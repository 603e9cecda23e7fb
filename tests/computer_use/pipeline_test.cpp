// Reading a tool call, and the decision whether it may run, must be confirmed or is refused.
#include "computer_use/pipeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support/computer_use/fake_desktop.h"

namespace {

using namespace computer_use;
using cu_test::FakeElement;
using cu_test::Rig;
using nlohmann::json;

// Folds success and failure into one string, so a single comparison covers both and prints
// readably. The ordered JSON type keeps insertion order, which makes key order part of every
// expected text.
std::string text(const base::Result<nlohmann::ordered_json>& r) { return r ? r->dump() : "err " + r.error(); }

TEST(ToolInputReading, MalformedInputReadsAsEmpty) {
  auto in = read_tool_input(json::parse(R"({"app":"Mail","coordinate":[120,45],"count":2,"dy":-3,"extra":true})"));
  // The dereferences below would be undefined on an empty optional, so the test stops here if one
  // is missing.
  ASSERT_TRUE(in.app && in.coordinate && in.count && in.dy);
  EXPECT_EQ(*in.app, "Mail");
  EXPECT_EQ(in.coordinate->x, 120);
  EXPECT_EQ(in.coordinate->y, 45);
  EXPECT_EQ(*in.dy, -3);
  // A coordinate may also be an object and may hold fractions. An explicit null counts as absent
  // and does not spoil the rest of the input.
  auto obj = read_tool_input(json::parse(R"({"coordinate":{"x":1.5,"y":2},"app":null})"));
  EXPECT_FALSE(obj.app);
  EXPECT_EQ(obj.coordinate->x, 1.5);
  // An array is read by position: index 0 is the app, 2 the element, 4 the button, 7 the keys and
  // 10 the window id, with null for a value left out. Reordering the fields would silently change
  // what such input means.
  auto positional = read_tool_input(json::parse(R"(["Mail",null,3,null,"right",null,null,"cmd+c",null,null,7])"));
  EXPECT_EQ(*positional.app, "Mail");
  EXPECT_EQ(*positional.element, 3u);
  EXPECT_EQ(*positional.button, "right");
  EXPECT_EQ(*positional.keys, "cmd+c");
  EXPECT_EQ(*positional.window_id, 7u);
  // Reading is all or nothing: one bad field empties the whole input, which is why the otherwise
  // valid "Mail" must vanish too. The two large numbers sit one past their ranges, 2147483648 for
  // a signed and 4294967296 for an unsigned 32-bit value. An array that is too short is refused,
  // not padded with nulls.
  for (const char* bad :
       {R"("Mail")", R"({"app":"Mail","count":-1})", R"({"app":"Mail","coordinate":[1]})",
        R"({"app":"Mail","coordinate":{"x":1}})", R"({"app":5})", R"({"app":"Mail","element":1.5})",
        R"({"app":"Mail","dx":2147483648})", R"({"app":"Mail","count":4294967296})", R"(["Mail"])", "null", "3"}) {
    auto in2 = read_tool_input(json::parse(bad));
    EXPECT_FALSE(in2.app) << bad;
  }
}

// A desktop with the fixture, a browser, a terminal and a password manager, both switches on.
struct Pipeline : ::testing::Test {
  Rig rig;
  void SetUp() override {
    rig.switch_on();
    // These cover each tier: the fixture is full, Firefox read, Terminal click, and the last two
    // denied. Tests rely on the order, since listings keep it.
    rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41},
                         {"firefox", "Firefox", 42},
                         {"org.gnome.Terminal", "Terminal", 43},
                         {"org.keepassxc.KeePassXC", "KeePassXC", 44},
                         {"dev.ambrel.desktop", "Ambrel", 45}};
  }
  // Asks for the decision alone, without running the tool. Tests that need the execution path call
  // cu_run themselves.
  std::string preflight(const std::string& tool, const std::string& input, const std::string& conversation = "c1") {
    return text(cu_preflight(rig.app, *rig.state, conversation, tool, json::parse(input)));
  }
  // Grants go to conversation c1 only, which is also the default in preflight. A failing ASSERT
  // leaves just this helper, not the test that called it.
  void grant(std::vector<std::string> apps) { ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", apps)); }
};

TEST_F(Pipeline, TheFirstRuleThatAppliesDecides) {
  // Firefox and Terminal are granted so that their refusals below can only come from the tier.
  // KeePassXC is not granted, yet its answer is that it is blocked, so the tier is judged before
  // the grant.
  grant({"CU Fixture", "Firefox", "Terminal"});
  struct Case {
    const char* tool;
    const char* input;
    const char* want;
  };
  // The rows show which check wins. An unknown tool is reported although the app is missing as
  // well, and a missing app comes before anything about that app. The name in " Gimp " is echoed
  // untrimmed, hence the double space in the message. For keys, an unknown modifier or missing
  // keys is a refusal, not a question.
  const std::vector<Case> cases{
      {"computerListApps", "{}", R"({"decision":"allow"})"},
      {"computerWave", "{}", R"({"decision":"deny","message":"Unbekanntes Werkzeug: computerWave"})"},
      {"computerClick", "{}", R"({"decision":"deny","message":"Welche App? Gib `app` an."})"},
      {"computerClick", R"({"app":" Gimp "})",
       R"({"decision":"deny","message":" Gimp  läuft nicht. Prüfe computerListApps."})"},
      {"computerClick", R"({"app":"KeePassXC"})",
       R"({"decision":"deny","message":"KeePassXC ist gesperrt und kann nicht bedient werden."})"},
      {"computerScreenshot", R"({"app":"Ambrel"})",
       R"({"decision":"deny","message":"Ambrel ist gesperrt und kann nicht bedient werden."})"},
      {"computerScreenshot", R"({"app":"Firefox"})", R"({"decision":"allow"})"},
      {"computerClick", R"({"app":"Firefox"})",
       R"({"decision":"deny","message":"Firefox ist ein Browser: nur Bildschirmfotos. Für Webseiten gibt es die Browser-Werkzeuge."})"},
      {"computerScroll", R"({"app":"Terminal"})", R"({"decision":"allow"})"},
      {"computerType", R"({"app":"Terminal","text":"ls"})",
       R"({"decision":"deny","message":"Terminal ist ein Terminal oder eine Entwicklungsumgebung: klicken und scrollen, aber nicht tippen. Für Befehle gibt es runCommand."})"},
      {"computerKey", R"({"app":"CU Fixture","keys":"cmd+Return"})",
       R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":"cmd+Return"})"},
      {"computerKey", R"({"app":"CU Fixture","keys":"ctrl+backspace"})",
       R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":"ctrl+backspace"})"},
      {"computerKey", R"({"app":"CU Fixture","keys":"cmd+backspace"})",
       R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":"cmd+backspace"})"},
      {"computerKey", R"({"app":"CU Fixture","keys":"shift+delete"})", R"({"decision":"allow"})"},
      {"computerKey", R"({"app":"CU Fixture","keys":"foo+a"})",
       R"({"decision":"deny","message":"Unbekannter Modifikator: foo"})"},
      {"computerKey", R"({"app":"CU Fixture"})", R"({"decision":"deny","message":"`keys` fehlt."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(preflight(c.tool, c.input), c.want) << c.tool << " " << c.input;
  // The same app is granted in c1, but a grant does not reach into another conversation.
  EXPECT_EQ(
      preflight("computerClick", R"({"app":"CU Fixture"})", "c2"),
      R"({"decision":"deny","message":"Für CU Fixture gibt es in diesem Gespräch noch keine Freigabe. Frag zuerst mit computerRequestAccess."})");
}

// Command goes out as Control here: the risk is that of the keys sent, whatever they were called.
TEST_F(Pipeline, AKeyIsJudgedAsItIsSent) {
  grant({"CU Fixture"});
  // A chord asks when it joins a modifier sent as Control with Return or Backspace, under any of
  // their names, including the German ones and the symbol. Adding Shift or Alt does not lift the
  // question. "delete" counts like Backspace, whereas forward delete ("forwarddelete", "entf")
  // does not. Without such a modifier, as in alt+return, the key passes.
  const struct {
    const char* keys;
    bool asks;
  } cases[] = {
      {"cmd+return", true},          {"ctrl+return", true},    {"Strg+Enter", true},
      {"control+backspace", true},   {"⌃+rücktaste", true},    {"meta+delete", true},
      {"super+shift+return", true},  {"ctrl+alt+enter", true}, {"alt+return", false},
      {"shift+return", false},       {"return", false},        {"delete", false},
      {"ctrl+forwarddelete", false}, {"strg+entf", false},     {"ctrl+a", false},
  };
  for (const auto& c : cases) {
    // The question shows the keys as the caller spelled them: "Strg+Enter" stays "Strg+Enter",
    // although it is judged as Control and Return.
    const std::string want = c.asks ? R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":")" +
                                          std::string(c.keys) + R"("})"
                                    : std::string(R"({"decision":"allow"})");
    EXPECT_EQ(preflight("computerKey", json{{"app", "CU Fixture"}, {"keys", c.keys}}.dump()), want) << c.keys;
  }
}

// Keys are typing too, and a paste types what the clipboard holds: into a focused password
// field only those that leave its text alone pass.
TEST_F(Pipeline, KeysAndPastesIntoAFocusedPasswordFieldAreRefused) {
  grant({"CU Fixture"});
  const std::string refused =
      R"({"decision":"deny","message":"In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben."})";
  const std::string allowed = R"({"decision":"allow"})";
  // Keys that move the focus or cursor, confirm or cancel may pass. Deleting counts as changing
  // the text, so backspace and entf are refused, and so is alt+e, despite its modifier.
  const struct {
    const char* keys;
    bool passes;
  } cases[] = {
      {"g", false},        {"shift+g", false}, {"ctrl+v", false}, {"cmd+v", false},        {"backspace", false},
      {"space", false},    {"alt+e", false},   {"entf", false},   {"ctrl+shift+v", false}, {"tab", true},
      {"shift+tab", true}, {"escape", true},   {"return", true},  {"left", true},          {"f5", true},
  };
  // The role is the same as that of the ordinary field further down, so the role alone cannot tell
  // a password field.
  rig.desktop->focused = std::make_shared<FakeElement>("AXTextField", "Passwort", std::nullopt, true);
  for (const auto& c : cases)
    EXPECT_EQ(preflight("computerKey", json{{"app", "CU Fixture"}, {"keys", c.keys}}.dump()),
              c.passes ? allowed : refused)
        << c.keys;
  // Running the tool repeats the check, so a caller that skips the preflight gets the same refusal
  // as an error.
  EXPECT_EQ(text(cu_run(rig.app, *rig.state, "c1", "p", "computerKey", json{{"app", "CU Fixture"}, {"keys", "ctrl+v"}},
                        false)),
            "err In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben.");
  // The refusal has to come before any input is sent, not after part of it.
  EXPECT_TRUE(rig.desktop->posted().empty());
  // Any other field takes them.
  rig.desktop->focused = std::make_shared<FakeElement>("AXTextField", "Betreff");
  EXPECT_EQ(preflight("computerKey", R"({"app":"CU Fixture","keys":"ctrl+v"})"), allowed);
}

TEST_F(Pipeline, WithoutThePermissionsActingToolsAreRefusedButListingAndAccessWork) {
  // A single missing permission is enough to refuse the tools that look at or act on an app.
  rig.desktop->perms = {true, true, false};
  EXPECT_EQ(
      preflight("computerScreenshot", R"({"app":"CU Fixture"})"),
      R"({"decision":"deny","message":"Computernutzung ist nicht eingerichtet: auf diesem Rechner fehlen die Berechtigungen „Bedienungshilfen“ und/oder „Bildschirmaufnahme“. Bitte die Person, sie unter Einstellungen → Computernutzung zu erteilen."})");
  EXPECT_EQ(preflight("computerListApps", "{}"), R"({"decision":"allow"})");
  // Access can be requested before the setup is complete, because the answer depends only on the
  // apps named.
  EXPECT_EQ(preflight("computerRequestAccess", R"({"apps":["CU Fixture"]})"),
            R"({"decision":"ask","reason":"access","appName":"CU Fixture","target":""})");
  // An unknown tool keeps its own message, so that check comes before the one for permissions.
  EXPECT_EQ(preflight("computerWave", "{}"), R"({"decision":"deny","message":"Unbekanntes Werkzeug: computerWave"})");
}

TEST_F(Pipeline, AccessIsAskedForThenGrantedRowByRow) {
  // The blocked app and the one that is not running are dropped from the question. A name given
  // twice is shown twice.
  EXPECT_EQ(preflight("computerRequestAccess", R"({"apps":["CU Fixture","Firefox","KeePassXC","Gimp","Firefox"]})"),
            R"({"decision":"ask","reason":"access","appName":"CU Fixture, Firefox, Firefox","target":""})");
  // With no app left to ask about, the request is refused and the person is not bothered with an
  // empty question.
  EXPECT_EQ(
      preflight("computerRequestAccess", R"({"apps":["KeePassXC","Gimp"]})"),
      R"({"decision":"deny","message":"Keine der genannten Apps läuft oder darf freigegeben werden. Prüfe computerListApps."})");
  const auto input = json::parse(R"({"apps":["CU Fixture","Firefox","Terminal","Ambrel"]})");
  // The last argument says whether the person confirmed. Without it the run fails with an error,
  // even though the request itself is valid.
  EXPECT_EQ(text(cu_run(rig.app, *rig.state, "c1", "p", "computerRequestAccess", input, false)),
            "err Diese Aktion braucht die Bestätigung der Person.");
  // Each app is settled on its own: the blocked one is reported as refused while the others are
  // still granted, each with its tier.
  EXPECT_EQ(
      text(cu_run(rig.app, *rig.state, "c1", "p", "computerRequestAccess", input, true)),
      R"({"granted":[{"bundleId":"org.example.Fixture","name":"CU Fixture","tier":"full"},{"bundleId":"firefox","name":"Firefox","tier":"read"},{"bundleId":"org.gnome.Terminal","name":"Terminal","tier":"click"}],"refused":[{"app":"Ambrel","reason":"denied"}]})");
  // Everything granted now: no question.
  EXPECT_EQ(preflight("computerRequestAccess", R"({"apps":["CU Fixture"]})"), R"({"decision":"allow"})");
  // The listing includes blocked apps too, with their tier and no access, in the order in which
  // the desktop reports them.
  EXPECT_EQ(
      text(cu_run(rig.app, *rig.state, "c1", "p", "computerListApps", json::object(), false)),
      R"({"apps":[{"bundleId":"org.example.Fixture","name":"CU Fixture","tier":"full","access":true},{"bundleId":"firefox","name":"Firefox","tier":"read","access":true},{"bundleId":"org.gnome.Terminal","name":"Terminal","tier":"click","access":true},{"bundleId":"org.keepassxc.KeePassXC","name":"KeePassXC","tier":"denied","access":false},{"bundleId":"dev.ambrel.desktop","name":"Ambrel","tier":"denied","access":false}]})");
}

TEST_F(Pipeline, TheConversationAllowanceLiftsAsksButNoDeny) {
  // No single app is granted here. The allowance alone replaces the app grant and also the
  // confirmation for a risky chord.
  ASSERT_TRUE(cu_grant_conversation(rig.app, *rig.state, "c1"));
  EXPECT_EQ(preflight("computerKey", R"({"app":"CU Fixture","keys":"cmd+enter"})"), R"({"decision":"allow"})");
  EXPECT_EQ(preflight("computerClick", R"({"app":"KeePassXC"})"),
            R"({"decision":"deny","message":"KeePassXC ist gesperrt und kann nicht bedient werden."})");
  // The listing counts only application grants.
  auto listed = cu_run(rig.app, *rig.state, "c1", "p", "computerListApps", json::object(), false);
  // The fixture can be operated at this point, yet it reads as without access, so this field must
  // not be taken for the decision itself.
  EXPECT_EQ((*listed)["apps"][0]["access"], false);
}

TEST_F(Pipeline, RiskyClicksByTheirStoredLabelAndPasswordFieldsAreNeverTyped) {
  grant({"CU Fixture"});
  {
    // The snapshot is put in by hand under its conversation and bundle identifier. The lock is
    // held for this block only and released before the preflight calls use the state.
    auto lock = rig.state->lock();
    Snapshot snap;
    snap.elements = {{std::make_shared<FakeElement>("AXButton", "Papierkorb leeren"), std::nullopt},
                     {std::make_shared<FakeElement>("AXButton", "Deleted items"), std::nullopt},
                     {std::make_shared<FakeElement>("AXTextField", "Passwort", std::nullopt, true), std::nullopt}};
    // Labels run parallel to the elements: label i describes element i, so both lists must keep
    // the same length and order.
    snap.labels = {"Papierkorb leeren", "Deleted items", "Passwort"};
    // Image and window have the same shape, with 800 / 1280 = 600 / 960 = 0.625 window units per
    // pixel. The image point [640,480] used below is therefore the middle of the window.
    snap.window_frame = {100, 100, 800, 600};
    snap.image_width = 1280;
    snap.image_height = 960;
    (*lock)->snapshots[{"c1", "org.example.Fixture"}] = std::move(snap);
  }
  // The target of the question is the complete stored label, not just the word that made it risky.
  EXPECT_EQ(preflight("computerClick", R"({"app":"CU Fixture","element":0})"),
            R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":"Papierkorb leeren"})");
  EXPECT_EQ(preflight("computerClick", R"({"app":"CU Fixture","element":1})"), R"({"decision":"allow"})");
  // Only elements 0 to 2 exist. An index without a label gives no reason to ask, so the preflight
  // lets it through.
  EXPECT_EQ(preflight("computerClick", R"({"app":"CU Fixture","element":9})"), R"({"decision":"allow"})");
  // For a click by coordinate no stored label is used; the element found at that point on the
  // desktop supplies it.
  rig.desktop->at_point = std::make_shared<FakeElement>("AXButton", "Senden");
  EXPECT_EQ(preflight("computerClick", R"({"app":"CU Fixture","coordinate":[640,480]})"),
            R"({"decision":"ask","reason":"risky","appName":"CU Fixture","target":"Senden"})");
  // The image is 1280 wide, so x = 1281 lies outside. The risky button is still set as the element
  // at the point, but it is not considered.
  EXPECT_EQ(preflight("computerClick", R"({"app":"CU Fixture","coordinate":[1281,480]})"), R"({"decision":"allow"})");
  const std::string refused =
      R"({"decision":"deny","message":"In Passwortfelder wird nie getippt. Die Person muss das selbst eingeben."})";
  // A named element is checked itself, here the password field at index 2. Without one, as in the
  // next calls, the focused field decides.
  EXPECT_EQ(preflight("computerType", R"({"app":"CU Fixture","element":2,"text":"x"})"), refused);
  rig.desktop->focused = std::make_shared<FakeElement>("AXTextField", "Passwort", std::nullopt, true);
  EXPECT_EQ(preflight("computerType", R"({"app":"CU Fixture","text":"x"})"), refused);
  rig.desktop->focused = std::make_shared<FakeElement>("AXTextField", "Betreff");
  EXPECT_EQ(preflight("computerType", R"({"app":"CU Fixture","text":"x"})"), R"({"decision":"allow"})");
}

// No timer ends the pause. The request that comes late enough clears the flag itself and is then
// judged normally.
TEST_F(Pipeline, APauseEndsAtTheFirstRequestMoreThanSixSecondsAfterTheUsersInput) {
  base::FakeClock clock;
  // The fake clock has to be in place before now_ms() is read below, or the stored time and the
  // later checks would use different clocks.
  base::set_clock_for_testing(&clock);
  grant({"CU Fixture"});
  rig.state->paused.store(true);
  rig.state->last_user_input_ms.store(now_ms());
  const std::string paused =
      R"({"decision":"deny","message":"Pausiert: die Person hat gerade selbst in der App gearbeitet. Die Pause endet von selbst nach ein paar Sekunden ohne ihre Eingabe; versuche es dann erneut."})";
  clock.advance(std::chrono::milliseconds(6000));
  // Exactly 6000 ms is still paused, as the limit must be exceeded; the extra millisecond further
  // down makes 6001 and ends it.
  EXPECT_EQ(preflight("computerScreenshot", R"({"app":"CU Fixture"})"), paused);
  // Listing and access requests pass during a pause.
  EXPECT_EQ(preflight("computerListApps", "{}"), R"({"decision":"allow"})");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(preflight("computerScreenshot", R"({"app":"CU Fixture"})"), R"({"decision":"allow"})");
  // The preflight changed shared state here: it did not merely ignore the pause but switched it
  // off.
  EXPECT_FALSE(rig.state->paused.load());
  // The clock is a local variable, so it must be uninstalled before it goes out of scope. The
  // checks above do not leave the test early, which ensures that this line is reached.
  base::set_clock_for_testing(nullptr);
}

}  // namespace
