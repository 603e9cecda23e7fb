/*
 * Turns the front end's JSON into a running agent program session. read_spawn_options checks only
 * shape and types; spawn_inner then resolves folders, checks values against the allowed lists,
 * obtains the program, waits for the crash guard, writes the prompt and settings files, starts the
 * child and hands it to its threads. That order matters: whatever can be refused without touching
 * the disk comes before the first file is written, and from then on a failure has to delete the
 * files again. The files' ownership passes with the list of paths, first to spawn_inner's error
 * path and, after a successful start, to the monitor.
 */
#include "agent_cli/vizari_cli_spawn.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_cli/internal/session_settings.h"
#include "agent_cli/vizari_cli_install.h"
#include "base/clock.h"
#include "base/json_arguments.h"
#include "base/log.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/json_index.h"
#include "processes/command_resolver.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace fs = std::filesystem;

namespace agent_cli {
namespace {

using model_access::AccessKind;

// Names base::to_variant accepts for "product" and "kind". The code that maps a name to its enum
// falls back to Code or Subscription, so a name added here without its own branch there would
// silently become that default.
constexpr std::string_view kProducts[] = {"code", "zorivu"};
constexpr std::string_view kAccessKinds[] = {"subscription", "org_api_key", "org_cloud"};

constexpr std::string_view kBaseTools =
    "Read,Write,Edit,NotebookEdit,Bash,Monitor,Grep,Glob,WebFetch,WebSearch,Task,Agent,TaskOutput,TaskStop,"
    "AskUserQuestion,EnterPlanMode,ExitPlanMode,Skill,ToolSearch,LSP";

// The text begins with a colon-separated code ahead of the German message, unlike the other
// messages here. Keep that prefix when rewording the sentence.
constexpr std::string_view kProtectedFolder =
    "ZORV_FS_ERROR:protectedLocation:Dieser Ordner enthält geschützte Orte wie Schlüssel, Zugangsdaten oder "
    "App-Daten. Mit der lokalen Vizari-CLI kann Didazo darin nicht arbeiten. Gib einen Unterordner frei oder "
    "arbeite über Ambrel.";

constexpr std::string_view kPaused =
    "Vizari Code ist mehrmals direkt nach dem Start abgestürzt. Automatische Neustarts sind für diese "
    "Unterhaltung pausiert. Häufig liegt das an Sicherheitssoftware oder einem Virenscanner auf diesem Rechner. "
    "Sende die Nachricht erneut, um es noch einmal zu versuchen.";

// Reads a member where null means "not given". An empty string stays a present value: an "effort"
// of "" therefore reaches validate_choice later and is refused there, while null leaves the option
// unset.
base::Result<std::optional<std::string>> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto s, base::to_string(v));
  return std::optional<std::string>(std::move(s));
}

// Written out for ASCII instead of using the <cctype> functions, which depend on the locale and
// are undefined for negative char values such as UTF-8 bytes.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Absent, empty and whitespace-only texts count as the same thing, so a prompt of spaces writes no
// file and adds no argument.
bool is_blank(const std::optional<std::string>& text) { return !text || base::trim_ascii_space(*text).empty(); }

// Expects a name already checked against kAccessKinds. The last line stands for "subscription",
// but would also take any unchecked name.
AccessKind access_kind_of(std::string_view name) {
  if (name == "org_api_key") return AccessKind::OrgApiKey;
  if (name == "org_cloud") return AccessKind::OrgCloud;
  return AccessKind::Subscription;
}

}  // namespace

// Accepts {"kind":"org_cloud"} or ["org_cloud"]. An array of two fails with "invalid length 2, …",
// and an object without "kind" fails as a missing field, so there is no default here; the
// Subscription default applies only when the caller's "access" member is absent.
base::Result<AccessKind> read_access_choice(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() != 1)
      return base::fail(fmt::format("invalid length {}, expected struct AccessChoice with 1 element", v.size()));
    ASSIGN_OR_RETURN(auto kind, base::to_variant(v[0], kAccessKinds));
    return access_kind_of(kind);
  }
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct AccessChoice"));
  std::optional<AccessKind> kind;
  for (const auto& [key, value] : v.items()) {
    if (key != "kind") continue;
    ASSIGN_OR_RETURN(auto name, base::to_variant(value, kAccessKinds));
    kind = access_kind_of(name);
  }
  if (!kind) return base::fail(base::missing_field("kind"));
  return *kind;
}

base::Result<SpawnOptions> read_spawn_options(std::string_view json_text) {
  framework::JsonScanOptions scan;
  // The scan has to come before the parse: nlohmann::json keeps one value of a repeated key
  // without reporting it, so duplicates could no longer be seen afterwards.
  scan.duplicate_keys = framework::DuplicateKeys::Refuse;
  auto index = framework::JsonIndex::scan(json_text, scan);
  if (!index) return base::fail(index.error().reason);
  // With exceptions off, a parse failure gives a discarded value, which is not an object and so
  // ends in the type error below.
  const nlohmann::json v = nlohmann::json::parse(json_text, nullptr, false);
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct SpawnOptions"));

  SpawnOptions o;
  // Set when a required member was read. The fields' own values cannot show this: scope has a
  // default, and "" is a readable cwd. An object holding only "model" fails with the missing
  // "scope", because the checks after the loop run in a fixed order.
  bool scope = false, cwd = false, model = false, mode = false;
  // Members in the order a parsed map gives them; the first bad one is the error, then the
  // first required one that is missing.
  for (const auto& [key, value] : v.items()) {
    // nlohmann::json sorts object keys, so if both "model" and "cwd" have a wrong type, the error
    // names "cwd" wherever they stood in the text. A key that matches no branch is skipped.
    if (key == "scope") {
      ASSIGN_OR_RETURN(o.scope, workspace_core::scope_from_json(value));
      scope = true;
    } else if (key == "cwd") {
      ASSIGN_OR_RETURN(o.cwd, base::to_string(value));
      cwd = true;
    } else if (key == "addDirs") {
      ASSIGN_OR_RETURN(o.add_dirs, base::to_string_list(value));
    } else if (key == "model") {
      ASSIGN_OR_RETURN(o.model, base::to_string(value));
      model = true;
    } else if (key == "effort") {
      ASSIGN_OR_RETURN(o.effort, optional_text(value));
    } else if (key == "permissionMode") {
      ASSIGN_OR_RETURN(o.permission_mode, base::to_string(value));
      mode = true;
    } else if (key == "resume") {
      ASSIGN_OR_RETURN(o.resume, optional_text(value));
    } else if (key == "appendSystemPrompt") {
      ASSIGN_OR_RETURN(o.append_system_prompt, optional_text(value));
    } else if (key == "inheritUserSettings") {
      ASSIGN_OR_RETURN(o.inherit_user_settings, base::to_bool(value));
    } else if (key == "guardKey") {
      ASSIGN_OR_RETURN(o.guard_key, optional_text(value));
    } else if (key == "access") {
      ASSIGN_OR_RETURN(o.access, read_access_choice(value));
    } else if (key == "product") {
      ASSIGN_OR_RETURN(auto product, base::to_variant(value, kProducts));
      // to_variant has already refused other names, so "not zorivu" can only mean "code" here.
      o.product = product == "zorivu" ? Product::Zorivu : Product::Code;
    } else if (key == "systemPrompt") {
      ASSIGN_OR_RETURN(o.system_prompt, optional_text(value));
    } else if (key == "replayUserMessages") {
      ASSIGN_OR_RETURN(o.replay_user_messages, base::to_bool(value));
    }
  }
  if (!scope) return base::fail(base::missing_field("scope"));
  if (!cwd) return base::fail(base::missing_field("cwd"));
  if (!model) return base::fail(base::missing_field("model"));
  if (!mode) return base::fail(base::missing_field("permissionMode"));
  return o;
}

std::string to_json(const CliSessionInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["cliVersion"] = info.cli_version;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> validate_choice(std::string_view value, std::span<const std::string_view> allowed,
                                          std::string_view label) {
  for (std::string_view a : allowed)
    if (a == value) return std::string(value);
  return base::fail(fmt::format("Unerlaubter Wert für {}: {}", label, value));
}

// Accepts 1 to 200 bytes of ASCII letters, digits and ". _ : -". A non-ASCII character fails on
// its first byte. Slashes are refused too, so a key built from a folder path, as check_choices
// builds its fallback, would not pass as a key sent by the front end.
bool is_session_key(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

// Checks the 8-4-4-4-12 layout only: 32 hex digits of either case plus hyphens at 8, 13, 18 and 23
// make 36 characters. Version and variant digits are not looked at. Since the first character must
// be a hex digit, a resume value can never begin with "-" and look like an option in the argument
// vector.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string cli_model(std::string_view model, AccessKind kind) {
  if (kind == AccessKind::OrgCloud) {
    for (std::string_view family : {"fable", "vovo", "vorudi", "zuzid"}) {
      // "vizari-" is 7 characters, so "vizari-vovo-5-5" leaves "vovo-5-5" and gives "vovo". The
      // prefix test must stay first: substr(7) throws on a shorter text. The version is dropped,
      // so "vizari-fable-5" and "vizari-fable-5-1" both give "fable". An id of no listed family is
      // returned unchanged.
      if (model.starts_with("vizari-") && model.substr(7).starts_with(family)) return std::string(family);
    }
  }
  return std::string(model);
}

std::string allowed_tools(std::string_view model) {
  std::string tools(kBaseTools);
  // Compares the full model id. Callers must pass the id from before cli_model shortens it,
  // otherwise this tool is lost for organisation cloud access.
  if (model == "vizari-zuzid-4-5") tools += ",TodoWrite";
  return tools;
}

// Builds the arguments as separate strings, so paths and prompts with spaces need no quoting. An
// option that takes a value must be followed directly by it. The fixed list ends with
// "--setting-sources", whose value the next branch supplies; exactly one string has to be added
// there before "--settings".
std::vector<std::string> session_args(const SessionArgs& a) {
  std::vector<std::string> args = {"--print",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--strict-mcp-config",
                                   "--setting-sources"};
  // inherit_user_settings has no effect for this product.
  if (a.product == Product::Zorivu) {
    args.emplace_back("");
  } else {
    args.emplace_back(a.inherit_user_settings ? "user,project,local" : "project,local");
  }
  // The tools follow from the full id, while "--model" carries the name cli_model gives for the
  // access kind.
  args.insert(args.end(), {"--settings", a.settings, "--tools", allowed_tools(a.model), "--permission-mode",
                           a.permission_mode, "--model", cli_model(a.model, a.access)});
  if (a.effort) args.insert(args.end(), {"--effort", *a.effort});
  if (a.system_prompt_file) args.insert(args.end(), {"--system-prompt-file", a.system_prompt_file->native()});
  if (a.append_prompt_file) args.insert(args.end(), {"--append-system-prompt-file", a.append_prompt_file->native()});
  if (a.resume) args.insert(args.end(), {"--resume", *a.resume});
  if (a.replay_user_messages) args.emplace_back("--replay-user-messages");
  // The option is repeated for each folder: two folders give four arguments.
  for (const auto& dir : a.add_dirs) args.insert(args.end(), {"--add-dir", dir.native()});
  return args;
}

void session_env(platform::process::SpawnOptions& command, const model_access::AccessEnv& access,
                 const std::optional<fs::path>& config_dir, bool has_add_dirs) {
  // Runs first so that the session's own variables, set after it, win over entries of the same
  // name. command.env must already hold the inherited environment, which session_command sees to.
  apply_child_env(command, access.set);
  command.env.set("VIZARI_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "true");
  if (config_dir) command.env.set("VIZARI_CONFIG_DIR", config_dir->native());
  if (has_add_dirs) command.env.set("VIZARI_CODE_ADDITIONAL_DIRECTORIES_VIZARI_MD", "1");
}

// Success means the start may go on, possibly after a sleep. A wait is slept out once and the
// guard is not asked again afterwards.
base::Status admit_spawn(base::Guarded<agent_cli::CrashGuard>& guard, const std::string& key) {
  using Kind = agent_cli::Admission::Kind;
  const auto now = base::clock().steady_now();
  // The lock covers the guard's decision only. Sleeping happens after it is released, so a
  // back-off for one key does not hold up starts under other keys.
  const auto admission = guard.with_lock([&](auto& g) { return g.admit(key, now); });
  switch (admission.kind) {
    case Kind::Allowed: return {};
    case Kind::Wait:
      base::log("vizari_cli", fmt::format("Neustart nach Absturz in {} ms ({})", admission.wait.count(), key));
      // The deadline counts from a fresh clock reading, so a wait of 2000 ms is slept in full even
      // if getting the lock took time.
      base::clock().sleep_until(base::clock().steady_now() + admission.wait);
      return {};
    case Kind::Paused: break;
  }
  return base::fail(std::string(kPaused));
}

namespace {

// The folders a session works in, resolved in its scope's view.
struct SessionFolders {
  fs::path cwd;
  std::vector<fs::path> add_dirs;
};

// Turns the requested folders into resolved paths; the first that cannot be resolved ends the
// start. Everything later uses these paths, not the texts from the options: the child's working
// directory, "--add-dir", the session's roots and the fallback guard key.
base::Result<SessionFolders> resolve_folders(const workspace_access::ZorivuState& workspace,
                                             const SpawnOptions& options) {
  // The scope's view as every other resolution sees it (unrestricted access counts), unconfined.
  const workspace_access::ScopedRoots view = workspace.scoped(options.scope);
  SessionFolders folders;
  ASSIGN_OR_RETURN(folders.cwd, workspace_access::resolve_path(view, options.cwd, workspace_access::Reach::Extended));
  std::error_code ec;
  // The error_code form does not throw: a missing folder or a failed lookup counts as "not a
  // directory" and gives the same message. Only the working directory is tested this way, not the
  // additional folders.
  if (!fs::is_directory(folders.cwd, ec)) return base::fail("Das Arbeitsverzeichnis ist kein Ordner.");
  for (const auto& dir : options.add_dirs) {
    ASSIGN_OR_RETURN(fs::path resolved, workspace_access::resolve_path(view, dir, workspace_access::Reach::Extended));
    folders.add_dirs.push_back(std::move(resolved));
  }
  // The program reads beyond what the resolver sees, so no protected place may lie below.
  if (options.scope == workspace_core::Scope::Didazo) {
    // One protected place below the working directory or below a single additional folder refuses
    // the whole start. Sessions in the Code scope skip this check.
    const auto prot = workspace.protected_locations();
    if (prot->contains_protected(folders.cwd) ||
        std::any_of(folders.add_dirs.begin(), folders.add_dirs.end(),
                    [&](const fs::path& d) { return prot->contains_protected(d); }))
      return base::fail(std::string(kProtectedFolder));
  }
  return folders;
}

// The start's choices, each one of the allowed values, and the key its crash guard counts under.
struct SessionChoices {
  std::string model;
  std::string mode;
  std::optional<std::string> effort;
  std::string guard_key;
};

// Takes the resolved working directory because the fallback guard key contains it, so
// resolve_folders has to run first. Only values that passed are copied into the result, and
// session_command takes model, mode and effort from there.
base::Result<SessionChoices> check_choices(const SpawnOptions& options, const fs::path& cwd) {
  SessionChoices choices;
  ASSIGN_OR_RETURN(choices.model, validate_choice(options.model, kModels, "Modell"));
  ASSIGN_OR_RETURN(choices.mode, validate_choice(options.permission_mode, kPermissionModes, "Berechtigungsmodus"));
  if (options.effort) {
    ASSIGN_OR_RETURN(choices.effort, validate_choice(*options.effort, kEfforts, "Aufwand"));
  }
  if (options.resume && !is_uuid(*options.resume)) return base::fail("Die Sitzungskennung ist keine gültige UUID.");
  if (options.guard_key) {
    // A key that was sent but is malformed, the empty one included, is an error and does not fall
    // back to the folder key.
    if (!is_session_key(*options.guard_key)) return base::fail("Ungültiger Schlüssel für die Sitzung.");
    choices.guard_key = *options.guard_key;
  } else {
    // Without a key of their own, sessions of the same scope and working directory share one crash
    // count, so a pause caused by one also stops the others. utf8_lossy is needed because a Linux
    // path may hold bytes that are not UTF-8.
    choices.guard_key =
        fmt::format("{}:{}", workspace_core::display_name(options.scope), base::utf8_lossy(cwd.native()));
  }
  return choices;
}

// What a session has on disk: its prompt files and settings beside the access environment's files.
struct SessionFiles {
  std::vector<fs::path> all;  // deleted when the start fails, or by the monitor once it ends
  std::optional<fs::path> append_file, system_file;
  std::string settings;  // the text itself, or the settings file's path
};

// Writes the session's files; when one cannot be written, every file of `all` so far is deleted.
base::Result<SessionFiles> write_session_files(VizariCliState& registry, framework::App& app, const std::string& id,
                                               const SpawnOptions& options, const model_access::AccessEnv& access) {
  SessionFiles files;
  // The list starts with the access environment's files, so they share the fate of the session's
  // files from here on. Failures before this call leave them untouched.
  files.all = access.files;
  // Captures the list by reference, so it deletes what has been recorded up to the moment of the
  // failure. A new file must therefore be added to files.all right after it is written, before the
  // next step that can fail.
  auto fail_cleaning = [&](std::string error) -> base::Result<SessionFiles> {
    model_access::remove_secret_files(files.all);
    return base::fail(std::move(error));
  };
  if (!is_blank(options.append_system_prompt)) {
    // This text is written trimmed, whereas the system prompt below is trimmed only for the blank
    // test and written as it came. Both names derive from the session id, and the ".system" part
    // keeps the two files apart.
    auto written = write_prompt_file(registry, app, id + ".md", base::trim_ascii_space(*options.append_system_prompt));
    if (!written) return fail_cleaning(written.error());
    files.append_file = *written;
    files.all.push_back(*written);
  }
  if (!is_blank(options.system_prompt)) {
    auto written = write_prompt_file(registry, app, id + ".system.md", *options.system_prompt);
    if (!written) return fail_cleaning(written.error());
    files.system_file = *written;
    files.all.push_back(*written);
  }
  // For subscription access the settings text itself becomes the "--settings" argument. For the
  // organisation kinds the same field is overwritten below with the path of the file holding that
  // text.
  files.settings = session_settings(access, options.product);
  if (access.kind != AccessKind::Subscription) {
    // The provider block carries the organisation's credentials: a private file, not argv.
    auto file = model_access::write_secret_file(app, "settings.json", files.settings);
    if (!file) return fail_cleaning(file.error());
    files.all.push_back(*file);
    files.settings = file->native();
  }
  return files;
}

// The agent program's command line, environment and pipes.
platform::process::SpawnOptions session_command(const agent_cli::ResolvedCli& cli, const SpawnOptions& options,
                                                const model_access::AccessEnv& access, const SessionChoices& choices,
                                                const SessionFolders& folders, SessionFiles& files,
                                                const std::optional<fs::path>& config_dir) {
  platform::process::SpawnOptions command;
  command.program = cli.path.native();
  // Only borrows the descriptor: cli must stay alive until the spawn is over. For a developer
  // override the file is empty and the program is started by its path.
  if (cli.file) command.exec_fd = cli.file.get();
  command.args = session_args(SessionArgs{
      .product = options.product,
      .inherit_user_settings = options.inherit_user_settings,
      .settings = std::move(files.settings),
      .model = choices.model,
      .access = access.kind,
      .permission_mode = choices.mode,
      .effort = choices.effort,
      .system_prompt_file = files.system_file,
      .append_prompt_file = files.append_file,
      .resume = options.resume,
      .replay_user_messages = options.replay_user_messages,
      .add_dirs = folders.add_dirs,
  });
  // The environment must be inherited before session_env runs, because that function changes what
  // is there; assigning it afterwards would wipe the session's variables.
  command.cwd = folders.cwd;
  command.env = platform::process::Environment::inherit();
  session_env(command, access, config_dir, !folders.add_dirs.empty());
  command.stdin_mode = platform::process::Stdio::pipe();
  command.stdout_mode = platform::process::Stdio::pipe();
  command.stderr_mode = platform::process::Stdio::pipe();
  return command;
}

// The running program with its pipes; one whose input or output cannot be had is killed again.
struct StartedChild {
  platform::process::Child child;
  base::UniqueFd stdin_fd;
  base::UniqueFd stdout_fd;
  base::UniqueFd stderr_fd;
};

// Either returns a child with working stdin and stdout or leaves none running. No session is
// registered yet at this point, so nothing else would end a half-connected child; hence
// kill_unregistered on both failure paths.
base::Result<StartedChild> start_child(platform::process::SpawnOptions command) {
  auto started = platform::process::spawn(std::move(command));
  if (!started) return base::fail(processes::spawn_error_message("vizari", started.error()));
  platform::process::Child child = *std::move(started);
  base::UniqueFd stdin_fd = child.take_stdin();
  if (!stdin_fd) {
    kill_unregistered(child);
    return base::fail("Die Eingabe der Vizari-CLI konnte nicht geöffnet werden.");
  }
  base::UniqueFd stdout_fd = child.take_stdout();
  if (!stdout_fd) {
    kill_unregistered(child);
    return base::fail("Die Ausgabe der Vizari-CLI konnte nicht gelesen werden.");
  }
  // A missing stderr is tolerated: the session can work without it, and run_session then starts no
  // reader for it.
  base::UniqueFd stderr_fd = child.take_stderr();
  return StartedChild{std::move(child), std::move(stdin_fd), std::move(stdout_fd), std::move(stderr_fd)};
}

// Registers the session and starts its writer, readers, flusher and monitor.
void run_session(framework::App& app, VizariCliState& registry, const std::string& id, StartedChild started,
                 const SpawnOptions& options, const model_access::AccessEnv& access, SessionFolders folders,
                 std::vector<fs::path> session_files, std::string guard_key) {
  const auto start_moment = base::clock().steady_now();
  // Flags and pending permissions are shared: the session's handle holds both, the monitor also
  // holds the flags, and the stdout reader the pending permissions. Shared ownership keeps them
  // valid whichever of these goes first.
  auto flags = std::make_shared<SessionFlags>();
  auto pending = std::make_shared<base::Guarded<PendingPermissions>>();
  // The writer comes first because the handle registered below needs its sender.
  StdinSender sender = spawn_writer(registry, std::move(started.stdin_fd));
  std::vector<fs::path> roots;
  roots.reserve(1 + folders.add_dirs.size());
  // The working directory is always the first root, followed by the additional folders in the
  // order requested; two additional folders give three roots.
  roots.push_back(std::move(folders.cwd));
  roots.insert(roots.end(), folders.add_dirs.begin(), folders.add_dirs.end());
  // The child leads a session of its own, so its pid is also its process group id. It must be read
  // before the child is moved into the monitor.
  const pid_t pgid = started.child.pid();
  // Registered before the readers and the monitor start, so the handle is in the map by the time
  // they run. emplace keeps an existing entry, so the id has to be new.
  registry.sessions.with_lock([&](std::map<std::string, CliHandle>& sessions) {
    sessions.emplace(id, CliHandle{.stdin = std::move(sender),
                                   .roots = std::move(roots),
                                   .pgid = pgid,
                                   .flags = flags,
                                   .pending = pending,
                                   .scope = options.scope,
                                   .access_kind = access.kind});
  });
  // The flusher runs before the stdout reader can send to it; the monitor comes last.
  auto queue = make_output_queue();
  FlusherHandle flusher = flush_messages(registry, app, id, queue);
  spawn_line_reader(registry, app, id, std::move(started.stdout_fd), StdoutKind{std::move(queue), pending});
  if (started.stderr_fd) spawn_line_reader(registry, app, id, std::move(started.stderr_fd), StderrKind{});
  spawn_monitor(MonitorContext{.app = &app,
                               .id = id,
                               .child = std::move(started.child),
                               .flags = flags,
                               .state = &registry,
                               .flusher = std::move(flusher),
                               .session_files = std::move(session_files),
                               .guard_key = std::move(guard_key),
                               .started = start_moment});
}

}  // namespace

// Failures up to the crash guard need no clean-up here, as nothing has been written or started.
// The blank test matches the one in write_session_files: a system prompt of spaces passes for Code
// and is then ignored.
base::Result<CliSessionInfo> spawn_inner(framework::App& app, const workspace_access::ZorivuState& workspace,
                                         VizariCliState& registry, const SpawnOptions& options,
                                         const model_access::AccessEnv& access) {
  if (options.product == Product::Zorivu && options.scope == workspace_core::Scope::Code)
    return base::fail("Eine Didazo-Sitzung braucht den Didazo-Bereich.");
  if (!is_blank(options.system_prompt) && options.product == Product::Code)
    return base::fail("Ein eigener Systemprompt ist nur für Didazo vorgesehen.");
  ASSIGN_OR_RETURN(SessionFolders folders, resolve_folders(workspace, options));
  ASSIGN_OR_RETURN(SessionChoices choices, check_choices(options, folders.cwd));
  ASSIGN_OR_RETURN(agent_cli::ResolvedCli cli, agent_cli::resolve_cli(app));
  std::optional<fs::path> config_dir;
  // Only Zorivu sessions on organisation access get a configuration folder of their own; for the
  // others session_env does not set VIZARI_CONFIG_DIR itself.
  if (access.kind != AccessKind::Subscription && options.product == Product::Zorivu) {
    ASSIGN_OR_RETURN(config_dir, zorivu_config_dir(app));
  }
  // Asked after the option and program checks, so a start that is refused anyway does not first
  // sleep out a back-off, and before the files are written, so they do not lie on disk during the
  // wait.
  TRY(admit_spawn(registry.crash_guard, choices.guard_key));
  const std::string id = registry.next_session_id();

  // From here every failure deletes what the session has written.
  ASSIGN_OR_RETURN(SessionFiles files, write_session_files(registry, app, id, options, access));
  auto started = start_child(session_command(cli, options, access, choices, folders, files, config_dir));
  if (!started) {
    // write_session_files cleans up after itself, so only a failed start is left to handle here.
    // After a successful one the list moves to the monitor and must not be deleted by this
    // function.
    model_access::remove_secret_files(files.all);
    return std::unexpected(started.error());
  }
  run_session(app, registry, id, *std::move(started), options, access, std::move(folders), std::move(files.all),
              std::move(choices.guard_key));
  return CliSessionInfo{id, std::move(cli.version)};
}

}  // namespace agent_cli
