#pragma once
// Preview servers the assistant starts from a project's launch file: one record per project
// folder and entry name, sharing the dev server's output ring, exit cell and announced address,
// so a copy keeps seeing new output and the end. A janitor asks servers nobody used for 30
// minutes to stop and forgets ended ones; it sweeps every 60 s on the runtime's timers (so on
// base::clock()).
//
// Thread-safety: the map sits behind its own lock, held only for one lookup, copy or change; the
// janitor holds it for a whole sweep and takes the dev-server map's lock inside (registry first,
// never the reverse). The state owns the janitor's timer and cancels it when it goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "framework/timers.h"
#include "terminals/devserver.h"

namespace workspace_access {
class ScopedRoots;
}

namespace preview_servers {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kJanitorPeriod{60};
inline constexpr std::chrono::seconds kIdleLimit{1800};

// The project folder and the entry name in ASCII lower case.
struct ServerKey {
  std::filesystem::path folder;
  std::string name;
};

// Folders equal component by component, names byte for byte.
struct ServerKeyHash {
  std::size_t operator()(const ServerKey& key) const;
};
struct ServerKeyEq {
  bool operator()(const ServerKey& a, const ServerKey& b) const;
};

struct AgentServer {
  std::string name;     // as written in the launch file
  std::string id;       // the dev-server id (the child's pid)
  std::string command;  // the display command
  std::optional<std::string> url;
  Instant started{};
  Instant last_used{};
  std::shared_ptr<base::Guarded<terminals::LogRing>> log;
  std::shared_ptr<terminals::ExitCell> exit_status;
  std::shared_ptr<base::Guarded<std::optional<std::string>>> detected_url;
  std::uint16_t port = 0;

  // Running while the exit cell is unset.
  [[nodiscard]] bool running() const { return !exit_status || !exit_status->get().has_value(); }
};

struct FoundServer {
  ServerKey key;
  AgentServer server;
};

class PreviewServerState {
 public:
  using Map = std::unordered_map<ServerKey, AgentServer, ServerKeyHash, ServerKeyEq>;

  PreviewServerState() = default;
  // Cancels the janitor (a sweep under way has ended when it returns).
  ~PreviewServerState();
  PreviewServerState(const PreviewServerState&) = delete;
  PreviewServerState& operator=(const PreviewServerState&) = delete;

  // Starts the janitor on the first call; later calls return at once.
  [[nodiscard]] base::Status ensure_janitor(std::shared_ptr<terminals::DevServerState::Shared> dev);

  // By trimmed, lower-cased name, optionally in one project folder.
  [[nodiscard]] base::Result<FoundServer> find(std::string_view name,
                                               const std::optional<std::filesystem::path>& folder) const;
  void touch(const ServerKey& key);
  // Only while the record under `key` is still the process `id`.
  void set_url(const ServerKey& key, std::string_view id, std::string_view url, std::uint16_t port);
  // Replaces and drops a record stored under the key.
  void insert(ServerKey key, AgentServer server);
  [[nodiscard]] std::optional<AgentServer> lookup(const ServerKey& key) const;
  // The names of the running records of `folder`, other than `except`.
  [[nodiscard]] std::vector<std::string> running_in(const std::filesystem::path& folder, const ServerKey& except) const;

  // One janitor pass at `now`.
  void sweep(terminals::DevServerState::Shared& dev, Instant now);

 private:
  std::shared_ptr<base::Guarded<Map>> servers_ = std::make_shared<base::Guarded<Map>>();
  // Last, so the janitor is cancelled while the rest still stands.
  base::Guarded<framework::Timer> janitor_;
};

// The `folder` argument resolved in full reach; must be an existing directory.
[[nodiscard]] base::Result<std::filesystem::path> project_dir(const workspace_access::ScopedRoots& roots,
                                                              std::string_view folder);

// "[stderr] " before a standard-error line's text; other lines as they are.
[[nodiscard]] std::string render_line(const terminals::LogLine& line);
[[nodiscard]] std::vector<std::string> render_lines(const std::vector<terminals::LogLine>& lines);
// The newest n lines, rendered, oldest first.
[[nodiscard]] std::vector<std::string> output_tail(base::Guarded<terminals::LogRing>& log, std::size_t n);

// ASCII lower case after trimming Unicode white space.
[[nodiscard]] std::string key_name(std::string_view name);

}  // namespace preview_servers
