/*
 * Exercises the development-server code from its small text helpers up to real child processes.
 * The helper tests work on plain strings, while the process tests spawn /bin/sh or python3 and
 * learn what happens only through the JSON events the registry sends to a bound callback. Those
 * events arrive while the test body runs, so each callback stores them under a mutex and signals a
 * condition variable, and the body waits on it with a deadline. Where the registry outlives the
 * captured locals, the callback is unbound before the test returns.
 */
#include "terminals/devserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/temp_home.h"
#include "workspace_access/access_state.h"

namespace terminals {
namespace {

TEST(LogRing, KeepsTheNewestThousandAndSlices) {
  LogRing ring;
  for (int i = 0; i < 1500; ++i) ring.push("stdout", "line " + std::to_string(i), false);
  EXPECT_EQ(ring.lines().size(), 1000u);
  EXPECT_EQ(ring.lines().front().text, "line 500");
  auto slice = ring.since(0, 100);
  ASSERT_EQ(slice.lines.size(), 100u);
  EXPECT_EQ(slice.lines.front().text, "line 1400");
  EXPECT_EQ(slice.first, 1400u);
  EXPECT_EQ(slice.dropped, 1400u);
  EXPECT_EQ(slice.next, 1500u);
  // A position past the end yields nothing and is brought back to 1500, so the reader goes on from
  // the real end.
  auto beyond = ring.since(2000, 100);
  EXPECT_TRUE(beyond.lines.empty());
  EXPECT_EQ(beyond.next, 1500u);
}

// A replaceable line, such as a progress display, gives way to the next push on its own stream:
// 10% and 50% count as one line.
TEST(LogRing, ReplaceableLinesAreOverwrittenOnTheirStream) {
  LogRing ring;
  ring.push("stdout", "10%", true);
  ring.push("stdout", "50%", true);
  EXPECT_EQ(ring.total(), 1u);
  EXPECT_EQ(ring.since(0, 10).next, 0u);  // read again once final
  ring.push("stderr", "warn", false);     // another stream does not replace it
  EXPECT_EQ(ring.total(), 2u);
  ring.settle_last("stderr");
  LogRing settled;
  settled.push("stdout", "99%", true);
  // Settling makes 99% final, so the next push is appended after it instead of overwriting it.
  settled.settle_last("stdout");
  settled.push("stdout", "done", false);
  EXPECT_EQ(settled.total(), 2u);
  EXPECT_EQ(settled.lines().front().text, "99%");
}

TEST(LogRing, TailFiltersTrimmedAndCaseInsensitive) {
  LogRing ring;
  for (auto t : {"Compiled OK", "error: a", "ERROR: b", "ok"}) ring.push("stdout", t, false);
  // The filter is trimmed and compared without regard to case, so it matches both spellings; the
  // matches come oldest first.
  auto errors = ring.tail(5, std::string_view("  Error "));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].text, "error: a");
  EXPECT_EQ(ring.tail(2, std::nullopt).back().text, "ok");
  EXPECT_TRUE(ring.tail(0, std::nullopt).empty());
}

TEST(StripAnsi, RemovesSequences) {
  EXPECT_EQ(strip_ansi("\x1b[1;32mready\x1b[0m in 5ms"), "ready in 5ms");
  EXPECT_EQ(strip_ansi("\x1b]0;title\x07text"), "text");
  // An operating system command without its terminator swallows the rest of the text.
  EXPECT_EQ(strip_ansi("\x1b]0;unterminated"), "");
  // A lone escape character is dropped and what follows it stays. The literal is split because \x
  // takes in all hex digits after it and would read 1b7b as one number.
  EXPECT_EQ(strip_ansi("a\x1b"
                       "7b\x1b"),
            "a7b");
}

TEST(ExtractUrl, LoopbackAddressesOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  } cases[] = {
      {"Local: http://localhost:5173/.", "http://localhost:5173/"},
      {"see HTTPS://[::1]:8443/app, ok", "HTTPS://[::1]:8443/app"},
      {"(http://127.0.0.1:8000/) serving", "http://127.0.0.1:8000/"},
      {"at 'http://0.0.0.0:3000/x'", "http://0.0.0.0:3000/x"},
      {"[http://localhost:1/a]", "http://localhost:1/a"},
      {"http://example.com:80/", std::nullopt},
      {"no address", std::nullopt},
      {"http://localhost:3000/path\u00a0rest", "http://localhost:3000/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_url(c.text), c.url) << c.text;
}

TEST(LineCutter, CutsAtLimitOnACharacterBoundary) {
  // Feeds everything at once; finish() then hands over the rest that no terminator ended.
  auto cut = [](const std::string& bytes) {
    std::vector<std::string> lines;
    LineCutter cutter;
    auto take = [&](std::string_view l) { lines.emplace_back(l); };
    cutter.feed(bytes, take);
    cutter.finish(take);
    return lines;
  };
  auto ascii = cut(std::string(70000, 'a'));
  ASSERT_EQ(ascii.size(), 2u);
  EXPECT_EQ(ascii[0].size(), 65536u);
  EXPECT_EQ(ascii[1].size(), 70000u - 65536u);
  // After the one-byte x, the two-byte characters start at odd offsets, so the limit of 65536
  // falls inside one. The cut moves back to 65535, and joining both pieces gives the input again
  // without loss.
  std::string accented = "x";
  for (int i = 0; i < 35000; ++i) accented += "é";
  auto two = cut(accented + "\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 65535u);
  EXPECT_EQ(two[0] + two[1], accented + "\n");
  // Terminators stay on their lines. A carriage return ends a line at once, so the line feed of a
  // \r\n pair becomes a piece of its own.
  auto terminators = cut("a\rb\r\nc\n");
  EXPECT_EQ(terminators, (std::vector<std::string>{"a\r", "b\r", "\n", "c\n"}));
  auto invalid = cut(std::string(65535, 'a') + "\xff\xfe");
  EXPECT_EQ(invalid[0].size(), 65536u);  // not a character start: cut where the limit is
}

TEST(CheckCommand, AllowListAndArguments) {
  EXPECT_TRUE(check_command("npm", {}));
  EXPECT_EQ(check_command("pip", {}).error(),
            "Befehl 'pip' ist nicht erlaubt. Erlaubt: npm, pnpm, yarn, bun, deno, node, npx, python, python3, cargo, "
            "go, make, php, ruby, bundle, rails");
  EXPECT_EQ(check_command("/usr/bin/npm", {}).error(),
            "Der Befehl darf kein Pfad sein — nur ein erlaubter Befehlsname.");
  // The explicit length 3 keeps the NUL inside the argument; built from the bare literal, the
  // string would end after the a.
  EXPECT_EQ(check_command("npm", {std::string("a\0b", 3)}).error(),
            "Ein Argument enthält ein ungültiges Zeichen (NUL).");
}

// A real child: 300 lines at once arrive as one batch of 256 and one of 44; it exits with 3.
TEST(SpawnDevServer, BatchesLinesAndReportsTheExit) {
  DevServerState state;
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  // The event name is stored inside the payload, so one vector keeps the order of log and status
  // events together.
  state.events->bind([&](std::string_view name, std::string payload) {
    std::lock_guard lock(m);
    auto j = nlohmann::json::parse(payload);
    j["event"] = std::string(name);
    events.push_back(std::move(j));
    cv.notify_all();
  });
  DevLaunch launch{"/bin/sh",
                   "here",
                   "sh",
                   "/",
                   {"-c", "i=0; while [ $i -lt 300 ]; do echo l$i; i=$((i+1)); done; sleep 0.3; exit 3"},
                   {{"EXTRA", "1"}}};
  auto spawned = spawn_dev_server(state, launch);
  ASSERT_TRUE(spawned) << spawned.error();
  // wait_for gives up the lock while it waits, which lets the callback append; afterwards the
  // events are read with the lock held.
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
    return !events.empty() && events.back()["event"] == "code-dev-status" && events.back()["status"] == "exited";
  }));
  std::vector<std::size_t> batches;
  for (const auto& e : events) {
    if (e["event"] == "code-dev-log") batches.push_back(e["lines"].size());
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 44}));
  EXPECT_EQ(events.front()["status"], "started");
  EXPECT_EQ(events.back()["exitCode"], 3);
  EXPECT_TRUE(code_dev_status(state).empty());
  // The outer optional tells whether there is a result, the inner one whether there is an exit
  // code.
  EXPECT_EQ(spawned->exit->get(), std::optional<std::optional<int>>(3));
  // The callback refers to locals that are destroyed before state, so it is unbound here. The lock
  // is released first so that a callback waiting for m is not held up meanwhile.
  lock.unlock();
  state.events->bind(nullptr);
}

// A stop request wakes the monitor that waits on the server's pidfd: the server is killed and
// its end announced although it would have run for ten minutes.
TEST(DevServerOwner, AStopRequestEndsTheServer) {
  DevServerState state;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::optional<nlohmann::json> exited;
  state.events->bind([&](std::string_view name, std::string payload) {
    auto j = nlohmann::json::parse(payload);
    std::lock_guard lock(m);
    // Must come before the next check, which may move j away.
    if (name == "code-dev-log" && j["lines"].dump().find("ready") != std::string::npos) ready = true;
    if (name == "code-dev-status" && j["status"] == "exited") exited = std::move(j);
    cv.notify_all();
  });
  // exec replaces the shell, so the sleeping process is the server itself and not a child of it.
  auto spawned =
      spawn_dev_server(state, DevLaunch{"/bin/sh", "/", "sh", "/", {"-c", "echo ready; exec sleep 600"}, {}});
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_FALSE(code_dev_status(state).empty());
  std::unique_lock lock(m);
  // By the time its first line is announced (a batch waits 50 ms) the monitor waits on the server.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; }));
  // Called with m held, so request_stop must not wait for the exit event: the callback that
  // receives it needs m. The wait below releases the lock.
  ASSERT_TRUE(request_stop(state, spawned->id));
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return exited.has_value(); }));
  EXPECT_EQ((*exited)["id"], spawned->id);
  // The server was ended by a signal, so there is no exit code to report.
  EXPECT_TRUE((*exited)["exitCode"].is_null());
  EXPECT_TRUE(code_dev_status(state).empty());
  // An id whose server has ended is no longer known, and a second request is refused.
  EXPECT_FALSE(request_stop(state, spawned->id));
  lock.unlock();
  state.events->bind(nullptr);
}

TEST(DevServerOwner, DestroyingTheRegistryStopsItsServersAndJoinsTheirThreads) {
  base::TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Held by pointer so that the test can destroy it midway. It is declared after the mutex and the
  // events, so on an early return it also goes before what its callback uses.
  auto state = std::make_unique<DevServerState>();
  state->events->bind([&](std::string_view event, std::string payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), nlohmann::json::parse(payload));
    changed.notify_all();
  });
  // A process that left the server's session keeps its output pipe open.
  const auto pid_file = dir.path() / "daemon";
  // The pid is written before ready is printed, so once that line arrives the file can be read.
  DevLaunch launch{"/bin/sh",
                   "/",
                   "sh",
                   dir.path(),
                   {"-c", "setsid sleep 600 & echo $! > " + pid_file.string() + "; echo ready; exec sleep 600"},
                   {}};
  auto spawned = spawn_dev_server(*state, std::move(launch));
  ASSERT_TRUE(spawned) << spawned.error();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [name, j] : events) {
        if (name == "code-dev-log" && j["lines"].dump().find("ready") != std::string::npos) return true;
      }
      return false;
    }));
  }
  // Runs without the mutex, since the exit event needs it. The destructor may not wait for the end
  // of the output: the process that left the session would hold the pipe open for ten minutes.
  state.reset();
  // Joined: the server's end was announced before the registry was gone.
  bool exited = false;
  {
    std::lock_guard lock(mutex);
    for (const auto& [name, j] : events) exited = exited || (name == "code-dev-status" && j["status"] == "exited");
  }
  EXPECT_TRUE(exited);
  // Starts at 0 so that an unreadable file fails the assertion below; kill with pid 0 would signal
  // the test's own process group. The process escaped the stop, so the test ends it itself.
  pid_t daemon = 0;
  std::ifstream(pid_file) >> daemon;
  ASSERT_GT(daemon, 0);
  ::kill(daemon, SIGKILL);
}

// The racer swaps the working folder for a link to a folder outside at the last moment before
// the start (the start-up file hook runs between the check and the spawn): the server still runs
// in the folder that was checked, wherever it now lies, never where the link points.
TEST(DevServerStart, AFolderSwappedForALinkAfterTheCheckKeepsTheServerInside) {
  namespace fs = std::filesystem;
  base::TempHome home;
  // Resolved up front because os.getcwd() reports a path without links, and the expectations
  // compare text.
  const fs::path root = fs::canonical(home.root());
  const fs::path ws = root / "ws";
  fs::create_directories(ws / "d");
  fs::create_directories(root / "out");
  fs::create_directory_symlink(root / "out", ws / "e");
  workspace_access::ZorivuState access;
  access.init_protected_locations(home.home(), root / "data", {});
  access.insert_root(workspace_core::Scope::Code, ws);

  DevServerState state;
  std::mutex m;
  std::condition_variable cv;
  std::string logs;
  bool exited = false;
  state.events->bind([&](std::string_view name, std::string payload) {
    auto j = nlohmann::json::parse(payload);
    std::lock_guard lock(m);
    if (name == "code-dev-log") {
      for (const auto& line : j["lines"]) logs += line.dump() + "\n";
    }
    if (name == "code-dev-status" && j["status"] == "exited") exited = true;
    cv.notify_all();
  });
  bool swapped = false;
  // RENAME_EXCHANGE swaps both names in one step: d becomes the link to out, and the checked
  // folder is now called e.
  state.zdotdir = [&] {
    swapped = ::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "e").c_str(), RENAME_EXCHANGE) == 0;
    return root / "zdotdir";
  };
  auto info =
      start_inner(state, access, (ws / "d").string(), "python3", {"-c", "import os; print('cwd=' + os.getcwd())"});
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(fs::is_symlink(ws / "d"));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return exited; }));
  // The closing quote comes from the JSON dump and makes the match cover the whole path. The check
  // for out below leaves it off, so a folder beneath out would be caught as well.
  EXPECT_NE(logs.find("cwd=" + (ws / "e").string() + "\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find("cwd=" + (root / "out").string()), std::string::npos) << logs;
  lock.unlock();
  state.events->bind(nullptr);
}

}  // namespace
}  // namespace terminals
