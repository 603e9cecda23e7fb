// Adapters of the global configuration roots, the personal skills and the skill cache.
#include <optional>
#include <string>
#include <vector>

#include "agent_config/global_config.h"
#include "agent_config/skill_cache.h"
#include "framework/app.h"
#include "agent_config/pool.h"
#include "framework/typed_args.h"
#include "ipc/agent_config.h"

namespace ipc {

using agent_config::internal::answer_from_pool;
using agent_config::internal::BodyPtr;
using agent_config::internal::make_body;
using agent_config::internal::refuse;

namespace {

// Serves the global configuration, skill and skill cache commands in two ways. The short ones do
// their work directly and resolve or reject on the spot; the skill and cache ones build a body
// that owns its inputs and hand it to answer_from_pool. Commands that cannot do without a home
// folder reject when it is not found, while the others use known_home, which turns that error into
// an empty optional and leaves the decision to the function they call.
std::optional<std::filesystem::path> known_home(const framework::App& app) {
  auto home = agent_config::home_dir(app);
  if (!home) return std::nullopt;
  return *home;
}

// Three outcomes are kept apart: an error rejects, an absent text resolves to null, and a present
// one resolves to a JSON string. An empty but present text is therefore an empty string, not null.
void answer_text(const framework::IpcInvocation& inv, const base::Result<std::optional<std::string>>& text) {
  if (!text) return inv.resolver.reject(text.error());
  if (!*text) return inv.resolver.resolve_null();
  inv.resolver.resolve_json(framework::json_string(**text));
}

}  // namespace

void global_config_info(framework::IpcInvocation&& inv) {
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return inv.resolver.reject(home.error());
  inv.resolver.resolve_json(agent_config::to_json(agent_config::info(*home)));
}

// Unlike global_config_info, this can still fail once the home folder is known, hence the second
// rejection.
void global_config_ensure(framework::IpcInvocation&& inv) {
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return inv.resolver.reject(home.error());
  auto info = agent_config::ensure(*home);
  if (!info) return inv.resolver.reject(info.error());
  inv.resolver.resolve_json(agent_config::to_json(*info));
}

void global_config_list(framework::IpcInvocation&& inv, args::GlobalConfigList args) {
  // A missing home folder is no error at this point, since the request may name a root of its own.
  auto files = agent_config::list(known_home(*inv.app), args.sub, args.root);
  if (!files) return inv.resolver.reject(files.error());
  inv.resolver.resolve_json(agent_config::to_json(*files));
}

void global_config_read(framework::IpcInvocation&& inv, args::GlobalConfigRead args) {
  agent_config::ReadRequest request;
  request.name = std::move(args.name);
  request.sub = std::move(args.sub);
  request.folder = std::move(args.folder);
  request.root = std::move(args.root);
  answer_text(inv, agent_config::read(known_home(*inv.app), request));
}

// Takes no arguments and reads below the home folder only, so a missing one is rejected here.
void vizari_global_config_read(framework::IpcInvocation&& inv) {
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return inv.resolver.reject(home.error());
  answer_text(inv, agent_config::read_vizari_md(*home));
}

namespace {

// Decodes and checks on the calling side, so bad input is refused before any work is queued. The
// body that comes back does the writing.
BodyPtr global_config_write_skill_body(framework::IpcInvocation& inv, args::GlobalConfigWriteSkill& args) {
  std::vector<agent_config::SkillWriteFile> files;
  // Extra files are optional; without them the list stays empty and only the content is passed
  // along.
  if (args.files) {
    auto decoded = agent_config::skill_files_from_json(*args.files);
    if (!decoded) return refuse(inv, framework::invalid_args(inv.name, "files", decoded.error()));
    files = *std::move(decoded);
  }
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  // The root is fixed below the home folder and not taken from the arguments, unlike in the skill
  // reads. Overwriting has to be asked for: a missing flag counts as false.
  return make_body([root = *home / ".ambrel", name = std::move(args.name), content = std::move(args.content),
                    files = std::move(files),
                    overwrite = args.overwrite.value_or(false)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto written, agent_config::write_skill_into(root, name, content, files, overwrite));
    return agent_config::to_json(written);
  });
}

BodyPtr global_config_skill_read_body(framework::IpcInvocation& inv, args::GlobalConfigSkillRead& args) {
  // Captured by value because args belongs to the adapter, which is a plain function and returns
  // before the body is sure to have run.
  return make_body([home = known_home(*inv.app), root = std::move(args.root), folder = std::move(args.folder),
                    path = std::move(args.path)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto text, agent_config::read_skill_file(home, root, folder, path));
    // A missing text becomes the JSON text null, the same distinction answer_text makes for the
    // direct commands.
    return text ? framework::json_string(*text) : std::string("null");
  });
}

// Has no refusal of its own; an error from the listing comes out of the body when it runs.
BodyPtr global_config_skill_files_body(framework::IpcInvocation& inv, args::GlobalConfigSkillFiles& args) {
  return make_body([home = known_home(*inv.app), root = std::move(args.root),
                    folder = std::move(args.folder)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto files, agent_config::list_skill_files(home, root, folder));
    return agent_config::to_json(files);
  });
}

// Two things can refuse before a body is made: files that do not decode, reported against their
// argument name, and a cache folder that cannot be determined.
BodyPtr skill_cache_store_body(framework::IpcInvocation& inv, args::SkillCacheStore& args) {
  auto decoded = agent_config::files_from_json(args.files);
  if (!decoded) return refuse(inv, framework::invalid_args(inv.name, "files", decoded.error()));
  auto cache = agent_config::base_dir(*inv.app);
  if (!cache) return refuse(inv, cache.error());
  return make_body([cache = *cache, name = std::move(args.name), version = std::move(args.version),
                    files = *std::move(decoded)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto path, agent_config::store_in(cache, name, version, files));
    // The answer is the path returned by the store, encoded as a JSON string.
    return framework::json_string(path);
  });
}

}  // namespace

framework::Task global_config_write_skill(framework::IpcInvocation inv, args::GlobalConfigWriteSkill args) {
  // Built in its own statement because it uses inv, which the next line moves away. Inside one
  // call the order of the two arguments would be unspecified.
  auto body = global_config_write_skill_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

framework::Task global_config_skill_read(framework::IpcInvocation inv, args::GlobalConfigSkillRead args) {
  auto body = global_config_skill_read_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

framework::Task global_config_skill_files(framework::IpcInvocation inv, args::GlobalConfigSkillFiles args) {
  auto body = global_config_skill_files_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

// Follows the same order as the skill adapters: the body first, while inv is still whole, then the
// handover of both.
framework::Task skill_cache_store(framework::IpcInvocation inv, args::SkillCacheStore args) {
  auto body = skill_cache_store_body(inv, args);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

}  // namespace ipc
