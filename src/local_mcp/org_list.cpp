// The organisation's allow or block list: reading it from the policy argument, and the one
// refusal test every start path applies.
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_arguments.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "framework/json_index.h"
#include "local_mcp/internal/addresses.h"
#include "local_mcp/policy.h"

namespace local_mcp {
namespace {

constexpr std::string_view kRecord = "struct OrgServerList";
constexpr std::array<std::string_view, 2> kModes = {"allow", "block"};

std::string normalised(std::string_view text) { return base::unicode_lower(base::trim_unicode_white_space(text)); }

// The command's last path component, "/" and "\" both counting as separators.
std::string program_name(std::string_view command) {
  std::string_view trimmed = base::trim_unicode_white_space(command);
  if (auto at = trimmed.find_last_of("/\\"); at != std::string_view::npos) trimmed.remove_prefix(at + 1);
  return base::unicode_lower(trimmed);
}

// A host matches an entry that is the host itself or a domain above it.
bool host_matches(std::string_view host, std::string_view entry) {
  return host == entry ||
         (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

bool refused_by(const OrgServerList& list, std::string_view name, std::string_view command,
                const std::optional<std::string>& url) {
  std::vector<std::string> entries;
  for (const auto& entry : list.servers)
    if (auto n = normalised(entry); !n.empty()) entries.push_back(std::move(n));
  auto listed = [&](const std::string& text) { return std::ranges::find(entries, text) != entries.end(); };
  const bool allow = list.mode == OrgServerList::Mode::Allow;

  if (url) {
    // An HTTP server is admitted by its host alone; a block list also names it.
    const std::string host = http::host_of(*url).value_or("");
    const bool matched =
        !host.empty() && std::ranges::any_of(entries, [&](const std::string& e) { return host_matches(host, e); });
    if (matched) return !allow;
    return allow || listed(normalised(name));
  }
  const bool is_listed = listed(normalised(name)) || listed(program_name(command));
  return allow ? !is_listed : is_listed;
}

base::Result<nlohmann::json> parse(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::fail("not valid JSON");
  return value;
}

base::Result<OrgServerList::Mode> mode_of(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(auto name, base::to_variant(value, kModes));
  return name == "allow" ? OrgServerList::Mode::Allow : OrgServerList::Mode::Block;
}

}  // namespace

std::optional<std::string> org_refusal_at(LocalMcpState& state, std::string_view name, std::string_view command,
                                          const std::optional<std::string>& url) {
  // Held for the whole test, so a replacement is seen whole or not at all.
  return state.with_org_policy([&](const std::optional<OrgServerList>& list) -> std::optional<std::string> {
    if (!list || !refused_by(*list, name, command, url)) return std::nullopt;
    return std::string(kOrgRefusal);
  });
}

base::Result<OrgServerList> org_list_from_json(std::string_view text) {
  ASSIGN_OR_RETURN(auto value, parse(text));
  OrgServerList list;
  if (value.is_array()) {
    // A record may also come as the sequence of its fields.
    if (value.size() != 2)
      return base::fail(base::invalid_length(value.size(), fmt::format("{} with 2 elements", kRecord)));
    ASSIGN_OR_RETURN(list.mode, mode_of(value[0]));
    ASSIGN_OR_RETURN(list.servers, base::to_string_list(value[1]));
    return list;
  }
  if (!value.is_object()) return base::fail(base::invalid_type(value, kRecord));
  auto index = framework::JsonIndex::scan(text);
  if (!index) return base::fail("not valid JSON");
  bool has_mode = false, has_servers = false;
  // Members in their order, as the argument reader meets them: a repeat or a wrong value fails
  // where it stands, unknown members are passed over.
  for (const auto& [key, raw] : index->members()) {
    if (key == "mode") {
      if (std::exchange(has_mode, true)) return base::fail(base::duplicate_field(key));
      ASSIGN_OR_RETURN(auto member, parse(raw));
      ASSIGN_OR_RETURN(list.mode, mode_of(member));
    } else if (key == "servers") {
      if (std::exchange(has_servers, true)) return base::fail(base::duplicate_field(key));
      ASSIGN_OR_RETURN(auto member, parse(raw));
      ASSIGN_OR_RETURN(list.servers, base::to_string_list(member));
    }
  }
  if (!has_mode) return base::fail(base::missing_field("mode"));
  if (!has_servers) return base::fail(base::missing_field("servers"));
  return list;
}

}  // namespace local_mcp
