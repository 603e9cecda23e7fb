#include "local_mcp/editing.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "local_mcp/internal/addresses.h"
#include "framework/json_fields.h"
#include "local_mcp/internal/launch_input.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/internal/secrets.h"
#include "local_mcp/tools.h"

namespace local_mcp {
namespace json_fields = framework::json_fields;
namespace {

using json_fields::Read;
using ValueMap = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kDeclared =
    "Dieser Server steht in einer mcp.json. Ändere oder entferne ihn dort, die App liest die Datei neu ein.";
constexpr std::string_view kBadName =
    "Der Name darf nur Kleinbuchstaben, Ziffern und Bindestriche enthalten (höchstens 24 Zeichen).";
constexpr std::string_view kAddressOnly =
    "Ein Server mit Adresse hat keinen Befehl, keine Argumente und keine Umgebungsvariablen.";
constexpr std::string_view kHeadersNeedAddress = "Header gibt es nur für Server mit Adresse.";
constexpr std::string_view kNoCommand = "Kein Befehl angegeben.";
constexpr std::string_view kArgs = "Zu viele oder zu lange Argumente.";
constexpr std::string_view kBadEnvName = "„{}“ ist kein gültiger Name für eine Umgebungsvariable.";
constexpr std::string_view kDangerousEnv = "Die Variable „{}“ ist aus Sicherheitsgründen nicht erlaubt.";
constexpr std::string_view kNameTaken = "Es gibt schon einen lokalen MCP-Server namens „{}“.";

bool blank(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

std::unexpected<std::string> refuse(std::string_view text) { return base::fail(std::string(text)); }

std::unexpected<std::string> refuse_name(std::string_view text, std::string_view name) {
  return base::fail(fmt::format(fmt::runtime(text), name));
}

// The checks that come before anything is read or written.
base::Status check_input(const UpsertInput& input) {
  if (input.id && is_file_server_id(*input.id)) return refuse(kDeclared);
  if (!is_valid_server_name(input.name)) return refuse(kBadName);
  if (auto url = input.trimmed_url()) {
    TRY(http::parse_server_url(*url));
    if (!blank(input.command) || !input.args.empty() || !input.env.empty()) return refuse(kAddressOnly);
    return validate_headers(input.headers);
  }
  if (!input.headers.empty()) return refuse(kHeadersNeedAddress);
  if (blank(input.command)) return refuse(kNoCommand);
  if (input.args.size() > kMaxArgs ||
      std::ranges::any_of(input.args, [](const std::string& arg) { return arg.size() > kMaxArgBytes; }))
    return refuse(kArgs);
  for (const auto& [name, value] : input.env)
    if (!is_valid_env_key(name)) return refuse_name(kBadEnvName, name);
  for (const auto& [name, value] : input.env)
    if (is_dangerous_env_key(name)) return refuse_name(kDangerousEnv, name);
  return {};
}

std::string header_key(std::string_view name) { return std::string(kHeaderKeyPrefix) + std::string(name); }

std::vector<std::string> names_of(const ValueMap& values) {
  std::vector<std::string> names;
  for (const auto& [name, value] : values) names.push_back(name);
  return names;  // a map's order: ascending by bytes
}

bool carries_a_value(const ValueMap& values) {
  return std::ranges::any_of(values, [](const auto& entry) { return entry.second.has_value(); });
}

// "srv_" and 16 hex digits of SHA-256 over "<nanoseconds since 1970>-<pid>". Two servers added
// within one tick of the clock (a still test clock) must not share it: the next nanosecond is
// taken then.
std::string new_server_id(const StoredConfig& config) {
  const auto since = base::clock().system_now().time_since_epoch();
  std::int64_t nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  for (;; ++nanos) {
    const base::Sha256Digest digest = base::sha256(fmt::format("{}-{}", nanos, ::getpid()));
    std::string id = "srv_" + hex_prefix({reinterpret_cast<const char*>(digest.data()), digest.size()}, 16);
    if (std::ranges::none_of(config.servers, [&](const ServerConfig& s) { return s.id == id; })) return id;
  }
}

// Writes the values the input carries; a null keeps what is stored.
base::Status store_secrets(const std::string& id, const UpsertInput& input) {
  for (const auto& [name, value] : input.env)
    if (value) TRY(secret_set(id, name, *value));
  for (const auto& [name, value] : input.headers)
    if (value) TRY(secret_set(id, header_key(name), *value));
  return {};
}

// Deletes the values of names the input no longer lists.
base::Status delete_dropped_secrets(const std::string& id, const ServerConfig& previous, const UpsertInput& input) {
  for (const std::string& name : previous.env_keys)
    if (!input.env.contains(name)) TRY(secret_delete(id, name));
  for (const std::string& name : previous.header_keys)
    if (!input.headers.contains(name)) TRY(secret_delete(id, header_key(name)));
  return {};
}

bool same_launch(const ServerConfig& a, const ServerConfig& b) {
  return a.command == b.command && a.args == b.args && a.env_keys == b.env_keys && a.cwd == b.cwd && a.url == b.url &&
         a.header_keys == b.header_keys;
}

struct Saved {
  ServerConfig server;
  std::optional<ServerConfig> previous;
};

// The read-modify-write of the registry, under config_lock.
base::Result<Saved> save(framework::App& app, LocalMcpState& state, const UpsertInput& input) {
  std::lock_guard lock(state.config_lock());
  ASSIGN_OR_RETURN(const auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig config, read_config_at(path));

  for (const ServerConfig& other : config.servers)
    if (other.name == input.name && (!input.id || other.id != *input.id)) return refuse_name(kNameTaken, input.name);

  std::optional<ServerConfig> previous;
  std::size_t position = config.servers.size();
  std::string id;
  if (input.id) {
    auto found = std::ranges::find(config.servers, *input.id, &ServerConfig::id);
    if (found == config.servers.end()) return refuse(kServerGone);
    previous = *found;
    position = std::size_t(found - config.servers.begin());
    id = *input.id;
  } else {
    id = new_server_id(config);
  }

  TRY(store_secrets(id, input));
  if (previous) TRY(delete_dropped_secrets(id, *previous, input));

  ServerConfig server;
  if (auto url = input.trimmed_url()) {
    ASSIGN_OR_RETURN(const base::Url parsed, http::parse_server_url(*url));
    server.url = parsed.href();
  }
  server.id = id;
  server.name = input.name;
  server.command = input.command;
  server.args = input.args;
  server.env_keys = names_of(input.env);
  server.header_keys = names_of(input.headers);
  if (input.cwd && !blank(*input.cwd)) server.cwd = input.cwd;
  server.enabled = input.enabled.value_or(previous ? previous->enabled : true);
  server.timeout_ms = std::clamp(input.timeout_ms.value_or(previous ? previous->timeout_ms : kDefaultTimeoutMs),
                                 kMinTimeoutMs, kMaxTimeoutMs);
  server.auto_start = server.enabled && previous && previous->auto_start;
  server.disabled_tools =
      input.disabled_tools.value_or(previous ? previous->disabled_tools : std::vector<std::string>{});
  if (previous) {
    server.cached_tools = carry_over(previous->cached_tools, server.name);
    server.cached_config_hash = previous->cached_config_hash;
  }

  if (previous) {
    config.servers[position] = server;
  } else {
    config.servers.push_back(server);
  }
  TRY(write_config_at(path, config));
  return Saved{std::move(server), std::move(previous)};
}

// null is absent.
template <class T>
Read<std::optional<T>> unless_null(std::string_view text, Read<T> (*read)(std::string_view)) {
  if (text == "null") return std::nullopt;
  ASSIGN_OR_RETURN(T value, read(text));
  return value;
}

Read<void> read_edit_member(std::string_view key, std::string_view value, UpsertInput& input) {
  if (key == "timeoutMs") {
    ASSIGN_OR_RETURN(input.timeout_ms, unless_null(value, json_fields::u64_value));
  } else if (key == "enabled") {
    ASSIGN_OR_RETURN(input.enabled, unless_null(value, json_fields::flag));
  } else if (key == "disabledTools") {
    ASSIGN_OR_RETURN(input.disabled_tools, unless_null(value, json_fields::texts));
  }
  return {};
}

}  // namespace

std::optional<std::string> UpsertInput::trimmed_url() const {
  if (!url) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_white_space(*url);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

base::Result<UpsertInput> upsert_input_from_json(std::string_view text) {
  return internal::read_launch_input<UpsertInput>(text, "struct UpsertInput", read_edit_member);
}

base::Result<std::string> upsert_inner(framework::App& app, LocalMcpState& state, const UpsertInput& input) {
  TRY(check_input(input));
  ASSIGN_OR_RETURN(Saved saved, save(app, state, input));
  const ServerConfig& server = saved.server;
  // A running instance stays only when what it runs is what was saved, secrets included.
  if (saved.previous) {
    const bool keep = server.enabled && same_launch(*saved.previous, server) && !carries_a_value(input.env) &&
                      !carries_a_value(input.headers);
    if (!keep) stop_server(state, server.id);
  }
  lifecycle_log(app, server.name, saved.previous ? "updated" : "added");
  return view_of(state, server).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace local_mcp
