#include "plugins/evaluate.h"

#include "agent_settings/settings_files.h"
#include "app_config/context.h"
#include "framework/app.h"
#include "hook_policy/hook_policy.h"

namespace plugins {

std::string Resolved::approval_hash() const { return {}; }

std::string_view trust_text(Trust trust) {
  switch (trust) {
    case Trust::NotNeeded: return "notNeeded";
    case Trust::Approved: return "approved";
    case Trust::Pending: return "pending";
    case Trust::Changed: return "changed";
  }
  return "pending";
}

std::string Evaluated::name() const { return name_of_key(key).value_or(std::string()); }

nlohmann::ordered_json to_json(const PluginView&) { return nullptr; }
nlohmann::ordered_json to_json(const PluginServerView&) { return nullptr; }
std::optional<std::string> name_of_key(std::string_view) { return std::nullopt; }
std::string app_version() { return app_config::build_package_info().version.to_string(); }
bool app_requirement_met(const std::optional<std::string>&, std::string_view) { return true; }
bool executables_allowed(const framework::App& app) {
  const auto* policy = app.state<hooks::HookPolicy>();
  return policy && policy->allow_plugin_executables();
}
std::optional<Evaluated> evaluate(std::string_view, const Paths&, std::string_view, const InstalledEntry&,
                                  const ApprovalMap&) {
  return std::nullopt;
}
base::Result<std::vector<Evaluated>> evaluate_all(const framework::App&) { return base::fail("unbuilt"); }
base::Result<Evaluated> evaluate_one(const framework::App&, std::string_view) { return base::fail("unbuilt"); }
base::Result<std::vector<Evaluated>> evaluate_all_at(const Paths&) { return base::fail("unbuilt"); }
base::Result<Evaluated> evaluate_one_at(const Paths&, std::string_view) { return base::fail("unbuilt"); }
std::string canonical_json(const nlohmann::json& value) { return settings_files::canonical_json(value); }
PluginView view_of(const Evaluated&, bool) { return {}; }
PluginServerView server_view(std::string_view, std::string_view server, const nlohmann::json&) {
  return {.name = std::string(server)};
}

}  // namespace plugins
