/*
 * Turns a plugin name and the hash its caller holds into hooks ready to run, or into a refusal
 * text. The policy switch and the install guard are asked first, then one evaluation feeds the
 * remaining checks, and the hash comparison comes last. The resulting PluginHooks keeps both
 * folders, from which expand later rebuilds the same variable table that plugin_env gives. When
 * the policy goes off, work passes to the application's PluginsState, which starts the reconciling
 * thread.
 */
#include "plugins/plugin_hooks.h"

#include <system_error>

#include "base/log.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "plugins/evaluate.h"
#include "plugins/state.h"

namespace plugins {

std::string PluginHooks::expand(std::string_view command) const {
  std::string out(command);
  for (const auto& [name, value] : plugin_env(root, data)) {
    const std::string placeholder = "${" + name + "}";
    // The search resumes behind the inserted value, so a value containing its own placeholder
    // cannot loop. With the value "/p/a", "run ${ZORV_PLUGIN_ROOT}/x" matches at 4, becomes "run
    // /p/a/x", and the search goes on at 8.
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size()))
      out.replace(at, placeholder.size(), value);
  }
  return out;
}

base::Result<PluginHooks> resolve_plugin_hooks(const framework::App& app, std::string_view name,
                                               std::string_view hash) {
  const std::string quoted = "„" + std::string(name) + "“";
  if (!executables_allowed(app)) return base::fail("Deine Organisation erlaubt keine Plugins mit ausführbaren Teilen.");
  if (is_installing(name)) return base::fail("Das Plugin " + quoted + " wird gerade installiert.");
  ASSIGN_OR_RETURN(Evaluated evaluation, evaluate_one(app, name));
  const std::string refused = "Die Hooks des Plugins " + quoted + " sind nicht freigegeben oder ausgeschaltet.";
  // The switch is read again: one turned off since the first look still refuses.
  if (!evaluation.entry.enabled || !evaluation.approval_enabled || !evaluation.app_requirement_met ||
      !evaluation.resolved || !executables_allowed(app) || evaluation.trust != Trust::Approved)
    return base::fail(refused);
  // The test above has ruled out an empty optional, so this dereference must stay below it.
  const Resolved& resolved = *evaluation.resolved;
  std::string current = resolved.approval_hash();
  if (!resolved.hooks) return base::fail(refused);
  // Made before the hash test: a refused run still finds its data folder afterwards.
  (void)base::create_dirs(evaluation.data_dir, 0700);
  // The hash was computed from what is installed now, so a caller holding one from before a change
  // is refused.
  if (current != hash)
    return base::fail("Das Plugin " + quoted + " hat sich geändert und muss neu freigegeben werden.");
  return PluginHooks{resolved.root, evaluation.data_dir, std::move(current), *resolved.hooks};
}

std::vector<std::pair<std::string, std::string>> plugin_env(const std::filesystem::path& install_dir,
                                                            const std::filesystem::path& data_dir) {
  const std::string root = base::utf8_lossy(install_dir.native());
  const std::string data = base::utf8_lossy(data_dir.native());
  return {{"VIZARI_PLUGIN_DATA", data},
          {"VIZARI_PLUGIN_ROOT", root},
          {"ZORV_PLUGIN_DATA", data},
          {"ZORV_PLUGIN_ROOT", root}};
}

void on_executables_policy(framework::App& app, bool allowed) {
  if (allowed) return;
  auto* state = app.state<PluginsState>();
  if (!state) return;
  // A failed thread start ends here instead of reaching whoever set the policy.
  try {
    state->start_reconcile(app);
  } catch (const std::system_error& e) {
    // Without the thread the plugin servers run on until the next list reconciles them.
    base::log("plugins", std::string("no thread to stop plugin servers: ") + e.what());
  }
}

}  // namespace plugins
