#pragma once
// Error reporting: the professional-secrecy status and its marker, the DSN routed through the
// product backend, the report client (scope, breadcrumbs, events, envelopes) with its
// attachment-free transport, and the panic reports.
//
// Every envelope that leaves is first spooled as "<event id>.envelope" (0600) in the private
// "reports" folder of the state folder and removed after the backend answered 2xx; spooled
// envelopes of earlier runs (a crash) are sent at the next start.
//
// Thread-safety: start and shutdown on the main thread; everything else from any thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace update_and_reporting {

enum class Status : std::uint8_t { Unknown = 0, Subject = 1, NotSubject = 2 };

// Remembers the marker "sentry-secrecy-<environment>" in `app_data_dir` (nothing when that is
// empty; the first path stays); its trimmed content "not-subject" records not subject.
void load(const std::filesystem::path& app_data_dir, std::string_view environment);
const std::filesystem::path& marker_path();
// Whether a marker file's bytes record not subject.
bool marker_says_not_subject(std::string_view bytes);
// true: subject; false: not subject (kept in the marker); nothing: unknown.
void set_sentry_professional_secrecy(std::optional<bool> subject);
Status status();
// Reports are strict unless the user is known not to be subject.
bool strict();

}  // namespace update_and_reporting

namespace update_and_reporting {

// "<backend scheme>://<key>@<backend host>/sentry-tunnel/<project>", or the DSN unchanged when
// the backend or the DSN cannot be split.
std::string tunnel_dsn(std::string_view dsn, std::optional<std::string_view> backend_base_url);

}  // namespace update_and_reporting

namespace update_and_reporting::error_client {

struct Options {
  std::string dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  int max_breadcrumbs = 100;
  // The folder that holds "reports"; empty: the state folder of this user.
  std::filesystem::path spool_parent;
  std::optional<std::string> ca_file;  // tests: the loopback server's CA
};

// The envelope endpoint a DSN names ("<scheme>://<host><path>/api/<project>/envelope/") and
// its public key; nothing for a DSN that does not split.
struct Endpoint {
  std::string url;
  std::string key;
};
std::optional<Endpoint> endpoint_of(std::string_view dsn);

// An envelope: its header line and its items (each a header and a payload).
struct Item {
  nlohmann::json header;
  std::string payload;
};
struct Envelope {
  nlohmann::json header;
  std::vector<Item> items;
};
// Nothing for bytes that are no envelope.
std::optional<Envelope> parse_envelope(std::string_view bytes);
std::string serialize(const Envelope& envelope);
// JSON on one line; invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);
// Only events and sessions stay; nothing when none is left.
std::optional<Envelope> attachment_free(Envelope envelope);

// Opens the client and starts its sender; every later event passes the before-send hook and
// every breadcrumb the before-breadcrumb hook. Also makes every panic the barrier catches add
// an "os-callback" breadcrumb.
void start(Options options);
// Waits up to `timeout` for the envelopes queued so far; false when some are still waiting.
bool flush(std::chrono::milliseconds timeout);
// Stops and joins the sender (what is unsent stays spooled).
void shutdown();
const Options& options();
// The reports folder, or empty before start.
std::filesystem::path spool_dir();

void set_tag(std::string key, std::string value);
std::vector<std::pair<std::string, std::string>> tags();
// The user on reports, or none.
void set_user(std::optional<std::string> id);
std::optional<std::string> user();

// Starts the crash child that turns a fatal signal into a spooled report; false when it could
// not start (start-up goes on without crash reports).
bool start_crash_dump_child();

// {"type":"default","category":"os-callback","message":"panic caught in '{label}'",...}.
void add_callback_panic_breadcrumb(std::string_view label);
// A breadcrumb record (a JSON object text or value); at most Options::max_breadcrumbs are
// kept, the oldest leaving first.
void add_breadcrumb(std::string breadcrumb_json);
void add_breadcrumb_record(const nlohmann::json& breadcrumb);
std::vector<std::string> breadcrumbs();  // compact JSON texts
// An event of this process: the scope (tags, user, breadcrumbs) and the client's fields are
// added, then it passes before-send and is sent.
void capture_event(nlohmann::json event);
// A whole envelope, as the front end hands it over: its events pass before-send, then the
// transport keeps only events and sessions.
void capture_envelope(std::string envelope);

}  // namespace update_and_reporting::error_client

// `sentry_set_user`: a valid id (1 to 64 ASCII letters, digits and "-") sets the user; anything
// else clears it.
void sentry_set_user(std::optional<std::string> user_id);

namespace update_and_reporting::panic_report {

// Once per process: every panic (an exception reaching a barrier, std::terminate) records its
// location for the thread and leaves a "panic" breadcrumb; an uncaught one is reported before
// the process ends.
void install();
// A crash guard that caught `error`: one line on standard error and a "caught-panic" breadcrumb.
// The guard's place is the panic's location.
void report_caught(std::string_view component, std::string_view context, std::exception_ptr error,
                   std::source_location where = std::source_location::current());
// The calling thread's last panic location, left in place.
std::optional<std::string> peek_location();

}  // namespace update_and_reporting::panic_report
