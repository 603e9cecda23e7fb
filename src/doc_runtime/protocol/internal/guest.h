/*
 * Defines the data records of host-guest calls and events, with a to_json for the sending side
 * and, on all but StreamLimit, a static read for the receiving side. A received Payload goes
 * through decode in frame.h, which builds Fields under the record's kRecordName, calls read and
 * wraps an error text in a bad_request RpcError. Fields merely points into the Payload, while the
 * records own their strings and containers, so a record can outlive the Payload it came from.
 */
#pragma once
// The records that travel between the host and the guest agent: what the host sends as params
// (built as key-ordered JSON objects, absent members left out) and what it reads back from a
// result or an event (members by name, unknown ones ignored, integers read exactly). The guest
// agent reads the host's records and writes its own with the same functions.
//
// Thread-safety: values and pure functions.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc_runtime/protocol/internal/frame.h"

namespace doc_runtime::protocol::guest {

enum class MountKind { Virtiofs, Plan9vsock };
enum class GuestProgram { Python, Soffice, Bash };
enum class GuestArch { Aarch64, X86_64 };
enum class LogLevel { Info, Warn, Error };

[[nodiscard]] std::string_view program_name(GuestProgram p);
[[nodiscard]] std::optional<GuestProgram> program_from_name(std::string_view name);
// "Info", "Warn", "Error": how the host's diagnostics show a guest's level.
[[nodiscard]] std::string_view level_display(LogLevel level);

struct MountSpec {
  std::string tag;
  MountKind kind = MountKind::Virtiofs;
  // Empty optionals are left out of the JSON rather than written as null; on the way in,
  // Fields::optional gives nullptr for both an absent and a null member.
  std::optional<std::uint32_t> vsock_port;
  std::optional<std::string> aname;
  std::string target;
  bool read_only = false;
  // decode hands this text to Fields::of, which names it as the expected type when the payload is
  // neither an object nor null.
  static constexpr std::string_view kRecordName = "struct MountSpec";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<MountSpec, std::string> read(const Fields& f);
};

struct ScratchSpec {
  std::string device;
  std::string mount_point;
  static constexpr std::string_view kRecordName = "struct ScratchSpec";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ScratchSpec, std::string> read(const Fields& f);
};

struct ConfigureParams {
  std::uint64_t time_unix_ms = 0;
  std::vector<MountSpec> mounts;
  ScratchSpec scratch;
  static constexpr std::string_view kRecordName = "struct ConfigureParams";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ConfigureParams, std::string> read(const Fields& f);
};

struct SessionParams {
  std::string conversation_id;
  static constexpr std::string_view kRecordName = "struct SessionParams";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<SessionParams, std::string> read(const Fields& f);
};

// Has neither kRecordName nor read, so decode cannot be instantiated for it; it travels as a part
// of ExecParams, whose read has to fill it.
struct StreamLimit {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  [[nodiscard]] nlohmann::json to_json() const;
};

struct ExecParams {
  std::string process_id;
  std::string conversation_id;
  GuestProgram program = GuestProgram::Python;
  std::vector<std::string> args;
  std::string cwd;
  // An ordered map, so iterating the variables gives the same key order for equal contents.
  std::map<std::string, std::string> env;
  std::uint64_t timeout_ms = 0;
  StreamLimit stdout_limit;
  StreamLimit stderr_limit;
  static constexpr std::string_view kRecordName = "struct ExecParams";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ExecParams, std::string> read(const Fields& f);
};

struct KillParams {
  std::string process_id;
  static constexpr std::string_view kRecordName = "struct KillParams";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<KillParams, std::string> read(const Fields& f);
};

struct ConfigureResult {
  // Failures travel inside the result, so a reply without an RpcError can still name mounts that
  // failed.
  std::vector<std::string> failed_mounts;
  static constexpr std::string_view kRecordName = "struct ConfigureResult";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ConfigureResult, std::string> read(const Fields& f);
};

struct ExecResult {
  // Two separate optionals, so an empty exit_code stays distinct from exit code 0; RunResult::json
  // writes the empty case as null.
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  bool oom_killed = false;
  std::uint64_t peak_memory_bytes = 0;
  static constexpr std::string_view kRecordName = "struct ExecResult";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<ExecResult, std::string> read(const Fields& f);
};

struct HelloEvent {
  // The default 0 differs from PROTOCOL_VERSION, which is 1, so an event that was never filled in
  // does not pass for a matching one.
  std::uint32_t protocol_version = 0;
  std::string agent_version;
  std::string image_version;
  GuestArch arch = GuestArch::X86_64;
  std::string kernel;
  static constexpr std::string_view kRecordName = "struct HelloEvent";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<HelloEvent, std::string> read(const Fields& f);
  // Compares member by member; a new member joins the comparison by itself and must be comparable
  // too.
  bool operator==(const HelloEvent&) const = default;
};

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string message;
  static constexpr std::string_view kRecordName = "struct LogEvent";
  [[nodiscard]] nlohmann::json to_json() const;
  [[nodiscard]] static std::expected<LogEvent, std::string> read(const Fields& f);
};

}  // namespace doc_runtime::protocol::guest
