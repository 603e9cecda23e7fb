#include "update_and_reporting/error_reporting.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/trim.h"
#include "framework/app_data_files.h"

namespace sentry_secrecy {
namespace {

std::mutex g_mutex;
std::filesystem::path g_marker;
bool g_not_subject = false;

}  // namespace

void load(const std::filesystem::path& app_data_dir, std::string_view environment) {
  std::lock_guard lock(g_mutex);
  if (app_data_dir.empty()) return;
  g_marker = app_data_dir / (std::string(framework::app_data::kSecrecyMarkerPrefix) + std::string(environment));
  std::ifstream in(g_marker);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  if (base::trim_ascii_space(text.str()) == "not-subject") g_not_subject = true;
}

const std::filesystem::path& marker_path() {
  std::lock_guard lock(g_mutex);
  return g_marker;
}

bool not_subject() {
  std::lock_guard lock(g_mutex);
  return g_not_subject;
}

}  // namespace sentry_secrecy

namespace sentry_tunnel {
namespace {

struct Address {
  std::string scheme, user, host, path;
};

bool split(std::string_view url, Address& out) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.user = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.host = authority;
  return !out.host.empty();
}

}  // namespace

std::string tunnel_dsn(std::string_view dsn, std::string_view backend_base_url) {
  Address d, b;
  if (!split(dsn, d) || !split(backend_base_url, b) || d.user.empty()) return std::string(dsn);
  std::string_view project = d.path;
  while (!project.empty() && project.back() == '/') project.remove_suffix(1);
  auto last = project.rfind('/');
  if (last == std::string_view::npos) return std::string(dsn);
  project.remove_prefix(last + 1);
  if (project.empty()) return std::string(dsn);
  return b.scheme + "://" + d.user + "@" + b.host + "/sentry-tunnel/" + std::string(project);
}

}  // namespace sentry_tunnel

namespace error_client {
namespace {

std::mutex g_mutex;
Options g_options;
std::vector<std::pair<std::string, std::string>> g_tags;
std::deque<std::string> g_breadcrumbs;
std::vector<std::string> g_envelopes;
std::shared_ptr<const Hook> g_before_breadcrumb;
std::shared_ptr<const Hook> g_before_send;

// The hook runs without the lock held, so it may log or add breadcrumbs itself; a hook that
// throws drops the value rather than the program.
std::optional<std::string> through_hook(const std::shared_ptr<const Hook>& cell, std::string value) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = cell;
  }
  if (!hook || !*hook) return value;
  std::optional<std::string> kept;
  base::guard_os_callback("error-client-hook", [&] { kept = (*hook)(std::move(value)); });
  return kept;
}

}  // namespace

void start(Options options) {
  {
    std::lock_guard lock(g_mutex);
    g_options = std::move(options);
  }
  base::set_callback_panic_hook(&add_callback_panic_breadcrumb);
}

void add_callback_panic_breadcrumb(std::string_view label) {
  const double now = std::chrono::duration<double>(base::clock().system_now().time_since_epoch()).count();
  nlohmann::ordered_json crumb{{"type", "default"},
                               {"category", "os-callback"},
                               {"message", fmt::format("panic caught in '{}'", label)},
                               {"level", "error"},
                               {"timestamp", now}};
  add_breadcrumb(crumb.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

const Options& options() {
  std::lock_guard lock(g_mutex);
  return g_options;
}

void set_tag(std::string key, std::string value) {
  std::lock_guard lock(g_mutex);
  g_tags.emplace_back(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> tags() {
  std::lock_guard lock(g_mutex);
  return g_tags;
}

bool start_crash_dump_child() { return false; }

void add_breadcrumb(std::string breadcrumb_json) {
  auto kept = through_hook(g_before_breadcrumb, std::move(breadcrumb_json));
  if (!kept) return;
  std::lock_guard lock(g_mutex);
  const auto limit = static_cast<std::size_t>(std::max(g_options.max_breadcrumbs, 0));
  g_breadcrumbs.push_back(std::move(*kept));
  while (g_breadcrumbs.size() > limit) g_breadcrumbs.pop_front();
}

void capture_envelope(std::string envelope) {
  auto kept = through_hook(g_before_send, std::move(envelope));
  if (!kept) return;
  std::lock_guard lock(g_mutex);
  g_envelopes.push_back(std::move(*kept));
}

void set_before_breadcrumb(Hook hook) {
  std::lock_guard lock(g_mutex);
  g_before_breadcrumb = std::make_shared<const Hook>(std::move(hook));
}

void set_before_send(Hook hook) {
  std::lock_guard lock(g_mutex);
  g_before_send = std::make_shared<const Hook>(std::move(hook));
}

std::vector<std::string> breadcrumbs() {
  std::lock_guard lock(g_mutex);
  return {g_breadcrumbs.begin(), g_breadcrumbs.end()};
}

std::vector<std::string> envelopes() {
  std::lock_guard lock(g_mutex);
  return g_envelopes;
}

}  // namespace error_client

namespace panic_report {

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    static std::terminate_handler previous = std::set_terminate([] {
      if (auto e = std::current_exception()) base::log("panic", base::panic_message(e));
      if (previous) previous();
      std::abort();
    });
  });
}

}  // namespace panic_report
