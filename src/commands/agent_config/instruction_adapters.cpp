// Adapters of the instruction commands: ancestor files, rule folders and external imports. Each
// hands its body to the pool and reports a failed body with the command's own prefix.
#include <optional>
#include <string>
#include <vector>

#include "agent_config/global_config.h"
#include "agent_config/instruction_imports.h"
#include "agent_config/instruction_rules.h"
#include "agent_config/pool.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/typed_args.h"
#include "ipc/agent_config.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/scope.h"

namespace ipc {

using agent_config::internal::answer_from_pool;
using agent_config::internal::BodyPtr;
using agent_config::internal::make_body;
using agent_config::internal::refuse;

namespace {

// Works out on the calling side all that needs the invocation and leaves the file work to the
// returned body. A null return means there is nothing to run: the call was answered here, or the
// state was not there. A home folder that cannot be found is refused before any body is built.
BodyPtr instructions_read_ancestors_body(framework::IpcInvocation& inv, args::InstructionsReadAncestors& args) {
  const workspace_core::Scope scope = args.scope;
  // An opt-in that was not sent counts as false, so in the Didazo scope a missing flag and an
  // explicit false both give an empty list and not an error. Other scopes skip this test.
  if (scope == workspace_core::Scope::Didazo && !args.zorivu_opt_in.value_or(false)) {
    inv.resolver.resolve_json("[]");
    return nullptr;
  }
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) return nullptr;
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  // The body runs later on the pool, when inv and args may be gone, so it captures values only:
  // the scoped view, the home path and the moved folder. A missing include_vizari means Yes here,
  // the reverse of the rule list below, where a missing flag leaves those files out.
  return make_body([view = access->scoped(scope), home = *home, folder = std::move(args.folder),
                    include = args.include_vizari.value_or(true)
                                  ? agent_config::IncludeVizari::Yes
                                  : agent_config::IncludeVizari::No]() -> base::Result<std::string> {
    // Reading starts from the resolved path, not from the text the caller sent. A folder that does
    // not resolve ends the body with that error.
    ASSIGN_OR_RETURN(auto resolved, workspace_access::resolve_path(view, folder, workspace_access::Reach::Extended));
    return agent_config::to_json(agent_config::read_ancestors(resolved, home, include));
  });
}

// Lists the rules below one project folder, or below the home folder when no folder is named.
// Origins are fixed before the body is made; the choice between the two folders falls inside it,
// because resolving a path belongs on the pool.
BodyPtr instruction_rules_list_body(framework::IpcInvocation& inv, args::InstructionRulesList& args) {
  const workspace_core::Scope scope = args.scope;
  std::vector<agent_config::Origin> origins{agent_config::kProductOrigin};
  // Both conditions must hold. Scope Code with the flag true gives two origins, product first;
  // scope Didazo with the flag true, or Code without the flag, gives the product origin alone.
  if (args.include_vizari.value_or(false) && scope == workspace_core::Scope::Code)
    origins.push_back(agent_config::kVizariOrigin);
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) return nullptr;
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  return make_body([view = access->scoped(scope), home = *home, folder = std::move(args.folder),
                    origins = std::move(origins)]() -> base::Result<std::string> {
    // Home is the default and is replaced only by a folder that has text left after trimming. No
    // folder, "" and "   " all keep home and leave project_mode false.
    std::filesystem::path base_folder = home;
    bool project_mode = false;
    const std::string_view trimmed = folder ? base::trim_unicode_white_space(*folder) : std::string_view();
    if (!trimmed.empty()) {
      // Assigns to the outer base_folder, so project_mode is set only once the path has resolved;
      // a failure leaves the body before that.
      ASSIGN_OR_RETURN(base_folder, workspace_access::resolve_path(view, trimmed, workspace_access::Reach::Extended));
      project_mode = true;
    }
    // A base folder that cannot be made canonical, for example because it does not exist, has no
    // rules to show: the answer is an empty list, not a failure.
    auto canonical = base::canonicalize(base_folder);
    if (!canonical) return std::string("[]");
    // Hiding applies to project folders only. In home mode the test is false for every path, so
    // the view's hidden places do not thin out the user's own rules. It refers to view, which the
    // closure owns, and so must not be kept beyond this body.
    agent_config::HiddenTest hidden = [&view, project_mode](const std::filesystem::path& p) {
      return project_mode && view.hides(p);
    };
    // rules_under returns nothing that is used here; what it finds is gathered in walk, and only
    // walk.records goes into the answer. It gets the folder in both its given and its canonical
    // form.
    agent_config::Walk walk;
    agent_config::rules_under(base_folder, *canonical, origins, hidden, walk);
    return agent_config::to_json(walk.records);
  });
}

BodyPtr instructions_external_import_read_body(framework::IpcInvocation& inv,
                                               args::InstructionsExternalImportRead& args) {
  // The key is checked before the store and home paths are looked up, so a bad key is what the
  // caller hears about even when those lookups would fail as well.
  if (auto ok = agent_config::instruction_imports::check_project_key(args.project_key); !ok)
    return refuse(inv, ok.error());
  auto store = agent_config::instruction_imports::store_path(*inv.app);
  if (!store) return refuse(inv, store.error());
  auto home = agent_config::instruction_imports::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  // The protected test is built now, while the app is at hand, and moves into the body as a value.
  // The body itself holds no pointer to the app.
  return make_body(
      [store = *store, home = *home, project_key = std::move(args.project_key), path = std::move(args.path),
       is_protected = agent_config::instruction_imports::protected_test(*inv.app)]() -> base::Result<std::string> {
        // The store is loaded inside the body on each call; this adapter keeps no copy between
        // calls, so there is none to refresh after a decision.
        auto loaded = agent_config::instruction_imports::load_store(store);
        return agent_config::instruction_imports::to_json(
            agent_config::instruction_imports::read_import(loaded.store, project_key, path, home, is_protected));
      });
}

BodyPtr instructions_external_imports_decide_body(framework::IpcInvocation& inv,
                                                  args::InstructionsExternalImportsDecide& args) {
  // The imports are parsed first, so when both the list and the project key are bad, the caller
  // gets the message about "imports".
  auto paths = agent_config::instruction_imports::import_paths_from_json(args.imports);
  if (!paths) return refuse(inv, framework::invalid_args(inv.name, "imports", paths.error()));
  if (auto ok = agent_config::instruction_imports::check_project_key(args.project_key); !ok)
    return refuse(inv, ok.error());
  auto store = agent_config::instruction_imports::store_path(*inv.app);
  if (!store) return refuse(inv, store.error());
  auto home = agent_config::instruction_imports::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  // The parsed list is moved out of its result, which is not used again. One allow value travels
  // with the whole list, so a single call cannot allow some paths and deny others.
  return make_body(
      [store = *store, home = *home, project_key = std::move(args.project_key), paths = *std::move(paths),
       allow = args.allow,
       is_protected = agent_config::instruction_imports::protected_test(*inv.app)]() -> base::Result<std::string> {
        // An error from decide becomes the body's error; success has no data to give and answers
        // JSON null.
        TRY(agent_config::instruction_imports::decide(store, project_key, paths, allow, home, is_protected));
        return std::string("null");
      });
}

}  // namespace

framework::Task instructions_read_ancestors(framework::IpcInvocation inv, args::InstructionsReadAncestors args) {
  // The body is made while inv is still whole, since it reads the app and may use the resolver;
  // only then is inv moved away. This is a plain function, not a coroutine, so args ends at the
  // return and the body must own what it took from it.
  auto body = instructions_read_ancestors_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "instructions_read_ancestors failed: ");
}

framework::Task instruction_rules_list(framework::IpcInvocation inv, args::InstructionRulesList args) {
  // The same order holds as above: inv is lent by reference first and moved second. The folder has
  // already been moved out of args when this returns.
  auto body = instruction_rules_list_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "instruction_rules_list failed: ");
}

framework::Task instructions_external_import_read(framework::IpcInvocation inv,
                                                  args::InstructionsExternalImportRead args) {
  // May already have refused the call over the key, the store or the home folder; the body is
  // handed on either way.
  auto body = instructions_external_import_read_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "instructions_external_import_read failed: ");
}

framework::Task instructions_external_imports_decide(framework::IpcInvocation inv,
                                                     args::InstructionsExternalImportsDecide args) {
  // Takes imports, key, store and home in that order and stops at the first that fails, so at most
  // one refusal is sent.
  auto body = instructions_external_imports_decide_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "instructions_external_imports_decide failed: ");
}

}  // namespace ipc
