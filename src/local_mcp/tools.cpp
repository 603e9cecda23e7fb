// Tool records and exposed names, the tools/list paging, the tool cache and the server list.
#include "local_mcp/tools.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/tool_steps.h"
#include "local_mcp/internal/load.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/policy.h"

namespace local_mcp {

namespace {

// The shortened form fills the limit exactly: 55 kept bytes, one "_" and 8 hash digits make 64, so
// changing one number means checking the others.
constexpr std::size_t kMaxExposedBytes = 64;
constexpr std::size_t kExposedKeptBytes = 55;
constexpr std::size_t kExposedHashDigits = 8;

// Only a JSON true counts; a missing key, 1 or "true" gives false.
bool is_true(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One "_" for every character but ASCII letters, digits and "-".
std::string safe_tool_name(std::string_view tool) {
  std::string out;
  out.reserve(tool.size());
  for (std::size_t at = 0; at < tool.size();) {
    const char c = tool[at];
    if (base::ascii_is_alnum(c) || c == '-') {
      out += c;
      ++at;
      continue;
    }
    // One step covers a whole UTF-8 character, so the two bytes of "é" give one "_". A step of
    // length 0 jumps to the end, which keeps the loop from standing still.
    out += '_';
    const auto step = base::decode_utf8_step(tool, at);
    at += step.length == 0 ? tool.size() - at : step.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

// Half of n is rounded up to whole bytes and the surplus digit cut: n = 5 takes 3 bytes, makes 6
// digits and keeps 5. Too few bytes give a shorter text.
std::string hex_prefix(std::string_view bytes, std::size_t n) {
  std::string hex = base::hex_lower(bytes.substr(0, std::min(bytes.size(), (n + 1) / 2)));
  hex.resize(std::min(hex.size(), n));
  return hex;
}

// Server "docs" and a tool of 60 letters make 11 + 60 = 71 bytes, so 55 are kept (44 letters of
// the tool) and the suffix brings the name to 64.
std::string exposed_tool_name(std::string_view server, std::string_view tool) {
  std::string full = fmt::format("mcp__{}__{}", server, safe_tool_name(tool));
  if (full.size() <= kMaxExposedBytes) return full;
  // A test's server name is the editor's text and need not be ASCII.
  std::string out(base::utf8_cut_at_boundary(full, kExposedKeptBytes));
  // Hashed from the tool's raw name, so long names that agree in their kept bytes can still be
  // told apart by the suffix.
  const auto digest = base::sha256(tool);
  out += '_';
  out += hex_prefix({reinterpret_cast<const char*>(digest.data()), digest.size()}, kExposedHashDigits);
  return out;
}

// Only a non-empty string name is required. A description or flag of the wrong type is passed
// over, a schema is taken as it stands, and a missing schema becomes an object without properties.
std::optional<McpTool> tool_from_listing(std::string_view server, const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  McpTool tool;
  tool.name = name->get<std::string>();
  tool.exposed_name = exposed_tool_name(server, tool.name);
  if (auto d = entry.find("description"); d != entry.end() && d->is_string())
    tool.description = std::string(base::utf8_first_scalars(d->get_ref<const std::string&>(), kMaxDescriptionChars));
  if (auto schema = entry.find("inputSchema"); schema != entry.end())
    tool.input_schema = *schema;
  else
    tool.input_schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  if (auto a = entry.find("annotations"); a != entry.end() && a->is_object())
    tool.read_only = is_true(*a, "readOnlyHint");
  if (auto meta = entry.find("_meta"); meta != entry.end() && meta->is_object())
    tool.always_load = is_true(*meta, "zirurudez/alwaysLoad") || is_true(*meta, "alwaysLoad");
  return tool;
}

// The exposed name contains the server's name, so tools listed under "test" and saved under "docs"
// change from "mcp__test__read" to "mcp__docs__read".
std::vector<McpTool> carry_over(const std::vector<McpTool>& tools, std::string_view server) {
  std::vector<McpTool> out = tools;
  for (McpTool& tool : out) tool.exposed_name = exposed_tool_name(server, tool.name);
  return out;
}

// Follows nextCursor from page to page until a reply has none or a cap is met. A failed request
// ends the whole listing with its error and drops the pages gathered so far, while a cap keeps
// them and sets the note.
base::Result<Listing> list_tool_pages(const PageRequest& request, std::string_view server_name) {
  const auto deadline = base::clock().steady_now() + kListDeadline;
  Listing listing;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  std::optional<std::string> reason;
  for (std::size_t pages = 1;; ++pages) {
    nlohmann::json params = nlohmann::json::object();
    if (cursor) params["cursor"] = *cursor;
    // After 40 s a page gets the remaining 5 s, after 10 s the full 15. The floor of zero covers a
    // deadline that passes between the test at the end of one pass and this line.
    const auto left = std::max(deadline - base::clock().steady_now(), std::chrono::steady_clock::duration::zero());
    const auto limit =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(kPageLimit));
    ASSIGN_OR_RETURN(nlohmann::json result, request(params, limit));
    if (!result.is_object()) break;
    if (auto tools = result.find("tools"); tools != result.end() && tools->is_array()) {
      for (const auto& entry : *tools)
        if (auto tool = tool_from_listing(server_name, entry)) listing.tools.push_back(std::move(*tool));
    }
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string()) break;
    std::string c = next->get<std::string>();
    // The caps are tested only when the server offers a further page, so a list that ends by
    // itself with exactly 200 tools or on page 50 gets no note. A repeated cursor would otherwise
    // fetch the same pages until another cap is met.
    if (listing.tools.size() >= kMaxTools) {
      reason = fmt::format("{} tools reached", kMaxTools);
    } else if (!seen.insert(c).second) {
      reason = "the server sent the same cursor again";
    } else if (pages == kMaxPages) {
      reason = fmt::format("{} pages reached", kMaxPages);
    } else if (base::clock().steady_now() >= deadline) {
      reason = fmt::format("{}s deadline reached", kListDeadline.count());
    }
    if (reason) break;
    cursor = std::move(c);
  }
  // Pages are taken whole, so two of 150 tools make 300 here and the last 100 go. The note below
  // counts what is left.
  if (listing.tools.size() > kMaxTools) listing.tools.resize(kMaxTools);
  if (reason)
    listing.note =
        fmt::format("[Ambrel] tools/list stopped early ({}); keeping {} tools.", *reason, listing.tools.size());
  return listing;
}

base::Result<std::vector<McpTool>> list_tools(Connection& connection, std::string_view server_name,
                                              LocalMcpState& state, const std::string& tail_id) {
  ASSIGN_OR_RETURN(Listing listing, list_tool_pages(
                                        [&](const nlohmann::json& params, std::chrono::milliseconds limit) {
                                          return connection.request("tools/list", params, limit);
                                        },
                                        server_name));
  if (listing.note) push_stderr(state, tail_id, std::move(*listing.note));
  return std::move(listing.tools);
}

base::Status store_tools(framework::App& app, LocalMcpState& state, const std::string& id,
                         const std::vector<McpTool>& tools, const std::string& launch_hash) {
  // Held from the read to the write, so a change that another holder of the lock makes to the file
  // is not overwritten with old data.
  std::lock_guard lock(state.config_lock());
  ASSIGN_OR_RETURN(auto path, config_path(app));
  ASSIGN_OR_RETURN(StoredConfig config, read_config_at(path));
  std::vector<McpTool>* cached = nullptr;
  std::optional<std::string>* cached_hash = nullptr;
  if (is_file_server_id(id)) {
    FileServerState& record = config.file_state_mut(id);
    cached = &record.cached_tools;
    cached_hash = &record.cached_config_hash;
  } else {
    auto it = std::ranges::find(config.servers, id, &ServerConfig::id);
    // A server no longer in the registry is no error: its tools are dropped and nothing is
    // written.
    if (it == config.servers.end()) return {};
    cached = &it->cached_tools;
    cached_hash = &it->cached_config_hash;
  }
  // Both must match: equal tools under a new launch hash still need the write, because view_of
  // compares the stored hash for toolsCurrent.
  if (*cached == tools && *cached_hash == launch_hash) return {};
  *cached = tools;
  *cached_hash = launch_hash;
  return write_config_at(path, config);
}

nlohmann::ordered_json view_of(LocalMcpState& state, const ServerConfig& config) {
  using Json = nlohmann::ordered_json;
  // Copied in one look under the table lock, so status and instructions belong to the same moment.
  // An id without an entry gets a default one here and shows as stopped.
  auto [status, instructions] = state.with_runtime(config.id, [](Runtime& entry) {
    return std::pair(entry.status,
                     entry.status.state == ServerStatus::State::Running ? entry.instructions : std::nullopt);
  });
  const std::string hash = launch_hash_of(config);
  const FileSource* source = config.source ? &*config.source : nullptr;
  Json view = Json::object();
  view["id"] = config.id;
  view["name"] = config.name;
  view["command"] = config.command;
  view["args"] = config.args;
  view["envKeys"] = config.env_keys;
  view["cwd"] = config.cwd ? Json(*config.cwd) : Json();
  view["timeoutMs"] = config.timeout_ms;
  view["enabled"] = config.enabled;
  view["disabledTools"] = config.disabled_tools;
  Json tools = Json::array();
  for (const McpTool& tool : config.cached_tools) tools.push_back(tool_json(tool));
  view["tools"] = std::move(tools);
  view["configHash"] = hash;
  view["toolsCurrent"] = config.cached_config_hash == hash;
  view["status"] = status_json(status);
  // Without a source the server is shown as the app's own, and its path, project root and approval
  // are null.
  view["source"] = source ? files::origin_text(config.origin) : "app";
  view["sourcePath"] = source ? Json(path_text(source->path)) : Json();
  view["projectRoot"] = source && source->project_root ? Json(path_text(*source->project_root)) : Json();
  view["approval"] = source ? Json(approval_text(config.approval)) : Json();
  view["instructions"] = instructions ? Json(*instructions) : Json();
  view["transport"] = config.url ? "http" : "stdio";
  view["url"] = config.url ? Json(*config.url) : Json();
  view["headerKeys"] = config.header_keys;
  return view;
}

base::Result<nlohmann::ordered_json> list_inner(framework::App& app, LocalMcpState& state) {
  using Json = nlohmann::ordered_json;
  ASSIGN_OR_RETURN(Loaded loaded, load_all(app));
  // Listing is more than a read: this call gets the servers just loaded, and it comes before
  // view_of looks up their statuses.
  stop_orphaned_file_servers(state, loaded.servers);
  Json out = Json::object();
  out["allowed"] = state.allowed.load();
  Json servers = Json::array();
  for (const ServerConfig& config : loaded.servers) servers.push_back(view_of(state, config));
  out["servers"] = std::move(servers);
  Json file_views = Json::array();
  for (const files::ConfigFileView& file : loaded.files) file_views.push_back(files::config_file_json(file));
  out["files"] = std::move(file_views);
  auto home = home_dir(app);
  out["globalFile"] = home ? Json(path_text(*home / ".ambrel" / "mcp.json")) : Json();
  return out;
}

}  // namespace local_mcp
