/*
 * Converts typed records for commands, mounts, sessions and events to JSON and back. to_json
 * writes the members, and the matching read takes a Fields view, pulls the members out through
 * small helpers and stops at the first that fails, returning its text. The order of the reads
 * therefore decides which error is reported when several members are wrong. Readers check shape
 * and number range, not meaning, so a timeout of 0 passes.
 */
#include "doc_runtime/protocol/internal/guest.h"

#include <array>
#include <limits>

#include "base/json_arguments.h"

namespace doc_runtime::protocol::guest {
namespace {

// An enumerator's numeric value is the index into its table, in both directions, so each table has
// to keep the order and length of its enumeration. Swapping two names would still compile and
// silently exchange their meanings on the wire.
constexpr std::array<std::string_view, 3> kPrograms = {"python", "soffice", "bash"};
constexpr std::array<std::string_view, 2> kMountKinds = {"virtiofs", "plan9vsock"};
constexpr std::array<std::string_view, 2> kArchs = {"aarch64", "x86_64"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warn", "error"};

// Returns the error from the enclosing function or declares var with the value. It expands to
// three statements, so it can't be the body of an unbraced if, and it also declares var_r, so both
// names have to be new in their scope.
#define TRY_FIELD(var, expr)                             \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Gives the position of the name in the table, for the caller to cast to its enumeration. The
// comparison is exact: with kPrograms, "bash" gives 2, while "Bash" ends in the unknown-variant
// error.
template <std::size_t N>
std::expected<std::size_t, std::string> variant_index(const nlohmann::json& v,
                                                      const std::array<std::string_view, N>& names) {
  auto s = base::to_string(v);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *s) return i;
  return std::unexpected(base::unknown_variant(*s, names));
}

std::expected<std::string, std::string> req_string(const Fields& f, std::string_view key) {
  TRY_FIELD(v, f.required(key));
  return base::to_string(*v);
}
std::expected<bool, std::string> req_bool(const Fields& f, std::string_view key) {
  TRY_FIELD(v, f.required(key));
  return base::to_bool(*v);
}
std::expected<std::uint64_t, std::string> req_u64(const Fields& f, std::string_view key) {
  TRY_FIELD(v, f.required(key));
  return base::to_u64(*v);
}
// Absent and null both give an empty optional. The number is read as 64 bits and range-checked
// before the cast, which would otherwise wrap: 2147483648 would turn into -2147483648, and is
// refused instead.
std::expected<std::optional<std::int32_t>, std::string> opt_i32(const Fields& f, std::string_view key) {
  TRY_FIELD(v, f.optional(key));
  if (v == nullptr) return std::optional<std::int32_t>{};
  TRY_FIELD(i, base::to_i64(*v));
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(base::invalid_value(*v, "i32"));
  return std::optional<std::int32_t>{static_cast<std::int32_t>(i)};
}
std::expected<StreamLimit, std::string> stream_limit(const nlohmann::json& v) {
  // Kept as a named local because f points into it; a temporary would be gone before head is read.
  // The nested records further down follow the same rule.
  const Payload held = payload(v);
  TRY_FIELD(f, Fields::of(held, "struct StreamLimit"));
  TRY_FIELD(head, req_u64(f, "head"));
  TRY_FIELD(tail, req_u64(f, "tail"));
  return StreamLimit{head, tail};
}

}  // namespace

std::string_view program_name(GuestProgram p) { return kPrograms[static_cast<std::size_t>(p)]; }
std::optional<GuestProgram> program_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPrograms.size(); ++i)
    if (kPrograms[i] == name) return static_cast<GuestProgram>(i);
  return std::nullopt;
}
// Capitalised text for display, separate from the lower-case names in kLevels that go over the
// wire. A value outside the enumeration falls through to Info.
std::string_view level_display(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
  }
  return "Info";
}

// The port and aname are written only when set; a missing member reads back as unset, so the round
// trip keeps them.
nlohmann::json MountSpec::to_json() const {
  nlohmann::json j = {
      {"tag", tag}, {"kind", kMountKinds[static_cast<std::size_t>(kind)]}, {"target", target}, {"readOnly", read_only}};
  if (vsock_port) j["vsockPort"] = *vsock_port;
  if (aname) j["aname"] = *aname;
  return j;
}
std::expected<MountSpec, std::string> MountSpec::read(const Fields& f) {
  MountSpec m;
  TRY_FIELD(tag, req_string(f, "tag"));
  m.tag = std::move(tag);
  TRY_FIELD(kind, f.required("kind"));
  TRY_FIELD(ki, variant_index(*kind, kMountKinds));
  m.kind = static_cast<MountKind>(ki);
  // The kind plays no part in reading the optional members: a plan9vsock mount without a port is
  // read with vsock_port empty, so code that uses the port has to test for it.
  TRY_FIELD(port, f.optional("vsockPort"));
  if (port) {
    TRY_FIELD(p, base::to_u32(*port));
    m.vsock_port = p;
  }
  TRY_FIELD(an, f.optional("aname"));
  if (an) {
    TRY_FIELD(a, base::to_string(*an));
    m.aname = std::move(a);
  }
  TRY_FIELD(target, req_string(f, "target"));
  m.target = std::move(target);
  TRY_FIELD(ro, req_bool(f, "readOnly"));
  m.read_only = ro;
  return m;
}

nlohmann::json ScratchSpec::to_json() const { return {{"device", device}, {"mountPoint", mount_point}}; }
std::expected<ScratchSpec, std::string> ScratchSpec::read(const Fields& f) {
  TRY_FIELD(device, req_string(f, "device"));
  TRY_FIELD(mp, req_string(f, "mountPoint"));
  return ScratchSpec{std::move(device), std::move(mp)};
}

nlohmann::json ConfigureParams::to_json() const {
  // Starts as an array so that no mounts gives []; a default nlohmann value is null, which read
  // would turn down as not being a sequence.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : mounts) list.push_back(m.to_json());
  return {{"timeUnixMs", time_unix_ms}, {"mounts", std::move(list)}, {"scratch", scratch.to_json()}};
}
std::expected<ConfigureParams, std::string> ConfigureParams::read(const Fields& f) {
  ConfigureParams c;
  TRY_FIELD(t, req_u64(f, "timeUnixMs"));
  c.time_unix_ms = t;
  TRY_FIELD(mounts, f.required("mounts"));
  if (!mounts->is_array()) return std::unexpected(base::invalid_type(*mounts, "a sequence"));
  // One bad mount fails the whole record, so the caller never gets a partial list. An empty array
  // is accepted and leaves mounts empty.
  for (const auto& item : *mounts) {
    const Payload held = payload(item);
    TRY_FIELD(mf, Fields::of(held, MountSpec::kRecordName));
    TRY_FIELD(m, MountSpec::read(mf));
    c.mounts.push_back(std::move(m));
  }
  TRY_FIELD(scratch, f.required("scratch"));
  const Payload held = payload(*scratch);
  TRY_FIELD(sf, Fields::of(held, ScratchSpec::kRecordName));
  TRY_FIELD(s, ScratchSpec::read(sf));
  c.scratch = std::move(s);
  return c;
}

// The double braces matter: a list whose one element is a name and value becomes
// {"conversationId":"c1"}, while single braces would give the array ["conversationId","c1"].
nlohmann::json SessionParams::to_json() const { return {{"conversationId", conversation_id}}; }
std::expected<SessionParams, std::string> SessionParams::read(const Fields& f) {
  TRY_FIELD(id, req_string(f, "conversationId"));
  return SessionParams{std::move(id)};
}

nlohmann::json StreamLimit::to_json() const { return {{"head", head}, {"tail", tail}}; }

nlohmann::json ExecParams::to_json() const {
  // As with mounts, an empty env has to come out as {} and not null, because read insists on an
  // object.
  nlohmann::json e = nlohmann::json::object();
  for (const auto& [k, v] : env) e[k] = v;
  return {{"processId", process_id},
          {"conversationId", conversation_id},
          {"program", program_name(program)},
          {"args", args},
          {"cwd", cwd},
          {"env", std::move(e)},
          {"timeoutMs", timeout_ms},
          {"stdoutLimit", stdout_limit.to_json()},
          {"stderrLimit", stderr_limit.to_json()}};
}
std::expected<ExecParams, std::string> ExecParams::read(const Fields& f) {
  ExecParams p;
  TRY_FIELD(pid, req_string(f, "processId"));
  p.process_id = std::move(pid);
  TRY_FIELD(cid, req_string(f, "conversationId"));
  p.conversation_id = std::move(cid);
  TRY_FIELD(prog, f.required("program"));
  TRY_FIELD(pi, variant_index(*prog, kPrograms));
  p.program = static_cast<GuestProgram>(pi);
  TRY_FIELD(args, f.required("args"));
  TRY_FIELD(al, base::to_string_list(*args));
  p.args = std::move(al);
  TRY_FIELD(cwd, req_string(f, "cwd"));
  p.cwd = std::move(cwd);
  TRY_FIELD(env, f.required("env"));
  if (!env->is_object()) return std::unexpected(base::invalid_type(*env, "a map"));
  // Names are unique by now, since the parsed object holds one value per name. A value that fails
  // to convert fails the whole record.
  for (const auto& [k, v] : env->items()) {
    TRY_FIELD(s, base::to_string(v));
    p.env[k] = std::move(s);
  }
  TRY_FIELD(t, req_u64(f, "timeoutMs"));
  p.timeout_ms = t;
  TRY_FIELD(so, f.required("stdoutLimit"));
  TRY_FIELD(sol, stream_limit(*so));
  p.stdout_limit = sol;
  TRY_FIELD(se, f.required("stderrLimit"));
  TRY_FIELD(sel, stream_limit(*se));
  p.stderr_limit = sel;
  return p;
}

nlohmann::json KillParams::to_json() const { return {{"processId", process_id}}; }
std::expected<KillParams, std::string> KillParams::read(const Fields& f) {
  TRY_FIELD(id, req_string(f, "processId"));
  return KillParams{std::move(id)};
}

nlohmann::json ConfigureResult::to_json() const { return {{"failedMounts", failed_mounts}}; }
std::expected<ConfigureResult, std::string> ConfigureResult::read(const Fields& f) {
  TRY_FIELD(v, f.required("failedMounts"));
  TRY_FIELD(list, base::to_string_list(*v));
  return ConfigureResult{std::move(list)};
}

nlohmann::json ExecResult::to_json() const {
  nlohmann::json j = {{"stdout", stdout_text},
                      {"stderr", stderr_text},
                      {"truncated", truncated},
                      {"timedOut", timed_out},
                      {"durationMs", duration_ms},
                      {"oomKilled", oom_killed},
                      {"peakMemoryBytes", peak_memory_bytes}};
  // Both members are left out when unset, and read demands neither, so a result may carry an exit
  // code, a signal, both or none.
  if (exit_code) j["exitCode"] = *exit_code;
  if (signal) j["signal"] = *signal;
  return j;
}
std::expected<ExecResult, std::string> ExecResult::read(const Fields& f) {
  ExecResult r;
  TRY_FIELD(code, opt_i32(f, "exitCode"));
  r.exit_code = code;
  TRY_FIELD(sig, opt_i32(f, "signal"));
  r.signal = sig;
  TRY_FIELD(out, req_string(f, "stdout"));
  r.stdout_text = std::move(out);
  TRY_FIELD(err, req_string(f, "stderr"));
  r.stderr_text = std::move(err);
  TRY_FIELD(tr, req_bool(f, "truncated"));
  r.truncated = tr;
  TRY_FIELD(to, req_bool(f, "timedOut"));
  r.timed_out = to;
  TRY_FIELD(d, req_u64(f, "durationMs"));
  r.duration_ms = d;
  TRY_FIELD(oom, req_bool(f, "oomKilled"));
  r.oom_killed = oom;
  TRY_FIELD(peak, req_u64(f, "peakMemoryBytes"));
  r.peak_memory_bytes = peak;
  return r;
}

nlohmann::json HelloEvent::to_json() const {
  return {{"protocolVersion", protocol_version},
          {"agentVersion", agent_version},
          {"imageVersion", image_version},
          {"arch", kArchs[static_cast<std::size_t>(arch)]},
          {"kernel", kernel}};
}
std::expected<HelloEvent, std::string> HelloEvent::read(const Fields& f) {
  HelloEvent h;
  // Read as a plain 32-bit number and compared with nothing here, so checking that the versions
  // match is up to the receiver of the record.
  TRY_FIELD(pv, f.required("protocolVersion"));
  TRY_FIELD(p, base::to_u32(*pv));
  h.protocol_version = p;
  TRY_FIELD(av, req_string(f, "agentVersion"));
  h.agent_version = std::move(av);
  TRY_FIELD(iv, req_string(f, "imageVersion"));
  h.image_version = std::move(iv);
  TRY_FIELD(arch, f.required("arch"));
  TRY_FIELD(ai, variant_index(*arch, kArchs));
  h.arch = static_cast<GuestArch>(ai);
  TRY_FIELD(k, req_string(f, "kernel"));
  h.kernel = std::move(k);
  return h;
}

nlohmann::json LogEvent::to_json() const {
  return {{"level", kLevels[static_cast<std::size_t>(level)]}, {"message", message}};
}
// The level is resolved before the message is looked up, so an unknown level is reported even if
// the message is missing too. "warn" has index 1 in kLevels and becomes the enumerator of value 1.
std::expected<LogEvent, std::string> LogEvent::read(const Fields& f) {
  TRY_FIELD(lv, f.required("level"));
  TRY_FIELD(li, variant_index(*lv, kLevels));
  TRY_FIELD(m, req_string(f, "message"));
  return LogEvent{static_cast<LogLevel>(li), std::move(m)};
}

}  // namespace doc_runtime::protocol::guest
