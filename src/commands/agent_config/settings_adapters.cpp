// Adapters of the settings commands: loading the settings files of granted project folders and
// the user's, and the hook templates a project can add to its local settings file.
#include <nlohmann/json.hpp>

#include "agent_config/pool.h"
#include "agent_hooks/hook_approvals.h"
#include "agent_settings/settings_files.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/agent_config.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;

// A failure of the blocking pool itself, told with the command's own prefix.
framework::PoolAnswer failing_with(std::string_view prefix) {
  framework::PoolAnswer how;
  // The prefix is copied into a string the callback owns, because the callback is called after
  // this function has returned, when the viewed text might be gone.
  how.failure_text = [prefix = std::string(prefix)](std::string_view error) {
    return agent_config::internal::with_failure_prefix(prefix, error);
  };
  return how;
}

// Asks the app directly for the state. When it is missing the list is empty, which means that no
// folder is granted, and the callers go on with that.
std::vector<fs::path> granted_project_roots(const framework::IpcInvocation& inv) {
  auto* state = inv.app->state<workspace_access::ZorivuState>();
  return state ? state->project_config_roots() : std::vector<fs::path>{};
}

// Adds one template to the local settings file and approves the resulting hooks only if the
// earlier ones needed no approval or had it. The hash is taken three times: before the change,
// from the text to be written, and from the file as read back. The answer tells the path, whether
// the file changed, whether its hooks are approved and their hash.
base::Result<std::string> add_hook_template(const workspace_access::FileWriteLocks& locks, const fs::path& root,
                                            const std::string& id, const fs::path& data_dir) {
  // An unknown template id fails here, before the lock is taken or the file is touched.
  ASSIGN_OR_RETURN(auto group, agent_settings::template_for(root, id));
  const fs::path local = root / ".ambrel" / "settings.local.json";
  // Held from the read to the write-back, so two templates added at once both land.
  const auto lock = locks.acquire(local);
  const std::string local_text = agent_settings::path_text(local);
  ASSIGN_OR_RETURN(auto existing, agent_settings::read_fenced(local, root));
  // Stays empty when there is no local file yet; such a project has no old hooks that could stand
  // in the way of approval.
  std::optional<std::string> old_hash;
  if (existing) {
    ASSIGN_OR_RETURN(old_hash, agent_settings::hooks_hash_of_text(*existing, local));
  }
  // Read before the write, so the test below judges the old hooks by the approval they had until
  // now.
  ASSIGN_OR_RETURN(auto approvals_file, agent_hooks::approvals_path_in(data_dir));
  const agent_hooks::HookApprovals approvals = agent_hooks::read_approvals(approvals_file);
  // With old hash A: recorded A gives false, recorded B or no record gives true. With no old hash
  // it is false. Without this test, adding a template would also approve hooks the user never
  // agreed to.
  const bool old_unapproved = old_hash && approvals.hash_for(local_text) != old_hash;

  // An empty new_text means the file needs no change. Nothing is written then, and expected keeps
  // the old hash.
  ASSIGN_OR_RETURN(auto new_text, agent_settings::with_hook_group(existing, agent_settings::kTemplateEvent, group));
  const bool changed = new_text.has_value();
  // The hash the file should have on reading back: that of the new text after a write, else the
  // old one.
  std::optional<std::string> expected = old_hash;
  if (new_text) {
    TRY(agent_settings::write_local_settings(root, *new_text));
    ASSIGN_OR_RETURN(expected, agent_settings::hooks_hash_of_text(*new_text, local));
  }
  // Read back: a concurrent writer's hooks are never approved in the user's name.
  ASSIGN_OR_RETURN(auto back, agent_settings::read_fenced(local, root));
  std::optional<std::string> current;
  if (back) {
    ASSIGN_OR_RETURN(current, agent_settings::hooks_hash_of_text(*back, local));
  }
  bool approved = false;
  // Example: A was approved, the template makes it B and B is read back, so B gets approved. If
  // another writer left C, C differs from B and the other branch compares the old record A with C:
  // not approved.
  if (current && !old_unapproved && expected && *current == *expected) {
    ASSIGN_OR_RETURN(auto recorded, agent_hooks::approve_current_hooks(approvals_file, local, root));
    // True only if the hash that was recorded is the expected one, so a change between the
    // read-back and the approval is not reported as approved.
    approved = recorded && *recorded == *expected;
  } else if (current) {
    // Records nothing; it only reports whether the approval read at the start already fits the
    // hooks now in the file.
    approved = approvals.hash_for(local_text) == current;
  }
  nlohmann::ordered_json answer;
  answer["path"] = local_text;
  answer["changed"] = changed;
  answer["approved"] = approved;
  // JSON null when there is no hash, as when the file is gone on reading back; approved is false
  // in that case.
  answer["hooksHash"] = current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json();
  return answer.dump();
}

}  // namespace

framework::Task agent_settings_hook_templates(framework::IpcInvocation inv, args::AgentSettingsHookTemplates args) {
  // The asked root is matched with the granted ones before any work is queued. The body uses the
  // root that comes back, not the text in args.
  auto root = agent_settings::shared_root(args.root, granted_project_roots(inv));
  if (!root) co_return inv.resolver.reject(root.error());
  framework::PoolBody body = [root = *root]() -> base::Result<std::string> {
    // Starts as an array, so a folder without templates answers [] and not null.
    nlohmann::ordered_json views = nlohmann::ordered_json::array();
    for (const auto* t : agent_settings::templates_for(root)) {
      nlohmann::ordered_json view;
      view["id"] = t->id;
      view["event"] = agent_settings::kTemplateEvent;
      view["check"] = t->check;
      view["group"] = agent_settings::template_group(*t);
      views.push_back(std::move(view));
    }
    return views.dump();
  };
  auto how = failing_with("Der Ordner konnte nicht gelesen werden: ");
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

framework::Task agent_settings_add_hook_template(framework::IpcInvocation inv,
                                                 args::AgentSettingsAddHookTemplate args) {
  // The granted folders are asked for anew on each call, so a grant withdrawn since the templates
  // were listed counts here.
  auto root = agent_settings::shared_root(args.root, granted_project_roots(inv));
  if (!root) co_return inv.resolver.reject(root.error());
  auto* locks = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!locks) co_return;
  // The template id is moved out of args and the data folder copied from the app's paths now,
  // because inv is moved away before the body runs.
  framework::PoolBody body = [locks = *locks, root = *root, id = std::move(args.template_id),
                              data_dir = inv.app->paths().data_dir] {
    return add_hook_template(locks, root, id, data_dir);
  };
  auto how = failing_with("Die Vorlage konnte nicht eingetragen werden: ");
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

// Loads the settings files and marks which hooks are approved. The requested and granted lists are
// both taken here; the body loads what shared_roots makes of the two, not the requested list as it
// stands.
framework::Task agent_settings_load(framework::IpcInvocation inv, args::AgentSettingsLoad args) {
  std::vector<std::filesystem::path> requested(args.roots.begin(), args.roots.end());
  std::vector<std::filesystem::path> granted = granted_project_roots(inv);
  std::optional<std::filesystem::path> home;
  // An empty home path means there is none. It becomes an empty optional, so load is not given ""
  // as if it were a folder.
  if (!inv.app->paths().home.empty()) home = inv.app->paths().home;
  framework::PoolBody body = [requested = std::move(requested), granted = std::move(granted), home = std::move(home),
                              data_dir = inv.app->paths().data_dir]() -> base::Result<std::string> {
    auto bundle = agent_settings::load(agent_settings::shared_roots(requested, granted), home);
    // An approvals file that cannot be located leaves every file unapproved, without a message.
    agent_hooks::HookApprovals recorded;
    if (auto approvals = agent_hooks::approvals_path_in(data_dir)) recorded = agent_hooks::read_approvals(*approvals);
    // The lookup refers to recorded, which is filled by now or left empty. Marking has to come
    // before the bundle is turned into JSON, or the marks would be missing from the answer.
    agent_settings::mark_approved_hooks(bundle, [&](std::string_view path) { return recorded.hash_for(path); });
    return agent_settings::bundle_json(bundle);
  };
  // The body cannot fail: an error is the pool's own.
  auto how = failing_with("Die Regeldateien konnten nicht gelesen werden: ");
  co_await framework::answer_from_pool(std::move(inv), std::move(body), std::move(how));
}

}  // namespace ipc
