/*
 * Turns a LaunchSpec into a connected server whose tools are already listed. launch either opens
 * an HTTP session or calls start_process, which resolves the program, builds its environment,
 * spawns it and attaches the stream readers. Both ways end in a Connection, over which the same
 * handshake and tool listing then run. Until launch returns, it is responsible for ending that
 * connection on an error. gather_values supplies the secret pairs a spec needs, and
 * defuse_instructions prepares the server's own text for use in a prompt.
 */
#include "local_mcp/internal/launch.h"

#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/wake_fd.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/internal/http.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/runtime.h"
#include "local_mcp/internal/secrets.h"
#include "local_mcp/tools.h"
#include "processes/command_resolver.h"
#include "platform/process/spawn.h"
#include "processes/code_process.h"

namespace local_mcp {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kInitializeLimit{60};
// How long a failed start waits for the server's last lines on standard error.
constexpr std::chrono::milliseconds kLastLinesWait{100};

constexpr std::string_view kSpawnFailed = "Der MCP-Server konnte nicht gestartet werden: ";

// Walks the error tail from its newest line back and returns the first one that is not blank,
// untrimmed. The line is copied inside with_runtime, so the result does not depend on the entry
// afterwards.
std::optional<std::string> newest_message(LocalMcpState& state, const std::string& id) {
  return state.with_runtime(id, [](Runtime& entry) -> std::optional<std::string> {
    for (auto it = entry.stderr_tail.rbegin(); it != entry.stderr_tail.rend(); ++it) {
      if (!base::trim_unicode_white_space(*it).empty()) return *it;
    }
    return std::nullopt;
  });
}

// What either transport hands to the handshake. stderr_ended doubles as the mark of a child
// process: launch looks for a last message only when it is set.
struct Started {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<base::CancelFlag> stderr_ended;  // none for HTTP
};

// Spawns the child and hands it to a Connection before any reader starts, so from then on one
// shutdown_now cleans up. The caller gets a connection that has not been spoken to yet.
base::Result<Started> start_process(LocalMcpState& state, const LaunchSpec& spec, LineTarget target,
                                    const std::shared_ptr<std::atomic<bool>>& tools_changed) {
  const std::string_view command = base::trim_unicode_white_space(spec.command);
  if (command.empty()) return base::fail("Kein Befehl angegeben.");
  std::filesystem::path program;
  // The app's own resolver is asked first, then the general executable search. If neither knows
  // the command, its trimmed text goes to spawn unchanged, and a failure there yields the error
  // message.
  if (auto resolved = runtime::resolve_program(command)) {
    program = std::move(*resolved);
  } else if (auto found = processes::find_executable(command)) {
    program = std::move(*found);
  } else {
    program = std::string(command);
  }

  platform::process::SpawnOptions options;
  options.program = program.string();
  options.args = spec.args;
  // The order of the environment steps decides who wins: inherited variables, minus the sensitive
  // ones, then the computed PATH, then the server's own pairs. A PATH or a removed variable named
  // in spec.env therefore takes effect.
  options.env = platform::process::Environment::inherit();
  processes::remove_sensitive_env(options);
  if (auto path = runtime::child_path_for(program)) options.env.set("PATH", *path);
  for (const auto& [name, value] : spec.env) options.env.set(name, value);
  // Last, so no pair can turn colour codes back on.
  options.env.set("NO_COLOR", "1");
  if (spec.cwd && !spec.cwd->empty()) options.cwd = *spec.cwd;
  options.stdin_mode = platform::process::Stdio::pipe();
  options.stdout_mode = platform::process::Stdio::pipe();
  options.stderr_mode = platform::process::Stdio::pipe();

  auto child = platform::process::spawn(std::move(options));
  if (!child)
    return base::fail(std::string(kSpawnFailed) + processes::spawn_error_message(spec.command, child.error()));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // No Connection owns the child yet, so it has to be killed and reaped here.
  if (!in || !out || !err) {
    processes::kill_and_reap(*child);
    return base::fail("Die Ein- und Ausgabe des MCP-Servers konnte nicht geöffnet werden.");
  }

  Started started;
  started.connection = Connection::over_stdio(std::move(*child), std::move(in));
  started.stderr_ended = std::make_shared<base::CancelFlag>();
  // target is moved into this reader, which feeds the log file and the error tail. The stdout
  // reader starts only if this one did, and a failure of either ends the child through the
  // connection.
  auto readers = spawn_stderr_reader(state, std::move(err), std::move(target), started.stderr_ended);
  if (readers) readers = spawn_stdout_reader(state, started.connection, std::move(out), tools_changed);
  if (!readers) {
    started.connection->shutdown_now();
    return base::fail(std::string(kSpawnFailed) + readers.error());
  }
  return started;
}

}  // namespace

// Blocks through the whole start. Errors before the connection exists return directly; later ones
// must go through the failed lambda, or the process or session would stay open.
base::Result<LaunchedServer> launch(LocalMcpState& state, framework::App& app, const LaunchSpec& spec) {
  auto tools_changed = std::make_shared<std::atomic<bool>>(false);
  LineTarget target{&state, spec.id, {}, server_log_path(app, spec.name)};
  // Every environment and header value counts as secret, whatever its name. The list must be
  // complete before target is copied into the HTTP sink or the stderr reader, since those copies
  // do the redacting.
  for (const auto& [name, value] : spec.env) target.secrets.push_back(value);
  for (const auto& [name, value] : spec.headers) target.secrets.push_back(value);

  Started started;
  if (spec.url) {
    auto session = HttpSession::connect(
        *spec.url, spec.headers, state.private_only.load(), tools_changed,
        [target](const std::string& line) { target(line); }, state.threads());
    if (!session) return std::unexpected(std::move(session).error());
    started.connection = Connection::over_http(std::move(*session));
  } else {
    ASSIGN_OR_RETURN(started, start_process(state, spec, target, tools_changed));
  }
  Connection& connection = *started.connection;

  // Ends the connection before composing the message. For a process it then gives the stderr
  // reader a short time to finish, so that the reason the program printed while dying can be
  // appended; for HTTP the error stays as it is.
  auto failed = [&](std::string error) -> base::Result<LaunchedServer> {
    connection.shutdown_now();
    if (!started.stderr_ended) return base::fail(std::move(error));
    // The readers see their end of input once the session is gone; the last lines come first.
    (void)started.stderr_ended->wait_for(kLastLinesWait);
    if (auto last = newest_message(state, spec.id)) error += " Letzte Meldung: " + *last;
    return base::fail(std::move(error));
  };

  json params = json::object();
  params["protocolVersion"] = kProtocolVersion;
  // An empty object tells the server that this client offers no optional capabilities.
  params["capabilities"] = json::object();
  params["clientInfo"] = json{{"name", kClientName}, {"version", kClientVersion}};
  auto initialized = connection.request("initialize", std::move(params), kInitializeLimit);
  if (!initialized) return failed(std::move(initialized).error());
  // The protocol wants this notification after the answer to initialize and before normal
  // requests, so it has to precede the tool listing.
  if (auto sent = connection.notify("notifications/initialized", json::object()); !sent) {
    return failed(std::move(sent).error());
  }
  std::optional<std::string> instructions;
  // Instructions are optional: an answer of another shape, or one without the member, leaves them
  // unset and the launch goes on.
  if (initialized->is_object()) {
    if (auto it = initialized->find("instructions"); it != initialized->end()) instructions = defuse_instructions(*it);
  }
  auto tools = list_tools(connection, spec.name, state, spec.id);
  if (!tools) return failed(std::move(tools).error());
  return LaunchedServer{std::move(*tools), std::move(instructions), std::move(started.connection),
                        std::move(tools_changed)};
}

// The cut comes before the replacement and counts Unicode scalars, not bytes. As one scalar
// replaces one, the result stays within the limit. For example, "<b>1 < 2</b>" becomes "‹b>1 <
// 2‹/b>": the "<" before a space opens no tag and stays.
std::optional<std::string> defuse_instructions(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  const std::string_view cut = base::utf8_first_scalars(trimmed, kMaxInstructionChars);
  // A "<" that could open a tag in the model's context is shown as "‹".
  std::string out;
  out.reserve(cut.size());
  // Going byte by byte is sound in UTF-8, where the bytes of "<", "/" and ASCII letters do not
  // occur inside a longer sequence.
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const bool opens_tag = cut[i] == '<' && i + 1 < cut.size() &&
                           (base::ascii_is_alpha(cut[i + 1]) ||
                            (cut[i + 1] == '/' && i + 2 < cut.size() && base::ascii_is_alpha(cut[i + 2])));
    if (opens_tag) {
      out += "\u2039";
    } else {
      out.push_back(cut[i]);
    }
  }
  return out;
}

// Declared servers carry their values in config.source and never touch the keyring; for the others
// the config holds only key names, and each value is fetched. The first keyring error ends the
// gathering, so no server starts with part of its values.
base::Result<LaunchValues> gather_values(const ServerConfig& config) {
  LaunchValues values;
  if (config.source) {
    for (const auto& pair : config.source->env) {
      if (!is_dangerous_env_key(pair.first)) values.env.push_back(pair);
    }
    values.headers = config.source->headers;
    return values;
  }
  for (const auto& name : config.env_keys) {
    if (is_dangerous_env_key(name)) continue;
    ASSIGN_OR_RETURN(auto value, secret_get(config.id, name));
    values.env.emplace_back(name, value.value_or(""));
  }
  for (const auto& name : config.header_keys) {
    // The prefix keeps a header apart from a variable of the same name: header "TOKEN" is looked
    // up as "header:TOKEN", variable "TOKEN" as "TOKEN".
    ASSIGN_OR_RETURN(auto value, secret_get(config.id, std::string(kHeaderKeyPrefix) + name));
    values.headers.emplace_back(name, value.value_or(""));
  }
  return values;
}

}  // namespace local_mcp
