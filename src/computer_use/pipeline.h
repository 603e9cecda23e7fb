#pragma once
// The agent's seven computer-use tools: reading a tool call's input, deciding whether it may
// run, must be confirmed first or is refused, and carrying it out. Refusals are German texts
// for the model and come back as the call's error.
//
// Thread-safety: the calls run on the blocking pool and take the state's lock themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "computer_use/computer_use.h"

namespace framework {
class App;
}

namespace computer_use {

struct Coordinate {
  double x = 0, y = 0;
};

// A tool call's input; a malformed one reads as the empty input.
struct ToolInput {
  std::optional<std::string> app;
  std::optional<std::vector<std::string>> apps;
  std::optional<std::uint64_t> element;
  std::optional<Coordinate> coordinate;
  std::optional<std::string> button;
  std::optional<std::uint32_t> count;
  std::optional<std::string> text;
  std::optional<std::string> keys;
  std::optional<std::int32_t> dy;
  std::optional<std::int32_t> dx;
  std::optional<std::uint32_t> window_id;
};
[[nodiscard]] ToolInput read_tool_input(const nlohmann::json& value);

struct Allow {};
struct Ask {
  std::string reason, app_name, target;
};
struct Deny {
  std::string message;
};
using Decision = std::variant<Allow, Ask, Deny>;
[[nodiscard]] nlohmann::ordered_json decision_json(const Decision& decision);

inline constexpr std::string_view kNeedsConfirmation = "Diese Aktion braucht die Bestätigung der Person.";

// With the lock held and the one-time reading done; changes nothing.
[[nodiscard]] Decision evaluate(ComputerUseState& state, const Inner& inner, const std::string& conversation_id,
                                const std::string& tool, const ToolInput& input);
// The risk of one acting call on `target`; with the lock held.
[[nodiscard]] Decision risk_decision(ComputerUseState& state, const Inner& inner, const std::string& conversation_id,
                                     const AppRef& target, const std::string& tool, const ToolInput& input);

// The body of cu_run, without its activity line.
[[nodiscard]] base::Result<nlohmann::ordered_json> run_blocking(framework::App& app, ComputerUseState& state,
                                                                const std::string& conversation_id,
                                                                const std::string& product, const std::string& tool,
                                                                const ToolInput& input, bool confirmed);
// cu_run: the call and its activity line.
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_run(framework::App& app, ComputerUseState& state,
                                                          const std::string& conversation_id,
                                                          const std::string& product, const std::string& tool,
                                                          const nlohmann::json& input, bool confirmed);
[[nodiscard]] base::Result<nlohmann::ordered_json> cu_preflight(framework::App& app, ComputerUseState& state,
                                                                const std::string& conversation_id,
                                                                const std::string& tool, const nlohmann::json& input);

// Carries out one of the five acting tools; takes over the held lock.
[[nodiscard]] base::Result<nlohmann::ordered_json> execute_platform(framework::App& app, ComputerUseState& state,
                                                                    Locked lock, ActionTicket& ticket,
                                                                    const std::string& conversation_id,
                                                                    const std::string& product, const std::string& tool,
                                                                    const ToolInput& input);

}  // namespace computer_use
