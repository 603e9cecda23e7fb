#include "update_and_reporting/error_reporting.h"

#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/panic_barrier.h"

namespace sentry_secrecy {
namespace {

std::mutex g_mutex;
std::filesystem::path g_marker;
bool g_not_subject = false;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void load(const std::filesystem::path& app_data_dir, std::string_view environment) {
  std::lock_guard lock(g_mutex);
  if (app_data_dir.empty()) return;
  g_marker = app_data_dir / ("sentry-secrecy-" + std::string(environment));
  std::ifstream in(g_marker);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  if (trim(text.str()) == "not-subject") g_not_subject = true;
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

}  // namespace

void start(Options options) {
  std::lock_guard lock(g_mutex);
  g_options = std::move(options);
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
