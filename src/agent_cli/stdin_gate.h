#pragma once
// The stdin gate: every line the front end sends to an agent session is judged here before it
// reaches the session's stdin queue. judge_line is the whole judgement without a process, so it
// can be tested alone; vizari_cli_write wraps it with the registry lookup and the queueing.
//
// Thread-safety: judge_line is called with the session's pending-permission lock held (it takes
// from the table); it takes the workspace state's own locks inside. vizari_cli_write holds the
// registry lock only for the lookup and queues only after the table's lock is released.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "base/result.h"
#include "workspace_access/access_state.h"

namespace agent_cli {

inline constexpr std::size_t kMaxStdinLine = 4'194'304;
inline constexpr std::string_view kRefusedPrefix = "vizari_cli_control_refused: ";

// What the gate needs of a session.
struct GateSession {
  std::vector<std::filesystem::path> roots;  // working folder first
  workspace_core::Scope scope = workspace_core::Scope::Code;
  model_access::AccessKind access_kind = model_access::AccessKind::Subscription;
};

// A refused line: the reason, and the request to deny when the line named one that was judged.
struct Refusal {
  std::optional<std::string> request_id;
  std::string reason;
};
[[nodiscard]] Refusal refuse(std::optional<std::string> request_id, std::string reason);

// The judgement of one line: passed as it came, passed rewritten, or refused.
struct Verdict {
  std::optional<std::string> rewritten;
  std::optional<Refusal> refusal;
};

// Nothing when every update stays within the session, else the refusal reason.
[[nodiscard]] std::optional<std::string> vet_permission_updates(const nlohmann::json& updates);

// The compact deny answer for a refused permission answer.
[[nodiscard]] std::string deny_line(std::string_view request_id, std::string_view reason);

// Judges a line of at most kMaxStdinLine bytes without a line feed. `table` is the session's
// pending-permission table, locked by the caller.
[[nodiscard]] Verdict judge_line(std::string_view line, const GateSession& session,
                                 const workspace_access::ScopedRoots& view, PendingPermissions& table);

// The whole command: size and line-feed checks, lookup, judgement, queueing (the deny line too).
[[nodiscard]] base::Status vizari_cli_write(const workspace_access::ZorivuState& workspace, VizariCliState& registry,
                                            std::string_view id, std::string line);

}  // namespace agent_cli
