#include "local_mcp/internal/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/file_stamp.h"
#include "base/guarded.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "framework/json_fields.h"
#include "framework/json_index.h"
#include "local_mcp/internal/addresses.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/tools.h"
#include "mcp_names/plugin_server_names.h"
#include "plugins/plugin_hooks.h"

namespace local_mcp::files {

const char* origin_text(Origin origin) {
  switch (origin) {
    case Origin::Workspace: return "workspace";
    case Origin::Global: return "global";
    case Origin::Plugin: return "plugin";
  }
  return "global";
}

nlohmann::ordered_json config_file_json(const ConfigFileView& view) {
  using nlohmann::ordered_json;
  ordered_json skipped = ordered_json::array();
  for (const SkippedEntry& entry : view.skipped) {
    ordered_json item = ordered_json::object();
    item["name"] = base::utf8_lossy(entry.name);
    item["reason"] = entry.reason;
    item["detail"] = entry.detail ? ordered_json(base::utf8_lossy(*entry.detail)) : ordered_json();
    skipped.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  // A path is bytes; the front end gets text.
  out["path"] = base::utf8_lossy(view.path);
  out["origin"] = origin_text(view.origin);
  out["serverCount"] = view.server_count;
  out["error"] = view.error ? ordered_json(base::utf8_lossy(*view.error)) : ordered_json();
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace local_mcp::files

namespace local_mcp::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kHashDigits = 16;
constexpr std::size_t kMaxRuntimeName = 24;
constexpr std::string_view kTooLarge = "Die Datei ist zu groß für eine MCP-Konfiguration.";
constexpr std::string_view kNoServers = "Die Datei hat kein Objekt „mcpServers“.";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string hash_of(std::string_view bytes) {
  const base::Sha256Digest digest = base::sha256(bytes);
  return hex_prefix(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), kHashDigits);
}

bool is_blank(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

// A string member whose text is not blank.
const json* filled_string(const json& entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string() || is_blank(it->get_ref<const std::string&>())) return nullptr;
  return &*it;
}

// Absent and null count as none; another type than `is_kind` refuses the entry.
enum class Member { None, Present, Wrong };
template <class IsKind>
Member optional_member(const json& entry, std::string_view key, IsKind is_kind) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return Member::None;
  return is_kind(*it) ? Member::Present : Member::Wrong;
}

// Outside a plugin: the key's slug cut to 24 characters without a hyphen at the cut.
std::optional<std::string> derived_name(std::string_view key, const ParseContext& context) {
  if (context.plugin_name) {
    auto name = mcp_names::plugin_server_name(*context.plugin_name, key);
    if (!name || name->size() < 2 || name->size() > kMaxRuntimeName || !name->starts_with("p-")) return std::nullopt;
    if (!base::ascii_all(*name, base::ascii_is_lower_alnum, "-")) return std::nullopt;
    return name;
  }
  std::string name = mcp_names::slug_unbounded(key).substr(0, kMaxRuntimeName);
  while (name.ends_with('-')) name.pop_back();
  if (!is_valid_server_name(name)) return std::nullopt;
  return name;
}

// One entry's refusal, or the value it expanded to.
using Step = std::expected<std::string, SkippedEntry>;

class EntryParser {
 public:
  EntryParser(std::string_view key, const ParseContext& context, const VarLookup& lookup)
      : key_(key), context_(context), lookup_(lookup) {}

  std::expected<FileServer, SkippedEntry> parse(const json& entry, const std::set<std::string>& taken) {
    if (!entry.is_object()) return refuse("invalidEntry");
    std::optional<std::string> kind;
    if (const auto type = entry.find("type"); type != entry.end() && type->is_string())
      kind = base::ascii_lower(type->get_ref<const std::string&>());
    const json* url = filled_string(entry, "url");
    const bool http_kind = !kind || *kind == "http" || *kind == "streamable-http" || *kind == "streamablehttp";
    const bool http = url && http_kind && !context_.plugin_name;
    const json* command = filled_string(entry, "command");
    if (!http) {
      if (entry.contains("url") || (kind && *kind != "stdio")) return refuse("remote");
      if (!command) return refuse("noCommand");
    }
    const auto name = derived_name(key_, context_);
    if (!name) return refuse("invalidName");
    if (taken.contains(*name)) return refuse("nameTaken", *name);

    FileServer server;
    server.name = *name;
    server.path = context_.path;
    server.origin = context_.origin;
    if (context_.origin == Origin::Workspace) server.project_root = context_.root;
    server.id = context_.plugin_name ? mcp_names::plugin_server_id(*context_.plugin_name, *name)
                                     : mcp_names::file_server_id(context_.path, *name);
    auto launch = http ? http_launch(entry, url->get_ref<const std::string&>(), server)
                       : process_launch(entry, command->get_ref<const std::string&>(), server);
    if (!launch) return std::unexpected(std::move(launch.error()));
    return server;
  }

 private:
  std::unexpected<SkippedEntry> refuse(std::string_view reason, std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(skip(key_, reason, std::move(detail)));
  }

  // The text with its placeholders replaced. A NUL would let one value pass for two in the
  // hash's separated form, and no process can be handed one.
  Step expanded(std::string_view text) {
    auto value = expand_vars(text, lookup_);
    if (!value) return refuse("missingVariable", std::move(value.error()));
    if (value->find('\0') != std::string::npos) return refuse("invalidEntry");
    return *std::move(value);
  }

  std::expected<void, SkippedEntry> http_launch(const json& entry, const std::string& url_text, FileServer& server) {
    auto expanded_url = expanded(url_text);
    if (!expanded_url) return std::unexpected(std::move(expanded_url.error()));
    auto url = http::parse_server_url(*expanded_url);
    if (!url) return refuse("invalidUrl");
    server.url = url->href();

    const auto headers = optional_member(entry, "headers", [](const json& v) { return v.is_object(); });
    if (headers == Member::Wrong || (headers == Member::Present && entry.at("headers").size() > http::kMaxHeaders))
      return refuse("invalidEntry");
    if (headers == Member::Present) {
      for (const auto& [name, value] : entry.at("headers").items()) {
        if (!http::is_valid_header_name(name)) return refuse("invalidHeader", name);
        auto text = expanded(scalar_text(value));
        if (!text) return std::unexpected(std::move(text.error()));
        if (!http::is_valid_header_value(*text)) return refuse("invalidHeader", name);
        server.headers.emplace_back(name, *std::move(text));
      }
    }
    std::ranges::sort(server.headers);
    server.launch_hash = url_launch_hash(*server.url, server.headers);
    return {};
  }

  std::expected<void, SkippedEntry> process_launch(const json& entry, const std::string& command_text,
                                                   FileServer& server) {
    const auto args = optional_member(entry, "args", [](const json& v) { return v.is_array(); });
    if (args == Member::Wrong) return refuse("invalidEntry");
    if (args == Member::Present) {
      for (const json& element : entry.at("args")) {
        auto arg = expanded(scalar_text(element));
        if (!arg) return std::unexpected(std::move(arg.error()));
        server.args.push_back(*std::move(arg));
      }
    }

    const auto env = optional_member(entry, "env", [](const json& v) { return v.is_object(); });
    if (env == Member::Wrong) return refuse("invalidEntry");
    if (env == Member::Present) {
      for (const auto& [name, value] : entry.at("env").items()) {
        if (!is_valid_env_key(name)) return refuse("invalidEnv", name);
        if (is_dangerous_env_key(name)) return refuse("dangerousEnv", name);
        auto text = expanded(scalar_text(value));
        if (!text) return std::unexpected(std::move(text.error()));
        server.env.emplace_back(name, *std::move(text));
      }
    }
    // The entry's own value wins over the plugin's.
    for (const auto& [name, value] : context_.plugin_variables) {
      const bool set = std::ranges::any_of(server.env, [&](const auto& pair) { return pair.first == name; });
      if (!set) server.env.emplace_back(name, value);
    }
    std::ranges::sort(server.env);

    fs::path folder = context_.root;
    if (const json* cwd = filled_string(entry, "cwd")) {
      auto text = expanded(cwd->get_ref<const std::string&>());
      if (!text) return std::unexpected(std::move(text.error()));
      folder = resolve_dir(*text, context_.root, context_.home);
    }
    server.cwd = base::utf8_lossy(folder.native());

    auto command = expanded(command_text);
    if (!command) return std::unexpected(std::move(command.error()));
    server.command = resolve_command_path(*command, *server.cwd);
    server.launch_hash = launch_hash(server.command, server.args, server.env, *server.cwd);
    return {};
  }

  std::string_view key_;
  const ParseContext& context_;
  const VarLookup& lookup_;
};

struct Candidate {
  Origin origin;
  fs::path root;
  fs::path path;
};

// The files a project root and the home folder may declare servers in, in the order they count.
std::vector<Candidate> candidates_of(const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
  std::vector<Candidate> candidates;
  for (const fs::path& root : roots) {
    candidates.push_back({Origin::Workspace, root, root / ".ambrel" / "mcp.json"});
    candidates.push_back({Origin::Workspace, root, root / ".mcp.json"});
  }
  if (home) candidates.push_back({Origin::Global, *home, *home / ".ambrel" / "mcp.json"});
  return candidates;
}

// What one look at a path found: its stamps, or why there are none.
struct Look {
  int error = 0;
  base::FileStamp stamp;
  friend bool operator==(const Look&, const Look&) = default;
};

Look look(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {errno, {}};
  return {0, base::FileStamp::of(st)};
}

// What a declaration file's reading depends on: each name on the way from its root (a folder
// or link swapped there shows in its own stamps) and the file it leads to. False when a stamp
// could still be repeated by a write.
bool look_at(const Candidate& candidate, const timespec& before, std::vector<Look>& out) {
  bool settled = true;
  auto keep = [&](Look found) {
    if (found.error == 0 && !base::is_settled(found.stamp, before)) settled = false;
    out.push_back(found);
    return found.error == 0;
  };
  fs::path at = candidate.root;
  for (const fs::path& name : candidate.path.lexically_relative(candidate.root)) {
    at /= name;
    // Nothing is found below a name that is not there.
    if (!keep(look(at, false))) return settled;
  }
  keep(look(candidate.path, true));
  return settled;
}

// The last outcome of discover and everything it was made from.
struct KeptDiscovery {
  std::vector<fs::path> roots;
  std::optional<fs::path> home;
  std::set<std::string> taken;
  std::vector<Look> looks;
  std::vector<std::pair<std::string, std::optional<std::string>>> looked_up;
  std::shared_ptr<const DiscoveredServers> found;
};

base::Guarded<std::shared_ptr<const KeptDiscovery>>& kept_discovery() {
  static base::Guarded<std::shared_ptr<const KeptDiscovery>> kept;
  return kept;
}

// What a found file holds, or the error its view shows; none when the file is not there.
std::optional<std::expected<json, std::string>> read_declaration(const Candidate& candidate) {
  auto resolved = base::canonicalize(candidate.path);
  if (!resolved) return std::nullopt;
  // A project's file may not lead out of the project; the home folder's may.
  if (candidate.origin == Origin::Workspace) {
    auto root = base::canonicalize(candidate.root);
    if (!root || !base::has_component_prefix(*resolved, *root)) return std::nullopt;
  }
  // The resolved path holds no link; refusing a final one keeps one swapped in since from leading out.
  auto bytes = base::read_capped_regular(*resolved, kDeclarationFileCap, base::FinalLink::Refuse);
  if (!bytes) {
    switch (bytes.error().kind) {
      case base::CappedReadError::Kind::NotRegular: return std::nullopt;
      case base::CappedReadError::Kind::TooLarge: return std::unexpected(std::string(kTooLarge));
      case base::CappedReadError::Kind::Io: {
        // Gone or replaced since it was resolved: as if it had not been there.
        struct stat st {};
        if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return std::unexpected(bytes.error().error.text());
      }
    }
  }
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidData, std::string(kNotUtf8)).text());
  json document;
  try {
    document = json::parse(*bytes);
  } catch (const json::exception& e) {
    return std::unexpected("Kein gültiges JSON: " + framework::json_fields::exception_text(e));
  }
  // The values are later written out again, which recurses once per level.
  if (std::string too_deep; !framework::validate_json(*bytes, &too_deep))
    return std::unexpected("Kein gültiges JSON: " + too_deep);
  return document;
}

}  // namespace

VarLookup environment_lookup() {
  return [](std::string_view name) { return lookup_env(name); };
}

std::expected<std::string, std::string> expand_vars(std::string_view text, const VarLookup& lookup) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("${", at);
    if (open == std::string_view::npos) break;
    out += text.substr(at, open - at);
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const std::string_view body = text.substr(open + 2, close - open - 2);
    const std::size_t split = body.find(":-");
    const std::string_view name = body.substr(0, split);
    std::optional<std::string_view> fallback;
    if (split != std::string_view::npos) fallback = body.substr(split + 2);
    at = close + 1;
    if (!is_valid_env_key(name)) {
      out += text.substr(open, at - open);
      continue;
    }
    const std::optional<std::string> value = lookup(name);
    if (value && !value->empty()) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    } else if (!value) {
      return std::unexpected(std::string(name));
    }
  }
  out += text.substr(at);
  return out;
}

std::string launch_hash(std::string_view command, const std::vector<std::string>& args, const Pairs& env,
                        std::string_view cwd) {
  std::string bytes("file\0", 5);
  bytes += command;
  for (const std::string& arg : args) {
    bytes += '\0';
    bytes += arg;
  }
  bytes += '\x01';
  for (const auto& [name, value] : env) {
    bytes += name;
    bytes += '\0';
    bytes += value;
    bytes += '\0';
  }
  bytes += '\x02';
  bytes += cwd;
  return hash_of(bytes);
}

std::string url_launch_hash(std::string_view url, const Pairs& headers) {
  std::string bytes("file-http\0", 10);
  bytes += url;
  for (const auto& [name, value] : headers) {
    bytes += '\0';
    bytes += name;
    bytes += '\0';
    bytes += value;
  }
  return hash_of(bytes);
}

Parsed parse_servers(const json& servers, const ParseContext& context, std::set<std::string>& taken) {
  Parsed out;
  if (!servers.is_object()) return out;
  // A plugin's own variables come before the caller's lookup.
  const VarLookup lookup = [&context](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : context.plugin_variables)
      if (key == name) return value;
    return context.lookup ? context.lookup(name) : std::nullopt;
  };
  std::size_t visited = 0;
  // The object's members come in byte order of their keys.
  for (const auto& [key, entry] : servers.items()) {
    if (visited++ >= kMaxEntriesPerFile) {
      out.skipped.push_back(skip(key, "tooMany"));
      continue;
    }
    auto server = EntryParser(key, context, lookup).parse(entry, taken);
    if (!server) {
      out.skipped.push_back(std::move(server.error()));
      continue;
    }
    taken.insert(server->name);
    out.servers.push_back(*std::move(server));
  }
  return out;
}

DiscoveredServers discover(const std::vector<fs::path>& roots, const std::optional<fs::path>& home,
                           const std::set<std::string>& taken, const VarLookup& lookup) {
  std::set<std::string> names = taken;
  DiscoveredServers out;
  for (const Candidate& candidate : candidates_of(roots, home)) {
    auto document = read_declaration(candidate);
    if (!document) continue;
    ConfigFileView view{.path = base::utf8_lossy(candidate.path.native()), .origin = candidate.origin};
    if (!*document) {
      view.error = std::move(document->error());
    } else if (const json& top = **document;
               !top.is_object() || !top.contains("mcpServers") || !top.at("mcpServers").is_object()) {
      view.error = std::string(kNoServers);
    } else {
      const ParseContext context{
          .root = candidate.root, .path = candidate.path, .lookup = lookup, .home = home, .origin = candidate.origin};
      Parsed parsed = parse_servers(top.at("mcpServers"), context, names);
      view.server_count = parsed.servers.size();
      view.skipped = std::move(parsed.skipped);
      std::ranges::move(parsed.servers, std::back_inserter(out.servers));
    }
    out.files.push_back(std::move(view));
  }
  return out;
}

std::shared_ptr<const DiscoveredServers> discover_kept(const std::vector<fs::path>& roots,
                                                       const std::optional<fs::path>& home,
                                                       const std::set<std::string>& taken, const VarLookup& lookup) {
  // Looked at before anything is read: a change after the looks shows at the next call.
  const timespec before = base::stamp_clock_now();
  const std::vector<Candidate> candidates = candidates_of(roots, home);
  std::vector<Look> looks;
  bool settled = true;
  for (const Candidate& candidate : candidates) settled = look_at(candidate, before, looks) && settled;

  const auto kept = kept_discovery().with_lock([](const auto& k) { return k; });
  if (kept && kept->looks == looks && kept->roots == roots && kept->home == home && kept->taken == taken &&
      std::ranges::all_of(kept->looked_up, [&](const auto& used) { return lookup(used.first) == used.second; }))
    return kept->found;

  auto made = std::make_shared<KeptDiscovery>(
      KeptDiscovery{.roots = roots, .home = home, .taken = taken, .looks = std::move(looks)});
  const VarLookup recording = [&](std::string_view name) {
    auto value = lookup(name);
    made->looked_up.emplace_back(std::string(name), value);
    return value;
  };
  made->found = std::make_shared<const DiscoveredServers>(discover(roots, home, taken, recording));
  auto found = made->found;
  if (settled) kept_discovery().with_lock([&](auto& k) { k = std::move(made); });
  return found;
}

std::string scalar_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

SkippedEntry skip(std::string_view key, std::string_view reason, std::optional<std::string> detail) {
  return {std::string(key), std::string(reason), std::move(detail)};
}

fs::path resolve_dir(std::string_view folder, const fs::path& root, const std::optional<fs::path>& home) {
  if (folder == "~") return home ? *home : root;
  if (folder.starts_with("~/") && home) return base::join_path(*home, folder.substr(2));
  if (folder.starts_with('/')) return fs::path(folder);
  return base::join_path(root, folder);
}

std::string resolve_command_path(std::string_view command, std::string_view cwd) {
  if (command.find_first_of("/\\") == std::string_view::npos || command.starts_with('/')) return std::string(command);
  return base::utf8_lossy(base::join_path(fs::path(cwd), command).native());
}

DiscoveredServers discover_plugins(const std::vector<PluginMcpSource>& sources, const std::optional<fs::path>& home,
                                   const std::set<std::string>& taken, const VarLookup& lookup) {
  std::set<std::string> names = taken;
  DiscoveredServers out;
  for (const PluginMcpSource& source : sources) {
    const ParseContext context{.root = source.install_dir,
                               .path = source.manifest_path,
                               .lookup = lookup,
                               .home = home,
                               .plugin_name = source.plugin_name,
                               .plugin_variables = plugins::plugin_env(source.install_dir, source.data_dir),
                               .origin = Origin::Plugin};
    Parsed parsed = parse_servers(source.servers, context, names);
    out.files.push_back({.path = base::utf8_lossy(source.manifest_path.native()),
                         .origin = Origin::Plugin,
                         .server_count = parsed.servers.size(),
                         .skipped = std::move(parsed.skipped)});
    std::ranges::move(parsed.servers, std::back_inserter(out.servers));
  }
  return out;
}

}  // namespace local_mcp::files
