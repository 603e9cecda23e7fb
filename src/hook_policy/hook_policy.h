#pragma once
// The organisation's hook policy as the application holds it: whether project and plugin hooks
// may run at all, and the folders the front end trusts. One per application (a managed state);
// the hook runner, the plugins and the local MCP servers read it, only the policy commands set it.
//
// Thread-safety: the switches are atomics any thread may read without a lock; the trusted
// folders have a lock of their own.

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/guarded.h"

namespace hook_policy {

// The organisation's switches and the folders the front end trusts, one set per application.
class HookPolicy {
 public:
  void set_switches(bool allow_project_hooks, bool allow_plugin_executables);
  [[nodiscard]] bool allow_project_hooks() const { return allow_project_hooks_.load(); }
  [[nodiscard]] bool allow_plugin_executables() const { return allow_plugin_executables_.load(); }

  // The trusted folders: replaced whole, sorted by components, each once.
  void set_trusted_roots(const std::vector<std::filesystem::path>& roots);
  [[nodiscard]] std::vector<std::filesystem::path> trusted_roots() const;
  // `folder` equals a trusted folder component by component, letter case included.
  [[nodiscard]] bool is_trusted(const std::filesystem::path& folder) const;

 private:
  // Off at every start: no project, local or plugin hook runs until the front end sets them.
  std::atomic<bool> allow_project_hooks_{false};
  std::atomic<bool> allow_plugin_executables_{false};
  mutable base::Guarded<std::vector<std::filesystem::path>> trusted_;  // sorted, each once
};

}  // namespace hook_policy
