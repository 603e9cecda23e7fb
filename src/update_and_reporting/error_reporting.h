#pragma once
// Error reporting as start-up arms it: the professional-secrecy marker, the DSN routed
// through the product backend, the client's options and the panic hook. The client here
// records its options and the events handed to it; it sends nothing yet.
//
// Thread-safety: set up once on the main thread during start-up; reads are thread-safe.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentry_secrecy {

// Remembers the marker "sentry-secrecy-<environment>" in `app_data_dir`; its trimmed content
// "not-subject" records that the user is not subject to professional secrecy.
void load(const std::filesystem::path& app_data_dir, std::string_view environment);
const std::filesystem::path& marker_path();
bool not_subject();

}  // namespace sentry_secrecy

namespace sentry_tunnel {

// "scheme://key@host/project" becomes "<backend scheme>://key@<backend host>/sentry-tunnel/<project>";
// unchanged when either address cannot be split.
std::string tunnel_dsn(std::string_view dsn, std::string_view backend_base_url);

}  // namespace sentry_tunnel

namespace error_client {

struct Options {
  std::string dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  double traces_sample_rate = 0.0;
  int max_breadcrumbs = 100;
  bool auto_session_tracking = true;
  double shutdown_timeout_seconds = 2.0;
  bool default_integrations = true;
};

// Also makes every panic the barrier catches add an "os-callback" breadcrumb.
void start(Options options);
// {"type":"default","category":"os-callback","message":"panic caught in '{label}'",
// "level":"error","timestamp":…}.
void add_callback_panic_breadcrumb(std::string_view label);
const Options& options();
void set_tag(std::string key, std::string value);
std::vector<std::pair<std::string, std::string>> tags();
// The crash-dump child: this platform has none, so start-up goes on without crash dumps.
bool start_crash_dump_child();

// A breadcrumb as the front end or the program hands it over (a JSON object text). The
// before-breadcrumb hook sees it first and may change or drop it; at most
// Options::max_breadcrumbs are kept, the oldest leaving first.
void add_breadcrumb(std::string breadcrumb_json);
// A whole report envelope (header line and items). The before-send hook sees it first and may
// change or drop it; the kept ones wait for the transport.
void capture_envelope(std::string envelope);

// A hook answers the value to keep, or nothing to drop it.
using Hook = std::function<std::optional<std::string>(std::string)>;
void set_before_breadcrumb(Hook hook);
void set_before_send(Hook hook);

// What the client holds, oldest first.
std::vector<std::string> breadcrumbs();
std::vector<std::string> envelopes();

}  // namespace error_client

namespace panic_report {

// Once per process: an uncaught exception is reported before the process ends.
void install();

}  // namespace panic_report
