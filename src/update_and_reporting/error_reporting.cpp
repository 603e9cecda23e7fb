/*
 * Collects what a process wants to report (tags, user, breadcrumbs, events, panics), cleans it and
 * gets it to the backend through files on disk. Captured data passes the before-send or
 * before-breadcrumb hook under the current secrecy status, goes to transport, is written into the
 * spool folder, and is then queued by file name for the Sender's thread, which posts it. g_scope
 * holds the shared report state, and changes to its tags, user or breadcrumbs are mirrored to the
 * crash child. start has to run before anything can be spooled, and start_crash_dump_child after
 * it, because start begins by shutting both sender and child down.
 */
#include "update_and_reporting/error_reporting.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/plugins/http_client.h"
#include "update_and_reporting/crash_reporter.h"
#include "update_and_reporting/internal/report_hooks.h"
#include "update_and_reporting/internal/staged_store.h"

namespace update_and_reporting::error_client {
// Sends the scope to the crash child, which reports with the last one it got.
void mirror_scope();
}  // namespace update_and_reporting::error_client

namespace {

double epoch_seconds() { return std::chrono::duration<double>(base::clock().system_now().time_since_epoch()).count(); }

}  // namespace

namespace update_and_reporting {
namespace {

// The one text that lifts strict reporting. The setter writes it and marker_says_not_subject
// compares against it, so changing it makes markers already on disk count as unknown.
constexpr std::string_view kNotSubject = "not-subject";
std::atomic<std::uint8_t> g_status{0};
// Set once by the first load that has a folder.
base::Guarded<std::optional<std::filesystem::path>> g_marker;

}  // namespace

// Only the first call with a folder has an effect; later ones return before touching the disk. A
// missing, unreadable or different marker leaves the status as it was, which is Unknown at
// start-up and therefore strict.
void load(const std::filesystem::path& app_data_dir, std::string_view environment) {
  if (app_data_dir.empty()) return;
  const auto path = app_data_dir / (std::string(framework::app_data::kSecrecyMarkerPrefix) + std::string(environment));
  const bool stored = g_marker.with_lock([&](std::optional<std::filesystem::path>& cell) {
    if (cell) return false;
    cell = path;
    return true;
  });
  if (!stored) return;
  // The marker is read by its bare name relative to this directory handle, with 4096 passed as the
  // size limit.
  base::UniqueFd dir(::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  auto text = update_and_reporting::read_file_at(dir.get(), path.filename().native(), 4096);
  if (text && marker_says_not_subject(*text)) g_status.store(2);
}

// Surrounding white space is ignored, so "not-subject" followed by a newline counts, while
// "Not-Subject" or "not-subject 1" does not. Bytes that are not valid UTF-8 are refused before any
// trimming.
bool marker_says_not_subject(std::string_view bytes) {
  return base::is_valid_utf8(bytes) && base::trim_unicode_white_space(bytes) == kNotSubject;
}

// The reference points at a copy owned by the calling thread, and the next call on that thread
// overwrites it. Copy the path to keep it longer. It is empty until load has stored one.
const std::filesystem::path& marker_path() {
  static const std::filesystem::path none;
  static thread_local std::filesystem::path copy;
  copy = g_marker.with_lock([](const std::optional<std::filesystem::path>& p) { return p.value_or(none); });
  return copy;
}

void set_sentry_professional_secrecy(std::optional<bool> subject) {
  // The numbers are those of Status: nothing gives 0, true gives 1, false gives 2. The status
  // changes before the mirror call because mirror_scope reads it through strict() and passes it to
  // the crash child.
  g_status.exchange(!subject ? 0 : (*subject ? 1 : 2));
  update_and_reporting::error_client::mirror_scope();
  const auto path = g_marker.with_lock([](const std::optional<std::filesystem::path>& p) { return p; });
  if (!path) return;
  // Only "not subject" is kept on disk. For subject and unknown the marker is removed, so the next
  // run starts as Unknown, and both states are strict anyway. Before load has stored a path, the
  // choice lasts for this process alone.
  if (!subject || *subject) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return;
  }
  if (!base::create_dirs(path->parent_path(), 0777)) return;
  (void)base::write_file_atomically(*path, kNotSubject);
}

// The cast always meets a real enumerator, since load stores 2 and the setter 0, 1 or 2. Keep that
// true when adding a state.
Status status() { return static_cast<Status>(g_status.load()); }
bool strict() { return status() != Status::NotSubject; }

}  // namespace update_and_reporting

namespace update_and_reporting {
namespace {

struct Base {
  std::string scheme, host;
};

// Splits a backend address into scheme and host. The host ends at the first "/", "?" or "#", so a
// port stays with it and any path is dropped. The scheme must be lower-case http or https, and a
// host part with "@" in it is refused, because tunnel_dsn puts its own key and "@" in front.
std::optional<Base> usable_base(std::string_view base) {
  base = base::trim_unicode_white_space(base);
  const auto sep = base.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = base.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = base.substr(sep + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  return Base{std::string(scheme), std::string(host)};
}

}  // namespace

std::string tunnel_dsn(std::string_view dsn, std::optional<std::string_view> backend_base_url) {
  const auto base = backend_base_url ? usable_base(*backend_base_url) : std::nullopt;
  const auto sep = dsn.find("://");
  if (!base || sep == std::string_view::npos) return std::string(dsn);
  const std::string_view after = dsn.substr(sep + 3);
  const auto at = after.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(dsn);
  // The key part is copied whole, with a ":secret" if there is one; endpoint_of cuts that off
  // later. The project is what follows the last "/". A DSN rest of "k@h/p/7" with backend host "b"
  // ends up as "k@b/sentry-tunnel/7", and endpoint_of turns that into
  // "b/sentry-tunnel/api/7/envelope/".
  const std::string_view key = after.substr(0, at);
  const std::string_view tail = after.substr(at + 1);
  const auto slash = tail.rfind('/');
  const std::string_view project = slash == std::string_view::npos ? tail : tail.substr(slash + 1);
  if (project.empty()) return std::string(dsn);
  return base->scheme + "://" + std::string(key) + "@" + base->host + "/sentry-tunnel/" + std::string(project);
}

}  // namespace update_and_reporting

namespace update_and_reporting::error_client {
namespace {

using nlohmann::json;

double now_seconds() { return epoch_seconds(); }

// An event id is 32 hex digits (dashes of the usual form dropped); only such ids name files.
std::optional<std::string> event_id_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string id;
  for (char c : value.get<std::string>()) {
    if (c == '-') continue;
    const char l = base::ascii_lower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
    id += l;
  }
  // The usual 36-character form loses its 4 dashes and passes with 32 digits. Since the result
  // holds nothing but 0-9 and a-f, it cannot carry a path separator into the spool file's name.
  if (id.size() != 32) return std::nullopt;
  return id;
}

// What reports are built from, guarded by g_scope. The breadcrumbs are compact JSON texts that
// have already passed the before-breadcrumb hook. Without a spool_dir or an endpoint, transport
// drops what it is given, but tags, user and breadcrumbs are still collected.
struct Scope {
  Options options;
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<std::string> user;
  std::deque<std::string> breadcrumbs;
  std::filesystem::path spool_dir;
  std::optional<Endpoint> endpoint;
};
base::Guarded<Scope> g_scope;

// Sends spooled envelopes one after the other; destroying it stops and joins its thread.
class Sender {
 public:
  Sender(Endpoint endpoint, std::filesystem::path dir, std::optional<std::string> ca_file, std::string release)
      : endpoint_(std::move(endpoint)),
        dir_(std::move(dir)),
        ca_file_(std::move(ca_file)),
        release_(std::move(release)),
        thread_(base::start_thread([this] { base::guard_os_callback("report-sender", [&] { run(); }); })) {}
  // stop_ is set under the mutex so that the thread cannot miss it between testing its condition
  // and going to sleep. A request already under way is finished first, so the join can last as
  // long as that request. Names still waiting are dropped from memory, but their files stay in the
  // folder.
  ~Sender() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Takes a file name inside dir_, not the envelope itself, so the file has to be written before
  // this call.
  void queue(std::string name) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(name));
    }
    changed_.notify_all();
  }

  // Both conditions are needed: run takes a name out of waiting_ before sending it, so an empty
  // queue alone would look finished while the last request is still running. Names queued during
  // the wait count as well. True means that each queued name was tried, not that the backend
  // accepted it.
  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      std::string name = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      // The lock is released during the request, otherwise queue and flush would block for as long
      // as the network does. Afterwards all waiters are woken, because the thread and the flush
      // callers share one condition variable and a single wake-up could reach the wrong one.
      lock.unlock();
      send(name);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  // Tries one spooled file once. If the folder or file cannot be read it gives up quietly; if the
  // request fails or the answer is not 2xx it logs that and leaves the file. There is no retry in
  // this run: the next start finds the file in the folder and queues it again.
  void send(const std::string& name) {
    auto dir = update_and_reporting::open_own_folder(dir_.parent_path(), dir_.filename().native(),
                                                     update_and_reporting::CreateStage::No);
    if (!dir) return;
    // 64u << 20 is 67,108,864 bytes, or 64 MiB.
    auto bytes = update_and_reporting::read_file_at(dir->get(), name, 64u << 20);
    if (!bytes) return;
    framework::net::Request request;
    request.method = "POST";
    request.url = endpoint_.url;
    request.headers = {
        {"Content-Type", "application/x-sentry-envelope"},
        {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=" + endpoint_.key + ", sentry_client=" + release_}};
    request.body.assign(bytes->begin(), bytes->end());
    // Redirects are not followed, so the envelope and its key go to the configured endpoint. The
    // file is deleted only for 200 to 299, hence a 302 keeps it spooled.
    request.max_redirections = 0;
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.ca_file = ca_file_;
    auto response = framework::net::fetch_blocking(std::move(request));
    if (!response) {
      base::log("reports", "not sent: " + response.error());
      return;
    }
    if (response->head.status >= 200 && response->head.status < 300) {
      (void)::unlinkat(dir->get(), name.c_str(), 0);
    } else {
      base::log("reports", fmt::format("not sent: HTTP {}", response->head.status));
    }
  }

  const Endpoint endpoint_;
  const std::filesystem::path dir_;
  const std::optional<std::string> ca_file_;
  const std::string release_;
  std::mutex mutex_;  // guards waiting_, busy_ and stop_
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  bool busy_ = false;
  bool stop_ = false;
  // Declared last because members are initialised in declaration order: the thread starts running
  // at once and uses the mutex, the queue and the flags above it.
  std::thread thread_;
};

// Replaced only by start and shutdown on the main thread.
base::Guarded<std::shared_ptr<Sender>> g_sender;

// Hands out a shared copy so that callers can queue or flush without holding g_sender. The copy
// also keeps the Sender alive if shutdown takes it away in the meantime.
std::shared_ptr<Sender> sender() {
  return g_sender.with_lock([](const auto& held) { return held; });
}

// A variable counts only when it holds an absolute path; a relative or empty XDG_STATE_HOME falls
// through to HOME. With neither usable the path is empty, and start then creates no sender.
std::filesystem::path default_spool_parent() {
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    state = std::filesystem::path(home) / ".local/state";
  } else {
    return {};
  }
  return state / framework::kBundleId;
}

// Spools the envelope and hands it to the sender.
void transport(Envelope envelope) {
  auto kept = attachment_free(std::move(envelope));
  if (!kept) return;
  // The two values are copied out so that the file work below runs without the scope lock.
  auto [dir, endpoint] = g_scope.with_lock([](Scope& s) { return std::pair(s.spool_dir, s.endpoint); });
  if (dir.empty() || !endpoint) return;
  // The file is named after the envelope header's id, else after the first event payload with a
  // valid one, else after a random one, as for an envelope holding only sessions. Two envelopes
  // with the same id share one file name.
  std::string id;
  if (auto from_header = event_id_of(kept->header.value("event_id", json()))) id = *from_header;
  for (const auto& item : kept->items)
    if (id.empty() && item.header.value("type", "") == "event")
      if (auto parsed = json::parse(item.payload, nullptr, false); parsed.is_object())
        id = event_id_of(parsed.value("event_id", json())).value_or("");
  if (id.empty()) id = base::random_uuid_hex();
  auto folder = update_and_reporting::open_own_folder(dir.parent_path(), dir.filename().native(),
                                                      update_and_reporting::CreateStage::Yes);
  if (!folder) {
    base::log("reports", "not spooled: " + folder.error());
    return;
  }
  const std::string name = id + ".envelope";
  if (auto st = update_and_reporting::write_atomic_at(folder->get(), name, serialize(*kept)); !st) {
    base::log("reports", "not spooled: " + st.error());
    return;
  }
  // Queued only after the write has succeeded, since the sender reads the file by name. When there
  // is no sender, as after shutdown, the file simply waits for a later start.
  if (auto s = sender()) s->queue(name);
}

bool strict_now() { return update_and_reporting::strict(); }

}  // namespace

// Splits at "://", then at the first "@", then at the last "/". A rest of "k:s@h/p/7" gives key
// "k", host and path "h/p" and project "7", so the URL ends in "h/p/api/7/envelope/". An empty
// scheme, key, host or project yields nothing.
std::optional<Endpoint> endpoint_of(std::string_view dsn) {
  const auto sep = dsn.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = dsn.substr(0, sep);
  const std::string_view rest = dsn.substr(sep + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  const std::string_view tail = rest.substr(at + 1);
  const auto slash = tail.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view project = tail.substr(slash + 1);
  const std::string_view host_and_path = tail.substr(0, slash);
  if (project.empty() || key.empty()) return std::nullopt;
  return Endpoint{
      std::string(scheme) + "://" + std::string(host_and_path) + "/api/" + std::string(project) + "/envelope/",
      std::string(key)};
}

// Reads a header line, then pairs of item header line and payload; one bad item rejects the whole
// envelope. Take a "{}" line, then {"type":"event","length":2} and "{}", each ended by a newline,
// 34 bytes in all: the item header starts at 3, its payload at 31, and reading stops at 34.
std::optional<Envelope> parse_envelope(std::string_view bytes) {
  Envelope out;
  auto line_end = bytes.find('\n');
  // With exceptions turned off, a parse failure gives a discarded value, which is_object() turns
  // down like any other non-object.
  out.header = json::parse(bytes.substr(0, line_end), nullptr, false);
  if (!out.header.is_object()) return std::nullopt;
  std::size_t at = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
  while (at < bytes.size()) {
    line_end = bytes.find('\n', at);
    const std::string_view head = bytes.substr(at, line_end == std::string_view::npos ? bytes.npos : line_end - at);
    if (head.empty() && line_end == std::string_view::npos) break;
    Item item;
    item.header = json::parse(head, nullptr, false);
    if (!item.header.is_object() || !item.header.contains("type") || !item.header["type"].is_string())
      return std::nullopt;
    at = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
    // A payload with a length may contain newlines; without one it ends at the next newline.
    // Negative or fractional lengths are refused.
    if (auto length = item.header.find("length"); length != item.header.end()) {
      if (!length->is_number_unsigned()) return std::nullopt;
      const auto n = length->get<std::uint64_t>();
      // Compared with the bytes that remain rather than as at + n, which could wrap around for a
      // huge length.
      if (n > bytes.size() - at) return std::nullopt;
      item.payload = std::string(bytes.substr(at, n));
      at += n;
      if (at < bytes.size() && bytes[at] == '\n') ++at;
    } else {
      line_end = bytes.find('\n', at);
      item.payload = std::string(bytes.substr(at, line_end == std::string_view::npos ? bytes.npos : line_end - at));
      at = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

std::optional<Envelope> attachment_free(Envelope envelope) {
  std::erase_if(envelope.items, [](const Item& item) {
    // value() throws when "type" is present but not a string; parse_envelope has already refused
    // such items.
    const auto type = item.header.value("type", "");
    return type != "event" && type != "session" && type != "sessions";
  });
  if (envelope.items.empty()) return std::nullopt;
  return envelope;
}

void start(Options options) {
  // Joins an earlier sender before its settings are replaced, so two senders never work on the
  // folder through repeated starts. It stops the crash child too.
  shutdown();
  const auto endpoint = endpoint_of(options.dsn);
  auto parent = options.spool_parent.empty() ? default_spool_parent() : options.spool_parent;
  const auto dir = parent.empty() ? parent : parent / "reports";
  // Copied here because options is moved into the scope below, while the sender still needs both
  // values.
  const auto ca_file = options.ca_file;
  const auto release = options.release;
  g_scope.with_lock([&](Scope& s) {
    s.options = std::move(options);
    s.spool_dir = dir;
    s.endpoint = endpoint;
  });
  base::set_callback_panic_hook(&add_callback_panic_breadcrumb);
  if (!endpoint || dir.empty()) return;
  // The sender's thread starts here, but other threads cannot reach it until it is put into
  // g_sender at the end. That is what keeps earlier envelopes ahead of new ones in its queue.
  auto sender = std::make_shared<Sender>(*endpoint, dir, ca_file, release);
  // What an earlier run spooled (its crash report) goes first.
  if (auto folder = update_and_reporting::open_own_folder(parent, "reports", update_and_reporting::CreateStage::No)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename().native();
      if (name.ends_with(".envelope") && entry.is_regular_file(ec)) sender->queue(name);
    }
  }
  g_sender.with_lock([&](auto& held) { held = std::move(sender); });
}

// Without a sender there is nothing to wait for, which counts as success.
bool flush(std::chrono::milliseconds timeout) {
  auto s = sender();
  return !s || s->flush(timeout);
}

// The scope stays as it is, so what is captured after this is still spooled, just not sent.
// Calling it again, or before any start, finds no sender to stop.
void shutdown() {
  update_and_reporting::crash_reporter::stop();
  // The sender is joined outside the lock.
  std::shared_ptr<Sender> old = g_sender.with_lock([](auto& held) { return std::move(held); });
  old.reset();
}

// Returns a reference to a copy owned by the calling thread; the next call on that thread
// overwrites it, and later changes to the scope do not show in it.
const Options& options() {
  static thread_local Options copy;
  copy = g_scope.with_lock([](Scope& s) { return s.options; });
  return copy;
}

std::filesystem::path spool_dir() {
  return g_scope.with_lock([](Scope& s) { return s.spool_dir; });
}

// A known key has its value replaced, so keys stay unique. mirror_scope takes the scope lock
// itself and therefore runs after this one is released.
void set_tag(std::string key, std::string value) {
  g_scope.with_lock([&](Scope& s) {
    for (auto& [k, v] : s.tags)
      if (k == key) {
        v = std::move(value);
        return;
      }
    s.tags.emplace_back(std::move(key), std::move(value));
  });
  mirror_scope();
}

std::vector<std::pair<std::string, std::string>> tags() {
  return g_scope.with_lock([](Scope& s) { return s.tags; });
}

void set_user(std::optional<std::string> id) {
  g_scope.with_lock([&](Scope& s) { s.user = std::move(id); });
  mirror_scope();
}

std::optional<std::string> user() {
  return g_scope.with_lock([](Scope& s) { return s.user; });
}

bool start_crash_dump_child() {
  if (!update_and_reporting::crash_reporter::start()) return false;
  // Changes made before the child was running were not mirrored, so the full scope is sent once
  // now; otherwise the child would have none until the next change.
  mirror_scope();
  return true;
}

// Sends the whole scope every time, not just the change, so the child needs nothing but the latest
// message. An empty "spool" stands for a DSN that gave no endpoint, and "tags" starts as an object
// so that it is written as {} rather than null when there are none.
void mirror_scope() {
  if (!update_and_reporting::crash_reporter::running()) return;
  json scope = g_scope.with_lock([](Scope& s) {
    json tags = json::object();
    for (const auto& [k, v] : s.tags) tags[k] = v;
    json crumbs = json::array();
    for (const auto& c : s.breadcrumbs) crumbs.push_back(json::parse(c, nullptr, false));
    return json{{"release", s.options.release},
                {"environment", s.options.environment},
                {"spool", s.endpoint ? s.spool_dir.native() : std::string()},
                {"tags", std::move(tags)},
                {"user", s.user ? json(*s.user) : json()},
                {"breadcrumbs", std::move(crumbs)}};
  });
  scope["strict"] = update_and_reporting::strict();
  update_and_reporting::crash_reporter::send_scope(compact(scope));
}

void add_callback_panic_breadcrumb(std::string_view label) {
  add_breadcrumb_record(json{{"type", "default"},
                             {"category", "os-callback"},
                             {"message", fmt::format("panic caught in '{}'", label)},
                             {"level", "error"},
                             {"timestamp", now_seconds()}});
}

void add_breadcrumb(std::string breadcrumb_json) {
  auto parsed = json::parse(breadcrumb_json, nullptr, false);
  if (!parsed.is_object()) return;
  add_breadcrumb_record(parsed);
}

void add_breadcrumb_record(const json& breadcrumb) {
  // Cleaned before it is stored, under the status of this moment; a later status change does not
  // rewrite stored breadcrumbs. Those that go out with capture_event pass through before_send
  // again as part of the event.
  std::string kept = compact(update_and_reporting::before_breadcrumb(breadcrumb, strict_now()));
  g_scope.with_lock([&](Scope& s) {
    // A negative maximum counts as 0, in which case the new breadcrumb is pushed and dropped again
    // at once. With 100, the 101st pushes out the oldest.
    const auto limit = static_cast<std::size_t>(std::max(s.options.max_breadcrumbs, 0));
    s.breadcrumbs.push_back(std::move(kept));
    while (s.breadcrumbs.size() > limit) s.breadcrumbs.pop_front();
  });
  mirror_scope();
}

std::vector<std::string> breadcrumbs() {
  return g_scope.with_lock(
      [](Scope& s) { return std::vector<std::string>(s.breadcrumbs.begin(), s.breadcrumbs.end()); });
}

void capture_event(json event) {
  if (!event.is_object()) return;
  g_scope.with_lock([&](Scope& s) {
    // The event's own id, time and level win when present, while platform, release, environment
    // and sdk are always overwritten. Scope tags replace event tags of the same name, and the
    // scope's user and breadcrumbs replace the event's if there are any.
    if (!event.contains("event_id")) event["event_id"] = base::random_uuid_hex();
    if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
    if (!event.contains("level")) event["level"] = "error";
    event["platform"] = "native";
    event["release"] = s.options.release;
    event["environment"] = s.options.environment;
    event["sdk"] = {{"name", "ambrel-desktop.native"}, {"version", s.options.release}};
    for (const auto& [k, v] : s.tags) event["tags"][k] = v;
    if (s.user) event["user"] = {{"id", *s.user}};
    json crumbs = json::array();
    for (const auto& c : s.breadcrumbs) crumbs.push_back(json::parse(c, nullptr, false));
    if (!crumbs.empty()) event["breadcrumbs"] = {{"values", std::move(crumbs)}};
  });
  // Runs after the scope has been merged in, so tags, user and breadcrumbs go through the hook
  // along with the rest. No result means the event is dropped.
  auto kept =
      update_and_reporting::before_send(event, strict_now(), update_and_reporting::panic_report::peek_location());
  if (!kept) return;
  Envelope envelope;
  envelope.header = {{"event_id", (*kept)["event_id"]}};
  envelope.items.push_back({{{"type", "event"}}, compact(*kept)});
  transport(std::move(envelope));
}

void capture_envelope(std::string bytes) {
  // Bytes that do not read as an envelope are never sent.
  auto envelope = parse_envelope(bytes);
  if (!envelope) return;
  // Status and panic location are read once, so every event in the envelope is treated alike.
  // Unlike capture_event, this adds nothing from the scope.
  const bool strict = strict_now();
  const auto location = update_and_reporting::panic_report::peek_location();
  std::vector<Item> kept;
  for (auto& item : envelope->items) {
    if (item.header.value("type", "") == "event") {
      auto event = json::parse(item.payload, nullptr, false);
      auto scrubbed = update_and_reporting::before_send(event, strict, location);
      if (!scrubbed) continue;
      item.payload = compact(*scrubbed);
    }
    kept.push_back(std::move(item));
  }
  // Items other than events arrive here unchanged and are sorted out by transport. If nothing is
  // left, attachment_free returns nothing and no file is written.
  envelope->items = std::move(kept);
  transport(*std::move(envelope));
}

}  // namespace update_and_reporting::error_client

// An invalid id clears the user instead of keeping the previous one, so reports cannot go on under
// an old id. 64 characters pass, 65 clear it.
void sentry_set_user(std::optional<std::string> user_id) {
  auto valid = [](const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
  };
  update_and_reporting::error_client::set_user(user_id && valid(*user_id) ? user_id : std::nullopt);
}

namespace update_and_reporting::panic_report {
namespace {

// Set by on_panic and read when events are captured on the same thread. It stays until
// report_caught takes it, so an uncaught panic's event can still carry it.
thread_local std::optional<std::string> t_last_location;
base::PanicHook g_previous_hook = nullptr;  // set once by install, before any panic can call it

void on_panic(std::string_view location) {
  update_and_reporting::error_client::add_breadcrumb_record(
      nlohmann::json{{"type", "default"},
                     {"category", "panic"},
                     {"message", fmt::format("panic at {}", location)},
                     {"level", "error"},
                     {"timestamp", epoch_seconds()}});
  t_last_location = std::string(location);
  if (g_previous_hook) g_previous_hook(location);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_hook = base::exchange_panic_hook(&on_panic);
    // previous is static because a terminate handler is a plain function pointer, so the lambda
    // cannot capture anything. The handler reports the panic before it captures the event, so that
    // the breadcrumb and location are already there to go with it.
    static std::terminate_handler previous = std::set_terminate([] {
      std::string message = "std::terminate";
      // There is no current exception when std::terminate is called directly or a joinable thread
      // is destroyed; the default text then stays.
      if (auto e = std::current_exception()) message = base::panic_message(e);
      base::log("panic", message);
      base::report_panic("unknown location");
      nlohmann::json event = {{"level", "fatal"},
                              {"exception",
                               {{"values",
                                 {{{"type", "std::terminate"},
                                   {"value", message},
                                   {"mechanism", {{"type", "panic"}, {"handled", false}}}}}}}}};
      // This spools the event and queues it for the sender's thread; the flush after it gives that
      // thread up to 2 seconds. If that is too short, the spooled file is left for the next start.
      update_and_reporting::error_client::capture_event(std::move(event));
      (void)update_and_reporting::error_client::flush(std::chrono::seconds(2));
      if (previous) previous();
      std::abort();
    });
  });
}

void report_caught(std::string_view component, std::string_view context, std::exception_ptr error,
                   std::source_location where) {
  // An exception has no hook at its throw: the guard that caught it counts as the panic.
  base::report_panic(base::location_text(where));
  // Taking the location clears it, so a later event on this thread does not carry the place of a
  // panic already dealt with.
  const std::string location = std::exchange(t_last_location, std::nullopt).value_or("unknown location");
  std::string message = "(no message)";
  // Rethrowing a null exception_ptr is undefined, so it keeps "(no message)". Otherwise rethrowing
  // is how the type is found: standard exceptions, std::string and C strings give their text,
  // anything else the default.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : "(no message)";
    } catch (...) {}
  }
  // The views need not end in a zero byte, hence the explicit lengths. The exception's own text
  // goes to standard error alone; the breadcrumb below names just component, context and location.
  std::fprintf(stderr, "%.*s: caught a panic in %.*s at %s: %s\n", static_cast<int>(component.size()), component.data(),
               static_cast<int>(context.size()), context.data(), location.c_str(), message.c_str());
  update_and_reporting::error_client::add_breadcrumb_record(
      nlohmann::json{{"type", "default"},
                     {"category", "caught-panic"},
                     {"message", fmt::format("{} caught a panic in {} at {}", component, context, location)},
                     {"level", "error"},
                     {"timestamp", epoch_seconds()}});
}

std::optional<std::string> peek_location() { return t_last_location; }

}  // namespace update_and_reporting::panic_report
