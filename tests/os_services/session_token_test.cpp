// The session token and the keyring serialisation, against an in-memory keyring and a
// recording window map.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "framework/runtime.h"
#include "ipc/os_services.h"
#include "os_services/keychain.h"
#include "os_services/session_token.h"
#include "platform/secrets/secrets.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/wait_until.h"

namespace {

using os_services::SessionToken;
using test_support::call;
using test_support::FakeBackend;

// An in-memory keyring that records overlapping calls; a read may be held at a gate.
class MemoryKeyring : public platform::secrets::SecretStore {
 public:
  // Busy comes before the gate, so a held read already shows in `active` and a test can wait for
  // it. The gate comes before the mutex, so a held read does not block other users of the map. A
  // failing read returns before `reads` is raised: the counter holds successful reads only,
  // including those that find nothing.
  base::Result<std::optional<std::string>> read(const platform::secrets::Entry& e) override {
    Busy busy(*this);
    if (read_gate) read_gate->wait();
    std::lock_guard lock(mutex);
    if (fail_reads) return base::fail(platform::secrets::access_error("no bus"));
    ++reads;
    auto it = items.find(e.account);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // The call is counted as busy before it sleeps or waits for the mutex; otherwise the mutex would
  // hide the very overlap the tests look for.
  base::Status write(const platform::secrets::Entry& e, std::string_view value) override {
    Busy busy(*this);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow keyring, so calls overlap
    std::lock_guard lock(mutex);
    items[e.account] = std::string(value);
    ++writes;
    return {};
  }
  // Removing an account that is not there succeeds as well.
  base::Status remove(const platform::secrets::Entry& e) override {
    Busy busy(*this);
    std::lock_guard lock(mutex);
    items.erase(e.account);
    return {};
  }

  std::mutex mutex;
  std::map<std::string, std::string> items;
  int reads = 0, writes = 0;
  bool fail_reads = false;
  // Points to a future owned by the test; null means reads do not wait. The test must reset it
  // before that future goes out of scope.
  std::shared_future<void>* read_gate = nullptr;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};

 private:
  // fetch_add returns the count before this call, so anything but 0 means another call is still
  // inside. `overlapped` is never reset and therefore covers the keyring's whole life.
  struct Busy {
    explicit Busy(MemoryKeyring& keyring) : k(keyring) {
      if (k.active.fetch_add(1) != 0) k.overlapped = true;
    }
    ~Busy() { k.active.fetch_sub(1); }
    MemoryKeyring& k;
  };
};

// Runs an awaitable on the framework runtime and blocks the calling thread until its value is
// there.
template <class T>
T await(framework::Awaitable<T> awaitable) {
  // Shared with the coroutine, so the promise outlives set_value() even when get() has already
  // returned on this side.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  // The lambda captures nothing: parameters are moved into the coroutine frame, whereas captures
  // would stay in the lambda object and die with it.
  auto task = [](framework::Awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> framework::Task {
    p->set_value(co_await std::move(a));
  };
  framework::runtime().spawn(task(std::move(awaitable), done));
  return result.get();
}

class SessionTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring is installed outside the fixture, so TearDown has to take it out again before
    // the next test.
    platform::secrets::install(keyring);
    // The app gets the same object that `state` refers to, so a test can change the token behind
    // the commands' back.
    app.states().manage(state_ptr, "SessionToken");
  }
  void TearDown() override { platform::secrets::install(nullptr); }

  // Writes the token, or removes it for nullopt, as one keychain operation. The closure owns a
  // copy of the string because the operation may run on another thread; the view is made only
  // inside it and points at that copy.
  base::Status persist(std::uint64_t generation, std::optional<std::string> token) {
    std::function<base::Status(framework::App&)> op = [generation, token](framework::App& a) {
      return os_services::persist_in_order(a, generation,
                                           token ? std::optional<std::string_view>(*token) : std::nullopt);
    };
    return await(os_services::run_keychain_op<void>(app, std::move(op)));
  }

  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  // "panel-" is the bare prefix and "pane-1" a near miss: the first must be treated as a panel,
  // the second must not.
  FakeBackend backend{{"main", "panel-", "panel-7", "pane-1", "quick-input"}};
  // Members are built in this order and destroyed in reverse, so the backend outlives the app that
  // points to it, and state_ptr is set before `state` binds to it.
  framework::App app{framework::AppPaths{}, &backend};
  std::shared_ptr<SessionToken> state_ptr = std::make_shared<SessionToken>();
  SessionToken& state = *state_ptr;
};

TEST(SessionTokenRules, ValidationByLengthThenCharacters) {
  struct Case {
    std::string token;
    // The limits are exact: 8192 bytes pass and 8193 do not. "!" and "~" are the first and last
    // printable ASCII characters after the space; the space, control characters, 0x7f and bytes
    // above it are refused.
    std::string_view error;  // empty: accepted
  } cases[] = {
      {std::string(8192, 'a'), ""},
      {std::string(8193, 'a'), os_services::kInvalidLength},
      {"", os_services::kInvalidLength},
      {"a b", os_services::kInvalidCharacters},
      {"a\tb", os_services::kInvalidCharacters},
      {"\x7f", os_services::kInvalidCharacters},
      {"caf\xc3\xa9", os_services::kInvalidCharacters},
      {"!~", ""},
  };
  for (const auto& c : cases) {
    auto st = os_services::validate_token(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.token.size();
    } else {
      ASSERT_FALSE(st) << c.token;
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// The bare prefix "panel-" is enough, but "panel" without the dash is not; case and a trailing
// space count.
TEST(SessionTokenRules, WindowTestIsByteExact) {
  for (auto label : {"main", "panel-", "panel-7", "panel-xyz"})
    EXPECT_TRUE(os_services::is_session_window(label)) << label;
  for (auto label : {"Main", "mainx", "quick-input", "panel", "Panel-1", "", "main "})
    EXPECT_FALSE(os_services::is_session_window(label)) << label;
}

// The generation rises with each store, changed or not: nullopt gives 1, nullopt again 2, "A" 3
// and "A" again 4. Only the first and third report a change.
TEST_F(SessionTokenTest, StoreCountsNotLoadedAsChangedAndBumpsEveryTime) {
  auto first = state.store(std::nullopt);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.generation, 1u);
  EXPECT_FALSE(state.store(std::nullopt).changed);
  EXPECT_TRUE(state.store("A").changed);
  auto same = state.store("A");
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.generation, 4u);
}

TEST_F(SessionTokenTest, OutdatedPersistLeavesTheNewestValue) {
  auto a = state.store("A");
  auto b = state.store("B");
  // B's blocking task runs first; A's, delayed, comes last and must not win.
  ASSERT_TRUE(persist(b.generation, "B"));
  // Generation 1 is older than the stored 2, so this succeeds without writing and `writes` stays
  // at 1.
  ASSERT_TRUE(persist(a.generation, "A"));
  EXPECT_EQ(keyring->items.at("bearer-token"), "B");
  EXPECT_EQ(keyring->writes, 1);
  auto gone = state.store(std::nullopt);
  ASSERT_TRUE(persist(gone.generation, std::nullopt));
  EXPECT_FALSE(keyring->items.contains("bearer-token"));
}

// The read is held inside the keyring while a newer token is stored; once released, it must answer
// with the stored token and not with the "old" it found.
TEST_F(SessionTokenTest, ReadBegunBeforeASetReturnsTheNewToken) {
  keyring->items["bearer-token"] = "old";
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  keyring->read_gate = &gate;
  // On a thread of its own, since await() blocks until the gate opens.
  auto reading = std::async(std::launch::async, [&] { return await(os_services::current_token(app, state)); });
  // Not an assertion that returns: the read must still be let through below.
  EXPECT_TRUE(test_support::wait_until([&] { return keyring->active.load() > 0; }))
      << "the read never reached the keyring";
  state.store("new");  // what keychain_set_token does before its persist
  open.set_value();
  auto token = reading.get();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, std::optional<std::string>("new"));
  // The gate is a local of this test, so the keyring must not keep a pointer to it.
  keyring->read_gate = nullptr;
  EXPECT_EQ(*await(os_services::current_token(app, state)), std::optional<std::string>("new"));
  // The second query came from the cache, with the late "old" not having replaced "new".
  EXPECT_EQ(keyring->reads, 1);
}

TEST_F(SessionTokenTest, FailedReadIsRetriedAndAGoodOneIsCached) {
  keyring->fail_reads = true;
  auto failed = await(os_services::current_token(app, state));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Couldn't access platform secure storage: no bus");
  keyring->fail_reads = false;
  keyring->items["bearer-token"] = "bad token";  // not validated again on the way out
  EXPECT_EQ(*await(os_services::current_token(app, state)), std::optional<std::string>("bad token"));
  EXPECT_EQ(*await(os_services::current_token(app, state)), std::optional<std::string>("bad token"));
  // The failed read is not counted, so 1 means the good read went to the keyring and the query
  // after it did not.
  EXPECT_EQ(keyring->reads, 1);
}

// Labels go in list order, and the log holds nothing but the destroy calls: no hide and no event
// comes before them.
TEST_F(SessionTokenTest, PanelsAreDestroyedWithoutACloseRequest) {
  os_services::close_panel_windows(app);
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"destroy panel-", "destroy panel-7"}));
  std::vector<std::string> left;
  for (const auto& w : app.windows()) left.push_back(w.label);
  EXPECT_EQ(left, (std::vector<std::string>{"main", "pane-1", "quick-input"}));
}

TEST_F(SessionTokenTest, SetClosesPanelsOnAChangeOnly) {
  keyring->items["bearer-token"] = "T";
  // The first store after start counts as a change even though the keyring holds the same.
  EXPECT_EQ(call(app, ipc::keychain_set_token, "keychain_set_token", R"({"token":"T"})", "panel-7"), "ok null");
  // The calling window, panel-7, is among those destroyed, yet its call was still answered with
  // "ok null".
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"destroy panel-", "destroy panel-7"}));
  backend.clear();
  EXPECT_EQ(call(app, ipc::keychain_set_token, "keychain_set_token", R"({"token":"T"})", "main"), "ok null");
  EXPECT_TRUE(backend.effects().empty());
  // Only closing the panels depends on a change; the keyring write does not.
  EXPECT_EQ(keyring->writes, 2);  // the same token is written again
  EXPECT_EQ(call(app, ipc::keychain_has_token, "keychain_has_token", "{}", "main"), "ok true");
  EXPECT_EQ(call(app, ipc::keychain_delete_token, "keychain_delete_token", "{}", "main"), "ok null");
  EXPECT_EQ(call(app, ipc::keychain_has_token, "keychain_has_token", "{}", "main"), "ok false");
  EXPECT_EQ(keyring->reads, 0);  // answered from the cache
}

// A refusal has to come before any effect, so neither the window log nor the write counter may
// move.
TEST_F(SessionTokenTest, RefusedWindowsChangeNothing) {
  for (auto window : {"Main", "mainx", "quick-input", "panel"}) {
    EXPECT_EQ(call(app, ipc::keychain_set_token, "keychain_set_token", R"({"token":"T"})", window),
              "err \"This window may not access the session.\"")
        << window;
    EXPECT_EQ(call(app, ipc::keychain_get_stream_token, "keychain_get_stream_token", "{}", window),
              "err \"This window may not access the session.\"");
  }
  // A panel may ask whether a token exists, but it may not fetch the stream token.
  EXPECT_EQ(call(app, ipc::keychain_get_stream_token, "keychain_get_stream_token", "{}", "panel-7"),
            "err \"This window may not access the session.\"");
  EXPECT_EQ(call(app, ipc::keychain_has_token, "keychain_has_token", "{}", "panel-7"), "ok false");
  EXPECT_TRUE(backend.effects().empty());
  EXPECT_EQ(keyring->writes, 0);
}

// Sixteen threads each block on one write of at least 2 ms, so unserialised calls would almost
// surely meet. They share three keys; k0, for instance, is written by i = 0, 3, 6, 9, 12 and 15.
TEST_F(SessionTokenTest, KeyringCallsNeverOverlap) {
  std::vector<std::future<base::Status>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      std::function<base::Status(framework::App&)> op = [i](framework::App& a) {
        return os_services::keychain_set_secret_blocking(a, "k" + std::to_string(i % 3), "v");
      };
      return await(os_services::run_keychain_op<void>(app, std::move(op)));
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // All sixteen arrive: queued operations are neither dropped nor merged, even for the same key.
  EXPECT_EQ(keyring->writes, 16);
  EXPECT_FALSE(keyring->overlapped.load());
  EXPECT_TRUE(keyring->items.contains("mcp-secret:k0"));
}

// An exception inside an operation comes back as an error value, with its text after "task
// panicked: ".
TEST_F(SessionTokenTest, AThrowingOperationAnswersTheTaskFailure) {
  std::function<base::Status(framework::App&)> op = [](framework::App&) -> base::Status {
    throw std::runtime_error("boom");
  };
  auto result = await(os_services::run_keychain_op<void>(app, std::move(op)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "task panicked: boom");
  // The lock was released: the next operation runs.
  EXPECT_TRUE(persist(state.store("X").generation, "X"));
}

}  // namespace
