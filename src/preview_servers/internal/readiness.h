#pragma once
// Whether a started preview server answers: a HEAD probe of its port, and of the port it
// announced in its output, until it answers, its process ends, or 120 s after its start have
// passed on base::clock(); then the start's reply or the failure text with its last output.
// Between probes it waits on a runtime timer and the process's end.
//
// Thread-safety: wait_until_ready blocks its thread (the start's blocking-pool thread); it takes
// only the announced address's lock, briefly, and never the registry's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "preview_servers/preview_servers.h"

namespace preview_servers {

inline constexpr std::chrono::seconds kReadyDeadline{120};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{300};
inline constexpr std::chrono::milliseconds kProbePause{250};
inline constexpr std::chrono::seconds kEarlyExit{3};
inline constexpr std::size_t kNotReadyLines = 20;
inline constexpr std::size_t kFailureLines = 60;

inline constexpr std::string_view kReadyNote =
    "The server answers. Show it with previewInSidebar using this url (append the route path), then check it with "
    "previewScreenshot and previewConsole. Read its output with previewLogs.";

struct Ready {
  std::string url;
  std::uint16_t port = 0;
};
struct TimedOut {};
struct Exited {
  std::optional<int> code;  // none after a signal
  bool early = false;       // noticed at most 3 s after the start
};
using ReadinessOutcome = std::variant<Ready, TimedOut, Exited>;

struct PreviewStartResult {
  std::string name;
  std::string folder;
  std::string command;
  std::string url;
  std::uint16_t port = 0;
  bool reused = false;
  bool ready = false;
  std::string note;
  std::vector<std::string> recent_output;

  // Keys in reply order; "recentOutput" only when there are lines.
  [[nodiscard]] std::string to_json() const;
};

struct StartContext {
  std::string name;  // as written in the launch file
  std::filesystem::path folder;
  AgentServer server;
  bool reused = false;
};

// "http://localhost:{port}".
[[nodiscard]] std::string server_url(std::uint16_t port);
// The port of an announced address ("scheme://host:port/…"); nothing without a usable one.
[[nodiscard]] std::optional<std::uint16_t> announced_port(std::string_view url);

[[nodiscard]] ReadinessOutcome wait_until_ready(const AgentServer& server);
[[nodiscard]] PreviewStartResult finish_start(const StartContext& context, std::string url, std::uint16_t port,
                                              bool ready, std::vector<std::string> lines);
[[nodiscard]] std::string startup_failure_message(std::string_view name, std::uint16_t port, std::optional<int> code,
                                                  bool early, const std::vector<std::string>& lines);

}  // namespace preview_servers
