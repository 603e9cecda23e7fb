/*
 * Stages a newer build in the data folder and installs it at start-up, on request or at quit.
 * stage() downloads the package and writes a record of version, signature, size and attempts; the
 * install paths read that record again and verify the package before the installer gets its
 * descriptor. AutoUpdateState holds what the threads share: the staged update, the downloading and
 * installing flags, and startup_phase, which is 0 for no check, 1 while checking and 2 once the
 * check has answered in time. Moves out of 1 are atomic, so the start-up task and its budget never
 * both call reveal.
 */
#include "update_and_reporting/auto_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "app_config/context.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/random.h"
#include "base/test_switch_file.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "framework/app_data_files.h"
#include "framework/plugins/minisign.h"
#include "framework/run_blocking.h"
#include "framework/runtime.h"
#include "framework/timers.h"
#include "update_and_reporting/install_context.h"
#include "update_and_reporting/internal/package_installer.h"
#include "update_and_reporting/telemetry_exit.h"

namespace update_and_reporting {
namespace {

using Json = nlohmann::ordered_json;
using framework::updater::Update;
using namespace std::chrono_literals;

// Tries allowed per build: a record with 0, 1 or 2 attempts may still be installed, one with 3 is
// refused.
constexpr std::uint32_t kAttemptCap = 3;
constexpr std::string_view kPackageFile = "update.bin";

// What the test switch points the updater at: a loopback HTTPS server with its own key and CA.
struct TestUpdater {
  std::string endpoint;
  std::string pubkey;
  std::string ca_file;
  // A ".test" endpoint: its port on 127.0.0.1 takes every connection, so a proxy can be put
  // between (loopback addresses themselves are never proxied).
  std::optional<std::uint16_t> loopback_port;
};

// Reserved names that no public resolver answers.
bool is_test_name(std::string_view host) {
  // More than five characters means a label must stand before the suffix: "a.test" passes, ".test"
  // alone does not. Brackets and colons are refused, so no IPv6 literal or port slips in as a
  // name.
  return host.size() > 5 && host.ends_with(".test") && host.find_first_of("[]:") == std::string_view::npos;
}

base::Result<TestUpdater> read_test_updater(const char* file) {
  auto body = base::read_test_switch_file(file);
  if (!body) return std::unexpected(body.error());
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(std::string(file) + " is not a JSON object");
  TestUpdater t;
  // All three keys must be present as strings; the first that is not ends the read with its name
  // in the error.
  for (auto [key, out] : {std::pair{"endpoint", &t.endpoint}, {"pubkey", &t.pubkey}, {"caFile", &t.ca_file}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return base::fail(std::string("\"") + key + "\" is not a string");
    *out = it->get<std::string>();
  }
  auto url = base::Url::parse(t.endpoint);
  const bool literal = url && url->host && (*url->host == "127.0.0.1" || *url->host == "[::1]");
  const bool named = url && url->host && is_test_name(*url->host);
  if (!url || url->scheme != "https" || (!literal && !named))
    return base::fail("the endpoint is not HTTPS on 127.0.0.1, [::1] or a .test name: " + t.endpoint);
  // Set for a .test name only; without a port in the URL it is 443. A literal address leaves it
  // empty, and make_updater() then passes no loopback redirection.
  if (named) t.loopback_port = url->port.value_or(443);
  return t;
}

// Read once: the switch holds for the whole run.
const std::optional<TestUpdater>& test_updater() {
  // A static local is initialised once even when several threads arrive together. A failed read is
  // kept too: after the message the whole run uses the built-in configuration.
  static const std::optional<TestUpdater> value = []() -> std::optional<TestUpdater> {
    const char* file = std::getenv("AMBREL_TEST_UPDATER");
    if (!file || !*file) return std::nullopt;
    auto t = read_test_updater(file);
    if (!t) {
      std::fprintf(stderr, "[auto-update] test updater ignored: %s\n", t.error().c_str());
      return std::nullopt;
    }
    return *t;
  }();
  return value;
}

}  // namespace

// With the test switch on, the configured entry is ignored entirely, so endpoint, key and CA all
// come from the same place. configured_settings() makes the same choice and has to stay in step
// with this.
void configure_updater_plugin(const nlohmann::json* entry, std::string current_version) {
  if (const auto& t = test_updater())
    return framework::updater::configure(framework::updater::Settings{{t->endpoint}, t->pubkey},
                                         std::move(current_version), t->ca_file);
  framework::updater::configure(entry, std::move(current_version));
}

namespace {

base::Result<framework::updater::Settings> configured_settings() {
  if (const auto& t = test_updater()) return framework::updater::Settings{{t->endpoint}, t->pubkey};
  // Built on the first call without the test switch and kept for the run; entry points into it, so
  // it must outlive the parsing below.
  static const auto config = app_config::build_config();
  const auto* entry = config.plugins.find("updater");
  if (!entry) return base::fail("the updater is not configured");
  return framework::updater::settings_from_json(*entry);
}

AutoUpdateState* state_of(framework::App& app) { return app.state<AutoUpdateState>(); }

// The exit code with which the framework restarts the program.
constexpr int kRestartExitCode = 2147483647;
// Set by startup_task() before it requests the exit, so that restart_after_install() already
// answers true while the program shuts down.
std::atomic<bool> g_restart_after_install{false};

// The 30 s budget of the start-up check; destroying it cancels the timer (a running budget
// has finished on return).
class Budget {
 public:
  Budget(framework::App& app, std::function<void(framework::App&)> reveal)
      : timer_(framework::timers().after(30s, "auto-update-budget",
                                         [&app, reveal = std::move(reveal)] { over_budget(app, reveal); })) {}

 private:
  static void over_budget(framework::App& app, const std::function<void(framework::App&)>& reveal) {
    auto* state = state_of(app);
    std::uint8_t checking = 1;
    // Only a check still in phase 1 can be overrun. Once the task has moved to 2 or back to 0, the
    // exchange fails and the timer does nothing; if the timer wins, the task finds 0 and skips
    // both the install and its own reveal.
    if (!state || !state->startup_phase.compare_exchange_strong(checking, 0)) return;
    std::fprintf(stderr, "[auto-update] startup check over budget, showing the app without it\n");
    if (reveal) reveal(app);
  }

  framework::Timer timer_;
};

// Blocks the (pool) caller while the start-up check runs, for at most 60 s, looking every
// 250 ms.
void wait_for_startup_check(AutoUpdateState& state) {
  // Steady time, so setting the system clock neither shortens nor stretches the 60 s.
  const auto started = base::clock().steady_now();
  std::promise<void> over;
  auto done = over.get_future();
  auto look = framework::timers().every(
      0s, 250ms, "auto-update-stage-wait", [&state, started, over = std::move(over), told = false]() mutable {
        // The timer may fire again before the waiter has destroyed it, and a second set_value() on
        // the same promise would throw.
        if (told) return;
        // Phase 2 keeps the caller waiting as well, so a download does not begin while the
        // start-up install runs. With phase 0 the first look, due at once, ends the wait.
        if (state.startup_phase.load() != 0 && base::clock().steady_now() - started < 60s) return;
        told = true;
        over.set_value();
      });
  // Also ends when the runtime's shutdown drops the callback, and with it the promise.
  done.wait();
}

// The parameters are values because a coroutine outlives the call that starts it: its frame keeps
// its own reveal and meta, while startup() returns and its locals go.
framework::Task startup_task(framework::App* app, std::function<void(framework::App&)> reveal, StagedMeta meta) {
  auto* state = state_of(*app);
  std::optional<std::string> message;
  auto check = []() -> base::Result<std::optional<Update>> {
    ASSIGN_OR_RETURN(auto updater, make_updater(8s, std::nullopt));
    return updater.check();
  };
  auto checked = co_await framework::run_blocking<std::optional<Update>>(std::move(check));
  std::uint8_t checking = 1;
  if (!checked) {
    // The phase is still 1 here, so the budget can fire until the exchange at the end; whichever
    // of the two takes the phase to 0 first does the reveal.
    message = checked.error();
  } else if (!state->startup_phase.compare_exchange_strong(checking, 2)) {
    // The exchange to 2 comes before the answer is looked at, so from here on the budget can no
    // longer show the app in the middle of an install. The branches below rely on this order.
    message = "startup check took too long";
  } else if (!*checked) {
    discard_stage(*app);
    message = "no update offered any more";
  } else if ((*checked)->version != meta.version || (*checked)->signature != meta.signature) {
    // The signature is compared as well as the version: the same version with another signature is
    // a different package, and the staged bytes do not belong to it.
    discard_stage(*app);
    message = "a different build is offered now";
  } else if (state->installing.exchange(true)) {
    message = "an update is already being installed";
  } else {
    auto install = [app, update = **checked]() -> base::Result<bool> {
      TRY(attempt_install(*app, update, true));
      return true;
    };
    auto installed = co_await framework::run_blocking<bool>(std::move(install));
    if (installed) {
      g_restart_after_install.store(true);
      // The phase stays at 2 and installing stays true on this path: reveal is not called, and
      // install_on_quit() finds the flag taken and installs nothing more during the exit.
      app->request_exit(kRestartExitCode);
      co_return;
    }
    // Given back before the app is shown, so that a later apply_staged() or install at quit can
    // claim it.
    state->installing.store(false);
    message = installed.error();
  }
  if (message) std::fprintf(stderr, "[auto-update] startup install skipped: %s\n", message->c_str());
  // A previous value of 0 means the budget has already shown the app; 1 or 2 means that it is
  // still to be done here.
  if (state->startup_phase.exchange(0) != 0 && reveal) reveal(*app);
}

// The folder that holds the program's bundle; nothing for a per-machine installation or when no
// bundle is found.
std::optional<std::filesystem::path> own_tree() {
  auto exe = update_and_reporting::running_executable();
  auto bundle = exe ? update_and_reporting::find_bundle(*exe) : std::nullopt;
  if (!bundle || update_and_reporting::per_machine(*bundle)) return std::nullopt;
  return bundle->parent_path();
}

}  // namespace

void set_staged(AutoUpdateState& state, std::optional<Update> update) {
  state.staged.with_lock([&](std::optional<Update>& s) { s = std::move(update); });
}

std::optional<Update> take_staged(AutoUpdateState& state) {
  // Read and cleared under one lock, so of two takers at most one gets the update.
  return state.staged.with_lock([](std::optional<Update>& s) { return std::exchange(s, std::nullopt); });
}

void discard_stage(framework::App& app) {
  if (auto dir = data_dir(app)) remove_stage(*dir);
  // Forgets the update in memory too; otherwise an install at quit would still take it and look
  // for files that are gone.
  if (auto* state = state_of(app)) set_staged(*state, std::nullopt);
}

base::Result<framework::updater::Updater> make_updater(std::chrono::milliseconds timeout,
                                                       std::optional<std::string> proxy) {
  ASSIGN_OR_RETURN(auto settings, configured_settings());
  framework::updater::Options options;
  options.current_version = running_version();
  options.timeout = timeout;
  // A proxy that is not a URL is ignored.
  if (proxy && base::Url::parse(*proxy)) options.proxy = std::move(proxy);
  if (const auto& t = test_updater()) {
    options.ca_file = t->ca_file;
    options.connect_to_loopback = t->loopback_port;
  }
  return framework::updater::Updater::make(std::move(settings), std::move(options));
}

std::optional<std::string> configured_pubkey() {
  auto settings = configured_settings();
  if (!settings || settings->pubkey.empty()) return std::nullopt;
  return settings->pubkey;
}

// Every key is written, in this order, with null for a missing value: a "none" result gives
// {"status":"none","version":null,"attempts":0,"downloaded":false,"reason":null}.
std::string to_json(const StageResult& r) {
  Json j;
  j["status"] = r.status;
  j["version"] = r.version ? Json(*r.version) : Json(nullptr);
  j["attempts"] = r.attempts;
  j["downloaded"] = r.downloaded;
  j["reason"] = r.reason ? Json(*r.reason) : Json(nullptr);
  return j.dump();
}

namespace {

// The package streamed into a unique temporary in the staged folder and verified on the way;
// only verified, flushed bytes are renamed to update.bin. Its size.
base::Result<std::uint64_t> download_staged(const framework::updater::Updater& updater, const Update& update,
                                            int stage_fd) {
  auto failed = [](const base::AtomicFileError& e) {
    return base::fail("could not stage the update: " + e.error.text());
  };
  base::AtomicFileOptions options;
  options.durability = base::Durability::Sync;
  options.temp_prefix = ".update.bin-";
  auto temp = base::AtomicFileStream::open(stage_fd, options);
  if (!temp) return failed(temp.error());
  // A failed download or verification returns before commit(), so the name update.bin never stands
  // for those bytes.
  ASSIGN_OR_RETURN(auto size, updater.download_to(update, temp->fd()));
  if (auto committed = temp->commit(kPackageFile); !committed) return failed(committed.error());
  return size;
}

}  // namespace

// The status is "unsupported", "none", "capped" or "staged"; a failure on the way is an error
// instead. downloaded is true only when this call fetched the package. The call blocks through the
// start-up wait, the check and the download, so it belongs on a pool thread.
base::Result<StageResult> stage(framework::App& app, std::uint64_t check_timeout_ms, std::optional<std::string> proxy) {
  auto* state = state_of(app);
  if (!state) return base::fail("the update state is not ready");
  wait_for_startup_check(*state);
  if (auto reason = update_and_reporting::refusal_reason(app)) return StageResult{"unsupported", {}, 0, false, reason};
  if (state->downloading.exchange(true)) return base::fail("a background download is already running");
  // Declared after the flag has been won, so a caller turned away above does not clear the flag of
  // the running download, while every return below, errors included, does.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{state->downloading};

  ASSIGN_OR_RETURN(auto updater, make_updater(std::chrono::milliseconds(check_timeout_ms), std::move(proxy)));
  ASSIGN_OR_RETURN(auto offered, updater.check());
  // Whatever is staged is dropped as well, since a build that is no longer offered must not be
  // installed at quit.
  if (!offered || !is_newer(offered->version, running_version())) {
    discard_stage(app);
    return StageResult{"none", {}, 0, false, {}};
  }
  offered->download_timeout = std::chrono::seconds(1800);
  auto dir = data_dir(app);
  if (!dir) return base::fail("no app data directory");

  std::uint32_t attempts = 0;
  if (auto stage_fd = open_stage(*dir, CreateStage::No)) {
    if (auto meta = read_meta(stage_fd->get());
        meta && meta->version == offered->version && meta->signature == offered->signature) {
      // The count belongs to one build and survives a new download of it: with 2 attempts and
      // incomplete bytes, the package is fetched again and the new record still says 2, leaving
      // one try. Another version or signature starts at 0.
      attempts = meta->attempts;
      if (attempts >= kAttemptCap) {
        // The files stay on disk, because the record holds the count that stops this build from
        // being fetched and tried again.
        set_staged(*state, std::nullopt);
        return StageResult{"capped", offered->version, attempts, false, {}};
      }
      if (bytes_complete(stage_fd->get(), *meta)) {
        set_staged(*state, *offered);
        return StageResult{"staged", offered->version, attempts, false, {}};
      }
    }
  }
  // The old record goes together with the old bytes, so it cannot be found beside a new package
  // while the download runs.
  remove_stage(*dir);
  ASSIGN_OR_RETURN(auto stage_fd, open_stage(*dir, CreateStage::Yes));
  ASSIGN_OR_RETURN(auto size, download_staged(updater, *offered, stage_fd.get()));
  // The record goes last: a run cut short leaves no record matching the bytes, and the next
  // run downloads again.
  TRY(write_meta(stage_fd.get(), StagedMeta{offered->version, offered->signature, size, attempts}));
  // Announced last: before this, an install at quit could take an update whose record is not yet
  // written.
  set_staged(*state, *offered);
  return StageResult{"staged", offered->version, attempts, true, {}};
}

// Gives back the descriptor that was verified, not a path, so a file later renamed over the
// package name is not what gets installed. The file offset on return differs: at the end after
// hashing, at the start after mapping, so users of the descriptor must not count on it.
base::Result<base::UniqueFd> open_verified_package(int stage_fd, const StagedMeta& meta) {
  // O_NOFOLLOW makes a link under this name fail to open. The copy into a string supplies the
  // terminating null that a string_view does not promise.
  base::UniqueFd fd(::openat(stage_fd, std::string(kPackageFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::IoError::last().text());
  // A cheap test before any hashing: a short, long or non-regular file is refused by its metadata.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != meta.size)
    return base::fail("staged update is incomplete");
  auto pubkey = configured_pubkey();
  if (!pubkey) return base::fail("no updater public key configured");
  namespace ms = framework::minisign;
  constexpr std::string_view kUnverified = "staged update failed signature verification";
  auto key_text = ms::decode_base64_file(*pubkey);
  auto sig_text = ms::decode_base64_file(meta.signature);
  if (!key_text || !sig_text) return base::fail(std::string(kUnverified));
  auto key = ms::parse_public_key(*key_text);
  auto sig = ms::parse_signature(*sig_text);
  if (!key || !sig) return base::fail(std::string(kUnverified));
  if (!sig->prehashed) {
    // The legacy form signs the bytes themselves; they are mapped, not copied.
    if (meta.size == 0) {
      // Empty content has its own path because mmap() fails for a length of 0.
      if (!ms::verify(*key, *sig, {})) return base::fail(std::string(kUnverified));
      return fd;
    }
    void* map = ::mmap(nullptr, meta.size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return base::fail(base::IoError::last().text());
    // The result is kept in a variable so that the mapping is released on both outcomes.
    const bool verified = static_cast<bool>(ms::verify(*key, *sig, {static_cast<const std::uint8_t*>(map), meta.size}));
    ::munmap(map, meta.size);
    if (!verified) return base::fail(std::string(kUnverified));
    return fd;
  }
  ms::Prehash hash;
  // Hashing in pieces of 1 MiB keeps memory use the same for any package size.
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(base::IoError::last().text());
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
    // Stops early if the file has grown since fstat(); the test after the loop catches one that
    // has shrunk. The digest therefore covers exactly the recorded number of bytes.
    if (got > meta.size) return base::fail("staged update is incomplete");
    hash.update({buf.data(), static_cast<std::size_t>(r)});
  }
  if (got != meta.size) return base::fail("staged update is incomplete");
  const auto digest = hash.finish();
  if (!ms::verify_prehashed(*key, *sig, digest)) return base::fail(std::string(kUnverified));
  return fd;
}

// Used at start-up and at quit. The caller must already hold the installing flag, which is neither
// taken nor released here. Returning success means the installer succeeded; ending or restarting
// the program is left to the caller.
base::Status attempt_install(framework::App& app, const Update& update, bool at_startup) {
  if (auto reason = update_and_reporting::refusal_reason(app)) return base::fail(*reason);
  auto dir = data_dir(app);
  if (!dir) return base::fail("no app data directory");
  auto stage_fd = open_stage(*dir, CreateStage::No);
  if (!stage_fd) return base::fail("staged update is missing");
  auto meta = read_meta(stage_fd->get());
  // The record is read anew because the staged folder may have changed since the update was taken;
  // both version and signature must still agree.
  if (!meta || meta->version != update.version || meta->signature != update.signature)
    return base::fail("staged update is missing");
  if (!is_newer(meta->version, running_version())) {
    discard_stage(app);
    return base::fail("staged update is not newer");
  }
  if (meta->attempts >= kAttemptCap) return base::fail("attempt cap reached");
  ASSIGN_OR_RETURN(auto package, open_verified_package(stage_fd->get(), *meta));
  // Counted and saved before the installer runs, so a try that crashes the program still counts. A
  // record at 2 becomes 3, this third try goes ahead, and the next one meets the cap. If the
  // record cannot be written, nothing is installed.
  meta->attempts += 1;
  TRY(write_meta(stage_fd->get(), *meta));
  // First written without an error, then again with one if the install fails. After a success the
  // first form remains for take_report() in a later run.
  InstallAttempt report{at_startup ? "startup" : "quit", running_version(), meta->version, meta->attempts,
                        std::nullopt};
  write_report(app, report);
  if (at_startup) update_and_reporting::telemetry_exit::begin_update_handover(app);
  auto installed = update_and_reporting::package_installer::install(update.version, package.get());
  if (installed) return {};
  if (at_startup) update_and_reporting::telemetry_exit::cancel_update_handover(app);
  auto text = installed.error();
  // At most 200 characters, never a cut character.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so only the first byte
    // of a character can become the cut. With 199 letters "a", then "é" and "b", the "b" at byte
    // 201 is character 201: the text keeps 201 bytes and 200 characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == 200) {
      cut = i;
      break;
    }
  }
  text.resize(cut);
  report.error = text;
  write_report(app, report);
  std::error_code ec;
  // A marker left behind could make the next start exit at once, see startup().
  std::filesystem::remove(*dir / framework::app_data::kQuitInstall, ec);
  return base::fail(text);
}

// False means there was nothing to do: a download is running or no update is staged. Unlike
// attempt_install(), it neither counts an attempt nor writes a report.
base::Result<bool> apply_staged(framework::App& app) {
  auto* state = state_of(app);
  if (!state) return base::fail("the update state is not ready");
  if (state->installing.exchange(true)) return base::fail("an update is already being installed");
  // Must be declared before the guard, whose destructor reads it. After a success the installing
  // flag stays set, so no other path installs again in this run.
  bool installed = false;
  struct Release {
    AutoUpdateState& s;
    bool& keep;
    ~Release() {
      if (!keep) s.installing.store(false);
    }
  } release{*state, installed};
  // Tested before take_staged(), so a running download leaves the staged update where it is. Once
  // taken, the update is gone from memory even if a later step fails, until stage() sets it again.
  if (state->downloading.load()) return false;
  auto update = take_staged(*state);
  if (!update) return false;
  auto dir = data_dir(app);
  if (!dir) return base::fail("no app data directory");
  auto stage_fd = open_stage(*dir, CreateStage::No);
  if (!stage_fd) return base::fail("staged update is missing");
  auto meta = read_meta(stage_fd->get());
  if (!meta || meta->version != update->version) return base::fail("staged update is missing");
  ASSIGN_OR_RETURN(auto package, open_verified_package(stage_fd->get(), *meta));
  TRY(update_and_reporting::package_installer::install(update->version, package.get()));
  installed = true;
  return true;
}

std::string take_report(framework::App& app) {
  auto dir = data_dir(app);
  if (!dir) return "null";
  auto report = read_report(*dir);
  std::error_code ec;
  // Removed even when it could not be read, so a report is handed out once and a damaged one does
  // not come back on each call.
  std::filesystem::remove(*dir / framework::app_data::kUpdateReport, ec);
  if (!report) return "null";
  auto j = Json::parse(report_json(*report));
  j["runningVersion"] = running_version();
  return j.dump();
}

// The early returns start no task and do not call reveal; only once startup_phase is 1 does
// showing the app fall to the task or the budget.
void startup(framework::App& app, std::function<void(framework::App&)> reveal) {
  framework::updater::set_installer([](const Update& update, std::span<const std::uint8_t> bytes) {
    return update_and_reporting::package_installer::install(update.version, bytes);
  });
  // Tidying is tried only where this process may write, which leaves out trees owned by someone
  // else without write permission.
  if (auto tree = own_tree(); tree && ::access(tree->c_str(), W_OK) == 0)
    update_and_reporting::package_installer::tidy(*tree);
  auto* state = state_of(app);
  auto dir = data_dir(app);
  if (!state || !dir) return;
  const auto marker = *dir / framework::app_data::kQuitInstall;
  {
    base::UniqueFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<QuitMarker> quit;
    if (dir_fd) {
      if (auto text = read_file_at(dir_fd.get(), framework::app_data::kQuitInstall)) quit = parse_quit_marker(*text);
    }
    std::error_code ec;
    // Removed before it is judged, valid or not, so that it does not end the start after this one
    // too.
    std::filesystem::remove(marker, ec);
    if (quit) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock().system_now().time_since_epoch());
      const auto written = static_cast<std::int64_t>(quit->written_at);
      // A marker written at second 1000 counts from 1000 to 1120; at 1121 it is too old, and at
      // 999 the clock has gone back. The last test refuses a version without a core, since two
      // missing cores would compare equal.
      if (now.count() >= written && now.count() - written <= 120 &&
          version_core(quit->version) == version_core(running_version()) && version_core(quit->version))
        std::_Exit(0);
    }
  }
  auto stage_fd = open_stage(*dir, CreateStage::No);
  if (!stage_fd) return;
  auto meta = read_meta(stage_fd->get());
  if (!meta) return;
  if (!is_newer(meta->version, running_version()) || update_and_reporting::refusal_reason(app)) {
    discard_stage(app);
    return;
  }
  // A capped build stays staged on disk, so that stage() can still find its count.
  if (meta->attempts >= kAttemptCap) return;
  // Must come before the spawn: a task that found 0 would take its check for one over budget and
  // skip the install.
  state->startup_phase.store(1);
  // reveal is copied here because the budget below needs it as well. A task that finishes before
  // the budget exists is harmless: the timer then finds no phase 1.
  framework::runtime().spawn(startup_task(&app, reveal, *meta), "auto-update-startup");
  auto budget = std::make_shared<Budget>(app, reveal);
  // The application owns the budget: it is cancelled when the application goes.
  app.on_run_event([budget](framework::RunEvent&) {});
}

std::filesystem::path restart_program() {
  if (auto installed = update_and_reporting::package_installer::installed_program()) return *installed;
  // On Linux this link leads to the running executable, the choice when no package was installed
  // in this run.
  return "/proc/self/exe";
}

bool restart_after_install() { return g_restart_after_install.load(); }

void install_on_quit(framework::App& app) {
  auto* state = state_of(app);
  // Tested before the update is taken, so a disarmed or restarting quit leaves it staged.
  if (!state || state->disarmed.load() || state->restart_requested.load()) return;
  auto update = take_staged(*state);
  if (!update) return;
  if (state->installing.exchange(true)) return;
  if (auto st = attempt_install(app, *update, false); !st) {
    std::fprintf(stderr, "[auto-update] install at quit failed: %s\n", st.error().c_str());
    return;
  }
  // _Exit() runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace update_and_reporting
