// Adapters of the global configuration roots, the personal skills and the skill cache.
#include <optional>
#include <string>
#include <vector>

#include "agent_config/global_config.h"
#include "agent_config/skill_cache.h"
#include "framework/app.h"
#include "framework/args.h"
#include "agent_config/pool.h"
#include "ipc/agent_config.h"

namespace ipc {

using agent_config::internal::answer_from_pool;
using agent_config::internal::BodyPtr;
using agent_config::internal::make_body;
using agent_config::internal::refuse;

namespace {

std::optional<std::filesystem::path> known_home(const framework::App& app) {
  auto home = agent_config::home_dir(app);
  if (!home) return std::nullopt;
  return *home;
}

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

void global_config_ensure(framework::IpcInvocation&& inv) {
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return inv.resolver.reject(home.error());
  auto info = agent_config::ensure(*home);
  if (!info) return inv.resolver.reject(info.error());
  inv.resolver.resolve_json(agent_config::to_json(*info));
}

void global_config_list(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto sub = args.string("sub");
  if (!sub) return inv.resolver.reject(sub.error());
  auto root = args.opt_string("root");
  if (!root) return inv.resolver.reject(root.error());
  auto files = agent_config::list(known_home(*inv.app), *sub, *root);
  if (!files) return inv.resolver.reject(files.error());
  inv.resolver.resolve_json(agent_config::to_json(*files));
}

void global_config_read(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  agent_config::ReadRequest request;
  auto name = args.string("name");
  if (!name) return inv.resolver.reject(name.error());
  request.name = *std::move(name);
  auto sub = args.opt_string("sub");
  if (!sub) return inv.resolver.reject(sub.error());
  request.sub = *std::move(sub);
  auto folder = args.opt_string("folder");
  if (!folder) return inv.resolver.reject(folder.error());
  request.folder = *std::move(folder);
  auto root = args.opt_string("root");
  if (!root) return inv.resolver.reject(root.error());
  request.root = *std::move(root);
  answer_text(inv, agent_config::read(known_home(*inv.app), request));
}

void vizari_global_config_read(framework::IpcInvocation&& inv) {
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return inv.resolver.reject(home.error());
  answer_text(inv, agent_config::read_vizari_md(*home));
}

namespace {

BodyPtr global_config_write_skill_body(framework::IpcInvocation& inv) {
  std::string name, content;
  std::vector<agent_config::SkillWriteFile> files;
  bool overwrite = false;
  {
    framework::ArgReader args(inv);
    auto n = args.string("name");
    if (!n) return refuse(inv, n.error());
    name = *std::move(n);
    auto c = args.string("content");
    if (!c) return refuse(inv, c.error());
    content = *std::move(c);
    auto raw = args.raw("files", true);
    if (!raw) return refuse(inv, raw.error());
    if (*raw) {
      auto decoded = agent_config::skill_files_from_json(**raw);
      if (!decoded) return refuse(inv, args.wrap("files", decoded.error()));
      files = *std::move(decoded);
    }
    auto o = args.opt_bool("overwrite");
    if (!o) return refuse(inv, o.error());
    overwrite = o->value_or(false);
  }
  auto home = agent_config::home_dir(*inv.app);
  if (!home) return refuse(inv, home.error());
  return make_body([root = *home / ".ambrel", name = std::move(name), content = std::move(content),
                    files = std::move(files), overwrite]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto written, agent_config::write_skill_into(root, name, content, files, overwrite));
    return agent_config::to_json(written);
  });
}

BodyPtr global_config_skill_read_body(framework::IpcInvocation& inv) {
  std::string folder, path;
  std::optional<std::string> root;
  {
    framework::ArgReader args(inv);
    auto f = args.string("folder");
    if (!f) return refuse(inv, f.error());
    folder = *std::move(f);
    auto p = args.string("path");
    if (!p) return refuse(inv, p.error());
    path = *std::move(p);
    auto r = args.opt_string("root");
    if (!r) return refuse(inv, r.error());
    root = *std::move(r);
  }
  return make_body([home = known_home(*inv.app), root = std::move(root), folder = std::move(folder),
                    path = std::move(path)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto text, agent_config::read_skill_file(home, root, folder, path));
    return text ? framework::json_string(*text) : std::string("null");
  });
}

BodyPtr global_config_skill_files_body(framework::IpcInvocation& inv) {
  std::string folder;
  std::optional<std::string> root;
  {
    framework::ArgReader args(inv);
    auto f = args.string("folder");
    if (!f) return refuse(inv, f.error());
    folder = *std::move(f);
    auto r = args.opt_string("root");
    if (!r) return refuse(inv, r.error());
    root = *std::move(r);
  }
  return make_body(
      [home = known_home(*inv.app), root = std::move(root), folder = std::move(folder)]() -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto files, agent_config::list_skill_files(home, root, folder));
        return agent_config::to_json(files);
      });
}

BodyPtr skill_cache_store_body(framework::IpcInvocation& inv) {
  std::string name, version;
  std::vector<agent_config::SkillCacheFile> files;
  {
    framework::ArgReader args(inv);
    auto n = args.string("name");
    if (!n) return refuse(inv, n.error());
    name = *std::move(n);
    auto v = args.string("version");
    if (!v) return refuse(inv, v.error());
    version = *std::move(v);
    auto raw = args.raw("files", false);
    if (!raw) return refuse(inv, raw.error());
    auto decoded = agent_config::files_from_json(**raw);
    if (!decoded) return refuse(inv, args.wrap("files", decoded.error()));
    files = *std::move(decoded);
  }
  auto cache = agent_config::base_dir(*inv.app);
  if (!cache) return refuse(inv, cache.error());
  return make_body([cache = *cache, name = std::move(name), version = std::move(version),
                    files = std::move(files)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto path, agent_config::store_in(cache, name, version, files));
    return framework::json_string(path);
  });
}

}  // namespace

framework::Task global_config_write_skill(framework::IpcInvocation inv) {
  auto body = global_config_write_skill_body(inv);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

framework::Task global_config_skill_read(framework::IpcInvocation inv) {
  auto body = global_config_skill_read_body(inv);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

framework::Task global_config_skill_files(framework::IpcInvocation inv) {
  auto body = global_config_skill_files_body(inv);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

framework::Task skill_cache_store(framework::IpcInvocation inv) {
  auto body = skill_cache_store_body(inv);
  return answer_from_pool(std::move(inv), std::move(body), "");
}

}  // namespace ipc
