/*
 * Registers two commands that hand work to the desktop through add_blocking. Opening a URL passes
 * the access check first, then parsing, and what reaches the platform is the parsed form;
 * revealing an item takes an absolute path and no scope check. Each step returns early on failure,
 * so the platform is called last.
 */
#include "framework/plugins/internal/opener.h"

#include "base/url.h"
#include "framework/acl/acl.h"
#include "framework/acl/internal/scope.h"
#include "framework/plugins/internal/shared.h"
#include "platform/opener/opener.h"

namespace framework::plugins::internal {

void register_opener_plugin(CommandTable& table) {
  add_blocking(table, "opener", "open_url", [](const IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto url, args.string("url"));
    ASSIGN_OR_RETURN(auto with, args.opt_string("with"));
    acl::Scope none;
    // The conditional yields a temporary, whose life this const reference extends to the end of
    // the handler. A call without access or without a grant is checked against the empty scope
    // twice.
    const auto& grant = inv.access ? inv.access->grant : nullptr;
    TRY(acl::check_open_url(grant ? grant->command_scope : none, grant ? grant->plugin_scope : none, url,
                            with ? std::optional<std::string_view>(*with) : std::nullopt));
    // No scope object names a program, so an allowed URL always goes to the default handler.
    ASSIGN_OR_RETURN(auto parsed, base::Url::parse(url));
    TRY(platform::opener::open_with_default(parsed.href()));
    return nullptr;
  });
  add_blocking(table, "opener", "reveal_item_in_dir",
               [](const IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
                 ASSIGN_OR_RETURN(auto path, args.string("path"));
                 if (!path.starts_with('/')) return base::fail("the path must be absolute: " + path);
                 TRY(platform::opener::reveal(path));
                 return nullptr;
               });
}

}  // namespace framework::plugins::internal
