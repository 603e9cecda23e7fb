// The session threads with the real fake agent program: batching, line rules, exit events,
// crash accounting, kill, evict, stop-all, and the stdin queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "support/agent_cli/sessions/session_harness.h"
#include "base/clock.h"
#include "base/log_capture.h"
#include "base/temp_home.h"
#include "support/live_group.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using agent_cli_test::start_session;
using agent_cli_test::StartOptions;

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The test's clock for as long as it lives.
struct UseClock {
  explicit UseClock(base::Clock& c) { base::set_clock_for_testing(&c); }
  ~UseClock() { base::set_clock_for_testing(nullptr); }
};

std::string exit_payload(const std::string& id, const json& code, std::string_view reason) {
  return "{\"id\":\"" + id + "\",\"exitCode\":" + code.dump() + ",\"reason\":\"" + std::string(reason) + "\"}";
}

class Sessions : public ::testing::Test {
 protected:
  // Events of one name for one session, parsed, in order.
  std::vector<json> events(std::string_view name, const std::string& id) {
    std::vector<json> out;
    for (const auto& e : backend_.emitted()) {
      if (e.event != name) continue;
      auto j = json::parse(e.payload);
      if (j["id"] == id) out.push_back(std::move(j));
    }
    return out;
  }
  // Sessions run real processes under the sanitizers: a generous bound.
  template <class F>
  static bool eventually(F&& done) {
    return test_support::wait_until(std::forward<F>(done), 20s);
  }
  std::optional<json> wait_exit(const std::string& id) {
    if (!eventually([&] { return !events("vizari-cli-exit", id).empty(); })) return std::nullopt;
    return events("vizari-cli-exit", id).front();
  }
  // The lines of every batch, checking on the way that each payload is the JSON text the front
  // end's parser and nlohmann write alike: keys in order, the same escapes.
  std::vector<std::string> message_lines(const std::string& id) {
    std::vector<std::string> lines;
    for (const auto& e : backend_.emitted()) {
      if (e.event != "vizari-cli-message") continue;
      auto j = nlohmann::ordered_json::parse(e.payload);
      EXPECT_EQ(j.dump(), e.payload);
      if (j["id"] != id) continue;
      for (const auto& l : j["lines"]) lines.push_back(l.get<std::string>());
    }
    return lines;
  }
  StartOptions script(std::vector<std::string> actions) {
    StartOptions o;
    o.script = std::move(actions);
    o.dir = dir_.path();
    return o;
  }
  // Index in the emitted sequence of the last event of this name and session; -1 when none.
  int last_index(std::string_view name, const std::string& id) {
    int at = -1, i = 0;
    for (const auto& e : backend_.emitted()) {
      if (e.event == name && json::parse(e.payload)["id"] == id) at = i;
      ++i;
    }
    return at;
  }

  base::TempDir dir_;
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
  agent_cli::VizariCliState state_;  // last: its threads end before the app goes
};

TEST_F(Sessions, BatchesFollowTheLineAndByteBounds) {
  // A batch also goes when it waited 16 ms, which a loaded machine may make lines wait for: so the
  // bounds are checked, not how the lines fell into batches. With the lines there at once, a bound
  // that failed would show as one batch of them all.
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::size_t lines;
    std::size_t most_in_a_batch;
  };
  const std::vector<Case> cases = {
      {"300 lines at once", {R"({"emitLines":300,"bytes":60})"}, 300, 256},
      // 1 MiB is reached with the third line of 400,000 bytes.
      {"six 400000-byte lines", {R"({"emitBytes":400000,"count":6})"}, 6, 3},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start_session(state_, app_, script(c.script));
    ids.push_back(s.id);
    ASSERT_TRUE(wait_exit(s.id));
    std::size_t lines = 0;
    for (const auto& e : events("vizari-cli-message", s.id)) {
      EXPECT_LE(e["lines"].size(), c.most_in_a_batch);
      lines += e["lines"].size();
    }
    EXPECT_EQ(lines, c.lines);
  }
  // The 300 lines arrive whole and in order.
  auto lines = message_lines(ids[0]);
  ASSERT_EQ(lines.size(), 300u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(std::stoul(json::parse(lines[i])["seq"].get<std::string>()), i + 1) << lines[i];
}

TEST_F(Sessions, OutputLinesAreTrimmedDecodedOrDropped) {
  const std::string big_note = "Eine Ausgabe der Vizari-CLI war größer als 16777216 Bytes und wurde verworfen.";
  auto s = start_session(state_, app_,
                         script({
                             R"({"emitHex":"6162630d0d0a"})",  // abc CR CR LF
                             R"({"emitHex":"0d0d0a"})",        // nothing but CRs: skipped
                             R"({"emitHex":"6869ff0a"})",      // invalid UTF-8
                             // quotes, backslash, control bytes, DEL and multi-byte text
                             R"({"emitHex":"5a65696368656e2022615c62222001080c1f097f206772c3b6c39f657220e282ac0a"})",
                             R"({"emitBytes":16777216})",  // 16 MiB + LF: dropped
                             R"({"emit":"nach eins"})",
                             R"({"emitBytes":16777300})",  // longer: the rest is skipped
                             R"({"emit":"nach zwei"})", R"({"stderr":"auf stderr\r"})",
                             R"({"emitBytes":16777216,"lf":false})",  // the last line, exactly 16 MiB
                         }));
  ASSERT_TRUE(wait_exit(s.id));
  auto lines = message_lines(s.id);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "abc");
  EXPECT_EQ(lines[1], "hi\xEF\xBF\xBD");
  EXPECT_EQ(lines[2], "Zeichen \"a\\b\" \x01\x08\x0c\x1f\t\x7f größer €");
  EXPECT_EQ(lines[3], "nach eins");
  EXPECT_EQ(lines[4], "nach zwei");
  EXPECT_EQ(lines[5], std::string(16777216, 'x'));
  std::vector<std::string> stderr_data;
  for (const auto& e : events("vizari-cli-stderr", s.id)) stderr_data.push_back(e["data"]);
  std::sort(stderr_data.begin(), stderr_data.end());
  EXPECT_EQ(stderr_data, (std::vector<std::string>{big_note, big_note, "auf stderr"}));
}

TEST_F(Sessions, EscapesLandWhereverTheyFallInALine) {
  // Every byte JSON escapes, and two it does not, at each offset of lines around the 16-byte
  // steps the escaper scans in; message_lines checks each payload against nlohmann's text.
  const std::string specials = std::string("\"\\\x01\t\x1f\n\x7f ", 8);
  std::vector<std::string> actions, expected;
  auto hex = [](std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 0xF]};
    return out;
  };
  for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 48}) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string line(length, 'a');
      const char special = specials[(length + at) % specials.size()];
      if (special == '\n') continue;  // a line feed ends the line
      line[at] = special;
      actions.push_back(R"({"emitHex":")" + hex(line) + R"(0a"})");
      expected.push_back(line);
    }
    std::string clean(length, 'z');
    actions.push_back(R"({"emitHex":")" + hex(clean) + R"(0a"})");
    expected.push_back(clean);
  }
  std::string dense;
  for (int i = 0; i < 40; ++i) dense += specials[std::size_t(i) % 5];
  actions.push_back(R"({"emitHex":")" + hex(dense) + R"(0a"})");
  expected.push_back(dense);
  auto s = start_session(state_, app_, script(actions));
  ASSERT_TRUE(wait_exit(s.id));
  EXPECT_EQ(message_lines(s.id), expected);
}

TEST_F(Sessions, ALoneLineLeavesWhileTheProgramStillRuns) {
  auto s = start_session(state_, app_, script({R"({"emit":"allein"})", R"({"linger":true})"}));
  ASSERT_TRUE(eventually([&] { return !events("vizari-cli-message", s.id).empty(); }));
  EXPECT_TRUE(events("vizari-cli-exit", s.id).empty());
  EXPECT_EQ(message_lines(s.id), std::vector<std::string>{"allein"});
  agent_cli::vizari_cli_kill(state_, s.id);
  ASSERT_TRUE(wait_exit(s.id));
}

TEST_F(Sessions, EndingsGiveTheirExitEventCrashLineAndGuardRecord) {
  base::FakeClock clock;
  UseClock use(clock);
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::chrono::seconds ran;
    bool kill;
    json exit_code;
    const char* reason;
    std::optional<std::string> crash_code;  // the code in the crash line, when it is a crash
  };
  const std::vector<Case> cases = {
      {"exit 1 after 5 s", {R"({"exit":1})"}, 5s, false, 1, "exited", "Some(1)"},
      {"signal after 5 s", {R"({"signal":9})"}, 5s, false, nullptr, "exited", "None"},
      {"exit 0", {R"({"exit":0})"}, 5s, false, 0, "exited", std::nullopt},
      {"exit 1 after 30 s", {R"({"exit":1})"}, 30s, false, 1, "exited", std::nullopt},
      {"killed", {R"({"linger":true})"}, 5s, true, nullptr, "killed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto options = script(c.script);
    options.guard_key = c.name;
    options.started = clock.steady_now() - c.ran;
    // A series to clear: a run of 30 s or more forgets the key's earlier crash.
    state_.crash_guard.with_lock(
        [&](auto& g) { g.record(c.name, agent_cli::RunOutcome::Crashed, clock.steady_now() - 1s); });
    auto s = start_session(state_, app_, options);
    if (c.kill) agent_cli::vizari_cli_kill(state_, s.id);
    auto exit = wait_exit(s.id);
    ASSERT_TRUE(exit);
    EXPECT_EQ(backend_.emitted().back().payload, exit_payload(s.id, c.exit_code, c.reason));
    std::vector<std::string> crash_lines;
    for (const auto& l : log.lines())
      if (l.find("abgestürzt") != std::string::npos) crash_lines.push_back(l);
    const auto crashes = state_.crash_guard.with_lock([&](auto& g) {
      auto it = g.records().find(c.name);
      return it == g.records().end() ? 0u : it->second.crashes;
    });
    if (c.crash_code) {
      const auto ms = std::to_string(std::chrono::milliseconds(c.ran).count());
      EXPECT_EQ(crash_lines, std::vector<std::string>{"[vizari_cli] Sitzung " + s.id + " nach " + ms +
                                                      " ms abgestürzt (Code " + *c.crash_code + ")"});
      EXPECT_EQ(crashes, 2u);
      // The next start of the key waits 4 s from this crash: the monitor recorded it now.
      const auto admission = state_.crash_guard.with_lock([&](auto& g) { return g.admit(c.name, clock.steady_now()); });
      EXPECT_EQ(admission.kind, agent_cli::Admission::Kind::Wait);
      EXPECT_EQ(admission.wait, 4000ms);
    } else {
      EXPECT_TRUE(crash_lines.empty());
      EXPECT_EQ(crashes, c.ran >= 30s ? 0u : 1u);
    }
  }
}

TEST_F(Sessions, KillWithAGrandchildOnThePipesReportsOnceAfterTheLastBatch) {
  std::vector<std::filesystem::path> files = {dir_.path() / "1.md", dir_.path() / "settings.json"};
  for (const auto& f : files) test_support::write_file(f, "x");
  auto options = script({R"({"grandchild":{}})", R"({"emitLines":600,"bytes":60})", R"({"linger":true})"});
  options.session_files = files;
  auto s = start_session(state_, app_, options);
  ASSERT_TRUE(eventually([&] { return message_lines(s.id).size() == 600; }));
  agent_cli::vizari_cli_kill(state_, s.id);
  auto exit = wait_exit(s.id);
  ASSERT_TRUE(exit);
  EXPECT_EQ(backend_.emitted().back().payload, exit_payload(s.id, nullptr, "killed"));
  EXPECT_EQ(events("vizari-cli-exit", s.id).size(), 1u);
  EXPECT_GT(last_index("vizari-cli-exit", s.id), last_index("vizari-cli-message", s.id));
  EXPECT_FALSE(test_support::group_has_live_member(std::to_string(s.pgid)));
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(state_.sessions.with_lock([](auto& map) { return map.empty(); }));
  // Killing again, or an unknown id, changes nothing.
  agent_cli::vizari_cli_kill(state_, s.id);
  agent_cli::vizari_cli_evict(state_, "77");
  std::this_thread::sleep_for(50ms);  // time for a second exit event, which must not come
  EXPECT_EQ(events("vizari-cli-exit", s.id).size(), 1u);
}

TEST_F(Sessions, AGrandchildOutsideTheGroupDoesNotKeepTheSessionAlive) {
  auto s = start_session(
      state_, app_,
      script({R"({"grandchild":{"leaveGroup":true,"sleepMs":60000}})", R"({"emit":"da"})", R"({"linger":true})"}));
  ASSERT_TRUE(eventually([&] { return !message_lines(s.id).empty(); }));
  agent_cli::vizari_cli_evict(state_, s.id);
  auto exit = wait_exit(s.id);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["reason"], "evicted");
  // Every session thread ends although the grandchild still holds the pipes.
  EXPECT_TRUE(state_.threads().wait_idle(10s));
  for (const auto& line : read_lines(s.record)) {
    auto j = json::parse(line);
    if (j.contains("grandchild")) ::kill(j["grandchild"].get<pid_t>(), SIGKILL);
  }
}

TEST_F(Sessions, PermissionRequestsAreRecordedBeforeTheFrontEndSeesThem) {
  auto s = start_session(
      state_, app_,
      script({R"({"ask":{"requestId":"r-7","tool":"Bash","input":{"command":"ls -l"}}})", R"({"emit":"danach"})"}));
  ASSERT_TRUE(eventually([&] { return !message_lines(s.id).empty(); }));
  auto pending = s.pending->with_lock([](agent_cli::PendingPermissions& p) { return p.take("r-7"); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->tool_name, "Bash");
  EXPECT_EQ(pending->command, "ls -l");
  const std::string answer = R"({"type":"control_response","response":{"request_id":"r-7"}})";
  auto sender = state_.sessions.with_lock([&](auto& map) { return map.at(s.id).stdin; });
  ASSERT_TRUE(agent_cli::queue_line(sender, answer));
  sender = {};
  ASSERT_TRUE(wait_exit(s.id));
  auto lines = message_lines(s.id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], answer);
  EXPECT_EQ(lines[2], "danach");
}

TEST_F(Sessions, TheWriterClosesStandardInputWhenTheQueueCloses) {
  StartOptions options;
  options.dir = dir_.path();  // no script: the fake echoes until its input ends
  auto s = start_session(state_, app_, options);
  auto sender = state_.sessions.with_lock([&](auto& map) { return map.at(s.id).stdin; });
  ASSERT_TRUE(agent_cli::queue_line(sender, "eins"));
  ASSERT_TRUE(agent_cli::queue_line(sender, "zwei\tdrei"));
  ASSERT_TRUE(eventually([&] { return message_lines(s.id).size() == 2; }));
  // The last sending ends: the copy here and the registry's.
  sender = {};
  state_.sessions.with_lock([&](auto& map) { map.at(s.id).stdin = {}; });
  auto exit = wait_exit(s.id);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["exitCode"], 0);
  auto record = read_lines(s.record);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[1], R"({"stdin":"65696e73"})");
  EXPECT_EQ(record[2], R"({"stdin":"7a7765690964726569"})");
  EXPECT_EQ(record[3], R"({"eof":true})");
}

TEST_F(Sessions, StopAllEndsEveryGroupAndTheCredentialFolder) {
  // A credential file of this run, so the folder has been located.
  framework::AppPaths paths;
  paths.cache_dir = dir_.path() / "cache";
  framework::App with_cache{paths, &backend_};
  with_cache.states().manage(std::make_shared<model_access::SecretFileDir>(), "SecretFileDir");
  ASSERT_TRUE(model_access::write_secret_file(with_cache, "settings.json", "{}"));
  const auto credentials = model_access::located_secret_file_dir(with_cache);
  ASSERT_TRUE(credentials);
  ASSERT_TRUE(std::filesystem::exists(*credentials));
  std::vector<agent_cli_test::Started> started;
  for (int i = 0; i < 100; ++i) {
    StartOptions options;
    options.dir = dir_.path();
    started.push_back(start_session(state_, app_, options));
  }
  agent_cli::stop_all_processes(state_, with_cache);
  // Its own wait is bounded; on a loaded machine the last monitors may need longer.
  EXPECT_TRUE(state_.threads().wait_idle(30s));
  for (const auto& s : started) {
    EXPECT_FALSE(test_support::group_has_live_member(std::to_string(s.pgid))) << s.id;
    EXPECT_EQ(events("vizari-cli-exit", s.id).size(), 1u) << s.id;
  }
  EXPECT_FALSE(std::filesystem::exists(*credentials));
}

// ---- the stdin queue without a program ----

class StdinQueueTest : public Sessions {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_.reset(fds[0]);
    // A full pipe keeps the writer from taking more than one line.
    const std::string chunk(4096, 'f');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {}
    sender_ = agent_cli::spawn_writer(state_, base::UniqueFd(fds[1]));
  }
  base::UniqueFd read_end_;
  agent_cli::StdinSender sender_;
};

TEST_F(StdinQueueTest, RefusesThe257thWaitingLineAndAClosedQueue) {
  int queued = 0;
  base::Status last;
  while ((last = agent_cli::queue_line(sender_, "zeile")) && queued < 1000) ++queued;
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "Die Vizari-CLI nimmt gerade keine Eingaben an.");
  // 256 wait; the writer may hold one more at the full pipe.
  EXPECT_GE(queued, 256);
  EXPECT_LE(queued, 257);
  EXPECT_EQ(agent_cli::queue_line(agent_cli::StdinSender{}, "x").error(), "Vizari-CLI-Sitzung nicht gefunden.");
  // Nobody reads any more: the write fails and the queue closes.
  read_end_.reset();
  ASSERT_TRUE(eventually([&] {
    auto st = agent_cli::queue_line(sender_, "x");
    return !st && st.error() == "Vizari-CLI-Sitzung nicht gefunden.";
  }));
}

TEST_F(StdinQueueTest, DroppingTheLastSenderClosesThePipe) {
  ASSERT_TRUE(agent_cli::queue_line(sender_, "zeile"));
  auto copy = sender_;
  sender_ = {};
  // A copy still keeps it open.
  EXPECT_TRUE(agent_cli::queue_line(copy, "noch"));
  copy = {};
  // Drain the pipe: it ends once the writer gave up and closed its end.
  ASSERT_TRUE(eventually([&] {
    char buffer[65536];
    return ::read(read_end_.get(), buffer, sizeof buffer) == 0;
  }));
}

}  // namespace
