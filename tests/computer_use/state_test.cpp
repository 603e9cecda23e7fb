// The switches, grants and sessions of computer use, and the settings file behind the user's switch.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "computer_use/computer_use.h"
#include "support/computer_use/fake_desktop.h"
#include "framework/app_data_files.h"

namespace {

using namespace computer_use;
using cu_test::Rig;

// Folds both outcomes into one string so that a single comparison covers them: the JSON dump on
// success, "err " and the message on failure. ordered_json keeps insertion order, so these
// comparisons also pin the order of the keys.
std::string text(const base::Result<nlohmann::ordered_json>& r) { return r ? r->dump() : "err " + r.error(); }

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits: a regular
// file's st_mode of 0100600 comes back as 0600. A failed stat is reported without ending the test,
// and the zeroed struct then yields 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Keeps the order of sending. Tests compare the whole vector, so an extra, absent or swapped event
// fails them.
std::vector<std::string> events(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& e : rig.backend.emitted()) out.push_back(e.event + " " + e.payload);
  return out;
}

TEST(Status, WithoutADisplayNothingIsSupportedAndTheGrantTargetIsTheExecutable) {
  Rig rig;
  rig.desktop->perms = {};
  auto status = cu_status(rig.app, *rig.state);
  ASSERT_TRUE(status) << status.error();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // The path goes through nlohmann::json(exe).dump() so that it is quoted and escaped as in the
  // real answer. The expected debugBuild follows NDEBUG as this test was compiled, so the code
  // under test must be built with the same setting.
  EXPECT_EQ(
      status->dump(),
      R"({"supported":false,"allowed":false,"userEnabled":false,"permissions":{"accessibility":false,"screenRecording":false},"session":null,"bundled":false,"grantTarget":)" +
          nlohmann::json(exe).dump() + R"(,"debugBuild":)" +
#ifdef NDEBUG
          "false" +
#else
          "true" +
#endif
          "}");
  EXPECT_EQ(cu_reveal_app().error(), "Kein App-Paket: ein Dev-Build kann nicht freigegeben werden.");
}

TEST(Switches, GrantsAreRefusedUntilBothAreOn) {
  Rig rig;
  // Both switches are off here, and the refusal names the missing permission first. The message
  // about the user's own switch appears once cu_set_allowed has succeeded, so the order of the two
  // checks is part of the contract.
  EXPECT_EQ(text(cu_grant(rig.app, *rig.state, "c1", {"x"})), "err Computernutzung ist für dich nicht freigegeben.");
  ASSERT_TRUE(cu_set_allowed(rig.app, *rig.state, true));
  EXPECT_EQ(cu_grant_conversation(rig.app, *rig.state, "c1").error(),
            "Computernutzung ist nicht eingerichtet: sie ist in den Einstellungen ausgeschaltet.");
  ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, true));
  EXPECT_TRUE(cu_grant_conversation(rig.app, *rig.state, "c1"));
  EXPECT_TRUE(rig.backend.emitted().empty());  // switching on sends nothing
}

TEST(Switches, TheUserSwitchIsStoredExactlyAndPrivately) {
  Rig rig;
  ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, true));
  const auto file = rig.paths().data_dir / framework::app_data::kComputerUseSettings;
  // Compared byte for byte: no spaces and no newline at the end.
  EXPECT_EQ(*base::read_file(file), R"({"enabled":true})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(rig.paths().data_dir), 0700u);
  // Written even while not allowed; the status shows both.
  auto status = cu_status(rig.app, *rig.state);
  EXPECT_EQ((*status)["allowed"], false);
  EXPECT_EQ((*status)["userEnabled"], true);
  // The second write has to replace the content. Appending, or overwriting without truncating,
  // would not give exactly the text expected below.
  ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, false));
  EXPECT_EQ(*base::read_file(file), R"({"enabled":false})");
}

TEST(Switches, SwitchingOffStopsWithReasonDisabledAndWithdrawsEverything) {
  Rig rig;
  rig.switch_on();
  rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41}};
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  ASSERT_TRUE(cu_grant_conversation(rig.app, *rig.state, "c2"));
  // Forgets the events recorded so far, so the exact comparison below sees just those of switching
  // off.
  rig.backend.clear();
  ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, false));
  // The status with the null session goes out before the stop event. conversationId is null
  // because no session was running, although c1 and c2 both held grants.
  EXPECT_EQ(events(rig),
            (std::vector<std::string>{R"(computer-use-status {"session":null})",
                                      R"(computer-use-stopped {"conversationId":null,"reason":"disabled"})"}));
  // Switched on again before looking, so the empty containers prove that the grants were removed
  // and not merely masked by the switch.
  ASSERT_TRUE(cu_set_user_enabled(rig.app, *rig.state, true));
  auto lock = rig.state->lock();
  EXPECT_TRUE((*lock)->grants.empty());
  EXPECT_TRUE((*lock)->allowed_conversations.empty());
}

TEST(Switches, AllowedOffSendsBothEventsEvenWithoutASession) {
  Rig rig;
  // A new Rig is not allowed yet, as the grant test above shows, so this call changes nothing and
  // still has to send both events.
  ASSERT_TRUE(cu_set_allowed(rig.app, *rig.state, false));
  EXPECT_EQ(events(rig),
            (std::vector<std::string>{R"(computer-use-status {"session":null})",
                                      R"(computer-use-stopped {"conversationId":null,"reason":"disabled"})"}));
}

TEST(StoredSettings, OnlyATrueBooleanSwitchesOn) {
  struct Case {
    const char* content;
    bool want;
  };
  // Spaces around the object and unknown keys are tolerated. A string in place of the boolean, an
  // absent key, text after the object, a repeated key and a non-object all read as off. The
  // repeated key is refused even though both of its values are true.
  const std::vector<Case> cases{
      {R"({"enabled":true})", true},
      {R"(  {"enabled":true,"other":1} )", true},
      {R"({"enabled":"ja"})", false},
      {R"({})", false},
      {R"({"enabled":true} x)", false},
      {R"({"enabled":true,"enabled":true})", false},
      {"[true]", false},
  };
  for (const auto& c : cases) {
    // Each row gets its own Rig with the file in place before the first cu_status, so no row can
    // see a setting kept from the row before.
    Rig rig;
    std::filesystem::create_directories(rig.paths().data_dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before cu_status reads it.
    std::ofstream(rig.paths().data_dir / framework::app_data::kComputerUseSettings) << c.content;
    auto status = cu_status(rig.app, *rig.state);
    EXPECT_EQ((*status)["userEnabled"], c.want) << c.content;
  }
  Rig missing;
  EXPECT_EQ((*cu_status(missing.app, *missing.state))["userEnabled"], false);
}

TEST(Grants, RowByRowInRequestOrder) {
  Rig rig;
  rig.switch_on();
  rig.desktop->apps = {{"", "Nameless", 5},
                       {"org.example.Fixture", "CU Fixture", 41},
                       {"firefox", "Firefox", 42},
                       {"org.gnome.Terminal", "Terminal", 43},
                       {"org.keepassxc.KeePassXC", "KeePassXC", 44},
                       {"dev.ambrel.desktop", "Ambrel", 45}};
  // Requests are trimmed and matched without regard to ASCII case, by name or identifier. The
  // blank " " trims to "" and so hits the app with the empty identifier, which is why "Nameless"
  // is refused as denied and not as not running. "Gimp" matches nothing and is echoed as
  // requested.
  auto r = cu_grant(rig.app, *rig.state, "c1",
                    {"  cu fixture ", "FIREFOX", "org.gnome.Terminal", "KeePassXC", "Ambrel", "Gimp", " ", "Firefox"});
  EXPECT_EQ(
      text(r),
      R"({"granted":[{"bundleId":"org.example.Fixture","name":"CU Fixture","tier":"full"},{"bundleId":"firefox","name":"Firefox","tier":"read"},{"bundleId":"org.gnome.Terminal","name":"Terminal","tier":"click"},{"bundleId":"firefox","name":"Firefox","tier":"read"}],"refused":[{"app":"KeePassXC","reason":"denied"},{"app":"Ambrel","reason":"denied"},{"app":"Gimp","reason":"not running"},{"app":"Nameless","reason":"denied"}]})");
  auto lock = rig.state->lock();
  // The answer has four granted rows because Firefox was asked for twice, but the stored set holds
  // three identifiers, in sorted order. Refused apps leave no trace in it.
  EXPECT_EQ((*lock)->grants.at("c1"), (std::set<std::string>{"firefox", "org.example.Fixture", "org.gnome.Terminal"}));
}

TEST(Grants, AnEmptyRequestMakesNoEntry) {
  Rig rig;
  rig.switch_on();
  EXPECT_EQ(text(cu_grant(rig.app, *rig.state, "c1", {})), R"({"granted":[],"refused":[]})");
  // Looks for a c1 key with an empty set, which a careless operator[] on the map would leave
  // behind.
  EXPECT_TRUE((*rig.state->lock())->grants.empty());
}

TEST(RunningApps, SortedByLowerCaseNameWithoutNamelessIdentifiers) {
  Rig rig;
  // "beta" and "Beta" are equal in lower case and stay in the given order, whereas a plain byte
  // sort would put "Beta" first. "Nobody" is dropped for its empty identifier, but the denied bank
  // app stays in the list with its tier.
  rig.desktop->apps = {{"org.example.b", "beta", 1},
                       {"", "Nobody", 2},
                       {"firefox", "Alpha", 3},
                       {"org.example.B2", "Beta", 4},
                       {"org.example.Bank", "Meine Bank", 5}};
  EXPECT_EQ(
      text(cu_running_apps(rig.app, *rig.state)),
      R"([{"bundleId":"firefox","name":"Alpha","tier":"read"},{"bundleId":"org.example.b","name":"beta","tier":"full"},{"bundleId":"org.example.B2","name":"Beta","tier":"full"},{"bundleId":"org.example.Bank","name":"Meine Bank","tier":"denied"}])");
}

TEST(Sessions, EndOnlyTheOwnSessionAndStopKeepsTheGrants) {
  Rig rig;
  rig.switch_on();
  rig.desktop->apps = {{"org.example.Fixture", "CU Fixture", 41}};
  ASSERT_TRUE(cu_grant(rig.app, *rig.state, "c1", {"CU Fixture"}));
  {
    // The session is put into the state by hand. The inner block ends the guard's life before the
    // commands below work on the same state.
    auto lock = rig.state->lock();
    (*lock)->session = Session{"c1", "p", "CU Fixture", "org.example.Fixture", "Klickt", {}, 1000, 41, 3};
  }
  rig.state->paused.store(true);
  // c2 does not own the session, so the session stays and no event goes out, yet the pause flag is
  // cleared all the same.
  ASSERT_TRUE(cu_end_session(rig.app, *rig.state, "c2"));
  EXPECT_FALSE(rig.state->paused.load());
  EXPECT_TRUE((*rig.state->lock())->session.has_value());
  EXPECT_TRUE(rig.backend.emitted().empty());

  ASSERT_TRUE(cu_set_paused(rig.app, *rig.state, true));
  // The payload shows startedAt 1000 and actions 3 from the session built above, while its 41 is
  // not sent. paused comes from the separate atomic flag.
  EXPECT_EQ(
      events(rig).back(),
      R"(computer-use-status {"session":{"conversationId":"c1","product":"p","appName":"CU Fixture","bundleId":"org.example.Fixture","action":"Klickt","actions":3,"startedAt":1000,"paused":true}})");
  rig.backend.clear();
  // Gets the app alone and has to find the state through it. With a session running, the stop
  // event names its owner c1 instead of null.
  stop_from_hotkey(rig.app);
  EXPECT_EQ(events(rig),
            (std::vector<std::string>{R"(computer-use-status {"session":null})",
                                      R"(computer-use-stopped {"conversationId":"c1","reason":"hotkey"})"}));
  EXPECT_FALSE(rig.state->paused.load());
  // The counter stands at 1 after the one stop, so ending a foreign session and pausing did not
  // count as stops.
  EXPECT_EQ(rig.state->stop_generation.load(), 1u);
  auto lock = rig.state->lock();
  EXPECT_FALSE((*lock)->session);
  // Unlike switching off, a stop by hotkey leaves the conversation's grants in place.
  EXPECT_EQ((*lock)->grants.at("c1").size(), 1u);
}

TEST(Sessions, RevokeLeavesTheSessionAndDropsTheSnapshots) {
  Rig rig;
  {
    auto lock = rig.state->lock();
    (*lock)->session = Session{"c1", "p", "A", "a", "Scrollt", {}, 1, 2, 1};
    (*lock)->grants["c1"] = {"a"};
    (*lock)->snapshots[{"c1", "a"}] = Snapshot{};
    (*lock)->snapshots[{"c2", "a"}] = Snapshot{};
  }
  ASSERT_TRUE(cu_revoke(*rig.state, "c1"));
  auto lock = rig.state->lock();
  EXPECT_TRUE((*lock)->session);
  EXPECT_FALSE((*lock)->grants.contains("c1"));
  // Snapshots are keyed by conversation and app. Revoking c1 removes the pair (c1, a) and must
  // keep (c2, a), although both concern the same app.
  EXPECT_EQ((*lock)->snapshots.size(), 1u);
  EXPECT_TRUE(rig.backend.emitted().empty());
}

TEST(Lock, AFailureInTheMiddleOfAnUpdatePoisonsIt) {
  Rig rig;
  try {
    // The exception leaves the block while the guard is alive and allowed is already changed. The
    // guard's release during unwinding marks the state as damaged, and later commands report that
    // instead of working on a half-made update.
    auto lock = rig.state->lock();
    (*lock)->allowed = true;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(cu_status(rig.app, *rig.state).error(), "Computernutzung: interner Zustand beschädigt.");
  // A stop still tells the front end.
  stop(rig.app, *rig.state, "user");
  // Looks at the last event alone, so whether a status event comes before it is left open.
  EXPECT_EQ(events(rig).back(), R"(computer-use-stopped {"conversationId":null,"reason":"user"})");
}

TEST(ResolveApp, IdThenNameThenIdIgnoringAsciiCase) {
  // The data crosses names and identifiers to tell the passes apart. " mail\t" is trimmed and hits
  // entry 1 by name, although entry 0's identifier ends in Mail. "ORG.B.POST" equals no identifier
  // exactly and no name, so the last pass finds it. Blank text equals the empty identifier of
  // entry 2. The result is an index into the list.
  const std::vector<AppRef> apps{{"org.a.Mail", "Post", 1}, {"org.b.post", "Mail", 2}, {"", "", 3}};
  EXPECT_EQ(resolve_app(apps, "org.a.Mail"), 0u);
  EXPECT_EQ(resolve_app(apps, " mail\t"), 1u);
  EXPECT_EQ(resolve_app(apps, "ORG.B.POST"), 1u);
  EXPECT_EQ(resolve_app(apps, "  "), 2u);
  EXPECT_EQ(resolve_app(apps, "org.c"), std::nullopt);
  EXPECT_EQ(resolve_app({}, ""), std::nullopt);
}

}  // namespace
