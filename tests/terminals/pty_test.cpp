#include "terminals/pty.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace terminals {
namespace {

TEST(RunningProgram, FromProcOrTheGroupNumber) {
  EXPECT_EQ(running_program(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(running_program(42u, 42), std::nullopt);  // the shell at its prompt
  // This test program itself: its own name without folders.
  auto self = running_program(std::nullopt, std::int32_t(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, "terminals_tests");
  EXPECT_EQ(running_program(1u, 999999999), "Prozess 999999999");
}

SessionView view(std::string id, std::uint64_t last_input) {
  SessionView v;
  v.id = std::move(id);
  v.last_input = last_input;
  return v;
}

TEST(DefaultSession, LastTypedIntoElseNewest) {
  EXPECT_EQ(default_session({}), nullptr);
  std::vector<SessionView> fresh = {view("3", 0), view("7", 0)};
  EXPECT_EQ(default_session(fresh)->id, "7");
  std::vector<SessionView> typed = {view("3", 5), view("7", 2)};
  EXPECT_EQ(default_session(typed)->id, "3");
}

TEST(PtyCommands, UnknownTabs) {
  PtyState state;
  EXPECT_EQ(code_pty_write(state, "1", std::string(kMaxWriteBytes, 'x')).error(), "Terminal nicht gefunden.");
  EXPECT_EQ(code_pty_write(state, "1", std::string(kMaxWriteBytes + 1, 'x')).error(),
            "Die Eingabe ist zu groß (maximal 1 MB pro Schreibvorgang).");
  EXPECT_EQ(code_pty_resize(state, "1", 0, 0).error(), "Terminal nicht gefunden.");
  code_pty_kill(state, "1");
  EXPECT_EQ(to_json(list_tabs(state)), "[]");
  EXPECT_EQ(read_tab(state, "4", std::nullopt, std::nullopt).error(),
            "Im Terminal-Panel ist gerade kein Terminal offen.");
  EXPECT_EQ(read_tab(state, std::nullopt, std::nullopt, std::string(257, 'g')).error(),
            "`grep` darf höchstens 256 Zeichen lang sein.");
}

}  // namespace
}  // namespace terminals
