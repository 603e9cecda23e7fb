/*
 * Decides from the disk whether the running program may update itself. The executable's path is
 * walked up to its bundle, the bundle's owner, mount and write access tell whether it is managed,
 * and two switches of the managed config are laid over that. install_context_of gathers the
 * answers into one record; refusal_reason_of starts from the same record, looks at the bundle once
 * more and gives the first reason that applies.
 */
#include "update_and_reporting/install_context.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "framework/app.h"
#include "update_and_reporting/auto_update.h"

namespace update_and_reporting {
namespace {

namespace fs = std::filesystem;

bool on_read_only_mount(const fs::path& p) {
  struct statvfs st {};
  return ::statvfs(p.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

}  // namespace

// The machine's, not this user's: the package tool or another account owns it. A root process
// does not take over a root-owned tree either.
bool per_machine(const fs::path& bundle) {
  // Must come before the owner test: files on a read-only mount may belong to root and are never
  // writable, so a carried copy would otherwise count as managed.
  if (on_read_only_mount(bundle)) return false;
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return false;
  return st.st_uid == 0 || st.st_uid != ::geteuid() || !writable(bundle);
}

std::string to_json(const InstallContext& c) {
  nlohmann::ordered_json j;
  j["isPerMachine"] = c.is_per_machine;
  j["isPolicyDisabled"] = c.is_policy_disabled;
  j["canSelfUpdate"] = c.can_self_update;
  j["isForcedAutoUpdate"] = c.is_forced_auto_update;
  return j.dump();
}

std::optional<fs::path> find_bundle(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute()) return std::nullopt;
  for (fs::path p = executable; p.has_relative_path(); p = p.parent_path()) {
    std::error_code ec;
    // The link itself is examined, so a "version" that is a symlink does not mark a bundle.
    if (!fs::is_regular_file(fs::symlink_status(p / "version", ec))) continue;
    auto current = fs::read_symlink(p.parent_path() / "current", ec);
    // The link's whole text must equal the folder name: "1.2.0" matches, an absolute target does
    // not. Once "current" names a newer version, an older one still running has no bundle any
    // more.
    if (!ec && current == p.filename()) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

bool read_managed_config_flag(std::string_view key, const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) return false;
  // With exceptions off, bad JSON gives a discarded value. Like a missing file or a value such as
  // "true" or 1, it reads as false.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

InstallContext install_context_of(const fs::path& executable, const fs::path& managed_file) {
  InstallContext c;
  // Without a bundle the field stays false, so can_self_update may still be true;
  // refusal_reason_of then answers "not_writable".
  if (auto bundle = find_bundle(executable)) c.is_per_machine = per_machine(*bundle);
  c.is_policy_disabled = read_managed_config_flag("disableAutoUpdate", managed_file);
  c.can_self_update = !c.is_per_machine && !c.is_policy_disabled;
  c.is_forced_auto_update = c.can_self_update && read_managed_config_flag("forceAutoUpdate", managed_file);
  return c;
}

InstallContext install_context() {
  return install_context_of(running_executable().value_or(fs::path()), fs::path(kManagedConfigFile));
}

std::optional<std::string> refusal_reason_of(const fs::path& executable, const fs::path& managed_file, bool disarmed) {
  auto c = install_context_of(executable, managed_file);
  if (!c.can_self_update) return "managed";
  if (c.is_forced_auto_update) return "forced";
  auto bundle = find_bundle(executable);
  if (!bundle || on_read_only_mount(*bundle)) return "not_writable";
  // The parent needs write access too, since new version folders and the links are made there.
  if (!bundle->has_relative_path() || !writable(*bundle) || !writable(bundle->parent_path())) return "not_writable";
  if (disarmed) return "disarmed";
  return std::nullopt;
}

std::optional<std::string> refusal_reason(framework::App& app) {
  auto* state = app.state<update_and_reporting::AutoUpdateState>();
  return refusal_reason_of(running_executable().value_or(fs::path()), fs::path(kManagedConfigFile),
                           state && state->disarmed.load());
}

}  // namespace update_and_reporting
