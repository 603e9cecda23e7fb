/*
 * Reads and writes the stored list of local MCP servers as JSON, and derives each server's launch
 * hash, approval and name checks. A read first compares the file's stamps with a process-wide
 * table of parsed copies; only without a match is the text opened, checked and parsed into a
 * shared, immutable StoredConfig. Edits are made on a private copy, turned back into text in a
 * fixed key order and put in place by an atomic write. The write does not touch the table: the
 * next read notices the change by stamp or by text.
 */
#include "local_mcp/internal/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/file_stamp.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/private_files.h"
#include "base/sha256.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/json_fields.h"
#include "local_mcp/internal/load.h"

namespace local_mcp {
namespace json_fields = framework::json_fields;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using json_fields::Fault;
using json_fields::Members;
using json_fields::Read;

// The placeholder takes the fault text in read_and_parse. It goes through fmt::runtime, so a wrong
// placeholder here would show up only when a damaged file is read, not at compile time.
constexpr std::string_view kDamaged = "Die Konfiguration der lokalen MCP-Server ist beschädigt: {}";
// 16 hex digits keep 64 of the 256 bits. Changing this changes every hash computed below, so
// hashes kept from before would stop matching.
constexpr std::size_t kHashChars = 16;

// The six fields in their order, for the array form of a cached tool.
constexpr std::size_t kToolFields = 6, kToolRequiredFields = 4;

// Applies `read` to each element in order and gives up at the first fault, so one bad entry
// rejects the whole list and no partial list gets out.
template <class T>
Read<std::vector<T>> read_list(std::string_view text, Read<T> (*read)(std::string_view)) {
  ASSIGN_OR_RETURN(const auto elements, json_fields::elements_of(text));
  std::vector<T> out;
  out.reserve(elements.size());
  for (std::string_view element : elements) {
    ASSIGN_OR_RETURN(T item, read(element));
    out.push_back(std::move(item));
  }
  return out;
}

// Accepts a tool as an object or as an array whose positions stand for the fields. The array form
// needs the first four values and takes up to six: 3 values or 7 values are a length fault, while
// 4 leave both flags at their defaults. Position is all that identifies a value there, so the
// order must not change.
Read<McpTool> read_tool(std::string_view text) {
  McpTool tool;
  if (text.starts_with('[')) {
    ASSIGN_OR_RETURN(const auto values, json_fields::elements_of(text));
    if (values.size() < kToolRequiredFields)
      return std::unexpected(Fault{base::invalid_length(values.size(), "struct McpTool with 6 elements"), text});
    if (values.size() > kToolFields)
      return std::unexpected(Fault{base::invalid_length(values.size(), "fewer elements in array"), text});
    ASSIGN_OR_RETURN(tool.name, json_fields::text_value(values[0]));
    ASSIGN_OR_RETURN(tool.exposed_name, json_fields::text_value(values[1]));
    ASSIGN_OR_RETURN(tool.description, json_fields::text_value(values[2]));
    ASSIGN_OR_RETURN(tool.input_schema, json_fields::any_value(values[3]));
    if (values.size() > 4) {
      ASSIGN_OR_RETURN(tool.read_only, json_fields::flag(values[4]));
    }
    if (values.size() > 5) {
      ASSIGN_OR_RETURN(tool.always_load, json_fields::flag(values[5]));
    }
    return tool;
  }
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(text, "struct McpTool"));
  // The flags record that a key was seen, not that its value is non-empty. Description is not
  // demanded here, although the array form cannot leave it out.
  bool name = false, exposed = false, schema = false;
  for (const auto& [key, value] : members) {
    if (key == "name") {
      ASSIGN_OR_RETURN(tool.name, json_fields::text_value(value));
      name = true;
    } else if (key == "exposedName") {
      ASSIGN_OR_RETURN(tool.exposed_name, json_fields::text_value(value));
      exposed = true;
    } else if (key == "description") {
      ASSIGN_OR_RETURN(tool.description, json_fields::text_value(value));
    } else if (key == "inputSchema") {
      ASSIGN_OR_RETURN(tool.input_schema, json_fields::any_value(value));
      schema = true;
    } else if (key == "readOnly") {
      ASSIGN_OR_RETURN(tool.read_only, json_fields::flag(value));
    } else if (key == "alwaysLoad") {
      ASSIGN_OR_RETURN(tool.always_load, json_fields::flag(value));
    }
  }
  if (!name) return std::unexpected(json_fields::missing(text, "name"));
  if (!exposed) return std::unexpected(json_fields::missing(text, "exposedName"));
  if (!schema) return std::unexpected(json_fields::missing(text, "inputSchema"));
  return tool;
}

// The fields a declared server's stored state shares with a server's record; false for any
// other key.
template <class Record>
Read<bool> read_shared_field(std::string_view key, std::string_view value, Record& r) {
  // Returns true when the key belonged to the shared set. A value of the wrong type is a fault and
  // is not the same as false. A field added here also needs its line in write_shared_fields, or it
  // is lost on the next save.
  if (key == "enabled") {
    ASSIGN_OR_RETURN(r.enabled, json_fields::flag(value));
  } else if (key == "autoStart") {
    ASSIGN_OR_RETURN(r.auto_start, json_fields::flag(value));
  } else if (key == "disabledTools") {
    ASSIGN_OR_RETURN(r.disabled_tools, json_fields::texts(value));
  } else if (key == "cachedTools") {
    ASSIGN_OR_RETURN(r.cached_tools, read_list(value, read_tool));
  } else if (key == "cachedConfigHash") {
    ASSIGN_OR_RETURN(r.cached_config_hash, json_fields::nullable_text(value));
  } else {
    return false;
  }
  return true;
}

Read<ServerConfig> read_server(std::string_view text) {
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(text, "struct ServerConfig"));
  ServerConfig c;
  // The command key is required even when the entry has a url, so an HTTP server must carry it
  // too.
  bool id = false, name = false, command = false;
  for (const auto& [key, value] : members) {
    if (key == "id") {
      ASSIGN_OR_RETURN(c.id, json_fields::text_value(value));
      id = true;
    } else if (key == "name") {
      ASSIGN_OR_RETURN(c.name, json_fields::text_value(value));
      name = true;
    } else if (key == "command") {
      ASSIGN_OR_RETURN(c.command, json_fields::text_value(value));
      command = true;
    } else if (key == "args") {
      ASSIGN_OR_RETURN(c.args, json_fields::texts(value));
    } else if (key == "envKeys") {
      ASSIGN_OR_RETURN(c.env_keys, json_fields::texts(value));
    } else if (key == "cwd") {
      ASSIGN_OR_RETURN(c.cwd, json_fields::nullable_text(value));
    } else if (key == "timeoutMs") {
      ASSIGN_OR_RETURN(c.timeout_ms, json_fields::u64_value(value));
    } else if (key == "url") {
      ASSIGN_OR_RETURN(c.url, json_fields::nullable_text(value));
    } else if (key == "headerKeys") {
      ASSIGN_OR_RETURN(c.header_keys, json_fields::texts(value));
    } else {
      // The returned bool is not looked at: a key that neither list knows is skipped, and only a
      // fault in a known field ends the read.
      TRY(read_shared_field(key, value, c));
    }
  }
  if (!id) return std::unexpected(json_fields::missing(text, "id"));
  if (!name) return std::unexpected(json_fields::missing(text, "name"));
  if (!command) return std::unexpected(json_fields::missing(text, "command"));
  return c;
}

Read<FileServerState> read_file_state(std::string_view text) {
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(text, "struct FileServerState"));
  FileServerState s;
  bool id = false;
  for (const auto& [key, value] : members) {
    if (key == "id") {
      ASSIGN_OR_RETURN(s.id, json_fields::text_value(value));
      id = true;
    } else if (key == "approvedHash") {
      // A null here means that no approval is recorded, which file_server_config turns into
      // Pending.
      ASSIGN_OR_RETURN(s.approved_hash, json_fields::nullable_text(value));
    } else {
      TRY(read_shared_field(key, value, s));
    }
  }
  if (!id) return std::unexpected(json_fields::missing(text, "id"));
  return s;
}

Read<StoredConfig> parse_config(std::string_view text) {
  // The strict scan covers the whole text before any field is read, so a syntax error near the end
  // is reported ahead of a type error near the start. Both lists may be missing; each is then
  // empty.
  TRY(json_fields::scan_strict(text));
  ASSIGN_OR_RETURN(const Members members, json_fields::members_of(base::trim(text, " \t\n\r"), "struct StoredConfig"));
  StoredConfig config;
  for (const auto& [key, value] : members) {
    if (key == "servers") {
      ASSIGN_OR_RETURN(config.servers, read_list(value, read_server));
    } else if (key == "fileServers") {
      ASSIGN_OR_RETURN(config.file_servers, read_list(value, read_file_state));
    }
  }
  return config;
}

// Writes an absent text as JSON null, so that the key stays in the file.
ordered_json nullable(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

ordered_json tools_json(const std::vector<McpTool>& tools) {
  // Made an array explicitly: a default JSON value is null, and a server without tools would then
  // be written as null in place of [].
  ordered_json out = ordered_json::array();
  for (const McpTool& tool : tools) out.push_back(tool_json(tool));
  return out;
}

// The fields both records share, in the place both give them.
template <class Record>
void write_shared_fields(ordered_json& out, const Record& r) {
  out["enabled"] = r.enabled;
  out["autoStart"] = r.auto_start;
  out["disabledTools"] = r.disabled_tools;
  out["cachedTools"] = tools_json(r.cached_tools);
  out["cachedConfigHash"] = nullable(r.cached_config_hash);
}

// The insertion order is the order in the file, since ordered_json keeps it. Only keys written
// here survive a save; unknown keys that read_server skipped are dropped.
ordered_json server_json(const ServerConfig& c) {
  ordered_json out = ordered_json::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["command"] = c.command;
  out["args"] = c.args;
  out["envKeys"] = c.env_keys;
  out["cwd"] = nullable(c.cwd);
  out["timeoutMs"] = c.timeout_ms;
  write_shared_fields(out, c);
  // Unlike cwd, these two are left out when empty, so the entry of a command server has neither
  // key.
  if (c.url) out["url"] = *c.url;
  if (!c.header_keys.empty()) out["headerKeys"] = c.header_keys;
  return out;
}

ordered_json file_state_json(const FileServerState& s) {
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["approvedHash"] = nullable(s.approved_hash);
  write_shared_fields(out, s);
  return out;
}

// Names in ascending byte order: the hash does not depend on the order they were entered in.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

}  // namespace

const char* approval_text(Approval approval) {
  switch (approval) {
    case Approval::Approved: return "approved";
    case Approval::Pending: return "pending";
    case Approval::Changed: return "changed";
  }
  // Reached only by a value outside the three enumerators; it then reads as not approved.
  return "pending";
}

// Finds the state by id or appends one that has only its id set. Appending can move the vector's
// storage, so a reference from an earlier call must not be used after a call with another id.
FileServerState& StoredConfig::file_state_mut(const std::string& id) {
  for (FileServerState& state : file_servers)
    if (state.id == id) return state;
  return file_servers.emplace_back(FileServerState{.id = id});
}

// The prefix alone decides. stop_orphaned_file_servers picks the runtime entries it judges by this
// test, so a declared server with another kind of id would never be stopped there.
bool is_file_server_id(std::string_view id) { return id.starts_with("file_"); }

// Makes the folder but not the file; a caller must still expect the file to be absent.
base::Result<fs::path> config_path(framework::App& app) {
  const fs::path& dir = app.paths().data_dir;
  ASSIGN_OR_RETURN(fs::path file, framework::app_data::own_path(dir, kRegistryFile));
  TRY(base::create_dirs(dir, 0700));
  return file;
}

namespace {

// The last good parse of each registry path, shared by its readers, so that a call neither reads
// nor parses an unchanged file again. Its text is kept for the stamps that a write could still
// repeat: the next read compares the bytes then.
struct ParsedRegistry {
  base::FileStamp stamp;
  // While true, equal stamps are not enough: a second write within the clock's resolution could
  // leave them the same. Starting as true makes the careful path the default.
  bool compare_text = true;
  std::string text;
  std::shared_ptr<const StoredConfig> config;
};

// The lock covers lookups and replacements, not reading or parsing. Two threads may therefore
// parse the same file at once, and the later insert stays. Callers hold a shared_ptr, so replacing
// an entry does not disturb them.
base::Guarded<std::map<fs::path, ParsedRegistry>>& parsed_registries() {
  static base::Guarded<std::map<fs::path, ParsedRegistry>> parsed;
  return parsed;
}

// One shared empty value stands for a file that does not exist, which is a normal state and not an
// error.
const std::shared_ptr<const StoredConfig>& empty_registry() {
  static const auto empty = std::make_shared<const StoredConfig>();
  return empty;
}

// The parsed copy when the file still has its stamps (and, while those may repeat, its text).
// `before` is the stamp clock read before the stamps were taken.
std::shared_ptr<const StoredConfig> parsed_copy(const fs::path& path, const base::FileStamp& stamp,
                                                const timespec& before, const std::string* text) {
  // Null means "not known to be current", not "empty": no entry, other stamps, or text that is
  // needed but missing or different. The caller then goes on to the next, more costly step.
  return parsed_registries().with_lock([&](auto& parsed) -> std::shared_ptr<const StoredConfig> {
    auto it = parsed.find(path);
    if (it == parsed.end() || it->second.stamp != stamp) return nullptr;
    if (it->second.compare_text) {
      if (text == nullptr || *text != it->second.text) return nullptr;
      // The bytes have just matched, so once the stamp is settled later calls may rely on it alone
      // and skip the read.
      it->second.compare_text = !base::is_settled(stamp, before);
    }
    return it->second.config;
  });
}

// The file read and parsed; `before` as for parsed_copy.
base::Result<std::shared_ptr<const StoredConfig>> read_and_parse(const fs::path& path, const timespec& before) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) {
      // The old entry goes with the file, so it cannot be matched against a file created later at
      // this path.
      parsed_registries().with_lock([&](auto& parsed) { parsed.erase(path); });
      return empty_registry();
    }
    return base::fail(base::IoError::last().text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::IoError::last().text());
  // Taken from the open descriptor, not the path: if the file is replaced by a rename in between,
  // the stamp still belongs to the bytes read below.
  const base::FileStamp stamp = base::FileStamp::of(st);
  // The table is asked twice. Without text it answers only for settled stamps; with the text,
  // after the read, it can also answer for unsettled ones and still saves the parse.
  if (auto config = parsed_copy(path, stamp, before, nullptr)) return config;
  auto text = base::read_file(fd.get());
  if (!text) return base::fail(text.error().text());
  if (auto config = parsed_copy(path, stamp, before, &*text)) return config;
  if (!base::is_valid_utf8(*text))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  auto parsed = parse_config(*text);
  // Nothing is stored on a fault, so a damaged file is read and reported again on every call until
  // it changes.
  if (!parsed) return base::fail(fmt::format(fmt::runtime(kDamaged), json_fields::fault_text(*text, parsed.error())));
  auto config = std::make_shared<const StoredConfig>(*std::move(parsed));
  // Kept only when the file did not change while it was read.
  if (::fstat(fd.get(), &st) == 0 && base::FileStamp::of(st) == stamp) {
    parsed_registries().with_lock([&](auto& kept) {
      // The text is kept only while the stamp could repeat; for a settled stamp an empty string
      // takes its place and is not compared.
      const bool repeatable = !base::is_settled(stamp, before);
      kept.insert_or_assign(path, ParsedRegistry{.stamp = stamp,
                                                 .compare_text = repeatable,
                                                 .text = repeatable ? *text : std::string(),
                                                 .config = config});
    });
  }
  return config;
}

}  // namespace

base::Result<std::shared_ptr<const StoredConfig>> read_config_shared(const fs::path& path) {
  // The clock is read before the stamps, so that a write falling between the two cannot make a
  // stamp look older than it is. Moving this below stat would break that.
  const timespec before = base::stamp_clock_now();
  struct stat st {};
  // An unchanged file costs one stat and no open. A failed stat is not reported here;
  // read_and_parse meets the same condition and tells a missing file from a real error.
  if (::stat(path.c_str(), &st) == 0) {
    if (auto config = parsed_copy(path, base::FileStamp::of(st), before, nullptr)) return config;
  }
  return read_and_parse(path, before);
}

// Returns a copy the caller may edit; the shared one is const because other threads may be reading
// it.
base::Result<StoredConfig> read_config_at(const fs::path& path) {
  ASSIGN_OR_RETURN(const auto config, read_config_shared(path));
  return StoredConfig(*config);
}

// The same fast path as read_config_shared. The folder is made only when stat fails, so the usual
// call makes no directory calls.
base::Result<std::shared_ptr<const StoredConfig>> read_registry(framework::App& app) {
  const fs::path& dir = app.paths().data_dir;
  ASSIGN_OR_RETURN(const fs::path path, framework::app_data::own_path(dir, kRegistryFile));
  const timespec before = base::stamp_clock_now();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (auto config = parsed_copy(path, base::FileStamp::of(st), before, nullptr)) return config;
  } else {
    // As config_path: the folder is made for the file to come.
    TRY(base::create_dirs(dir, 0700));
  }
  return read_and_parse(path, before);
}

// Both lists are written even when empty. The keys here and in the two record writers must match
// those parse_config and its readers accept.
std::string config_text(const StoredConfig& config) {
  ordered_json servers = ordered_json::array(), file_servers = ordered_json::array();
  for (const ServerConfig& server : config.servers) servers.push_back(server_json(server));
  for (const FileServerState& state : config.file_servers) file_servers.push_back(file_state_json(state));
  ordered_json doc = ordered_json::object();
  doc["servers"] = std::move(servers);
  doc["fileServers"] = std::move(file_servers);
  // Every text reached here as valid UTF-8 (parsed JSON, checked names); nothing to refuse.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The text is complete before the file is touched, and a failed write comes back as the status.
base::Status write_config_at(const fs::path& path, const StoredConfig& config) {
  return write_private_file(path, config_text(config));
}

base::Status write_private_file(const fs::path& path, std::string_view bytes) {
  // The stem's own unique sibling: "local-mcp-servers.tmp-<hex>", never "<name>.json.tmp".
  const std::string prefix = path.stem().string() + ".tmp-";
  base::AtomicFileOptions options;
  // Readable and writable by the owner only.
  options.mode = 0600;
  options.durability = base::Durability::Sync;
  options.temp_prefix = prefix;
  auto written = base::write_file_atomically(path, bytes, options);
  if (!written) return base::fail(written.error().error.text());
  return {};
}

// Looks through the merged list of load_all, so declared servers are found as well. Moving the
// match out is fine because the loaded list belongs to this call. An unknown id gives the
// kServerGone text.
base::Result<ServerConfig> find_server(framework::App& app, std::string_view id) {
  ASSIGN_OR_RETURN(Loaded loaded, load_all(app));
  for (ServerConfig& server : loaded.servers)
    if (server.id == id) return std::move(server);
  return base::fail(std::string(kServerGone));
}

// A declared server brings its own hash. For the others the hash covers what is launched: url and
// header names, or command, arguments, environment names and folder. The values of variables and
// headers are not part of it, nor are the name, timeout or tools, so changing those keeps the
// hash.
std::string launch_hash_of(const ServerConfig& config) {
  if (config.source) return config.source->launch_hash;
  std::string bytes;
  if (config.url) {
    bytes += "http";
    bytes += '\0';
    bytes += *config.url;
    for (const std::string& name : sorted(config.header_keys)) {
      bytes += '\0';
      bytes += name;
    }
  } else {
    bytes += config.command;
    for (const std::string& arg : config.args) {
      // The separator keeps argument boundaries in the hash: the single argument "a b" and the two
      // arguments "a" and "b" give different bytes. Arguments stay in their order, since order
      // matters to a program.
      bytes += '\0';
      bytes += arg;
    }
    bytes += '\x01';
    for (const std::string& name : sorted(config.env_keys)) {
      bytes += name;
      bytes += '\0';
    }
    // The marker closes the list of names, so the last name cannot run into the folder. An absent
    // cwd and an empty one hash alike.
    bytes += '\x02';
    if (config.cwd) bytes += *config.cwd;
  }
  return base::sha256_hex(bytes).substr(0, kHashChars);
}

// Joins a declaration with its stored state; `state` may be null for a server seen for the first
// time. What to launch comes from the declaration, while switches and cached tools come from the
// state.
ServerConfig file_server_config(const files::FileServer& server, const FileServerState* state) {
  ServerConfig c;
  c.id = server.id;
  c.name = server.name;
  c.command = server.command;
  c.args = server.args;
  c.cwd = server.cwd;
  c.url = server.url;
  for (const auto& [name, value] : server.env) c.env_keys.push_back(name);
  for (const auto& [name, value] : server.headers) c.header_keys.push_back(name);
  // The values of variables and headers live only here; the config's own lists hold just the
  // names. A set source also makes launch_hash_of return the declared hash.
  c.source = FileSource{server.path, server.env, server.headers, server.launch_hash, server.project_root};
  c.origin = server.origin;
  c.timeout_ms = kDefaultTimeoutMs;
  const FileServerState defaults{.id = server.id};
  const FileServerState& stored = state ? *state : defaults;
  c.enabled = stored.enabled;
  c.auto_start = stored.auto_start;
  c.disabled_tools = stored.disabled_tools;
  c.cached_tools = stored.cached_tools;
  c.cached_config_hash = stored.cached_config_hash;
  // A plugin's server is approved with its plugin.
  if (server.origin == files::Origin::Plugin) {
    c.approval = Approval::Approved;
  } else if (!stored.approved_hash) {
    c.approval = Approval::Pending;
  } else {
    // If hash A was approved and the file now yields B, the server is Changed; going back to A
    // makes it Approved again without a new approval.
    c.approval = *stored.approved_hash == server.launch_hash ? Approval::Approved : Approval::Changed;
  }
  return c;
}

// Allows 1 to 24 lower-case letters, digits and hyphens, not starting with a hyphen: "my-server"
// passes, "My-server" and "p-tools" do not.
bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 24 || name.front() == '-') return false;
  if (!base::ascii_all(name, base::ascii_is_lower_alnum, "-")) return false;
  // The application's own servers and the runtime names of plugin servers.
  return !name.starts_with("zorv-") && !name.starts_with("p-");
}

// Allows 1 to 128 letters, digits and underscores without a leading digit: "API_KEY2" passes,
// "2KEY" does not.
bool is_valid_env_key(std::string_view name) {
  if (name.empty() || name.size() > 128 || base::ascii_is_digit(name.front())) return false;
  return base::ascii_all(name, base::ascii_is_alnum, "_");
}

bool is_dangerous_env_key(std::string_view name) {
  // Compared in upper case, so "ld_preload" counts as well.
  const std::string upper = base::ascii_upper(name);
  // LD_ takes in LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT and every other loader switch.
  return upper.starts_with("DYLD_") || upper.starts_with("LD_") || upper == "BASH_ENV" || upper == "NODE_OPTIONS";
}

// An unset variable and one that is not UTF-8 both give none; a variable set to nothing gives an
// empty string.
std::optional<std::string> lookup_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

base::Result<McpTool> tool_from_stored(std::string_view text) {
  // The lambda gives the macros a Read to return from, so every fault ends in the one conversion
  // below, which needs the whole text as well as the fault.
  auto tool = [&]() -> Read<McpTool> {
    TRY(json_fields::scan_strict(text));
    return read_tool(base::trim(text, " \t\n\r"));
  }();
  if (!tool) return base::fail(json_fields::fault_text(text, tool.error()));
  return *std::move(tool);
}

}  // namespace local_mcp
