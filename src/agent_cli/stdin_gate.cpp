// The stdin gate: which lines of the front end reach an agent session, and the deny answer that
// goes to the program in place of a refused permission answer.
#include "agent_cli/stdin_gate.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "agent_cli/vizari_cli_spawn.h"
#include "framework/json_index.h"
#include "platform/process/spawn.h"
#include "workspace_access/command_words.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/protected_command.h"

namespace agent_cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNotJson = "Die Zeile ist kein gültiges JSON.";

// Listed subtypes pass on the name alone; their other fields are not looked at.
constexpr std::array<std::string_view, 9> kPassedSubtypes = {
    "interrupt",     "stop_task",      "mcp_status",        "rewind_files",          "side_question",
    "reload_skills", "reload_plugins", "get_context_usage", "generate_session_title"};
// `subtype` has to be listed too, because the check walks the whole request object, the member
// that selected the branch included.
constexpr std::array<std::string_view, 11> kInitializeKeys = {"subtype",
                                                              "title",
                                                              "sdkMcpServers",
                                                              "promptSuggestions",
                                                              "sdkMcpServerConfigs",
                                                              "forwardSubagentText",
                                                              "supportedDialogKinds",
                                                              "perTaskStopAffordance",
                                                              "agentProgressSummaries",
                                                              "excludeDynamicSections",
                                                              "forwardNestedSubagentToolCalls"};

bool listed(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives `member` something with static lifetime to refer to, so its result never dangles when a
// key is absent.
const json& null_json() {
  static const json kNull;
  return kNull;
}

// The member of an object, or null when absent or when `value` is no object.
const json& member(const json& value, std::string_view key) {
  // Answering null for a non-object lets callers chain lookups through missing levels without a
  // test at each one: an absent `response` gives a null `inner`, whose `behavior` is null again.
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

// A number, null or object counts as no text, so a field of the wrong type is handled like a
// missing one.
std::optional<std::string> text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string quoted(const char* format_head, std::string_view value, const char* tail) {
  return std::string(format_head) + std::string(value) + tail;
}

// A top-level member of the scanned line, parsed alone (null when absent). Nothing for a value
// the scan accepts but nlohmann cannot hold, such as a number beyond a double's range.
std::optional<json> parse_member(const framework::JsonIndex& index, std::string_view key) {
  auto raw = index.member(key);
  // Absence and failure stay apart: an absent member gives a JSON null inside the optional, while
  // an empty optional means the value could not be parsed. Callers report only the latter as
  // invalid JSON.
  if (!raw) return json();
  json value = json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Verdict refused(Refusal refusal) { return Verdict{std::nullopt, std::move(refusal)}; }
// A verdict with both members empty means the line goes on byte for byte as it came.
Verdict passed() { return Verdict{}; }

// Judges by an allow list: a subtype that no branch names falls through to the refusal at the end.
// The refusals here carry no request id, so no deny line is sent to the program for them.
Verdict judge_control_request(std::string_view line, const framework::JsonIndex& index, const GateSession& session) {
  const std::optional<json> parsed = parse_member(index, "request");
  if (!parsed) return refused(refuse(std::nullopt, std::string(kNotJson)));
  const json& request = *parsed;
  const json& subtype_value = member(request, "subtype");
  const std::string subtype = text(subtype_value).value_or("");
  // Past this point `request` is known to be an object, since a string `subtype` was found in it.
  // The iteration and the model rewrite below rely on that.
  if (!subtype_value.is_string()) return refused(refuse(std::nullopt, "Steueranfrage „“ ist nicht erlaubt."));
  if (listed(kPassedSubtypes, subtype)) return passed();
  if (subtype == "set_model") {
    const json& model = member(request, "model");
    // An absent model and an explicit null look the same here, and both pass.
    if (model.is_null()) return passed();
    if (!model.is_string()) return refused(refuse(std::nullopt, "Unerlaubter Wert für Modell: "));
    const auto& name = model.get_ref<const std::string&>();
    if (!listed(kModels, name)) return refused(refuse(std::nullopt, "Unerlaubter Wert für Modell: " + name));
    std::string mapped = cli_model(name, session.access_kind);
    // When the mapping changes nothing, the original bytes are kept and the second parse is
    // skipped.
    if (mapped == name) return passed();
    // std::map keeps the members of every object in byte order of their keys.
    json whole = json::parse(line, nullptr, /*allow_exceptions=*/false);
    // The scan accepted the line and `request` parsed alone, but another top-level member may
    // still hold a value nlohmann cannot, such as 1e999. Only this full parse meets it.
    if (whole.is_discarded()) return refused(refuse(std::nullopt, std::string(kNotJson)));
    whole["request"]["model"] = std::move(mapped);
    return Verdict{whole.dump(), std::nullopt};
  }
  if (subtype == "initialize") {
    // json objects iterate in byte order of their keys, so the first found is the one to name.
    for (const auto& [key, value] : request.items()) {
      if (!listed(kInitializeKeys, key))
        return refused(refuse(std::nullopt, quoted("„", key, "“ darf die App nicht setzen.")));
    }
    return passed();
  }
  if (subtype == "mcp_set_servers") {
    const json& servers = member(request, "servers");
    // An empty `servers` object passes; a missing one, or one that is no object, is refused.
    bool ok = servers.is_object();
    if (ok) {
      for (const auto& [name, server] : servers.items()) {
        if (!server.is_object() || member(server, "type") != "sdk") ok = false;
      }
    }
    return ok ? passed() : refused(refuse(std::nullopt, "Nur die MCP-Server der App sind erlaubt."));
  }
  if (subtype == "set_permission_mode") {
    const json& mode = member(request, "mode");
    // The string test comes first because `get_ref` needs a string. A mode of another type is
    // refused with an empty name in the message.
    if (mode.is_string() && listed(kPermissionModes, mode.get_ref<const std::string&>())) return passed();
    return refused(
        refuse(std::nullopt, quoted("Berechtigungsmodus „", text(mode).value_or(""), "“ ist nicht erlaubt.")));
  }
  if (subtype == "apply_flag_settings") {
    const json& settings = member(request, "settings");
    // `effortLevel` is the one key let through, and its value is not examined. An empty settings
    // object passes as well.
    bool ok = settings.is_object();
    if (ok) {
      for (const auto& [key, value] : settings.items()) {
        if (key != "effortLevel") ok = false;
      }
    }
    return ok ? passed() : refused(refuse(std::nullopt, "Diese Einstellung darf die App nicht ändern."));
  }
  return refused(refuse(std::nullopt, quoted("Steueranfrage „", subtype, "“ ist nicht erlaubt.")));
}

// Checks against protected locations apply in the documents workspace once they are set up and
// the session works in a granted folder.
std::shared_ptr<const workspace_access::ProtectedLocations> guarded_locations(
    const GateSession& session, const workspace_access::ScopedRoots& view) {
  // A non-null result also promises that `session.roots` is not empty, which lets the callers use
  // `roots.front()` without a test. Null means there is nothing to check against.
  if (session.scope != workspace_core::Scope::Didazo || session.roots.empty()) return nullptr;
  auto locations = view.state().protected_locations();
  if (!locations || (locations->roots().empty() && locations->relative().empty())) return nullptr;
  return locations;
}

workspace_access::EnvLookup process_env() {
  // The environment is taken once and captured by value, so lookups through one returned function
  // see the same variables.
  return [env = platform::process::Environment::inherit()](std::string_view name) { return env.get(name); };
}

// Checks one path and pattern as a read tool would use them. The caller runs it twice, for the
// values in the answer and for those recorded with the request.
base::Status check_read_pair(const workspace_access::ProtectedLocations& locations, const fs::path& working,
                             const std::optional<std::string>& path, const std::optional<std::string>& pattern,
                             const workspace_access::EnvLookup& env) {
  if (path) {
    TRY(workspace_access::check_command(locations, working, {*path}, env));
  } else {
    // Without a path the working folder stands in for it, so the check fails when a protected
    // location lies inside that folder.
    if (locations.contains_protected(working))
      return base::fail(workspace_core::fs_error_string("protectedLocation", workspace_access::kProtectedMessage));
    TRY(workspace_access::check_command(locations, working, {}, env));
  }
  // The pattern is judged from the folder the path names. With working folder /w, the path sub
  // gives /w/sub, while an absolute path /x replaces the working folder and gives /x.
  if (pattern) TRY(workspace_access::check_pattern(locations, path ? working / *path : working, *pattern, env));
  return {};
}

// Judges the front end's answer to a permission request. What the program asked comes from the
// table, since the answer itself names no tool; the tool then decides which check applies.
Verdict judge_control_response(const framework::JsonIndex& index, const GateSession& session,
                               const workspace_access::ScopedRoots& view, PendingPermissions& table) {
  const std::optional<json> parsed = parse_member(index, "response");
  if (!parsed) return refused(refuse(std::nullopt, std::string(kNotJson)));
  const json& response = *parsed;
  const std::optional<std::string> request_id = text(member(response, "request_id"));
  // Any answer that names a request ends it, whatever it says.
  std::optional<PendingTool> asked;
  // Taking the record before the checks makes each id good for one answer. After an allow for
  // request 7, a second allow for 7 finds no record and is refused below.
  if (request_id) asked = table.take(*request_id);
  const json& inner = member(response, "response");
  // Only a successful allow grants something. Denials and error answers pass unchecked, even for
  // an unknown id.
  if (member(response, "subtype") != "success" || member(inner, "behavior") != "allow") return passed();
  // With no id there is no request to deny, so only the front end hears of this refusal.
  if (!request_id) return refused(refuse(std::nullopt, "Freigabe ohne Anfrage-Kennung."));
  if (!asked) return refused(refuse(request_id, "Freigabe für eine Anfrage, die die Vizari-CLI nicht gestellt hat."));
  // `contains` tells a present null from an absent member: a null `updatedPermissions` is still
  // vetted, and refused as no list.
  if (inner.contains("updatedPermissions")) {
    if (auto reason = vet_permission_updates(member(inner, "updatedPermissions")))
      return refused(refuse(request_id, std::move(*reason)));
  }
  const bool has_update = inner.contains("updatedInput");
  const json& update = member(inner, "updatedInput");
  const std::string& tool = asked->tool_name;

  if (auto field = path_field(tool)) {
    // Once the answer carries `updatedInput`, its path alone counts. If the path is missing there,
    // the answer is refused rather than judged by the path first asked for.
    const std::optional<std::string> path = has_update ? text(member(update, *field)) : asked->path;
    if (!path) return refused(refuse(request_id, "Freigabe ohne Dateipfad."));
    fs::path target(*path);
    // Relative targets are taken from the working folder, the first root: a/b.txt under /w becomes
    // /w/a/b.txt. Without roots the path stays relative.
    if (target.is_relative() && !session.roots.empty()) target = session.roots.front() / target;
    auto resolved = workspace_access::resolve_for_write(view, target.string());
    // The resolved path serves only as a yes or no; the line itself is passed unchanged.
    if (!resolved) return refused(refuse(request_id, std::move(resolved.error())));
    return passed();
  }
  if (auto field = read_path_field(tool)) {
    auto locations = guarded_locations(session, view);
    if (!locations) return passed();
    const auto pattern = pattern_field(tool);
    const auto env = process_env();
    const fs::path& working = session.roots.front();
    auto first = check_read_pair(*locations, working, text(member(update, *field)),
                                 pattern ? text(member(update, *pattern)) : std::nullopt, env);
    // Both pairs have to pass, so harmless values in the answer do not cover for a protected path
    // in the recorded request.
    if (!first) return refused(refuse(request_id, std::move(first.error())));
    auto second = check_read_pair(*locations, working, asked->path, asked->pattern, env);
    if (!second) return refused(refuse(request_id, std::move(second.error())));
    return passed();
  }
  if (is_command_tool(tool)) {
    std::optional<std::string> command = text(member(update, "command"));
    // The recorded command stands in when the answer brings none or one that is no string.
    if (!command) command = asked->command;
    // Tested before the locations are fetched, so an allow without a command is refused in
    // sessions without protected locations too.
    if (!command) return refused(refuse(request_id, "Freigabe ohne Befehl."));
    auto locations = guarded_locations(session, view);
    if (!locations) return passed();
    auto words = workspace_access::script_words(*command, workspace_access::Dialect::Posix);
    auto checked = workspace_access::check_command(*locations, session.roots.front(), words, process_env());
    if (!checked) return refused(refuse(request_id, std::move(checked.error())));
  }
  // Tools that match no branch need only the matching request and the vetted permission updates.
  return passed();
}

}  // namespace

// The id decides who learns of the refusal: with one, `vizari_cli_write` also queues a deny line
// to the program; without one, only the caller gets the error.
Refusal refuse(std::optional<std::string> request_id, std::string reason) {
  return Refusal{std::move(request_id), std::move(reason)};
}

std::optional<std::string> vet_permission_updates(const json& updates) {
  // An empty list passes, as it changes nothing.
  if (!updates.is_array()) return "Die Berechtigungsänderungen sind keine Liste.";
  for (const auto& update : updates) {
    const auto type = text(member(update, "type"));
    // A missing type is an empty optional, which compares unequal to both names and is therefore
    // refused.
    if (type != "addRules" && type != "replaceRules")
      return quoted("Berechtigungsänderung „", type.value_or(""), "“ ist nicht erlaubt.");
    if (member(update, "destination") != "session") return "Regeln dürfen nur für diese Sitzung gelten.";
  }
  return std::nullopt;
}

std::string deny_line(std::string_view request_id, std::string_view reason) {
  // Members keep the order they are assigned in, so for request 7 the line reads
  // {"response":{"request_id":"7","response":{"behavior":"deny","message":"…"},"subtype":"success"},"type":"control_response"}.
  // The outer `success` marks a valid answer; the denial sits in `behavior`.
  nlohmann::ordered_json line;
  line["response"]["request_id"] = request_id;
  line["response"]["response"]["behavior"] = "deny";
  line["response"]["response"]["message"] = reason;
  line["response"]["subtype"] = "success";
  line["type"] = "control_response";
  return line.dump();
}

Verdict judge_line(std::string_view line, const GateSession& session, const workspace_access::ScopedRoots& view,
                   PendingPermissions& table) {
  // One scan validates the whole line and refuses a name given twice in any object: the program's
  // reader might act on the other value than the one judged here.
  auto index = framework::JsonIndex::scan(line, {.duplicate_keys = framework::DuplicateKeys::Refuse});
  if (!index) return refused(refuse(std::nullopt, std::string(kNotJson)));
  // A line that is valid JSON but no object, such as [1], gets a null type and ends in the last
  // refusal with an empty name.
  const std::optional<json> type_value = index->is_object() ? parse_member(*index, "type") : json();
  if (!type_value) return refused(refuse(std::nullopt, std::string(kNotJson)));
  const std::string type = text(*type_value).value_or("");
  if (type_value->is_string()) {
    if (type == "user" || type == "keep_alive" || type == "control_cancel_request") return passed();
    if (type == "control_request") return judge_control_request(line, *index, session);
    if (type == "control_response") return judge_control_response(*index, session, view, table);
  }
  return refused(refuse(std::nullopt, quoted("Zeilentyp „", type, "“ ist nicht erlaubt.")));
}

base::Status vizari_cli_write(const workspace_access::ZorivuState& workspace, VizariCliState& registry,
                              std::string_view id, std::string line) {
  if (line.size() > kMaxStdinLine) return base::fail("Die Eingabe ist zu groß.");
  // JSON allows a line feed between tokens, so the scan would not object to one. In the queue it
  // would split a judged line into two that the program reads separately.
  if (line.find('\n') != std::string::npos) return base::fail("Eine NDJSON-Zeile darf keinen Zeilenumbruch enthalten.");
  std::optional<StdinSender> sender;
  GateSession session;
  SharedPending pending;
  // Copies what the judgement needs, so the registry lock is released before the slower checks.
  // The copied sender also keeps the queue open until this call returns.
  registry.sessions.with_lock([&](std::map<std::string, CliHandle>& sessions) {
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return;
    sender = it->second.stdin;
    session = GateSession{it->second.roots, it->second.scope, it->second.access_kind};
    pending = it->second.pending;
  });
  if (!sender || !pending) return base::fail("Vizari-CLI-Sitzung nicht gefunden.");
  const workspace_access::ScopedRoots view = workspace.scoped(session.scope);
  Verdict verdict =
      pending->with_lock([&](PendingPermissions& table) { return judge_line(line, session, view, table); });
  if (verdict.refusal) {
    // The front end's answer is withheld, so the program gets a denial in its place instead of
    // waiting on. The queueing result is dropped because the caller is told of the refusal either
    // way.
    if (verdict.refusal->request_id)
      (void)queue_line(*sender, deny_line(*verdict.refusal->request_id, verdict.refusal->reason));
    return base::fail(std::string(kRefusedPrefix) + verdict.refusal->reason);
  }
  return queue_line(*sender, verdict.rewritten ? std::move(*verdict.rewritten) : std::move(line));
}

}  // namespace agent_cli
